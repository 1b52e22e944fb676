// The cloud dictation stream against WebSocket servers on 127.0.0.1 that the tests start: our
// scripted Beast server, plain and over TLS with a CA made here, and Debian's python3-websockets,
// a server built on another library, for the happy path. The microphone is the memory one.
#include "stt/cloud.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "fendrel/allocation_probe.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/descriptors.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/pulse_server.h"
#include "support/ws_server.h"
#include "util/hex.h"
#include "util/log.h"

// POSIX leaves this declaration to the program. PythonPeer passes it to posix_spawn, so the child
// gets this process's environment.
extern char** environ;

namespace talvine::stt::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using test::text_frame;
using test::WsScript;
using test::WsServer;
using test::eventually;

// Longest wait for a server, a thread or a child process. Waits end as soon as their condition
// holds, so only a failing test takes this long.
constexpr auto patience = 20s;
// SetUp puts this into the bearer cache and the handshake must offer it. The log checks look for
// its first part, "tok-123", so a token printed only in part is noticed as well.
constexpr std::string_view token = "tok-123.abc";

// Builds one server event as compact JSON. event("commit", 1, "world") gives
// {"t":"commit","text":"world","turn":1}, as the library sorts the keys.
std::string event(std::string_view t, std::uint64_t turn, std::string_view text)
{
    return nlohmann::json{{"t", t}, {"turn", turn}, {"text", text}}.dump();
}

// The run of the protocol's example: partials for turns 0 and 1, then turn 1 fixed and a late
// partial that does not show.
WsScript speaking_server()
{
    // The text grows from "hello" to "hello wor" after the start and becomes "hello world" with
    // the commit after the stop. The partial that follows belongs to a committed turn and leaves
    // the text alone, which is why the tests list "hello world" twice.
    WsScript script;
    script.after_start = {text_frame(event("partial", 0, "hello")), text_frame(event("partial", 1, "wor"))};
    script.after_stop = {text_frame(event("commit", 1, "world")), text_frame(event("partial", 1, "xyz"))};
    return script;
}

// Mono 48 kHz: every third sample is kept.
const std::vector<float> first_buffer = {0.5f, 0.9f, 0.9f, -0.25f, 0.9f, 0.9f};
// The first buffer keeps 0.5 and -0.25, sent as 16383 and -8191 after truncation. This one keeps
// only 1.0, sent as 32767.
const std::vector<float> second_buffer = {1.0f, 0.0f};

// Builds the expected wire bytes, low byte first: 16383 is 0x3fff and gives ff 3f, while -8191 is
// 0xe001 and gives 01 e0.
std::string pcm(std::initializer_list<std::int16_t> values)
{
    std::string bytes;
    for (const std::int16_t value : values) {
        bytes += static_cast<char>(value & 0xff);
        bytes += static_cast<char>((value >> 8) & 0xff);
    }
    return bytes;
}

// The overlay is shown a stream's texts at the main thread's pace: a text may be passed over for a
// newer one, but those shown are in the stream's order and the last is its newest. Texts are named
// by their place, as some are too long to print.
::testing::AssertionResult shows_the_stream(const std::vector<std::string>& shown,
                                            const std::vector<std::string>& texts)
{
    // The newest text is checked first, since passing over texts is allowed but ending on an old
    // one is not. Two empty lists fail as well, so a stream that showed nothing cannot pass.
    if (shown.empty() || texts.empty() || shown.back() != texts.back())
        return ::testing::AssertionFailure() << "the newest text is not the last shown (" << shown.size() << " shown)";
    auto next = texts.begin();
    // Each shown text is looked for from the place after the previous match. For "hello", "hello
    // wor", "hello world", showing the first and the last passes. Stepping past a match means a
    // text shown twice needs two places in the list.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        next = std::find(next, texts.end(), shown[i]);
        if (next == texts.end())
            return ::testing::AssertionFailure() << "text " << i << " shown is not the stream's next";
        ++next;
    }
    return ::testing::AssertionSuccess();
}

// Gives each test a memory platform whose main loop runs on a thread of its own, so the overlay's
// texts are published as in the application while the test's thread plays the user. The bearer
// cache and the cloud base are shared by the whole process, and TearDown resets both.
class CloudStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        auth::BEARER_CACHE.store(std::string(token));
        // The overlay's texts are published from the main thread.
        main_loop = std::jthread([this] { (void)memory.shell->run({}, memory.app); });
        // Overlay texts and the closures of hold_main depend on this loop, so no test begins
        // before it runs.
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    void TearDown() override
    {
        // The exit makes run return. Without it the join would wait for a loop that has no reason
        // to end.
        memory.shell->exit(0);
        main_loop.join();
        auth::override_cloud_base(std::nullopt);
        auth::BEARER_CACHE.store(std::nullopt);
    }

    // The bearer is handed over separately from the cache, so a test can try a malformed one. The
    // limits are passed at this point, and a test that changes them must do so before the call.
    Session start_session(std::string bearer = std::string(token))
    {
        return start(memory.app, std::move(bearer), limits);
    }

    // Picks the overlay's texts out of everything the shell has emitted, in the order in which it
    // lists them.
    std::vector<std::string> interims() const
    {
        std::vector<std::string> texts;
        for (const auto& emitted : memory.shell->emitted()) {
            if (emitted.event == platform::events::dictation_interim)
                texts.push_back(emitted.payload.at("text").get<std::string>());
        }
        return texts;
    }

    // Only the newest text counts, and before the first one the answer is no. Tests poll this to
    // learn that an event has passed through the stream and the main thread.
    bool showing(std::string_view text) const
    {
        const std::vector<std::string> shown = interims();
        return !shown.empty() && shown.back() == text;
    }

    // Keeps the main thread busy until the answer is sent or dropped.
    util::OneShotSender<std::monostate> hold_main()
    {
        auto [release, released] = util::oneshot<>();
        // The shared pointer keeps the closure copyable, which a captured receiver that has to be
        // moved might not allow.
        auto wait = std::make_shared<util::OneShotReceiver<std::monostate>>(std::move(released));
        // The result is ignored because a sent value and a lost sender both free the thread. A
        // test that leaves at a failed assertion drops its sender on the way out, so TearDown can
        // still join the main loop.
        memory.shell->run_on_main([wait] { (void)wait->recv(); });
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(release);
    }

    // Presses, speaks the two buffers once the microphone runs, and releases.
    std::string dictate(Session session)
    {
        // Buffers can only be fed into a running stream, and the microphone starts after the
        // connection is made, so the press alone is not enough.
        EXPECT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
        EXPECT_TRUE(memory.audio_input->feed(first_buffer));
        EXPECT_TRUE(memory.audio_input->feed(second_buffer));
        (void)std::move(session.stop_tx).send();
        auto text = session.result_rx.recv_for(patience);
        EXPECT_OK(text);
        return text.value_or("<none>");
    }

    // What the happy path must have put on the wire, whatever the server.
    static void expect_the_stream(const std::vector<std::pair<bool, std::string>>& messages)
    {
        // True marks a text message and false a binary one. Each microphone buffer becomes one
        // binary message, and the two control messages enclose the audio.
        EXPECT_THAT(messages, ElementsAre(Pair(true, std::string(start_message)), Pair(false, pcm({16383, -8191})),
                                          Pair(false, pcm({32767})), Pair(true, std::string(stop_message))));
    }

    // Declared before the platform that keeps its data there, so the directory is created first
    // and removed last.
    test::TempDir dir{"cloud"};
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    Limits limits;
    util::LogCapture log;
    std::jthread main_loop;
};

// Reduces a recorded session to pairs of "is text" and payload, which the matchers can compare in
// one go.
std::vector<std::pair<bool, std::string>> messages_of(const test::WsSession& session)
{
    std::vector<std::pair<bool, std::string>> out;
    for (const auto& message : session.messages)
        out.emplace_back(message.text, message.payload);
    return out;
}

TEST_F(CloudStream, StreamsTheMicrophoneAndReturnsTheCommittedText)
{
    auto server = WsServer::start(speaking_server());
    ASSERT_NE(server, nullptr);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    EXPECT_EQ(session.model, "cloud");
    EXPECT_EQ(dictate(std::move(session)), "hello world");

    // The client can have its result before the server has finished recording the session, so the
    // record is read only after the session has ended.
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const test::WsSession seen = server->sessions().at(0);
    EXPECT_EQ(seen.target, "/v1/audio/stream");
    // Exactly these headers: the token rides in the sub-protocol offer and nowhere else.
    std::map<std::string, std::string> headers(seen.headers.begin(), seen.headers.end());
    // A map keeps one entry per name, so a repeated header would vanish in it. Comparing the sizes
    // brings that to light.
    ASSERT_EQ(headers.size(), seen.headers.size()) << "a header came twice";
    ASSERT_TRUE(headers.contains("Sec-WebSocket-Key"));
    // The key is a random 16-byte value in base64, which takes 24 characters. It differs on each
    // connection, so its length is checked and it is removed before the exact comparison.
    EXPECT_EQ(headers["Sec-WebSocket-Key"].size(), 24u);
    headers.erase("Sec-WebSocket-Key");
    EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Connection", "Upgrade"},
                                                           {"Host", server->base().substr(7)},
                                                           {"Sec-WebSocket-Protocol", "talvine-bearer, tok-123.abc"},
                                                           {"Sec-WebSocket-Version", "13"},
                                                           {"Upgrade", "websocket"}}));
    expect_the_stream(messages_of(seen));
    EXPECT_TRUE(seen.server_closed);

    // Four events reach the text, and the last of them does not change it. The main thread may
    // skip texts, so this is the longest run that can be shown and not the one that must be.
    EXPECT_TRUE(shows_the_stream(interims(), {"hello", "hello wor", "hello world", "hello world"}));
    EXPECT_THAT(log.out(), HasSubstr("[dictate] WS connected to " + std::string("ws://") + server->base().substr(7) +
                                     "/v1/audio/stream\n"));
    EXPECT_THAT(log.out(), HasSubstr("[dictate] mic: 1ch @ 48000Hz, format=F32, decim=3\n"));
    EXPECT_THAT(log.out(), HasSubstr("[dictate] cancel signal received\n"));
    EXPECT_THAT(log.out(), HasSubstr("[dictate] final transcript: 11 chars\n"));
    // Neither the words nor the token reach the console.
    EXPECT_THAT(log.out() + log.err(), Not(HasSubstr("hello")));
    EXPECT_THAT(log.out() + log.err(), Not(HasSubstr("tok-123")));
}

TEST_F(CloudStream, TheConnectionIsNotInheritedByProgramsStartedMeanwhile)
{
    auto server = WsServer::start(speaking_server());
    ASSERT_NE(server, nullptr);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    // The microphone starts only after the handshake, so a running stream means that the
    // connection exists and its socket can be looked up.
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    const std::string base = server->base();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    // The server lives in this same process. Asking for sockets whose peer has the server's port
    // finds the client's end and leaves out the server's own.
    const std::vector<int> sockets = test::tcp_sockets(port, test::PortEnd::Peer);
    // The count matters for the next check as well, because all_of holds for an empty list.
    EXPECT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(std::ranges::all_of(sockets, test::is_close_on_exec));
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello world");
}

TEST_F(CloudStream, SpeaksTlsWithTheServersNameCheckedAgainstItsCertificate)
{
    auto ca = test::TestCa::create(dir.path());
    ASSERT_OK(ca);
    // The platform's default trust settings, pointed at this test's CA.
    ASSERT_EQ(setenv("SSL_CERT_FILE", ca->certificate().c_str(), 1), 0);
    // Both certificates come from the same CA, so the name is the only thing that sets the second
    // server apart.
    const auto localhost = ca->issue("localhost");
    const auto elsewhere = ca->issue("elsewhere.test");
    ASSERT_TRUE(localhost && elsewhere);

    auto good = WsServer::start(speaking_server(), *localhost);
    ASSERT_NE(good, nullptr);
    // The certificate names localhost, so the address has to use that name and not 127.0.0.1.
    auth::override_cloud_base(good->base("localhost"));
    EXPECT_EQ(dictate(start_session()), "hello world");
    ASSERT_TRUE(good->wait_for_ended(1, patience));
    expect_the_stream(messages_of(good->sessions().at(0)));
    EXPECT_THAT(log.out(), HasSubstr("WS connected to wss://localhost:"));

    // A certificate for another name is refused before any request is written.
    auto impostor = WsServer::start(speaking_server(), *elsewhere);
    ASSERT_NE(impostor, nullptr);
    // The client asks for localhost again, but the server now presents the certificate for
    // elsewhere.test.
    auth::override_cloud_base(impostor->base("localhost"));
    Session refused = start_session();
    EXPECT_EQ(refused.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] WS connect failed: tls: "));
    ASSERT_TRUE(impostor->wait_for_ended(1, patience));
    // The request carries the token in its headers, so none may be written before the certificate
    // has been accepted.
    EXPECT_FALSE(impostor->sessions().at(0).request_seen);
}

TEST_F(CloudStream, PlainWebSocketIsOnlyForLoopbackHosts)
{
    // An http base leads to a plain WebSocket, which would carry the token unencrypted beyond this
    // machine. The name ends in .invalid, which is reserved and never resolves, and the expected
    // line is about the URL and not about a failed lookup.
    auth::override_cloud_base("http://talvine.invalid");
    Session session = start_session();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] bad WS url: "));
}

TEST_F(CloudStream, A401ForgetsTheTokenAndEndsWithoutText)
{
    // SetUp fills only the cache. Storing the token in the keychain as well lets the checks below
    // show that a 401 removes both copies.
    ASSERT_OK(memory.keychain->set(std::string(auth::keychain_service), std::string(auth::keychain_account),
                                   std::string(token)));
    WsScript script;
    script.answer = WsScript::Answer::Status;
    script.status = 401;
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] WS connect failed: Http(401 Unauthorized)\n"));
    EXPECT_THAT(log.err(), HasSubstr("bearer rejected (401)"));
    EXPECT_EQ(auth::current_bearer(*memory.app), std::nullopt);
    EXPECT_FALSE(
        memory.keychain->get(std::string(auth::keychain_service), std::string(auth::keychain_account))->has_value());
    // Nothing but the refused handshake happened: no microphone.
    EXPECT_EQ(memory.journal->count("mic.default_device"), 0u);
}

// Only a 401 says that the token itself is bad. The other refusals must leave it in place, or a
// passing trouble at the server would sign the user out.
TEST_F(CloudStream, OtherRefusalsEndWithoutTextAndKeepTheToken)
{
    struct Case {
        const char* name;
        WsScript script;
        const char* line;
    };
    WsScript forbidden;
    forbidden.answer = WsScript::Answer::Status;
    forbidden.status = 403;
    WsScript no_protocol;
    no_protocol.protocol = std::nullopt;
    WsScript echoes_token;
    // The offer reads "talvine-bearer, " followed by the token, so the token formally stands among
    // the offered names. Choosing it must be refused all the same.
    echoes_token.protocol = std::string(token);
    WsScript other_protocol;
    // One character longer than the right name, so a comparison of the beginning alone would let
    // it through.
    other_protocol.protocol = "talvine-bearer2";
    const Case cases[] = {
        {"403", forbidden, "WS connect failed: Http(403 Forbidden)"},
        {"no sub-protocol", no_protocol, "WS connect failed: handshake: the answer names no Sec-WebSocket-Protocol"},
        {"the token", echoes_token,
         "WS connect failed: handshake: the answer's Sec-WebSocket-Protocol was not offered"},
        {"another", other_protocol,
         "WS connect failed: handshake: the answer's Sec-WebSocket-Protocol was not offered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = WsServer::start(c.script);
        auth::override_cloud_base(server->base());
        Session session = start_session();
        EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
        EXPECT_THAT(log.err(), HasSubstr(c.line));
        EXPECT_EQ(auth::current_bearer(*memory.app), std::string(token));
        ASSERT_TRUE(server->wait_for_ended(1, patience));
        // The refusal comes before the start message, so the server has recorded no message.
        EXPECT_THAT(server->sessions().at(0).messages, IsEmpty());
    }
    // This covers the server that echoes the token: its answer is refused without being quoted in
    // the log.
    EXPECT_THAT(log.err(), Not(HasSubstr("tok-123")));
}

TEST_F(CloudStream, ATokenThatCannotBeAHeaderIsNeverSent)
{
    auto server = WsServer::start(speaking_server());
    auth::override_cloud_base(server->base());

    // A control byte: refused before any connection.
    Session line_feed = start_session("tok\nen");
    EXPECT_EQ(line_feed.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] bad bearer header: InvalidHeaderValue\n"));
    // The line feed is found before a connection is opened, so the server has not even accepted
    // one.
    EXPECT_EQ(server->accepted(), 0u);

    // A byte above 0x7E: the connection is made, the request is not written.
    Session non_ascii = start_session("tok\xc3\xa9n");
    EXPECT_EQ(non_ascii.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] WS connect failed: handshake: InvalidHeaderValue\n"));
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    // The first token never reached the server, so session 0 belongs to the second one.
    EXPECT_FALSE(server->sessions().at(0).request_seen);
}

TEST_F(CloudStream, UnusableFramesAreIgnoredAndErrorEventsPrintedEscaped)
{
    WsScript script;
    // Sent before the client's start message and still taken: the text of turn 0 is "early" from
    // here on.
    script.on_connect = {text_frame(event("partial", 0, "early"))};
    // Of these frames only the last changes the text. It gives the fields by position instead of
    // by name, is accepted in that form and replaces "early" in turn 0 with "array". The others
    // are malformed, of another type or of an unknown kind and must not end the stream.
    script.after_start = {
        text_frame("not json"),
        text_frame(R"({"t":"partial","t":"partial","text":"twice"})"),
        text_frame(R"({"t":"partial","turn":-1,"text":"negative"})"),
        test::ServerFrame{test::ServerFrame::Kind::Binary, "\x01\x02"},
        test::ServerFrame{test::ServerFrame::Kind::Ping, "are you there"},
        text_frame(R"({"t":"ready","turn":0,"text":"ignored"})"),
        text_frame(R"({"turn":0,"text":"no kind"})"),
        text_frame(R"({"t":"error","message":"quota\u001b[31m low"})"),
        text_frame(R"({"t":"error"})"),
        text_frame(R"({"t":"mystery","turn":0,"text":"unchanged"})"),
        text_frame(R"(["commit",0,"array"])"),
    };
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    EXPECT_EQ(dictate(start_session()), "array");
    // The second "early" leaves room for an event that publishes the text without changing it. The
    // check does not insist on seeing it twice.
    EXPECT_TRUE(shows_the_stream(interims(), {"early", "early", "array"}));
    // The escape byte is printed as the four characters \x1b, so a message from the server cannot
    // change the terminal's colours or move its cursor.
    EXPECT_THAT(log.err(), HasSubstr("[dictate] upstream error: quota\\x1b[31m low\n"));
    // An error event without a message is still reported, with nothing after the colon.
    EXPECT_THAT(log.err(), HasSubstr("[dictate] upstream error: \n"));
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    expect_the_stream(messages_of(server->sessions().at(0)));
}

// Time the stop sequence takes when the server answers at once on loopback; the server that
// costs the full wait for the last events takes 1.5 s.
constexpr auto at_once = 300ms;

// The server answers the client's Close only after its last events, as a service that waits
// for the client to close does. They came in after the client's Close had gone out.
TEST_F(CloudStream, AServerThatWaitsForTheClientsCloseGivesItsLastEventsAtOnce)
{
    // The delay puts the last events behind the client's Close, so they arrive only if the client
    // goes on reading after it has sent one.
    WsScript script = speaking_server();
    script.close_after_stop = false;
    script.stop_delay = 50ms;
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    // Waiting for the second partial keeps the events after the start out of the time measured
    // below.
    ASSERT_TRUE(eventually([&] { return showing("hello wor"); }, patience));
    const auto stopped = std::chrono::steady_clock::now();
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello world");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, at_once);
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const test::WsSession seen = server->sessions().at(0);
    EXPECT_TRUE(seen.client_closed);
    EXPECT_EQ(seen.close_payload, 0u);
    // The server merely answered the client's Close and did not begin one of its own.
    EXPECT_FALSE(seen.server_closed);
    EXPECT_TRUE(shows_the_stream(interims(), {"hello", "hello wor", "hello world", "hello world"}));
}

TEST_F(CloudStream, AServerThatNeverClosesCostsOneAndAHalfSecondsAndIsClosedByTheClient)
{
    WsScript script = speaking_server();
    script.close_after_stop = false;
    // Nor does it answer the client's Close in time.
    script.close_answer_delay = 3s;
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    const auto stopped = std::chrono::steady_clock::now();
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello world");
    const auto took = std::chrono::steady_clock::now() - stopped;
    // The lower bound shows that a silent server gets the full wait for its last events. The upper
    // one limits what the user pays for it.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 3s) << "the stop sequence must end inside the shell's wait";
    // Its Close carries no status code.
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const test::WsSession seen = server->sessions().at(0);
    EXPECT_TRUE(seen.client_closed);
    EXPECT_EQ(seen.close_payload, 0u);
    EXPECT_FALSE(seen.server_closed);
}

TEST_F(CloudStream, EventsAfterTheLastOneAndAHalfSecondsReachNeitherTheTextNorTheOverlay)
{
    WsScript script = speaking_server();
    script.close_after_stop = false;
    // Half a second past the end of the client's wait, so the commit below comes too late. Had it
    // been taken, it would have replaced "hello" in turn 0.
    script.stop_delay = 2s;
    script.after_stop = {text_frame(event("commit", 0, "too late"))};
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello wor");
    // The stream is over: the late commit cannot show in a later dictation's overlay.
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    EXPECT_TRUE(shows_the_stream(interims(), {"hello", "hello wor"}));
}

// Turns of 60 kB fill the transcript past its megabyte at the eighteenth: that event and every
// later one are dropped with one line and reach neither the overlay nor the answer.
TEST_F(CloudStream, EventsPastTheTranscriptsBoundAreDroppedWithOneLine)
{
    const std::string words(60'000, 'w');
    WsScript script;
    // Texts are joined by a space, so n turns take 60001 × n - 1 characters: 17 turns make
    // 1,020,016, and the eighteenth would make 1,080,017, beyond the 1,048,576 of a megabyte.
    for (std::uint64_t turn = 0; turn < 20; ++turn)
        script.after_start.push_back(text_frame(event("commit", turn, words)));
    // This one is only a few bytes long. Once the bound has been met, the size of an event no
    // longer matters and it is dropped with the rest.
    script.after_start.push_back(text_frame(event("partial", 0, "late")));
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(log.wait_for_line("[dictate] the transcript reached 1 MiB: later events are dropped", patience));
    // The text after each of the 17 turns that fit, in the order in which the overlay may show
    // them.
    std::vector<std::string> taken = {words};
    for (int turn = 1; turn < 17; ++turn)
        taken.push_back(taken.back() + " " + words);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte each.
    EXPECT_TRUE(dictate(std::move(session)) == taken.back());
    EXPECT_TRUE(shows_the_stream(interims(), taken));
    EXPECT_THAT(log.out(), HasSubstr("[dictate] final transcript: 1020016 chars\n"));
    // The whole error log is compared. Four events are dropped here, three commits and the
    // partial, and a line for each of them would fail this check.
    EXPECT_EQ(log.err(), "[dictate] the transcript reached 1 MiB: later events are dropped\n");
}

// A long transcript, then a flood of events of a few bytes while the main thread is busy: each
// costs about its own size where it arrives, not a copy of the transcript, and the one publication
// waiting for the main thread shows the newest text once it runs. A text still waiting at the end
// is shown by the end, and the publication that runs after it shows nothing.
TEST_F(CloudStream, TinyEventsCostTheirOwnSizeAndTheOverlayShowsTheNewestTextOnce)
{
    constexpr std::size_t flood = 256;
    const std::string said(256 * 1024, 'w');
    WsScript script;
    script.after_start = {text_frame(event("commit", 0, said))};
    // The flood waits for the first audio, so the test decides when it begins. Every partial is
    // for turn 1 and replaces the one before it.
    for (std::size_t i = 0; i < flood; ++i)
        script.after_audio.push_back(text_frame(event("partial", 1, "a" + std::to_string(i))));
    // Marks the end of the flood. An error event goes to the log, which can be watched while the
    // main thread is held.
    script.after_audio.push_back(text_frame(R"({"t":"error","message":"flood over"})"));
    script.after_stop = {text_frame(event("commit", 1, "done"))};
    auto server = WsServer::start(script);
    ASSERT_NE(server, nullptr);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    // The long text has to be on the overlay before the main thread is held. Its publication is
    // then done and counts as the first.
    ASSERT_TRUE(eventually([&] { return showing(said); }, patience));

    util::OneShotSender<std::monostate> busy = hold_main();
    // Counts the bytes asked for while the flood is taken in. The main thread is held meanwhile,
    // so the cost of publishing is not part of it.
    const std::size_t asked = test::bytes_asked_during([&] {
        ASSERT_TRUE(memory.audio_input->feed(first_buffer));
        ASSERT_TRUE(log.wait_for_line("[dictate] upstream error: flood over", patience));
    });
    // A failed assertion inside the lambda leaves only the lambda, so the test has to stop here
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // One copy of the transcript per event would be 262,144 bytes, 256 times this bound.
    EXPECT_LE(asked / flood, 1024u) << "bytes asked for per event of a transcript of " << said.size();
    EXPECT_EQ(interims().size(), 1u);
    (void)std::move(busy).send();
    const std::string newest = said + " a" + std::to_string(flood - 1);
    ASSERT_TRUE(eventually([&] { return showing(newest); }, patience));
    // Goes through the main thread's queue and returns once it has run, so a surplus publication
    // queued before it would show in the count.
    platform::run_on_main_sync(*memory.shell, [] {});
    // One more text for 256 events: they shared a single waiting publication, which took the
    // newest text when it ran.
    EXPECT_EQ(interims().size(), 2u);

    // Held again, so the text of the commit cannot reach the overlay through the queue.
    busy = hold_main();
    (void)std::move(session.stop_tx).send();
    EXPECT_TRUE(session.result_rx.recv_for(patience).value_or("<none>") == said + " done");
    // The main thread is still held, so the third text was shown by the end of the stream itself,
    // before the result was handed over.
    EXPECT_EQ(interims().size(), 3u);
    EXPECT_TRUE(showing(said + " done"));
    (void)std::move(busy).send();
    platform::run_on_main_sync(*memory.shell, [] {});
    // The publication left in the queue finds its text already shown, so the count stays at three.
    EXPECT_EQ(interims().size(), 3u);
}

TEST_F(CloudStream, AServerThatClosesAfterTheStartEndsTheStreamAtTheNextSend)
{
    WsScript script = speaking_server();
    script.close_after_start = true;
    auto server = WsServer::start(script);
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    // The client learns of the closed connection when it next sends, and this buffer gives it
    // something to send.
    ASSERT_TRUE(memory.audio_input->feed(first_buffer));
    ASSERT_TRUE(log.wait_for_line("[dictate] WS send failed (upstream closed?)", patience));
    (void)std::move(session.stop_tx).send();
    // The text received before the connection closed is kept and returned. The stop just sent
    // reaches a stream that has already ended, so no cancel line is logged.
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello wor");
    EXPECT_THAT(log.out(), Not(HasSubstr("cancel signal received")));
}

TEST_F(CloudStream, AStalledServerEndsTheDictationWithALineInsideTheShellsWait)
{
    // Set before the sessions start, since each takes the limits along. Short ones let both stalls
    // run out within the test.
    limits.connect = 300ms;
    limits.write = 300ms;

    // The handshake is never answered.
    WsScript silent;
    silent.answer = WsScript::Answer::Silence;
    auto mute = WsServer::start(silent);
    auth::override_cloud_base(mute->base());
    Session unanswered = start_session();
    EXPECT_EQ(unanswered.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] WS connect failed: timed out\n"));

    // The server stops reading: the writes fill the socket and stall.
    WsScript deaf;
    deaf.read_nothing = true;
    // A small receive buffer on the server's side makes the client's writes stall after less data.
    deaf.receive_buffer = 4096;
    auto stalled = WsServer::start(deaf);
    auth::override_cloud_base(stalled->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    // Three million samples at a step of 3 leave a million, or 2 MB of PCM per feed.
    const std::vector<float> loud(3'000'000, 0.5f);
    // Feeds at most eight times, about 16 MB, and stops once the failed write is logged. The wait
    // of 1 ms serves as a look at the log between feeds.
    for (int i = 0; i < 8 && !log.wait_for_line("WS send failed", 1ms); ++i)
        ASSERT_TRUE(memory.audio_input->feed(loud));
    ASSERT_TRUE(log.wait_for_line("[dictate] WS send failed (upstream closed?)", patience));
    const auto stopped = std::chrono::steady_clock::now();
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
}

TEST_F(CloudStream, AudioCapturedBeforeTheStopGoesOutBeforeTheStopMessage)
{
    auto server = WsServer::start(speaking_server());
    auth::override_cloud_base(server->base());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    // The first message is the start, so the stream has begun when the buffers come in.
    ASSERT_TRUE(server->wait_for_messages(1, patience));
    // Many buffers and the stop in one go: the stop wins the race for the loop, and the queue
    // behind it is the tail of the dictation.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(memory.audio_input->feed(first_buffer));
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello world");
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const auto messages = messages_of(server->sessions().at(0));
    // The start, 50 buffers and the stop. A lower count would mean that queued audio was lost when
    // the stop came first.
    ASSERT_EQ(messages.size(), 52u);
    for (std::size_t i = 1; i <= 50; ++i)
        EXPECT_EQ(messages[i], std::make_pair(false, pcm({16383, -8191}))) << i;
    EXPECT_EQ(messages.back(), std::make_pair(true, std::string(stop_message)));
}

TEST_F(CloudStream, AReleaseWhileConnectingStillSendsStartThenStop)
{
    auto server = WsServer::start(speaking_server());
    auth::override_cloud_base(server->base());
    Session session = start_session();
    (void)std::move(session.stop_tx).send();
    // The server answers the start and the stop as usual, so the text is complete although no
    // audio was sent.
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "hello world");
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    EXPECT_THAT(messages_of(server->sessions().at(0)),
                ElementsAre(Pair(true, std::string(start_message)), Pair(true, std::string(stop_message))));
}

TEST_F(CloudStream, NoMicrophoneDropsTheConnectionWithoutAFrame)
{
    // Scripted before the session starts, because the stream opens the microphone as soon as it is
    // connected.
    memory.journal->fail("mic.default_device", "no default input device");
    auto server = WsServer::start(speaking_server());
    auth::override_cloud_base(server->base());
    Session session = start_session();
    EXPECT_EQ(session.result_rx.recv_for(patience).value(), "");
    EXPECT_THAT(log.err(), HasSubstr("[dictate] mic init failed: no default input device\n"));
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    const test::WsSession seen = server->sessions().at(0);
    // Not even the start message was sent: it goes out only once the microphone is known to work.
    // The connection then ends without a Close frame.
    EXPECT_THAT(seen.messages, IsEmpty());
    EXPECT_FALSE(seen.client_closed);
}

TEST_F(CloudStream, DroppingTheSessionStopsTheStream)
{
    auto server = WsServer::start(speaking_server());
    auth::override_cloud_base(server->base());
    {
        // The session lives in this block only, and its stop sender is lost with it at the closing
        // brace.
        Session session = start_session();
        // The start message shows that the stream is under way, so it is a running stream that
        // loses its session.
        ASSERT_TRUE(server->wait_for_messages(1, patience));
    }
    ASSERT_TRUE(server->wait_for_ended(1, patience));
    EXPECT_THAT(messages_of(server->sessions().at(0)).back(), Pair(true, std::string(stop_message)));
    // The microphone is released on another thread, possibly after the server has seen the end, so
    // this is polled.
    EXPECT_TRUE(eventually([&] { return !memory.audio_input->streaming(); }, patience));
}

// Debian's python3-websockets: the script records what it was sent and answers like the service.
// Once it has read the client's Close it can send nothing more, and the Close follows the stop
// message at once, so it sends every event before the stop. With "closes" it closes after the
// stop; with "waits" it only answers the client's Close.
constexpr std::string_view python_peer = R"PY(
import asyncio, json, sys, websockets

record = {"headers": [], "messages": []}

async def handler(ws):
    record["path"] = ws.path
    record["headers"] = [[name, value] for name, value in ws.request_headers.raw_items()]
    record["subprotocol"] = ws.subprotocol
    try:
        async for message in ws:
            if isinstance(message, bytes):
                record["messages"].append({"binary": message.hex()})
                continue
            record["messages"].append({"text": message})
            kind = json.loads(message).get("t")
            if kind == "start":
                await ws.send(json.dumps({"t": "partial", "turn": 0, "text": "hello"}))
                await ws.send(json.dumps({"t": "partial", "turn": 1, "text": "wor"}))
                await ws.send(json.dumps({"t": "commit", "turn": 1, "text": "world"}))
                await ws.send(json.dumps({"t": "partial", "turn": 1, "text": "xyz"}))
            elif kind == "stop" and sys.argv[3] == "closes":
                await ws.close()
    except websockets.ConnectionClosed:
        # A Close without a status code is 1005, which the library raises as an error.
        pass
    finally:
        record["close_code"] = ws.close_code
        with open(sys.argv[2], "w") as out:
            json.dump(record, out)
        done.set()

async def main():
    global done
    done = asyncio.Event()
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["talvine-bearer"]) as server:
        with open(sys.argv[1] + ".tmp", "w") as out:
            out.write(str(server.sockets[0].getsockname()[1]))
        import os
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        await asyncio.wait_for(done.wait(), 60)

asyncio.run(main())
)PY";

// Writes bytes in the form of Python's bytes.hex(), which the peer uses for binary messages in its
// record.
std::string hex(std::string_view bytes)
{
    return util::hex(std::as_bytes(std::span(bytes)));
}

// The python peer for one connection, in a process of its own that ends after it.
class PythonPeer {
public:
    // Writes the script, starts it and waits for the port it was given. The script finds the port
    // file, the record file and the mode in sys.argv[1] to [3]. If any step fails, the port stays
    // empty and the test reports it.
    PythonPeer(const std::filesystem::path& dir, const std::string& mode)
        : m_record(dir / "record.json")
    {
        const auto script = dir / "peer.py";
        const auto port_file = dir / "port";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the interpreter starts.
        std::ofstream(script) << python_peer;
        const std::string python = "/usr/bin/python3";
        std::vector<std::string> args = {python, script.string(), port_file.string(), m_record.string(), mode};
        std::vector<char*> argv;
        // By reference, because argv must point into the strings that args owns. Pointers into
        // copies would dangle after each round.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // The script writes the port under another name and renames the file, so once the file
        // exists it holds the whole number.
        if (m_pid > 0 && eventually([&] { return std::filesystem::exists(port_file); }, patience))
            m_port = test::file_bytes(port_file);
    }

    ~PythonPeer()
    {
        // A pid of 0 or -1 must not reach kill, where 0 means the own process group and -1 every
        // process it may signal.
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        // Collects the killed child, which would otherwise remain as a zombie until the tests end.
        waitpid(m_pid, nullptr, 0);
    }

    // A copy would own the same child, and the second destructor would signal a pid that may by
    // then belong to another process.
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Empty when python3-websockets did not start.
    [[nodiscard]] const std::string& port() const { return m_port; }

    // Waits for the process to end by itself and answers whether it ended well.
    bool ended_well()
    {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
        // After a timeout the pid is kept, so the destructor still kills the child.
        if (!eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, patience))
            return false;
        // The child has been collected and its pid may be given out again, so the destructor must
        // not use it.
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // The script writes the record when its connection ends. Call this after ended_well, or the
    // file may be missing or incomplete.
    [[nodiscard]] nlohmann::json record() const { return nlohmann::json::parse(test::file_bytes(m_record)); }

private:
    std::filesystem::path m_record;
    pid_t m_pid = -1;
    std::string m_port;
};

TEST_F(CloudStream, TheHappyPathHoldsAgainstAServerOnAnotherLibrary)
{
    PythonPeer peer(dir.path(), "closes");
    ASSERT_FALSE(peer.port().empty()) << "python3-websockets did not start";
    auth::override_cloud_base("http://127.0.0.1:" + peer.port());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    ASSERT_TRUE(memory.audio_input->feed(first_buffer));
    ASSERT_TRUE(memory.audio_input->feed(second_buffer));
    // This peer sends all its events after the start, so the full text has to arrive before the
    // stop, which it answers with a Close alone.
    ASSERT_TRUE(eventually([&] { return showing("hello world"); }, patience));
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value_or("<none>"), "hello world");
    ASSERT_TRUE(peer.ended_well());

    const auto record = peer.record();
    EXPECT_EQ(record.at("path"), "/v1/audio/stream");
    EXPECT_EQ(record.at("subprotocol"), "talvine-bearer");
    // Its Close and the client's cross: the client's carries no status code (1005), and its answer
    // to a Close that came first repeats the server's code.
    EXPECT_THAT(record.at("close_code").get<int>(), ::testing::AnyOf(1000, 1005));
    std::vector<std::string> names;
    for (const auto& header : record.at("headers"))
        names.push_back(header.at(0).get<std::string>());
    // Sorted because the order of the headers is not under test. A list, unlike a map, still shows
    // a name that came twice.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol",
                                   "Sec-WebSocket-Version", "Upgrade"));
    // The control messages are JSON themselves, so they are encoded as JSON strings to escape
    // their quotes. The record lists the messages in the order of their arrival.
    EXPECT_EQ(record.at("messages"),
              nlohmann::json::parse(R"([{"text":)" + nlohmann::json(std::string(start_message)).dump() + "}," +
                                    R"({"binary":")" + hex(pcm({16383, -8191})) + R"("},)" + R"({"binary":")" +
                                    hex(pcm({32767})) + R"("},)" + R"({"text":)" +
                                    nlohmann::json(std::string(stop_message)).dump() + "}]"));
    EXPECT_TRUE(shows_the_stream(interims(), {"hello", "hello wor", "hello world", "hello world"}));
}

// It answers the client's Close and never closes first: the end of the dictation costs nothing.
TEST_F(CloudStream, AServerOnAnotherLibraryThatWaitsForTheClientsCloseEndsTheDictationAtOnce)
{
    // In this mode the peer does nothing on the stop message, so the connection ends only through
    // the client's Close.
    PythonPeer peer(dir.path(), "waits");
    ASSERT_FALSE(peer.port().empty()) << "python3-websockets did not start";
    auth::override_cloud_base("http://127.0.0.1:" + peer.port());
    Session session = start_session();
    ASSERT_TRUE(eventually([&] { return memory.audio_input->streaming(); }, patience));
    ASSERT_TRUE(memory.audio_input->feed(first_buffer));
    // The text is complete before the clock starts, so the measured time is that of the closing
    // alone.
    ASSERT_TRUE(eventually([&] { return showing("hello world"); }, patience));
    const auto stopped = std::chrono::steady_clock::now();
    (void)std::move(session.stop_tx).send();
    EXPECT_EQ(session.result_rx.recv_for(patience).value_or("<none>"), "hello world");
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, at_once);
    ASSERT_TRUE(peer.ended_well());
    // The client's Close came first and carries no status code, which the library records as 1005.
    EXPECT_EQ(peer.record().at("close_code"), 1005);
}

} // namespace
} // namespace talvine::stt::cloud
