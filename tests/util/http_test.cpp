// The HTTP client wrapper against the scripted server: what a response carries, streamed and
// collected bodies, aborting from a callback, a bound on the body, the scheme restriction, where
// a cloud request and a download may be redirected, redirects with endless bodies as each caller
// makes its request, the method and credentials a redirect carries, headers that cannot inject others, a
// connection no child inherits, and the https-or-loopback rule the downloader applies to every
// address.
#include "util/http.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/descriptors.h"
#include "support/expected.h"
#include "support/http_server.h"

namespace talvine::util::http {
namespace {

using test::Reply;
using test::HttpServer;
using ::testing::Contains;
using ::testing::Pair;

// Leaves the other fields at their defaults, so each test sets just what it is about.
Request to(std::string url)
{
    Request request;
    request.url = std::move(url);
    return request;
}

class HttpClient : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so tests can use server without a
    // null check.
    void SetUp() override
    {
        server = HttpServer::start();
        ASSERT_NE(server, nullptr);
    }
    std::unique_ptr<HttpServer> server;
};

TEST_F(HttpClient, ACollectedResponseCarriesStatusHeadersLengthAndBody)
{
    server->route("/r", {{.status = 404, .body = "missing", .headers = {{"X-Reason", "gone"}}}});
    const auto response = perform(to(server->url("/r")));
    ASSERT_OK(response);
    // An error status such as 404 is still a response. The error side of the result is for
    // requests that could not be completed or were refused.
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "missing");
    EXPECT_EQ(response->body_bytes, 7u);
    EXPECT_EQ(response->content_length, 7u);
    // The server sent X-Reason, so the lookup has to ignore case.
    EXPECT_EQ(header(response->headers, "x-reason"), "gone");
    EXPECT_EQ(header(response->headers, "x-absent"), std::nullopt);
    EXPECT_EQ(response->effective_url, server->url("/r"));
}

TEST_F(HttpClient, APostSendsItsBodyAndHeaders)
{
    server->route("/p", {{.body = "ok"}});
    Request request = to(server->url("/p"));
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer t"}};
    request.body = R"({"a":1})";
    const auto response = perform(request);
    ASSERT_OK(response);
    // Looks at what the server received, which shows what really went over the connection and not
    // just what the request object held.
    const test::Received received = server->last_request();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, R"({"a":1})");
    EXPECT_THAT(received.headers, Contains(Pair("Authorization", "Bearer t")));
}

TEST_F(HttpClient, CallbacksSeeTheResponseFirstAndCanAbort)
{
    server->route("/s", {{.body = std::string(100'000, 'x')}});
    long seen_status = 0;
    std::size_t streamed = 0;
    Request request = to(server->url("/s"));
    request.on_response = [&](long status, const std::vector<Header>&, std::optional<std::uint64_t> length) {
        seen_status = status;
        EXPECT_EQ(length, 100'000u);
        // Nothing may have been streamed yet, which proves that on_response runs before the first
        // on_body call.
        EXPECT_EQ(streamed, 0u);
        return true;
    };
    request.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
    };
    const auto streamed_response = perform(request);
    ASSERT_OK(streamed_response);
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(streamed, 100'000u);
    // With on_body set, the chunks go to the callback alone and the collected body stays empty.
    EXPECT_TRUE(streamed_response->body.empty());

    // The second request reuses on_response, which expects streamed to be zero when it runs.
    streamed = 0;
    request.on_body = [](std::string_view) { return false; };
    const auto aborted = perform(request);
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().kind, HttpError::Kind::Aborted);
}

// A body at the bound is taken; one past it ends the request as TooLarge, whether its length was
// announced or it only grew, collected or streamed, and keeps nothing past the bound.
TEST_F(HttpClient, ABodyPastItsBoundEndsTheRequestAsTooLarge)
{
    constexpr std::size_t bound = 100'000;
    server->route("/at", {{.body = std::string(bound, 'a')}});
    server->route("/announced", {{.body = std::string(bound + 1, 'b')}});
    // Without an announced length the client can find the excess only by counting bytes as they
    // arrive. The body is 100'001 bytes, one past the bound.
    server->route("/grown", {{.body = std::string(bound + 1, 'c'), .send_length = false}});
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "collected");
        std::size_t kept = 0;
        const auto bounded = [&](const std::string& path) {
            kept = 0;
            Request request = to(server->url(path));
            request.max_body_bytes = bound;
            if (streamed) {
                request.on_body = [&](std::string_view chunk) {
                    kept += chunk.size();
                    return true;
                };
            }
            return perform(request);
        };

        const auto at = bounded("/at");
        ASSERT_OK(at);
        // body_bytes counts the whole body in both modes, even when body itself is empty because
        // the chunks were streamed.
        EXPECT_EQ(at->body_bytes, bound);
        for (const std::string path : {"/announced", "/grown"}) {
            SCOPED_TRACE(path);
            const auto past = bounded(path);
            ASSERT_FALSE(past.has_value());
            EXPECT_EQ(past.error().kind, HttpError::Kind::TooLarge);
            // The callback may have been given some of the body before the request ended, but
            // never the byte that passes the bound.
            EXPECT_LE(kept, bound);
        }
    }
}

TEST_F(HttpClient, SchemesOutsideTheAllowedListAreRefusedRedirectsIncluded)
{
    server->route("/plain", {{.body = "x"}});
    Request https_only = to(server->url("/plain"));
    https_only.allowed_schemes = {"https"};
    const auto refused = perform(https_only);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Protocol);
    // The scheme is checked before anything is sent, so the server sees no request at all.
    EXPECT_EQ(server->hits("/plain"), 0u);

    // This request keeps the default schemes, and the hop to a file address must still be refused.
    // Following it would let a server make the client read local files.
    server->route("/hop", {{.status = 301, .headers = {{"Location", "file:///etc/hostname"}}}});
    const auto hop = perform(to(server->url("/hop")));
    ASSERT_FALSE(hop.has_value());
    EXPECT_EQ(hop.error().kind, HttpError::Kind::Protocol);
}

// Where the first server's 307 points: the second server, or the first under another name.
enum class Target { Same, OtherServer, SameByOtherName, V4MappedOtherServer, OutsideHost };

// One redirect to try: the reach the request is given, where the 307 points, and whether the
// client may go there.
struct RedirectCase {
    std::string name;
    Reach reach;
    Target target;
    bool followed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails.
void PrintTo(const RedirectCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds a second server on its own port, so a redirect can lead to a different origin that is still
// on this machine.
class Redirect : public HttpClient, public ::testing::WithParamInterface<RedirectCase> {
protected:
    void SetUp() override
    {
        HttpClient::SetUp();
        other = HttpServer::start();
        ASSERT_NE(other, nullptr);
    }

    [[nodiscard]] std::string location(Target target) const
    {
        // The port is what follows the last colon. Searching from the end skips the colon after
        // the scheme.
        const std::string port = server->base().substr(server->base().rfind(':') + 1);
        const std::string other_port = other->base().substr(other->base().rfind(':') + 1);
        switch (target) {
        case Target::Same:
            // A relative location resolves against the address of /start, so it keeps the scheme,
            // host and port.
            return "/taken";
        case Target::OtherServer:
            return other->url("/taken");
        case Target::SameByOtherName:
            // Same port on this machine but a different host name, which makes it a different
            // origin.
            return "http://localhost:" + port + "/taken";
        case Target::V4MappedOtherServer:
            // The IPv4-mapped IPv6 spelling of 127.0.0.1. The download case expects it to be
            // refused although the address inside it is a loopback one.
            return "http://[::ffff:127.0.0.1]:" + other_port + "/taken";
        case Target::OutsideHost:
            // The .invalid domain is reserved and never resolves, so the test cannot reach a real
            // host even if the redirect were followed.
            return "http://models.example.invalid/taken";
        }
        return {};
    }

    std::unique_ptr<HttpServer> other;
};

// The POST carries what a cloud request does, the user's text: refused, it reaches nobody.
TEST_P(Redirect, GoesOnlyWhereTheReachAllows)
{
    const RedirectCase& c = GetParam();
    server->route("/start", {{.status = 307, .headers = {{"Location", location(c.target)}}}});
    // Both servers answer /taken, so a redirect that is wrongly followed shows up as a hit and not
    // as some other failure.
    server->route("/taken", {{.body = "first"}});
    other->route("/taken", {{.body = "second"}});
    Request request = to(server->url("/start"));
    // A 307 repeats the method and body, so following it would hand this text to the new address.
    request.method = "POST";
    request.body = "the selected text";
    request.reach = c.reach;

    const auto response = perform(request);
    const std::size_t reached = server->hits("/taken") + other->hits("/taken");
    if (!c.followed) {
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, HttpError::Kind::Protocol);
        // Only the start is compared, because the rest of the message depends on the case's
        // address.
        EXPECT_THAT(response.error().message, ::testing::StartsWith("refused redirect to http"));
        EXPECT_EQ(reached, 0u);
        // Stricter than the hit count above: the second server must not have been asked for any
        // path.
        EXPECT_TRUE(other->requests().empty());
        return;
    }
    ASSERT_OK(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(reached, 1u);
    // Exactly one of the two servers was reached, so if it was not the first it was the second.
    const auto& taker = server->hits("/taken") == 1 ? server : other;
    EXPECT_EQ(taker->last_request().body, "the selected text");
}

// The last argument names each test after its case. GoogleTest requires these names to be unique
// and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redirect,
    ::testing::Values(
        RedirectCase{"OpenFollowsToAnotherServer", Reach::Open, Target::OtherServer, true},
        RedirectCase{"CloudStaysOnItsOrigin", Reach::Cloud, Target::Same, true},
        RedirectCase{"CloudNeverGoesToAnotherPort", Reach::Cloud, Target::OtherServer, false},
        RedirectCase{"CloudNeverGoesToAnotherHostName", Reach::Cloud, Target::SameByOtherName, false},
        RedirectCase{"CloudNeverLeavesTheMachine", Reach::Cloud, Target::OutsideHost, false},
        RedirectCase{"LoopbackDownloadMovesToAnotherLoopbackServer", Reach::Download, Target::OtherServer, true},
        RedirectCase{"LoopbackDownloadNeverGoesToANonLoopbackName", Reach::Download, Target::V4MappedOtherServer,
                     false},
        RedirectCase{"LoopbackDownloadNeverLeavesTheMachine", Reach::Download, Target::OutsideHost, false}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) { return info.param.name; });

// What the server would send of a redirect's endless body if the client read all of it.
constexpr std::uint64_t endless = std::uint64_t{256} << 20;

// Each caller's request as the caller makes it. The update manifest is fetched over https, where
// redirects are followed; over plain http (loopback) the updater follows none.
struct CallerCase {
    std::string name;
    // The url stays empty here. The test fills it in, because the server's port is known only once
    // it has started.
    Request request;
    // Whether the 302 is followed; one that is not is the answer, and its body meets the bound.
    bool followed;
};

void PrintTo(const CallerCase& c, std::ostream* out)
{
    *out << c.name;
}

// Each max_body_bytes (64, 16 and 1 MiB) is below the 256 MiB of the endless body. A client that
// counted a followed redirect's body would therefore fail with TooLarge and not pass slowly.
std::vector<CallerCase> caller_cases()
{
    Request download;
    download.reach = Reach::Download;
    download.max_body_bytes = std::uint64_t{64} << 20;
    // Its presence is what makes this a streamed request. The test puts its own recording callback
    // in its place.
    download.on_body = [](std::string_view) { return true; };

    Request speech;
    speech.method = "POST";
    speech.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
    speech.body = R"({"input":"hello"})";
    speech.reach = Reach::Cloud;
    speech.max_body_bytes = std::uint64_t{16} << 20;

    Request manifest;
    manifest.headers = {{"Accept", "application/json"}};
    manifest.max_body_bytes = std::uint64_t{1} << 20;
    // Copied before the two changes below, so both manifest cases keep the same headers and bound.
    Request plain_manifest = manifest;
    plain_manifest.allowed_schemes = {"http"};
    plain_manifest.follow_redirects = false;

    return {{"ModelDownload", download, true},
            {"SpeechRequest", speech, true},
            {"UpdateManifest", manifest, true},
            {"UpdateManifestOverPlainHttp", plain_manifest, false}};
}

class CallerRedirect : public HttpClient, public ::testing::WithParamInterface<CallerCase> {};

// A 302 whose body never ends is left at its headers: the request goes on to its location and
// ends, and the server never gets to send more than the sockets hold.
TEST_P(CallerRedirect, ARedirectsEndlessBodyIsNeverRead)
{
    const CallerCase& c = GetParam();
    server->route("/start", {{.status = 302, .headers = {{"Location", "/taken"}}, .endless_chunked = endless}});
    server->route("/taken", {{.body = "answer"}});
    Request request = c.request;
    request.url = server->url("/start");
    std::string streamed;
    // Replaces the callback only where the caller had one. Setting it for the others would turn
    // their collected requests into streamed ones.
    if (request.on_body) {
        request.on_body = [&](std::string_view chunk) {
            streamed += chunk;
            return true;
        };
    }

    const auto response = perform(request);

    // The server may still be sending when perform returns, so the test waits for its record of
    // the first response before front() reads it.
    ASSERT_TRUE(server->wait_for_streamed("/start", 1, std::chrono::seconds(60)));
    EXPECT_LT(server->streamed("/start").front(), endless) << "the client read the redirect's whole body";
    if (!c.followed) {
        ASSERT_FALSE(response.has_value());
        // With redirects off, the 302 is itself the answer. Its body is read like any other and
        // passes the 1 MiB bound.
        EXPECT_EQ(response.error().kind, HttpError::Kind::TooLarge);
        EXPECT_EQ(server->hits("/taken"), 0u);
        return;
    }
    ASSERT_OK(response);
    EXPECT_EQ(response->status, 200);
    // The answer is looked for where this caller gets its body, and must hold nothing of the
    // redirect's own body.
    EXPECT_EQ(request.on_body ? streamed : response->body, "answer");
    // The effective address is that of the last hop, not the one the request started with.
    EXPECT_EQ(response->effective_url, server->url("/taken"));
}

INSTANTIATE_TEST_SUITE_P(Callers, CallerRedirect, ::testing::ValuesIn(caller_cases()),
                         [](const ::testing::TestParamInfo<CallerCase>& info) { return info.param.name; });

// Redirects that lead on for ever end after ten, each left at its headers, with a clear error.
TEST_F(HttpClient, ARedirectLoopEndsAfterTenHops)
{
    server->route("/loop", {{.status = 302, .headers = {{"Location", "/loop"}}, .endless_chunked = endless}});
    Request request = to(server->url("/loop"));
    // Far less than one endless body, so reading any hop's body to the end would give TooLarge and
    // not the redirect error expected below.
    request.max_body_bytes = std::uint64_t{1} << 20;
    const auto response = perform(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Protocol);
    EXPECT_EQ(response.error().message, "more than 10 redirects");
    // The first request plus ten followed redirects make eleven. The eleventh 302 is the one
    // refused.
    EXPECT_EQ(server->hits("/loop"), 11u);
    // All eleven records must be in before the loop, or it could pass without looking at the later
    // hops.
    ASSERT_TRUE(server->wait_for_streamed("/loop", 11, std::chrono::seconds(30)));
    for (const std::uint64_t sent : server->streamed("/loop"))
        EXPECT_LT(sent, endless);
}

// A redirect that the client follows asks for what browsers send: 303 a GET, 301 and 302 a GET
// in place of a POST, 307 and 308 the same request again.
TEST_F(HttpClient, AFollowedRedirectSendsTheMethodItsStatusAsksFor)
{
    struct Case {
        int status;
        std::string method;
        std::string sent_method;
        std::string sent_body;
    };
    // The exceptions matter most: a 302 changes only POST, so PUT keeps its method and text, and a
    // 303 turns PUT into GET but leaves HEAD as it is.
    const std::vector<Case> cases = {
        {301, "POST", "GET", ""},      {302, "POST", "GET", ""},    {303, "POST", "GET", ""},
        {303, "PUT", "GET", ""},       {302, "PUT", "PUT", "text"}, {307, "POST", "POST", "text"},
        {308, "POST", "POST", "text"}, {303, "HEAD", "HEAD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
        // The path holds status and method, as in /s303PUT, so no case picks up a route set by an
        // earlier one.
        const std::string start = "/s" + std::to_string(c.status) + c.method;
        const std::string taken = start + "/taken";
        server->route(start, {{.status = c.status, .headers = {{"Location", taken}}}});
        server->route(taken, {{.body = "ok"}});
        Request request = to(server->url(start));
        request.method = c.method;
        if (c.method != "HEAD")
            request.body = "text";
        ASSERT_OK(perform(request));
        const test::Received received = server->last_request();
        // Confirms that the last request is the redirected one, so the method and body below are
        // not those of the first hop.
        EXPECT_EQ(received.target, taken);
        EXPECT_EQ(received.method, c.sent_method);
        EXPECT_EQ(received.body, c.sent_body);
    }
}

// The caller's Authorization and Cookie follow a redirect on the same origin only; its other
// headers go wherever the request does.
TEST_F(HttpClient, CredentialsNeverFollowARedirectToAnotherOrigin)
{
    // It differs from the first server in its port, which is enough to make it another origin.
    auto other = HttpServer::start();
    ASSERT_NE(other, nullptr);
    other->route("/taken", {{.body = "other"}});
    server->route("/taken", {{.body = "same"}});
    server->route("/away", {{.status = 302, .headers = {{"Location", other->url("/taken")}}}});
    server->route("/home", {{.status = 302, .headers = {{"Location", "/taken"}}}});
    const auto names = [](const test::Received& received) {
        std::vector<std::string> seen;
        for (const auto& [name, value] : received.headers)
            seen.push_back(name);
        return seen;
    };
    Request request = to(server->url("/away"));
    request.headers = {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}, {"X-Kept", "1"}};

    ASSERT_OK(perform(request));
    // Finding X-Kept shows that the caller's headers did travel, so the two missing ones were held
    // back on purpose.
    EXPECT_THAT(names(other->last_request()), Contains("X-Kept"));
    EXPECT_THAT(names(other->last_request()), ::testing::Not(Contains("Authorization")));
    EXPECT_THAT(names(other->last_request()), ::testing::Not(Contains("Cookie")));

    // Uses the same request again, so the credentials must still be in it after the first redirect
    // left them out.
    request.url = server->url("/home");
    ASSERT_OK(perform(request));
    EXPECT_THAT(server->last_request().headers, Contains(Pair("Authorization", "Bearer t")));
    EXPECT_THAT(server->last_request().headers, Contains(Pair("Cookie", "s=1")));
}

TEST_F(HttpClient, AReachedRequestStartsOnlyOnHttpsOrLoopback)
{
    for (const Reach reach : {Reach::Cloud, Reach::Download}) {
        // The query stands for a signed address. The expected message ends before the question
        // mark, so the signature does not get into errors or logs.
        Request request = to("http://models.example.invalid/a?sig=secret");
        request.reach = reach;
        const auto refused = perform(request);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, HttpError::Kind::Protocol);
        EXPECT_EQ(refused.error().message, "refused address (https only): http://models.example.invalid/a");
    }
}

// A line break in a value (a token, say) would end the header and start one of the sender's choosing.
TEST_F(HttpClient, AHeaderHoldingAControlCharacterRefusesTheRequest)
{
    server->route("/h", {{.body = "ok"}});
    // Covers CRLF, a lone LF, a lone CR, NUL, DEL, and a break in the name instead of the value.
    // The NUL case passes its length, 10 (eight characters, the NUL and the X), because the string
    // would otherwise end at the NUL.
    const std::vector<Header> refused = {
        {"Authorization", "Bearer t\r\nX-Injected: 1"},
        {"Authorization", "Bearer t\nX-Injected: 1"},
        {"Authorization", "Bearer t\rX-Injected: 1"},
        {"Authorization", std::string("Bearer t\0X", 10)},
        {"Authorization", "Bearer t\x7f"},
        {"X-Injected: 1\r\nAuthorization", "Bearer t"},
    };
    for (const Header& header : refused) {
        Request request = to(server->url("/h"));
        request.headers = {header};
        const auto response = perform(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().message, "refused a request header that holds a control character");
    }
    // None of the six requests reached the server, so the check comes before anything is sent.
    EXPECT_TRUE(server->requests().empty());

    // A tab is a control character too, but HTTP allows it inside a header value, so it must
    // arrive unchanged.
    Request tabbed = to(server->url("/h"));
    tabbed.headers = {{"X-Note", "a\tb"}};
    ASSERT_OK(perform(tabbed));
    EXPECT_THAT(server->last_request().headers, Contains(Pair("X-Note", "a\tb")));
}

// A program started while a request runs (the browser for a sign-in, say) must not hold its socket.
TEST_F(HttpClient, TheConnectionIsCloseOnExec)
{
    server->route("/c", {{.body = "x"}});
    const std::string base = server->base();
    const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    std::vector<int> sockets;
    bool all_close_on_exec = false;
    Request request = to(server->url("/c"));
    // Looks at the sockets from inside the callback, while the request is still running and its
    // connection is open.
    request.on_response = [&](long, const std::vector<Header>&, std::optional<std::uint64_t>) {
        // Client and server share this process. Asking for sockets whose peer has the server's
        // port picks the client's end and leaves out the server's own.
        sockets = test::tcp_sockets(port, test::PortEnd::Peer);
        all_close_on_exec = std::ranges::all_of(sockets, test::is_close_on_exec);
        return true;
    };
    const auto response = perform(request);
    ASSERT_OK(response);
    // all_of is true for an empty list, so the flag proves something only if the one socket was
    // found.
    EXPECT_EQ(sockets.size(), 1u);
    EXPECT_TRUE(all_close_on_exec);
}

TEST(HttpsOrLoopback, AllowsHttpsAnywhereAndHttpOnlyToThisMachine)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://models.example/a", true},
        {"HTTPS://models.example/a", true},
        {"http://127.0.0.1:8080/a", true},
        {"http://127.9.9.9/a", true},
        {"http://[::1]:99/a", true},
        {"http://localhost/a", true},
        {"http://LOCALHOST/a", true},
        {"http://models.example/a", false},
        {"http://128.0.0.1/a", false},
        {"http://127.0.0.1.example/a", false},
        {"http://localhost.example/a", false},
        {"http://[::2]/a", false},
        {"ftp://127.0.0.1/a", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(is_https_or_loopback(url), allowed) << url;
}

} // namespace
} // namespace talvine::util::http
