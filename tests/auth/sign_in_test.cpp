// Browser sign-in over real sockets on 127.0.0.1: a fake browser reads the port and the state
// from the bridge address it is sent to and calls the loopback listener back as the bridge page
// would, or as another program on the machine might; run as root, a child process of the test
// plays another user. Time runs on a ManualClock, so the 300 s limit and the connections' 10 s
// are reached at once.
#include "auth/auth.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/events.h"
#include "platform/linux/system.h"
#include "platform/memory/platform.h"
#include "state/state.h"
#include "support/descriptors.h"
#include "support/expected.h"
#include "util/clock.h"
#include "util/log.h"

namespace talvine::auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct HttpReply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// The Host a request names; none sends no Host at all.
using HostFor = std::function<std::optional<std::string>(std::uint16_t port)>;

std::optional<std::string> loopback_host(std::uint16_t port)
{
    return "127.0.0.1:" + std::to_string(port);
}

struct Send {
    http::verb verb = http::verb::get;
    std::size_t padding = 0;
    HostFor host = loopback_host;
};

// One request on a fresh connection; none when the connection fails or closes without an answer.
std::optional<HttpReply> request(std::uint16_t port, const std::string& target, const Send& send = {})
{
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec)
        return std::nullopt;
    http::request<http::empty_body> req{send.verb, target, 11};
    if (const auto host = send.host(port))
        req.set(http::field::host, *host);
    if (send.padding > 0)
        req.set("X-Padding", std::string(send.padding, 'a'));
    http::write(socket, req, ec);
    if (ec)
        return std::nullopt;
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, ec);
    if (ec)
        return std::nullopt;
    return HttpReply{response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

// Waits (in real time, at most 10 s) for the other end to close the connection.
bool closed_by_listener(tcp::socket& socket)
{
    pollfd watched{socket.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, 10'000) != 1)
        return false;
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
}

bool refuses(std::uint16_t port)
{
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
}

struct Bridge {
    std::uint16_t port = 0;
    std::string state;
};

const std::regex bridge_pattern(
    R"(^https://cloud\.test/extension/bridge\?desktop_port=([0-9]+)&desktop_state=([0-9a-f]+)$)");

std::optional<Bridge> parse_bridge(const std::string& url)
{
    std::smatch match;
    if (!std::regex_match(url, match, bridge_pattern))
        return std::nullopt;
    return Bridge{static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

using TargetFor = std::function<std::string(const std::string& state)>;

class SignIn : public ::testing::Test {
protected:
    SignIn()
        : memory(platform::memory::make_memory_platform(
              {.data_dir = std::filesystem::temp_directory_path(), .clock = &clock}))
        , os(*memory.app)
    {
        override_cloud_base("https://cloud.test/");
    }
    ~SignIn() override { override_cloud_base(std::nullopt); }

    // The fake browser: once the bridge address is opened, it requests target(state) from the
    // listener and keeps what came back. Runs on the memory browser's own thread.
    void browser_calls_back(TargetFor target, HostFor host = loopback_host)
    {
        memory.browser->on_open([this, target = std::move(target), host = std::move(host)](const std::string& url) {
            const auto bridge = parse_bridge(url);
            if (!bridge) {
                reply.set_value(std::nullopt);
                return;
            }
            reply.set_value(request(bridge->port, target(bridge->state), {.host = host}));
        });
    }

    // Runs the sign-in on a thread of its own. Should it hang, the clock is moved past the limit so
    // the test fails instead of waiting for it.
    std::expected<void, AuthError> sign_in()
    {
        auto running = std::async(std::launch::async, [this] { return start_sign_in_blocking(os, cache, listener); });
        if (running.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "sign-in did not end";
            clock.advance(301s);
        }
        return running.get();
    }

    void reply_set(std::optional<HttpReply> seen) { reply.set_value(std::move(seen)); }

    std::optional<HttpReply> browser_saw()
    {
        auto seen = reply.get_future();
        if (seen.wait_for(10s) != std::future_status::ready)
            return std::nullopt;
        return seen.get();
    }

    std::optional<Bridge> opened_bridge() const
    {
        const auto opened = memory.journal->entries();
        for (const auto& entry : opened) {
            if (entry.call == "browser.open")
                return parse_bridge(entry.detail);
        }
        return std::nullopt;
    }

    std::optional<std::string> in_keychain()
    {
        return memory.keychain->get(keychain_service, keychain_account).value();
    }

    // A callback of a sign-in that is over: the port is still ours, the browser is told to start
    // again, and nothing is stored.
    void expect_ended(const Bridge& bridge, const std::string& target)
    {
        const auto before = in_keychain();
        const auto cached = current_bearer(os, cache);
        const auto page = request(bridge.port, target);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 200u);
        EXPECT_EQ(page->content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(page->body, "This sign-in has ended. Start it again from Talvine.\n");
        EXPECT_EQ(in_keychain(), before);
        EXPECT_EQ(current_bearer(os, cache), cached);
    }

    util::ManualClock clock;
    // Before the platform: the browser's visit may still be setting it when the sign-in has
    // ended, and the platform's browser waits for its visits as it goes.
    std::promise<std::optional<HttpReply>> reply;
    platform::memory::MemoryPlatform memory;
    // The memory platform's objects, whose connection owners a test may replace.
    platform::Platform os;
    BearerCache cache;
    // Last: it stops before what its sign-ins reach goes.
    SignInListener listener;
};

struct CallbackCase {
    std::string name;
    TargetFor target;
    std::expected<std::string, AuthError> expected = std::unexpected(AuthError{});
    HostFor host = loopback_host;
};

void PrintTo(const CallbackCase& c, std::ostream* out)
{
    *out << c.name;
}

// A request with the expected state is the callback: it ends the sign-in, well or not.
class Callback : public SignIn, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(Callback, DecidesTheOutcomeAndThePage)
{
    const CallbackCase& c = GetParam();
    browser_calls_back(c.target, c.host);
    const auto result = sign_in();
    const auto page = browser_saw();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200u);

    if (c.expected) {
        ASSERT_OK(result);
        EXPECT_EQ(in_keychain(), *c.expected);
        EXPECT_EQ(current_bearer(*memory.app, cache), *c.expected);
        EXPECT_THAT(page->body, HasSubstr("Signed in to Talvine"));
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected.error());
    EXPECT_EQ(in_keychain(), std::nullopt);
    EXPECT_EQ(current_bearer(*memory.app, cache), std::nullopt);
    EXPECT_THAT(page->body, HasSubstr("Sign-in failed"));
    EXPECT_THAT(page->body, Not(HasSubstr("Signed in to Talvine")));
}

AuthError oauth(std::string message)
{
    return AuthError{AuthError::Kind::Oauth, std::move(message)};
}

const AuthError not_a_token = oauth("the callback's token is not a bearer token");

INSTANTIATE_TEST_SUITE_P(
    Cases, Callback,
    ::testing::Values(
        CallbackCase{"GoodToken", [](const std::string& s) { return "/callback?token=tok-123&state=" + s; }, "tok-123"},
        CallbackCase{"PathIsNotChecked", [](const std::string& s) { return "/any/path?state=" + s + "&token=tok"; },
                     "tok"},
        CallbackCase{"LocalhostNamesTheListenerToo", [](const std::string& s) { return "/?token=tok&state=" + s; },
                     "tok", [](std::uint16_t port) { return "LocalHost:" + std::to_string(port); }},
        CallbackCase{"EmptyToken", [](const std::string& s) { return "/?token=&state=" + s; },
                     std::unexpected(oauth("no token in callback"))},
        CallbackCase{"NoToken", [](const std::string& s) { return "/?state=" + s; },
                     std::unexpected(oauth("no token in callback"))},
        CallbackCase{"LastOfTwoTokensWins",
                     [](const std::string& s) { return "/?token=first&state=" + s + "&token=second"; }, "second"},
        CallbackCase{"EveryTokenCharacterAndPadding",
                     [](const std::string& s) { return "/?token=AZaz09-._~%2B/%3D=&state=" + s; }, "AZaz09-._~+/=="},
        CallbackCase{"EscapedPlusIsPlus", [](const std::string& s) { return "/?token=a%2Bb%2b&state=" + s; }, "a+b+"},
        CallbackCase{"PlusIsASpaceWhichNoTokenHolds", [](const std::string& s) { return "/?token=a+b&state=" + s; },
                     std::unexpected(not_a_token)},
        CallbackCase{"LineBreakInTheToken",
                     [](const std::string& s) { return "/?token=tok%0D%0AX-Injected:%201&state=" + s; },
                     std::unexpected(not_a_token)},
        CallbackCase{"PaddingInTheMiddle", [](const std::string& s) { return "/?token=a=b&state=" + s; },
                     std::unexpected(not_a_token)},
        CallbackCase{"OnlyPadding", [](const std::string& s) { return "/?token=%3D%3D&state=" + s; },
                     std::unexpected(not_a_token)},
        CallbackCase{"NotUtf8", [](const std::string& s) { return "/?token=t%FF&state=" + s; },
                     std::unexpected(not_a_token)}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

// Anything without the expected state, or not addressed to this listener, may come from another
// program on the machine or a page rebound to 127.0.0.1: it is answered 400, changes nothing,
// and the browser's real callback that follows still signs in.
class NotTheCallback : public SignIn, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(NotTheCallback, IsRefusedAndTheRealCallbackStillSignsIn)
{
    const CallbackCase& c = GetParam();
    std::optional<HttpReply> refused;
    std::optional<std::string> stored_meanwhile;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        refused = request(bridge->port, c.target(bridge->state), {.host = c.host});
        stored_meanwhile = in_keychain();
        reply.set_value(request(bridge->port, "/?token=tok&state=" + bridge->state));
    });
    ASSERT_OK(sign_in());
    const auto page = browser_saw();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400u);
    EXPECT_EQ(refused->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused->body, "Not a sign-in callback.\n");
    EXPECT_EQ(stored_meanwhile, std::nullopt);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200u);
    EXPECT_THAT(page->body, HasSubstr("Signed in to Talvine"));
    EXPECT_EQ(in_keychain(), "tok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotTheCallback,
    ::testing::Values(
        CallbackCase{"WrongState", [](const std::string& s) { return "/?token=evil&state=" + s + "0"; }},
        CallbackCase{"StatePrefixOnly",
                     [](const std::string& s) { return "/?token=evil&state=" + s.substr(0, s.size() - 1); }},
        CallbackCase{"MissingState", [](const std::string&) { return "/?token=evil"; }},
        CallbackCase{"NoQuery", [](const std::string&) { return "/"; }},
        CallbackCase{"StateCheckedBeforeToken", [](const std::string&) { return "/?token=&state=wrong"; }},
        CallbackCase{"NotAPath", [](const std::string& s) { return "callback?token=evil&state=" + s; }},
        CallbackCase{.name = "ForeignHost",
                     .target = [](const std::string& s) { return "/?token=evil&state=" + s; },
                     .host = [](std::uint16_t port) { return "rebound.example:" + std::to_string(port); }},
        CallbackCase{.name = "HostWithoutThePort",
                     .target = [](const std::string& s) { return "/?token=evil&state=" + s; },
                     .host = [](std::uint16_t) { return std::string("127.0.0.1"); }},
        CallbackCase{.name = "HostWithAnotherPort",
                     .target = [](const std::string& s) { return "/?token=evil&state=" + s; },
                     .host = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port + 1); }},
        CallbackCase{.name = "NoHost",
                     .target = [](const std::string& s) { return "/?token=evil&state=" + s; },
                     .host = [](std::uint16_t) { return std::optional<std::string>(); }}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

TEST_F(SignIn, OpensTheBridgeWithPortAndRandomStateAndNeverPrintsTheToken)
{
    const std::string token = "secret-token-9f3a";
    browser_calls_back([&](const std::string& s) { return "/?token=" + token + "&state=" + s; });
    util::LogCapture log;
    ASSERT_OK(sign_in());
    const auto bridge = opened_bridge();
    ASSERT_TRUE(bridge.has_value());
    // 32 random hex digits, then the low 32 bits of the time in nanoseconds.
    EXPECT_GE(bridge->state.size(), 33u);
    EXPECT_LE(bridge->state.size(), 40u);
    EXPECT_EQ(log.out(), util::str_cat("[talvine/desktop] opening browser to bridge (port ", bridge->port, ")\n",
                                       "[talvine/desktop] sign-in OK \u2014 token stored in OS keychain\n"));
    EXPECT_EQ(log.err(), "");
    for (const auto& entry : memory.journal->entries())
        EXPECT_THAT(entry.detail, Not(HasSubstr(token)));
}

// One listener serves every sign-in of the process, so no port is given up or piled up.
TEST_F(SignIn, EachSignInHasItsOwnStateOnTheOneListenersPort)
{
    memory.browser->on_open([](const std::string& url) {
        const auto bridge = parse_bridge(url);
        if (bridge)
            (void)request(bridge->port, "/?token=t&state=" + bridge->state);
    });
    ASSERT_OK(sign_in());
    ASSERT_OK(sign_in());
    std::vector<Bridge> bridges;
    for (const auto& entry : memory.journal->entries()) {
        if (entry.call == "browser.open")
            bridges.push_back(parse_bridge(entry.detail).value());
    }
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_NE(bridges[0].state.substr(0, 32), bridges[1].state.substr(0, 32));
    EXPECT_EQ(bridges[0].port, bridges[1].port);
}

TEST_F(SignIn, IdleConnectionsOtherMethodsAndOversizedRequestsDoNotEndIt)
{
    std::optional<HttpReply> post;
    std::optional<HttpReply> oversized;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        // A speculative connection that never sends a request, as browsers open.
        asio::io_context io;
        tcp::socket idle(io);
        idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge->port));
        const std::string good = "/?token=tok&state=" + bridge->state;
        post = request(bridge->port, good, {.verb = http::verb::post});
        oversized = request(bridge->port, good, {.padding = 20'000});
        reply.set_value(request(bridge->port, good));
    });
    ASSERT_OK(sign_in());
    const auto page = browser_saw();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200u);
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405u);
    EXPECT_FALSE(oversized.has_value() && oversized->status == 200u);
    EXPECT_EQ(in_keychain(), "tok");
}

// Connections that never finish a request hold the listener's slots only until their 10 s are
// up; the callback waits in the backlog meanwhile and is then served.
TEST_F(SignIn, FourIdleConnectionsDoNotHoldOffALaterCallback)
{
    asio::io_context io;
    std::vector<tcp::socket> idle;
    bool all_dropped = false;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        const std::string half_sent = "GET /?token=evil&state=" + bridge->state +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port) + "\r\n";
        for (int i = 0; i < 4; ++i) {
            idle.emplace_back(io);
            idle.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge->port));
            if (i % 2 == 1)
                asio::write(idle.back(), asio::buffer(half_sent));
        }
        // The listener and the four connections it took.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (test::tcp_sockets(bridge->port, test::PortEnd::Local).size() < 5 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(test::tcp_sockets(bridge->port, test::PortEnd::Local).size(), 5u);
        auto callback =
            std::async(std::launch::async, [&] { return request(bridge->port, "/?token=tok&state=" + bridge->state); });
        clock.advance(10s);
        auto page = callback.get();
        all_dropped = std::ranges::all_of(idle, closed_by_listener);
        reply.set_value(std::move(page));
    });
    ASSERT_OK(sign_in());
    const auto page = browser_saw();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(in_keychain(), "tok");
    EXPECT_TRUE(all_dropped);
}

// The browser the sign-in starts, and any program started meanwhile, must not hold the
// listener or a connection to it.
TEST_F(SignIn, TheListenerAndItsConnectionsAreCloseOnExec)
{
    std::vector<int> sockets;
    bool all_close_on_exec = false;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        asio::io_context io;
        tcp::socket idle(io);
        idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge->port));
        // The listener and the connection it accepted.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sockets.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            sockets = test::tcp_sockets(bridge->port, test::PortEnd::Local);
        }
        all_close_on_exec = std::ranges::all_of(sockets, test::is_close_on_exec);
        reply.set_value(request(bridge->port, "/?token=tok&state=" + bridge->state));
    });
    ASSERT_OK(sign_in());
    // The visit has ended once its reply is in: what it found can be read.
    ASSERT_TRUE(browser_saw().has_value());
    EXPECT_EQ(sockets.size(), 2u);
    EXPECT_TRUE(all_close_on_exec);
}

TEST_F(SignIn, BrowserFailureEndsTheSignInButKeepsThePort)
{
    memory.journal->fail("browser.open", "no default browser");
    const auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AuthError{AuthError::Kind::Browser, "no default browser"}));
    EXPECT_EQ(result.error().text(), "browser: no default browser");
    const auto bridge = opened_bridge();
    ASSERT_TRUE(bridge.has_value());
    expect_ended(*bridge, "/?token=late&state=" + bridge->state);
}

TEST_F(SignIn, TimesOutAfterFiveMinutesOnTheClock)
{
    auto running = std::async(std::launch::async, [this] { return start_sign_in_blocking(os, cache, listener); });
    ASSERT_TRUE(memory.journal->wait_for("browser.open", 1, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
    const auto bridge = opened_bridge();
    ASSERT_TRUE(bridge.has_value());
    EXPECT_FALSE(refuses(bridge->port));

    clock.advance(300s);
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), oauth("sign-in timed out after 5 minutes"));
    // The user who took longer at the bridge still reaches us, and is told to start again.
    expect_ended(*bridge, "/?token=late&state=" + bridge->state);
}

TEST_F(SignIn, KeychainWriteFailureKeepsThePreviousState)
{
    cache.store("old-token");
    memory.journal->fail_keychain("keychain.set", platform::KeychainErrorKind::Unavailable, "no secret service");
    browser_calls_back([](const std::string& s) { return "/?token=new-token&state=" + s; });
    util::LogCapture log;
    const auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AuthError{AuthError::Kind::Keychain, "no secret service"}));
    EXPECT_EQ(current_bearer(*memory.app, cache), "old-token");
    EXPECT_EQ(in_keychain(), std::nullopt);
    EXPECT_THAT(log.out(), Not(HasSubstr("new-token")));
    EXPECT_THAT(log.out(), Not(HasSubstr("sign-in OK")));
    // The browser is told the truth: the token was not kept.
    const auto page = browser_saw();
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(page->body, HasSubstr("Sign-in failed"));
}

TEST_F(SignIn, NoSecureRandomSourceNoSignIn)
{
    memory.journal->fail("random.fill", "entropy source unavailable");
    const auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), oauth("no secure random source: entropy source unavailable"));
    EXPECT_EQ(memory.journal->count("browser.open"), 0u);
}

// --- after the sign-in ended ---

// The events the pages were sent through APP_HANDLE, which the first test to need it sets.
std::shared_ptr<platform::memory::MemoryShell> app_handle_shell()
{
    static const auto memory =
        platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path()});
    (void)APP_HANDLE.set(memory.app);
    return std::dynamic_pointer_cast<platform::memory::MemoryShell>(APP_HANDLE.get().value()->shell);
}

std::vector<nlohmann::ordered_json> auth_events_since(std::size_t first)
{
    std::vector<nlohmann::ordered_json> payloads;
    const auto events = app_handle_shell()->emitted();
    for (std::size_t i = first; i < events.size(); ++i) {
        if (events[i].event == platform::events::auth_changed)
            payloads.push_back(events[i].payload);
    }
    return payloads;
}

class AfterSignIn : public SignIn {
protected:
    // Signs in with token, and keeps the bridge it was sent to.
    void sign_in_with(const std::string& token)
    {
        browser_calls_back([token](const std::string& s) { return "/?token=" + token + "&state=" + s; });
        ASSERT_OK(sign_in());
        ASSERT_TRUE(browser_saw().has_value());
        bridge = opened_bridge().value();
        events_before = app_handle_shell()->emitted().size();
    }

    Bridge bridge;
    std::size_t events_before = 0;
};

// The browser reloads the page it was sent to: nothing changes, and nothing is said.
TEST_F(AfterSignIn, TheSameCallbackAgainChangesNothing)
{
    sign_in_with("tok");
    util::LogCapture log;
    expect_ended(bridge, "/?token=tok&state=" + bridge.state);
    EXPECT_EQ(in_keychain(), "tok");
    EXPECT_EQ(current_bearer(os, cache), "tok");
    EXPECT_TRUE(auth_events_since(events_before).empty());
    EXPECT_EQ(log.err(), "");
}

// Only the bridge page was to know the state: another token for it means someone else knew it,
// and the token kept may be theirs (they answer first, then the user's browser comes).
TEST_F(AfterSignIn, AnotherTokenForTheSameStateForgetsTheToken)
{
    sign_in_with("answered-first");
    util::LogCapture log;
    const auto page = request(bridge.port, "/?token=the-users&state=" + bridge.state);
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(page->body, HasSubstr("Sign-in failed"));
    EXPECT_EQ(in_keychain(), std::nullopt);
    EXPECT_EQ(current_bearer(os, cache), std::nullopt);
    EXPECT_EQ(auth_events_since(events_before), std::vector<nlohmann::ordered_json>{false});
    EXPECT_EQ(log.err(), "[talvine/desktop] the sign-in was answered twice with different tokens, so its token is "
                         "forgotten; sign in again\n");
    EXPECT_THAT(log.out() + log.err(), Not(HasSubstr("the-users")));

    // Once forgotten, a further answer changes nothing more.
    expect_ended(bridge, "/?token=third&state=" + bridge.state);
    EXPECT_EQ(auth_events_since(events_before).size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
}

// Another user's state is no proof of anything: a request with a state no sign-in had is refused.
TEST_F(AfterSignIn, AStateNoSignInHadIsStillRefused)
{
    sign_in_with("tok");
    const auto refused = request(bridge.port, "/?token=evil&state=" + bridge.state + "0");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400u);
    EXPECT_EQ(in_keychain(), "tok");
}

// --- connections of other users ---

// A socket bound to 127.0.0.1 at a port the kernel chooses; -1 when that fails. These helpers use
// system calls alone, so that a forked child of the test may run them.
int client_socket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool connect_to(int fd, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int connect_raw(std::uint16_t port)
{
    const int fd = client_socket();
    if (fd >= 0 && !connect_to(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends text, then reads until the other end closes, fails, or timeout_ms pass without a byte:
// the count of bytes that came back.
std::size_t exchange(int fd, std::string_view text, int timeout_ms, char* reply, std::size_t capacity)
{
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < capacity) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, timeout_ms) != 1)
            break;
        const ssize_t n = ::recv(fd, reply + got, capacity - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::string get_request(std::uint16_t port, const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The answer to a request on a fresh connection, waiting at most 10 s for each piece; what came.
std::string answer_within_10s(std::uint16_t port, const std::string& target)
{
    const int fd = connect_raw(port);
    if (fd < 0)
        return {};
    std::array<char, 16 * 1024> reply{};
    const std::size_t got = exchange(fd, get_request(port, target), 10'000, reply.data(), reply.size());
    ::close(fd);
    return std::string(reply.data(), got);
}

constexpr uid_t other_uid = 65534;

// Forks a child that becomes uid and gid 65534 and exits with what body answers; body may use
// system calls only, as the test's other threads are not in the child.
pid_t start_as_other_user(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0)
        ::_exit(120);
    ::_exit(body());
}

// Its exit status; -1 when it did not exit.
int wait_child(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int as_other_user(const std::function<int()>& body)
{
    return wait_child(start_as_other_user(body));
}

enum Heard { ClosedUnanswered = 0, Answered = 1, NoConnection = 2 };

// Sends the request on a connection of the child's own: whether any byte came back.
int try_request(std::uint16_t port, const std::string& text)
{
    const int fd = connect_raw(port);
    if (fd < 0)
        return NoConnection;
    char reply[256];
    return exchange(fd, text, 10'000, reply, sizeof reply) > 0 ? Answered : ClosedUnanswered;
}

// A program of the memory platform's other user: its connection is closed before it is read,
// and it takes no slot. Runs without root.
TEST_F(SignIn, AConnectionOfAnotherUserIsClosedUnread)
{
    int heard = -1;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        const int fd = client_socket();
        ASSERT_GE(fd, 0);
        memory.connection_owners->mark_foreign(local_port(fd));
        ASSERT_TRUE(connect_to(fd, bridge->port));
        char reply[256];
        heard = exchange(fd, get_request(bridge->port, "/?token=evil&state=" + bridge->state), 10'000, reply,
                         sizeof reply) > 0
                    ? Answered
                    : ClosedUnanswered;
        ::close(fd);
        reply_set(request(bridge->port, "/?token=tok&state=" + bridge->state));
    });
    ASSERT_OK(sign_in());
    EXPECT_EQ(heard, ClosedUnanswered);
    EXPECT_EQ(in_keychain(), "tok");
}

// Run as root, a child of the test that became uid 65534 plays the other user against the real
// lookup of the kernel's socket owners.
class OtherUser : public SignIn {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "playing another user (uid 65534) needs root";
        os.connection_owners = std::make_shared<platform::linux_desktop::SockDiagOwners>();
    }
};

// The state is in command lines every user can read; the callback that another user sends with
// it is closed unread, and the browser's that follows signs in.
TEST_F(OtherUser, ItsCallbackWithTheRightStateIsClosedUnread)
{
    int heard = -1;
    std::optional<std::string> stored_meanwhile;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        const std::string evil = get_request(bridge->port, "/?token=evil&state=" + bridge->state);
        heard = as_other_user([&] { return try_request(bridge->port, evil); });
        stored_meanwhile = in_keychain();
        reply_set(request(bridge->port, "/?token=tok&state=" + bridge->state));
    });
    ASSERT_OK(sign_in());
    EXPECT_EQ(heard, ClosedUnanswered);
    EXPECT_EQ(stored_meanwhile, std::nullopt);
    const auto page = browser_saw();
    ASSERT_TRUE(page.has_value());
    EXPECT_THAT(page->body, HasSubstr("Signed in to Talvine"));
    EXPECT_EQ(in_keychain(), "tok");
}

// However many connections another user opens and reopens, none takes a slot: the browser's
// callback is answered while they are held, and the clock never moves to free a slot.
TEST_F(OtherUser, TwoHundredIdleConnectionsDoNotHoldOffTheCallback)
{
    std::string answer;
    int child_status = -1;
    memory.browser->on_open([&](const std::string& url) {
        const auto bridge = parse_bridge(url);
        ASSERT_TRUE(bridge.has_value());
        int ready[2];
        int stop[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
        const std::uint16_t port = bridge->port;
        const pid_t child = start_as_other_user([&] {
            constexpr std::size_t count = 200;
            std::array<pollfd, count + 1> watched{};
            for (std::size_t i = 0; i < count; ++i) {
                watched[i] = {connect_raw(port), POLLIN, 0};
                if (watched[i].fd < 0)
                    return 2;
            }
            watched[count] = {stop[0], POLLIN, 0};
            (void)!::write(ready[1], "r", 1);
            // Each connection the listener drops is opened again, until the test is done.
            for (int round = 0; round < 100'000; ++round) {
                if (::poll(watched.data(), watched.size(), 30'000) <= 0 || watched[count].revents != 0)
                    return 0;
                for (std::size_t i = 0; i < count; ++i) {
                    if (watched[i].revents == 0)
                        continue;
                    char byte = 0;
                    if (::recv(watched[i].fd, &byte, 1, MSG_DONTWAIT) > 0)
                        continue;
                    ::close(watched[i].fd);
                    watched[i].fd = connect_raw(port);
                }
            }
            return 0;
        });
        ::close(ready[1]);
        ::close(stop[0]);
        pollfd started{ready[0], POLLIN, 0};
        ASSERT_EQ(::poll(&started, 1, 30'000), 1);
        answer = answer_within_10s(port, "/?token=tok&state=" + bridge->state);
        (void)!::write(stop[1], "s", 1);
        child_status = wait_child(child);
        ::close(ready[0]);
        ::close(stop[1]);
        reply_set(HttpReply{});
    });
    ASSERT_OK(sign_in());
    // The visit has ended once its reply is in: what it found can be read.
    ASSERT_TRUE(browser_saw().has_value());
    EXPECT_EQ(child_status, 0);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("Signed in to Talvine"));
    EXPECT_EQ(in_keychain(), "tok");
}

enum class Ending { Success, Timeout };

void PrintTo(Ending ending, std::ostream* out)
{
    *out << (ending == Ending::Success ? "Success" : "Timeout");
}

class PortKept : public OtherUser, public ::testing::WithParamInterface<Ending> {};

// Another user who binds the port once it is free receives the next redirect of the bridge; it
// is never free while the program runs.
TEST_P(PortKept, AgainstAnotherUsersBind)
{
    if (GetParam() == Ending::Success) {
        browser_calls_back([](const std::string& s) { return "/?token=tok&state=" + s; });
        ASSERT_OK(sign_in());
    } else {
        auto running = std::async(std::launch::async, [this] { return start_sign_in_blocking(os, cache, listener); });
        ASSERT_TRUE(memory.journal->wait_for("browser.open", 1, 10s));
        ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
        clock.advance(300s);
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(running.get());
    }
    const auto bridge = opened_bridge();
    ASSERT_TRUE(bridge.has_value());
    const std::uint16_t port = bridge->port;
    const int bind_error = as_other_user([port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    });
    EXPECT_EQ(bind_error, EADDRINUSE);
    expect_ended(*bridge, "/?token=tok&state=" + bridge->state);
}

INSTANTIATE_TEST_SUITE_P(Endings, PortKept, ::testing::Values(Ending::Success, Ending::Timeout),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return info.param == Ending::Success ? "AfterSuccess" : "AfterTimeout";
                         });

// The kernel's answer for the client end of a connection: ours, another user's, or nobody's.
TEST(SockDiagOwners, FindsWhoHoldsAConnectionsClientEnd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user (uid 65534) needs root";
    platform::linux_desktop::SockDiagOwners owners;
    const int server = client_socket();
    ASSERT_GE(server, 0);
    ASSERT_EQ(::listen(server, 8), 0);
    const platform::TcpEndpoint server_end{INADDR_LOOPBACK, local_port(server)};
    const auto accepted_client = [&] {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        ::close(fd);
        return platform::TcpEndpoint{ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    };

    const int own = connect_raw(server_end.port);
    ASSERT_GE(own, 0);
    const platform::TcpEndpoint own_end = accepted_client();
    EXPECT_TRUE(owners.is_own_user(own_end, server_end));
    EXPECT_FALSE(owners.is_own_user({own_end.address + 1, own_end.port}, server_end));
    EXPECT_FALSE(owners.is_own_user(own_end, {server_end.address, static_cast<std::uint16_t>(server_end.port + 1)}));
    ::close(own);

    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = start_as_other_user([&] {
        const int fd = connect_raw(server_end.port);
        char byte = 0;
        (void)!::read(go[0], &byte, 1);
        ::close(fd);
        return fd < 0 ? 1 : 0;
    });
    const platform::TcpEndpoint other_end = accepted_client();
    EXPECT_FALSE(owners.is_own_user(other_end, server_end));
    (void)!::write(go[1], "g", 1);
    EXPECT_EQ(wait_child(child), 0);
    ::close(go[0]);
    ::close(go[1]);
    ::close(server);
}

} // namespace
} // namespace talvine::auth
