// The HTTP client on libcurl: one easy handle per hop, streamed bodies, redirects followed here
// rather than by libcurl (which reads and drops a redirect's body, however long), schemes and
// hosts restricted on every hop, and nothing ever printed (no verbose mode, no header logging).
#include "util/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "util/log.h"

namespace talvine::util::http {

namespace {

// Receive buffers bigger than libcurl's 16 KiB default keep large downloads cheap per byte.
constexpr long receive_buffer_bytes = 256 * 1024;
constexpr long max_redirects = 10;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// A Location header's address read from the address that answered it, as libcurl resolves it
// when it follows.
std::optional<std::string> resolved_location(CURL* easy, const std::string& location)
{
    char* current = nullptr;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
        curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

std::string port_or_default(const UrlParts& url)
{
    return url.port.value_or(url.scheme == "https" ? "443" : "80");
}

bool same_origin(const UrlParts& a, const UrlParts& b)
{
    return a.scheme == b.scheme && iequals(a.host, b.host) && port_or_default(a) == port_or_default(b);
}

bool https_or_loopback(const UrlParts& url)
{
    return url.scheme == "https" || (url.scheme == "http" && is_loopback_host(url.host));
}

// Whether a request that started at `start` may be redirected to `next`.
bool within_reach(Reach reach, const UrlParts& start, const UrlParts& next)
{
    switch (reach) {
    case Reach::Open:
        return true;
    case Reach::Download:
        if (is_loopback_host(start.host))
            return is_loopback_host(next.host) && (next.scheme == "https" || next.scheme == "http");
        return next.scheme == "https";
    case Reach::Cloud:
        return same_origin(start, next);
    }
    return false;
}

bool allows_scheme(const Request& request, std::string_view scheme)
{
    return std::ranges::any_of(request.allowed_schemes,
                               [&](const std::string& allowed) { return iequals(allowed, scheme); });
}

// The statuses whose Location is followed; any other response, 3xx or not, is the final one.
bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials in the request's own headers go to its own origin only, as libcurl sends them.
bool is_credential(const Header& header)
{
    return iequals(header.name, "Authorization") || iequals(header.name, "Cookie");
}

// One request on the wire: the first, or the one a redirect asks for.
struct Hop {
    std::string url;
    std::string method;
    std::string_view body;
};

// As browsers do: 303 asks for a GET (a HEAD stays a HEAD), 301 and 302 turn a POST into a GET,
// and 307 and 308 repeat the request as it was.
Hop next_hop(const Hop& hop, long status, std::string url)
{
    const bool becomes_get =
        (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
    if (becomes_get)
        return Hop{std::move(url), "GET", {}};
    return Hop{std::move(url), hop.method, hop.body};
}

// Below space but tab, and DEL: a CR or LF would end the header and start another.
bool holds_control_character(std::string_view text)
{
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

// The status code of a status line ("HTTP/1.1 307 Temporary Redirect"); 0 when it has none.
long status_of(std::string_view status_line)
{
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos)
        return 0;
    long status = 0;
    for (const char c : status_line.substr(space + 1, 3)) {
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// What the callbacks of one hop share.
struct Transfer {
    CURL* easy = nullptr;
    const Request* request = nullptr;
    const std::optional<UrlParts>* start = nullptr;
    Response response;
    bool responded = false;
    bool aborted = false;
    // The body was announced or grew past max_body_bytes.
    bool too_large = false;
    // The status of the response whose headers are arriving (a 100 Continue comes first).
    long hop_status = 0;
    // Where a redirect that the reach forbids would have led.
    std::optional<std::string> refused_redirect;
    // The Location of a redirect being followed, resolved and within reach.
    std::optional<std::string> location;
    // The headers of a redirect being followed have ended: the hop stops there, so not one byte of
    // its body is read, and the request goes on to the location.
    bool redirected = false;

    [[nodiscard]] bool follows_this_response() const
    {
        return request->follow_redirects && is_followed_redirect(hop_status);
    }

    // A Location is checked as soon as it arrives, so a forbidden address is never connected to,
    // let alone sent the request.
    bool may_follow(const Header& header)
    {
        if (!follows_this_response() || location || !iequals(header.name, "Location"))
            return true;
        const std::optional<std::string> next = resolved_location(easy, header.value);
        const std::optional<UrlParts> parts = next ? split_url(*next) : std::nullopt;
        if (parts && allows_scheme(*request, parts->scheme) &&
            (request->reach == Reach::Open || within_reach(request->reach, **start, *parts))) {
            location = next;
            return true;
        }
        refused_redirect = next.value_or(header.value);
        return false;
    }

    // Tells the caller about the final response once, before its first body byte (or after the
    // transfer for an empty body). A redirect being followed ends before its body, so it never
    // reaches this.
    bool respond()
    {
        if (responded)
            return true;
        responded = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0)
            response.content_length = static_cast<std::uint64_t>(length);
        if (request->on_response && !request->on_response(response.status, response.headers, response.content_length)) {
            aborted = true;
            return false;
        }
        return takes(response.content_length.value_or(0));
    }

    // Whether the body may be this long.
    bool takes(std::uint64_t body_bytes)
    {
        if (!request->max_body_bytes || body_bytes <= *request->max_body_bytes)
            return true;
        too_large = true;
        return false;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Every status line starts a new response (a redirect hop, a 100 Continue): only the last
    // response's headers are kept.
    if (line.starts_with("HTTP/")) {
        transfer.response.headers.clear();
        transfer.hop_status = status_of(line);
        return line.size();
    }
    if ((line == "\r\n" || line == "\n") && transfer.follows_this_response() && transfer.location) {
        transfer.redirected = true;
        return 0;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return line.size();
    Header header{trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))};
    if (!transfer.may_follow(header))
        return 0;
    transfer.response.headers.push_back(std::move(header));
    return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view chunk(data, size * count);
    if (!transfer.respond() || !transfer.takes(transfer.response.body_bytes + chunk.size()))
        return 0;
    transfer.response.body_bytes += chunk.size();
    if (!transfer.request->on_body) {
        transfer.response.body.append(chunk);
        return chunk.size();
    }
    if (transfer.request->on_body(chunk))
        return chunk.size();
    transfer.aborted = true;
    return 0;
}

std::string joined_schemes(const std::vector<std::string>& schemes)
{
    std::string out;
    for (const std::string& scheme : schemes) {
        if (!out.empty())
            out += ',';
        out += scheme;
    }
    return out;
}

HttpError::Kind kind_of(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpError::Kind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return HttpError::Kind::Protocol;
    default:
        return HttpError::Kind::Other;
    }
}

void set_method(CURL* easy, const Hop& hop)
{
    if (hop.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (hop.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        return;
    }
    if (hop.method != "POST")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.method == "POST" || !hop.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    }
}

} // namespace

bool is_loopback_host(std::string_view name)
{
    std::string host(name);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (iequals(host, "localhost"))
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

namespace {

// libcurl's own sockets are not close-on-exec, so a program started meanwhile would inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The request's headers for one hop: credentials only while the hop stays on the request's origin.
std::expected<std::unique_ptr<curl_slist, SlistDeleter>, HttpError> header_list(const Request& request,
                                                                                const std::optional<UrlParts>& start,
                                                                                const Hop& hop)
{
    const std::optional<UrlParts> here = split_url(hop.url);
    const bool own_origin = start && here && same_origin(*start, *here);
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const Header& header : request.headers) {
        if (is_credential(header) && !own_origin)
            continue;
        const std::string line = header.name + ": " + header.value;
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended)
            return std::unexpected(HttpError{HttpError::Kind::Other, "out of memory for headers"});
        (void)list.release();
        list.reset(appended);
    }
    return list;
}

// What one hop ends in: the final response, or the hop its redirect asks for.
struct HopEnd {
    Response response;
    std::optional<Hop> next;
};

std::expected<HopEnd, HttpError> perform_hop(const Request& request, const std::optional<UrlParts>& start,
                                             const Hop& hop)
{
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(HttpError{HttpError::Kind::Other, "curl_easy_init failed"});
    CURL* handle = easy.get();
    auto headers = header_list(request, start, hop);
    if (!headers)
        return std::unexpected(std::move(headers.error()));

    Transfer transfer;
    transfer.easy = handle;
    transfer.request = &request;
    transfer.start = &start;
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string schemes = joined_schemes(request.allowed_schemes);

    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
    // A libcurl that cannot restrict schemes would silently allow them all, so that refuses the request.
    if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, schemes.c_str()) != CURLE_OK)
        return std::unexpected(HttpError{HttpError::Kind::Other, "cannot restrict the URL schemes"});
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_limit_bytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.low_speed_time_s);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    set_method(handle, hop);

    const CURLcode code = curl_easy_perform(handle);
    if (transfer.redirected)
        return HopEnd{{}, next_hop(hop, transfer.hop_status, std::move(*transfer.location))};
    const bool responded = code != CURLE_OK || transfer.respond();
    if (transfer.too_large)
        return std::unexpected(HttpError{HttpError::Kind::TooLarge,
                                         util::str_cat("the body is larger than ", *request.max_body_bytes, " bytes")});
    if (!responded)
        return std::unexpected(HttpError{HttpError::Kind::Aborted, "aborted by the caller"});
    if (code != CURLE_OK) {
        if (transfer.refused_redirect)
            return std::unexpected(HttpError{HttpError::Kind::Protocol,
                                             "refused redirect to " + printable_url(*transfer.refused_redirect)});
        if (transfer.aborted)
            return std::unexpected(HttpError{HttpError::Kind::Aborted, "aborted by the caller"});
        const std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return std::unexpected(HttpError{kind_of(code), message});
    }

    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.response.effective_url = effective;
    return HopEnd{std::move(transfer.response), std::nullopt};
}

} // namespace

std::expected<Response, HttpError> perform(const Request& request)
{
    global_init();
    const std::optional<UrlParts> start = split_url(request.url);
    if (request.reach != Reach::Open && (!start || !https_or_loopback(*start)))
        return std::unexpected(
            HttpError{HttpError::Kind::Protocol, "refused address (https only): " + printable_url(request.url)});
    for (const Header& header : request.headers) {
        if (holds_control_character(header.name) || holds_control_character(header.value))
            return std::unexpected(
                HttpError{HttpError::Kind::Other, "refused a request header that holds a control character"});
    }
    Hop hop{request.url, request.method, request.body};
    for (long redirects = 0;; ++redirects) {
        auto ended = perform_hop(request, start, hop);
        if (!ended)
            return std::unexpected(std::move(ended.error()));
        if (!ended->next)
            return std::move(ended->response);
        if (redirects == max_redirects)
            return std::unexpected(
                HttpError{HttpError::Kind::Protocol, util::str_cat("more than ", max_redirects, " redirects")});
        hop = std::move(*ended->next);
    }
}

std::optional<std::string> header(const std::vector<Header>& headers, std::string_view name)
{
    for (const Header& header : headers) {
        if (iequals(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

std::optional<UrlParts> split_url(std::string_view url)
{
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return std::nullopt;
    const std::string text(url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    return UrlParts{std::move(*scheme), std::move(*host), url_part(parsed.get(), CURLUPART_PORT),
                    url_part(parsed.get(), CURLUPART_PATH).value_or("/")};
}

bool is_https_or_loopback(std::string_view url)
{
    const std::optional<UrlParts> parts = split_url(url);
    return parts && https_or_loopback(*parts);
}

} // namespace talvine::util::http
