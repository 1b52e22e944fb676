// The HTTP client every module uses (libcurl underneath): one blocking request at a time per call,
// streamed bodies, and no verbose output or logged headers, ever.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvine::util::http {

struct Header {
    std::string name;
    std::string value;
};

// Where a request and the redirects it follows may go, beyond allowed_schemes.
enum class Reach {
    // Wherever allowed_schemes lets it.
    Open,
    // Model downloads, whose hosts redirect to their CDNs: an https address is redirected only to
    // https, and one on a loopback host (tests) only to loopback.
    Download,
    // The cloud service, which is sent the token and the user's text: https, or plain http when
    // the address is loopback, and redirected only within that address's scheme, host and port.
    Cloud,
};

struct Request {
    std::string method = "GET";
    std::string url;
    // A name or value holding a control character (a line break would start a header of its
    // own) refuses the request.
    std::vector<Header> headers;
    std::string body;
    // Redirects (301, 302, 303, 307 and 308, at most 10) are followed by the client itself: each
    // ends with its headers, so none has a body to read, however long the server makes it, and
    // Authorization and Cookie headers go only to the request's own origin.
    bool follow_redirects = true;
    long connect_timeout_s = 30;
    // A transfer slower than this many bytes per second for low_speed_time_s is abandoned; there
    // is no cap on the total time, so a large body on a slow link can finish. What bounds the time
    // is the bytes: with max_body_bytes, no redirect body, and headers bounded by libcurl, a
    // transfer that keeps above this speed reaches its bound and ends.
    long low_speed_limit_bytes = 1024;
    long low_speed_time_s = 60;
    // Only these schemes may be used, redirects included.
    std::vector<std::string> allowed_schemes = {"https", "http"};
    Reach reach = Reach::Open;
    // Called once the status and headers are known, before any body chunk; false aborts.
    std::function<bool(long status, const std::vector<Header>& headers, std::optional<std::uint64_t> content_length)>
        on_response;
    // Streams the body; when unset the body is collected into Response::body. False aborts.
    std::function<bool(std::string_view chunk)> on_body;
    // The most body the request takes: one announced larger, or growing past it, ends the request
    // with TooLarge, after on_response and before any byte past it is kept.
    std::optional<std::uint64_t> max_body_bytes;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::uint64_t> content_length;
    std::string effective_url;
    std::uint64_t body_bytes = 0;
};

struct HttpError {
    enum class Kind { Connect, Timeout, Tls, Aborted, Protocol, TooLarge, Other };
    Kind kind = Kind::Other;
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
};

[[nodiscard]] std::expected<Response, HttpError> perform(const Request& request);

// Case-insensitive header lookup.
[[nodiscard]] std::optional<std::string> header(const std::vector<Header>& headers, std::string_view name);

// A URL as libcurl's parser reads it: lower-case scheme, host (an IPv6 address in brackets), the
// port when the URL names one, and the path ("/" when it has none).
struct UrlParts {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    std::string path;
};

// None when the text is not a URL with a scheme and a host.
[[nodiscard]] std::optional<UrlParts> split_url(std::string_view url);

// localhost, 127.0.0.0/8 and ::1 (with or without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

// True for an https URL, and for an http URL whose host is a loopback address (127.0.0.0/8, ::1,
// localhost), which only tests serve. Read with libcurl's own URL parser, so the check sees the
// host exactly as the transfer will.
[[nodiscard]] bool is_https_or_loopback(std::string_view url);

} // namespace talvine::util::http
