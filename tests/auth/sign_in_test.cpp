// Browser sign-in over real sockets on 127.0.0.1: a fake browser reads the port and the state
// from the bridge address it is sent to and calls the loopback listener back as the bridge page
// would, or as another program on the machine might. Time runs on a ManualClock, so the 300 s
// limit and the connections' 10 s are reached at once.
#include "auth/auth.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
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
        auto running = std::async(std::launch::async, [this] { return start_sign_in_blocking(*memory.app, cache); });
        if (running.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "sign-in did not end";
            clock.advance(301s);
        }
        return running.get();
    }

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

    util::ManualClock clock;
    // Before the platform: the browser's visit may still be setting it when the sign-in has
    // ended, and the platform's browser waits for its visits as it goes.
    std::promise<std::optional<HttpReply>> reply;
    platform::memory::MemoryPlatform memory;
    BearerCache cache;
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
    // The listener stopped by itself after its callback.
    EXPECT_TRUE(refuses(bridge->port));
}

TEST_F(SignIn, EachSignInHasItsOwnState)
{
    memory.browser->on_open([](const std::string& url) {
        const auto bridge = parse_bridge(url);
        if (bridge)
            (void)request(bridge->port, "/?token=t&state=" + bridge->state);
    });
    ASSERT_OK(sign_in());
    ASSERT_OK(sign_in());
    std::vector<std::string> states;
    for (const auto& entry : memory.journal->entries()) {
        if (entry.call == "browser.open")
            states.push_back(parse_bridge(entry.detail).value().state.substr(0, 32));
    }
    ASSERT_EQ(states.size(), 2u);
    EXPECT_NE(states[0], states[1]);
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

TEST_F(SignIn, BrowserFailureClosesTheListener)
{
    memory.journal->fail("browser.open", "no default browser");
    const auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (AuthError{AuthError::Kind::Browser, "no default browser"}));
    EXPECT_EQ(result.error().text(), "browser: no default browser");
    const auto bridge = opened_bridge();
    ASSERT_TRUE(bridge.has_value());
    EXPECT_TRUE(refuses(bridge->port));
}

TEST_F(SignIn, TimesOutAfterFiveMinutesOnTheClock)
{
    auto running = std::async(std::launch::async, [this] { return start_sign_in_blocking(*memory.app, cache); });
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
    EXPECT_TRUE(refuses(bridge->port));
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

} // namespace
} // namespace talvine::auth
