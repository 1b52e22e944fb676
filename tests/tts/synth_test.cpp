// Sentence synthesis: the cloud speech request and its answers against a loopback server, the
// rejected token, the voice table, and the choice between the device and the cloud.
#include "tts/synthesis/synth.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "db/store.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tts/codec/wav.h"
#include "util/clock.h"
#include "util/log.h"

namespace talvine::tts {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::HttpServer;

// Scripted replies, the expected request target and the hit counts all use this one path.
constexpr std::string_view speech_path = "/v1/audio/speech";
// The 401 test searches the captured output for this exact text, so it has to be a string that no
// ordinary log line would contain by chance.
constexpr std::string_view token = "tok-SECRET-123";

// Reads in binary mode so that no byte is translated. A file that can't be opened gives an empty
// string and no error, so a caller has to check the size before relying on the content.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string repeat(std::string_view unit, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// A test name from a case's readable name.
constexpr auto case_name = [](const auto& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so "voice id as
    // given" becomes "voice_id_as_given". Names within one suite must still differ after this
    // replacement, because GoogleTest rejects duplicates.
    std::string name = info.param.name;
    // The cast matters because std::isalnum is undefined for a negative char, which a non-ASCII
    // byte can be.
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
};

// Points the cloud base at a loopback server for the length of one test, so that cloud::synth runs
// its real HTTP path against scripted replies. The keychain and bearer cache belong to the
// fixture, which lets a test seed them before the call and look at them afterwards.
class CloudSynth : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = HttpServer::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // server without checking it again.
        ASSERT_NE(server, nullptr);
        auth::override_cloud_base(server->base());
    }
    // The override is set through a free function and not held by the fixture, so it has to be
    // cleared here or a later test could still be pointed at a server that is gone.
    void TearDown() override { auth::override_cloud_base(std::nullopt); }

    std::expected<Audio, std::string> speak(std::string_view text = "Hello.", std::string_view voice = "heart")
    {
        return cloud::synth(*memory.app, text, token, voice, cache);
    }

    // A failed keychain read and an absent item both come back as nullopt, so a test that expects
    // nullopt can't tell the two apart.
    std::optional<std::string> keychain_item()
    {
        auto item = memory.keychain->get(auth::keychain_service, auth::keychain_account);
        return item ? *item : std::nullopt;
    }

    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = fs::temp_directory_path()});
    // Passed by reference into the call, so whatever the call does to the cached token shows up
    // here afterwards.
    auth::BearerCache cache;
    std::unique_ptr<HttpServer> server;
};

// The body is compared as one exact string, so key order, spacing and number format count: a speed
// written as 1 instead of 1.0 would fail.
struct RequestCase {
    std::string name;
    std::string text;
    std::string voice;
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. A failure then prints the case name instead of a dump of the object's bytes.
void PrintTo(const RequestCase& c, std::ostream* out)
{
    *out << c.name;
}

class SpeechRequest : public CloudSynth, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SpeechRequest, IsOneCompactJsonPostWithTheBearer)
{
    const RequestCase& c = GetParam();
    server->route(std::string(speech_path), {Reply{.status = 200, .body = "mp3"}});
    ASSERT_OK(speak(c.text, c.voice));

    const auto received = server->last_request();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.target, speech_path);
    EXPECT_EQ(received.body, c.body);
    using Header = std::pair<std::string, std::string>;
    // Contains is satisfied by one match and would let a duplicate header through. The count of 2
    // below closes that gap: with both headers known to be present, a second copy of either would
    // make it 3.
    EXPECT_THAT(received.headers, ::testing::Contains(Header{"Authorization", util::str_cat("Bearer ", token)}));
    EXPECT_THAT(received.headers, ::testing::Contains(Header{"Content-Type", "application/json"}));
    EXPECT_EQ(std::count_if(received.headers.begin(), received.headers.end(),
                            [](const Header& h) { return h.first == "Authorization" || h.first == "Content-Type"; }),
              2);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SpeechRequest,
    ::testing::Values(
        RequestCase{"plain", "Hello, world.", "heart",
                    R"({"input":"Hello, world.","voice":"heart","response_format":"mp3","speed":1.0})"},
        RequestCase{"voice id as given", "Hi.", "Lewis",
                    R"({"input":"Hi.","voice":"Lewis","response_format":"mp3","speed":1.0})"},
        RequestCase{"escapes and non-ASCII", "Say \"caf\u00e9\"\n\\ \u4f60\u597d", "",
                    "{\"input\":\"Say \\\"caf\u00e9\\\"\\n\\\\ \u4f60\u597d\",\"voice\":\"\","
                    "\"response_format\":\"mp3\",\"speed\":1.0}"},
        RequestCase{
            "invalid UTF-8 repaired", "bad \xff byte", "heart",
            "{\"input\":\"bad \xef\xbf\xbd byte\",\"voice\":\"heart\",\"response_format\":\"mp3\",\"speed\":1.0}"}),
    case_name);

TEST_F(CloudSynth, SuccessAnswersTheWholeBodyAsTheAudio)
{
    const std::string mp3 = read_file(fs::path(TALVINE_FIXTURES) / "tone_440_24k_mono.mp3");
    // Guards the comparison below: an unreadable fixture would come back empty, and the test would
    // no longer show that a real body survives whole.
    ASSERT_GT(mp3.size(), 1000u);
    // 206 and 299 show that success covers more of the 2xx range than 200 alone.
    for (const int status : {200, 206, 299}) {
        server->route(std::string(speech_path), {Reply{.status = status, .body = mp3}});
        const auto audio = speak();
        ASSERT_OK(audio) << status;
        EXPECT_EQ(std::string(audio->begin(), audio->end()), mp3) << status;
    }
}

// With send_length false the reply doesn't announce its size, so the limit can't be applied up
// front and has to be enforced while the body is being read.
struct SizeCase {
    const char* name;
    std::size_t bytes;
    bool send_length;
};

// One sentence's MP3 is a few kilobytes; a 50 MB answer would decode to hours and more memory than
// the machine has. The body is refused past 16 MiB, by its length before it is read, else as it comes.
TEST_F(CloudSynth, AnAnswerBodyOver16MiBIsRefused)
{
    constexpr std::size_t cap = 16 * 1024 * 1024;
    // The limit is inclusive: a body of exactly 16,777,216 bytes is accepted whether or not its
    // length was announced.
    for (const SizeCase& each : {SizeCase{"exactly 16 MiB", cap, true}, SizeCase{"16 MiB unannounced", cap, false}}) {
        SCOPED_TRACE(each.name);
        server->route(std::string(speech_path),
                      {Reply{.status = 200, .body = std::string(each.bytes, 'x'), .send_length = each.send_length}});
        const auto audio = speak();
        ASSERT_OK(audio);
        EXPECT_EQ(audio->size(), each.bytes);
    }
    // One byte past the limit pins the boundary from the other side, and 50 MB shows the same
    // refusal far beyond it. Announced and unannounced bodies must end in the same error text.
    for (const SizeCase& each :
         {SizeCase{"a byte more by its length", cap + 1, true}, SizeCase{"a byte more unannounced", cap + 1, false},
          SizeCase{"50 MB by its length", 50'000'000, true}, SizeCase{"50 MB unannounced", 50'000'000, false}}) {
        SCOPED_TRACE(each.name);
        server->route(std::string(speech_path),
                      {Reply{.status = 200, .body = std::string(each.bytes, 'x'), .send_length = each.send_length}});
        const auto audio = speak();
        ASSERT_FALSE(audio.has_value());
        EXPECT_EQ(audio.error(), "read body: the answer is larger than 16 MiB");
    }
    // An error answer that large keeps its status and none of its body.
    server->route(std::string(speech_path), {Reply{.status = 500, .body = std::string(cap + 1, 'x')}});
    const auto failed = speak();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "worker 500 Internal Server Error: ");
}

// The body holds raw bytes as the server sends them, and the error is the complete message
// expected, compared for equality and not by prefix.
struct ErrorCase {
    std::string name;
    int status;
    std::string body;
    std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

class ErrorAnswer : public CloudSynth, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorAnswer, FailsWithStatusAndTheBodyStartAndKeepsTheToken)
{
    const ErrorCase& c = GetParam();
    // The token is put in both the keychain and the cache, because an answer other than 401 must
    // leave both alone, and each is checked separately below.
    ASSERT_OK(memory.keychain->set(auth::keychain_service, auth::keychain_account, token));
    cache.store(std::string(token));
    server->route(std::string(speech_path), {Reply{.status = c.status, .body = c.body}});

    const auto audio = speak();
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), c.error);
    EXPECT_EQ(keychain_item(), token);
    // The loader here has nothing to offer, so the token can come back only if the cache still
    // holds it.
    EXPECT_EQ(cache.get_or_load([] { return std::nullopt; }), token);
}

// A 304 fails like any 4xx or 5xx. In the invalid UTF-8 case, ff and fe turn into one replacement
// character each, while the unfinished sequence e2 82 turns into a single one. The cut counts
// characters and not bytes: 199 two-byte characters plus "x" make 200, and "yz" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorAnswer,
    ::testing::Values(ErrorCase{"empty 500", 500, "", "worker 500 Internal Server Error: "},
                      ErrorCase{"text 503", 503, "busy, retry", "worker 503 Service Unavailable: busy, retry"},
                      ErrorCase{"redirect status", 304, "", "worker 304 Not Modified: "},
                      ErrorCase{"invalid UTF-8", 400, "bad \xff\xfe end \xe2\x82",
                                "worker 400 Bad Request: bad \uFFFD\uFFFD end \uFFFD"},
                      ErrorCase{"long body cut at 200 characters", 429, repeat("\u00e9", 199) + "xyz",
                                "worker 429 Too Many Requests: " + repeat("\u00e9", 199) + "x"}),
    case_name);

TEST_F(CloudSynth, UnauthorizedForgetsTheTokenOnceWithoutLoggingIt)
{
    ASSERT_OK(memory.keychain->set(auth::keychain_service, auth::keychain_account, token));
    cache.store(std::string(token));
    // 250 characters, so the error must hold the first 200 and lose the last 50.
    const std::string body = repeat("0123456789", 25);
    server->route(std::string(speech_path), {Reply{.status = 401, .body = body}});

    // Has to be in place before the call, since the line about the rejected bearer is written
    // during it.
    util::LogCapture log;
    const auto audio = speak();
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "worker 401 Unauthorized: " + body.substr(0, 200));
    EXPECT_EQ(keychain_item(), std::nullopt);
    // The loader would gladly supply "reloaded", yet nullopt is expected: after a rejection the
    // cache remembers that there is no token and does not load one again. A cache that had merely
    // been emptied would answer "reloaded" here.
    EXPECT_EQ(cache.get_or_load([] { return std::optional<std::string>("reloaded"); }), std::nullopt);
    // Comparing the whole error log also proves that the token isn't in it, so the search below
    // needs to cover just the other stream.
    EXPECT_EQ(log.err(), "[talvine/desktop] bearer rejected (401) \u2014 cleared; sign in again\n");
    EXPECT_EQ(log.out().find(token), std::string::npos);
    // One hit means that the rejected request was not retried.
    EXPECT_EQ(server->hits(speech_path), 1u);
}

TEST_F(CloudSynth, TransportFailuresAreNetworkErrors)
{
    std::string refused_base;
    {
        // The server goes away at the end of this block, which leaves an address where nothing
        // listens any more. Its base is copied out first because the object that supplied it is
        // destroyed.
        auto closed = HttpServer::start();
        ASSERT_NE(closed, nullptr);
        refused_base = closed->base();
    }
    auth::override_cloud_base(refused_base);
    const auto refused = speak();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::StartsWith("network: Connect: "));
}

TEST_F(CloudSynth, BodyCutShortAfterSuccessIsAReadFailure)
{
    // The reply claims 5000 bytes but delivers the 7 of "partial". The status has already arrived
    // as a success, so this is reported as a body that could not be read and not as a network
    // error.
    server->route(std::string(speech_path), {Reply{.status = 200, .body = "partial", .claimed_length = 5000}});
    const auto audio = speak();
    ASSERT_FALSE(audio.has_value());
    EXPECT_THAT(audio.error(), ::testing::StartsWith("read body: "));
}

TEST_F(CloudSynth, ErrorBodyCutShortStillGivesTheStatus)
{
    // The same short body under an error status: the status decides the message, and the 7 bytes
    // that did arrive are left out instead of being quoted.
    server->route(std::string(speech_path), {Reply{.status = 502, .body = "partial", .claimed_length = 5000}});
    const auto audio = speak();
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "worker 502 Bad Gateway: ");
}

TEST_F(CloudSynth, TokenIsNeverSentOverPlainHttpToAnotherHost)
{
    // The reserved .invalid domain never resolves, so an attempt to connect would fail with some
    // other text. Getting the refusal message shows that the check ran before any connection.
    // Plain http to the loopback server is accepted, as the other tests rely on it.
    auth::override_cloud_base("http://speech.example.invalid");
    const auto audio = speak();
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "network: refusing to send the bearer over plain http");
}

TEST_F(CloudSynth, ARedirectToAnotherHostNeverGetsTheText)
{
    auto other = HttpServer::start();
    ASSERT_NE(other, nullptr);
    // The second server is ready to answer with success, so following the redirect would make the
    // call succeed and the test fail.
    other->route(std::string(speech_path), {Reply{.status = 200, .body = "mp3"}});
    // A 307 asks the client to repeat the same method and body at the new location, so following
    // it would hand the sentence to the other host.
    server->route(std::string(speech_path), {Reply{.status = 307, .headers = {{"Location", other->url(speech_path)}}}});
    const auto audio = speak("Private words.");
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "network: Protocol: refused redirect to " + other->url(speech_path));
    EXPECT_TRUE(other->requests().empty());
}

TEST_F(CloudSynth, ATokenWithALineBreakNeverBecomesAHeader)
{
    server->route(std::string(speech_path), {Reply{.status = 200, .body = "mp3"}});
    // Calls cloud::synth directly because speak() always passes the fixed token. Written out as it
    // stands, the CR LF would end the Authorization header and turn the rest of the token into a
    // header of its own.
    const auto audio = cloud::synth(*memory.app, "Hello.", "tok\r\nX-Injected: 1", "heart", cache);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), "network: Other: refused a request header that holds a control character");
    // The server had a 200 waiting, so an empty request list shows that the refusal came before
    // anything was sent.
    EXPECT_TRUE(server->requests().empty());
}

// The id is a std::string so that it can carry an embedded NUL together with its true length.
struct VoiceCase {
    std::string id;
    std::string_view name;
    int index;
};

// Matching is exact: a capital, a trailing space or a trailing NUL all fall back to heart. The NUL
// case needs the explicit length of 6; built from the bare literal, the string would stop after 5
// characters and match "lewis".
TEST(VoiceFromId, MapsEveryVoiceIdExactlyAndOthersToHeart)
{
    const std::vector<VoiceCase> cases = {
        {"heart", "af_heart", 6},      {"bella", "af_bella", 30},       {"sarah", "af_sarah", 19},
        {"nicole", "af_nicole", 33},   {"alloy", "af_alloy", 17},       {"aoede", "af_aoede", 42},
        {"jessica", "af_jessica", 2},  {"kore", "af_kore", 45},         {"nova", "af_nova", 12},
        {"river", "af_river", 52},     {"sky", "af_sky", 50},           {"george", "bm_george", 34},
        {"daniel", "bm_daniel", 21},   {"fable", "bm_fable", 29},       {"adam", "am_adam", 48},
        {"michael", "am_michael", 44}, {"echo", "am_echo", 43},         {"eric", "am_eric", 28},
        {"fenrir", "am_fenrir", 13},   {"liam", "am_liam", 26},         {"onyx", "am_onyx", 35},
        {"puck", "am_puck", 8},        {"santa", "am_santa", 27},       {"emma", "bf_emma", 7},
        {"alice", "bf_alice", 9},      {"isabella", "bf_isabella", 11}, {"lily", "bf_lily", 3},
        {"lewis", "bm_lewis", 31},     {"Lewis", "af_heart", 6},        {"unknown", "af_heart", 6},
        {"", "af_heart", 6},           {"lewis ", "af_heart", 6},       {std::string("lewis\0", 6), "af_heart", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local::voice_from_id(c.id), (OnDeviceVoice{c.name, c.index, 1.0f})) << '"' << c.id << '"';
}

// An engine that records its calls and answers what the test scripted.
class FakeEngine final : public OnDeviceEngine {
public:
    // Starts as a successful answer with no samples, which ZeroSamplesGiveAnEmptyWav uses as it
    // is.
    std::expected<std::vector<float>, std::string> answer = std::vector<float>{};
    std::vector<std::pair<std::string, OnDeviceVoice>> calls;

    std::expected<std::vector<float>, std::string> synth(std::string_view text, const OnDeviceVoice& voice) override
    {
        // The text is copied because a string_view need not stay valid after the call, while the
        // tests read the record later.
        calls.emplace_back(std::string(text), voice);
        return answer;
    }
};

// Makes the two routes tell themselves apart: the cloud answers the literal "cloud-mp3" and counts
// hits, while the fake engine records calls. A test then picks the state with manage(), or leaves
// it out to run without any application state.
class SynthChoice : public CloudSynth {
protected:
    void SetUp() override
    {
        CloudSynth::SetUp();
        temp.emplace("synth");
        dir = temp->path();
        auto opened = db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
        ASSERT_OK(opened);
        store = *opened;
        engine = std::make_shared<FakeEngine>();
        server->route(std::string(speech_path), {Reply{.status = 200, .body = "cloud-mp3"}});
    }
    void TearDown() override
    {
        // The fixture lets go of its store before the directory that holds talvine.db is removed,
        // and the server override is cleared last.
        store.reset();
        temp.reset();
        CloudSynth::TearDown();
    }

    enum class OnDevice { Off, On };
    enum class DeviceProvider { Absent, Present };

    // The cloud provider is always listed and marked as the default, so when the device is chosen
    // it is chosen over that default. With Absent, the cloud provider is the sole tts entry.
    static std::shared_ptr<const extensions::Registry> registry(DeviceProvider device_provider)
    {
        using extensions::manifest::Privacy;
        using extensions::manifest::ProviderDef;
        extensions::manifest::Manifest manifest;
        manifest.id = "builtin";
        if (device_provider == DeviceProvider::Present)
            manifest.contributes.providers.push_back(ProviderDef{.capability = "tts",
                                                                 .id = "tts-multi",
                                                                 .runtime = "tts-neural",
                                                                 .privacy = Privacy::Local});
        manifest.contributes.providers.push_back(ProviderDef{.capability = "tts",
                                                             .id = "tts-cloud",
                                                             .runtime = "tts-cloud",
                                                             .privacy = Privacy::Cloud,
                                                             .is_default = true});
        return std::make_shared<extensions::Registry>(extensions::Registry{{manifest}});
    }

    // Sets the two conditions that decide the route: the stored privacy.on_device setting, kept as
    // the text "true" or "false", and whether the registry has a local provider. The device is
    // used when both hold; the last two tests of this suite take away one at a time.
    void manage(OnDevice on_device, DeviceProvider device_provider = DeviceProvider::Present)
    {
        ASSERT_OK(store->set_setting("privacy.on_device", on_device == OnDevice::On ? "true" : "false"));
        ASSERT_TRUE(memory.shell->state().manage(
            std::make_shared<AppState>(AppState{.store = store, .registry = registry(device_provider)})));
    }

    // Goes through the choosing synth() and not cloud::synth. The source hands out the fixture's
    // engine, so an answer scripted before the call is the one used.
    std::expected<Audio, std::string> speak_any(std::string_view voice = "lewis")
    {
        const OnDeviceEngineSource source = [this]() -> std::expected<std::shared_ptr<OnDeviceEngine>, std::string> {
            return engine;
        };
        return synth(memory.app, source, "One sentence.", token, voice);
    }

    // Optional so that SetUp can create the directory and TearDown can remove it at a chosen
    // point, ahead of the other members.
    std::optional<test::TempDir> temp;
    fs::path dir;
    util::ManualClock clock;
    std::shared_ptr<db::Store> store;
    std::shared_ptr<FakeEngine> engine;
};

TEST_F(SynthChoice, OnDeviceProviderSynthesisesLocallyAsWav)
{
    manage(OnDevice::On);
    EXPECT_TRUE(local::is_active(memory.app));
    engine->answer = std::vector<float>{1.5f, -2.0f, 0.5f};
    const auto audio = speak_any("lewis");
    ASSERT_OK(audio);
    const std::vector<float> samples{1.5f, -2.0f, 0.5f};
    // The expected bytes come from the same encoder, so this checks that the samples and the
    // 24,000 Hz rate reach it unchanged, even for values outside -1 to 1. It does not check how
    // the encoder treats such values.
    EXPECT_EQ(*audio, local::samples_to_wav(samples, 24'000));
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0].first, "One sentence.");
    EXPECT_EQ(engine->calls[0].second, (OnDeviceVoice{"bm_lewis", 31, 1.0f}));
    EXPECT_EQ(server->hits(speech_path), 0u);
}

TEST_F(SynthChoice, OnDeviceFailuresAreTheSentencesWithoutTheCloud)
{
    manage(OnDevice::On);
    engine->answer = std::unexpected(std::string("FendrelError: voice missing"));
    const auto engine_failed = speak_any();
    ASSERT_FALSE(engine_failed.has_value());
    // The engine's own message is kept behind a fixed "tts synth: " prefix, whereas the loader's
    // error below comes through with no prefix.
    EXPECT_EQ(engine_failed.error(), "tts synth: FendrelError: voice missing");
    EXPECT_EQ(engine->calls.size(), 1u);

    // The real engine source: this test's process has no provider registry, so there is no
    // engine to load, and the sentence fails with its loader's text.
    const auto no_engine = synth(memory.app, local::engine, "One sentence.", token, "lewis");
    ASSERT_FALSE(no_engine.has_value());
    EXPECT_EQ(no_engine.error(), "no on-device tts provider in registry");
    // Covers both failures above. The cloud had a 200 ready, so a silent fallback would have
    // succeeded and counted a hit; text meant for the device must not leave it because the engine
    // failed.
    EXPECT_EQ(server->hits(speech_path), 0u);
}

TEST_F(SynthChoice, ZeroSamplesGiveAnEmptyWav)
{
    manage(OnDevice::On);
    const auto audio = speak_any();
    ASSERT_OK(audio);
    // No samples is a success and not an error: what remains is the 44-byte header of a PCM WAV,
    // 12 bytes of RIFF, 24 of format chunk and 8 of data chunk header.
    EXPECT_EQ(audio->size(), 44u);
}

TEST_F(SynthChoice, EveryOtherStateUsesTheCloud)
{
    // A handle without state reaches the cloud; without a handle there is nothing to reach it with.
    EXPECT_FALSE(local::is_active(nullptr));
    EXPECT_FALSE(local::is_active(memory.app));
    // manage() has not been called, so there is neither a setting nor a registry to consult, and
    // the cloud is the fallback.
    const auto unmanaged = speak_any();
    ASSERT_OK(unmanaged);
    EXPECT_EQ(std::string(unmanaged->begin(), unmanaged->end()), "cloud-mp3");

    // This source returns a default-constructed expected, which counts as success but holds a null
    // engine. The error about the handle shows that the call ended without making use of it.
    const auto no_handle = synth(
        nullptr, [] { return std::expected<std::shared_ptr<OnDeviceEngine>, std::string>(); }, "One sentence.", token,
        "heart");
    ASSERT_FALSE(no_handle.has_value());
    EXPECT_EQ(no_handle.error(), "network: no application handle");
    EXPECT_TRUE(engine->calls.empty());
    // The single hit belongs to the unmanaged call; the one without a handle added none.
    EXPECT_EQ(server->hits(speech_path), 1u);
}

TEST_F(SynthChoice, OnDeviceOffUsesTheCloud)
{
    // The local provider is present here, so the setting alone turns the device down.
    manage(OnDevice::Off);
    EXPECT_FALSE(local::is_active(memory.app));
    const auto audio = speak_any();
    ASSERT_OK(audio);
    EXPECT_EQ(std::string(audio->begin(), audio->end()), "cloud-mp3");
    EXPECT_EQ(server->hits(speech_path), 1u);
    EXPECT_TRUE(engine->calls.empty());
}

TEST_F(SynthChoice, OnDeviceWithoutADeviceProviderUsesTheCloud)
{
    // The reverse of the test above: the setting asks for the device, but the registry has no
    // local provider to serve it.
    manage(OnDevice::On, DeviceProvider::Absent);
    EXPECT_FALSE(local::is_active(memory.app));
    ASSERT_OK(speak_any());
    EXPECT_EQ(server->hits(speech_path), 1u);
}

} // namespace
} // namespace talvine::tts
