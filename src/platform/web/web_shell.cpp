// The page server of the web backend: static pages from the built-in bundle with the bridge put
// in front of their scripts, and one WebSocket per page carrying its commands and its events.
#include "platform/web/web_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <deque>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/json.h"
#include "util/log.h"

namespace talvine::platform::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Runs a page server on a loopback port, with an io thread of its own, for as long as
// MemoryShell::run lasts. A connection starts as an HttpSession, which checks the request and then
// sends a file, trades the entry token for a cookie, or hands its socket to a PageSession. An
// application command passes from the io thread to the main thread through run_command, and its
// answer is posted back. Events from emit() are posted the same way, so sessions and the page list
// need no lock.
constexpr std::string_view tag = "web";
constexpr std::string_view cookie_name = "talvine_token";
constexpr std::string_view bridge_path = "/.talvine/bridge";
constexpr std::string_view bridge_script_path = "/.talvine/bridge.js";
constexpr std::string_view enter_path = "/.talvine/enter";

// The page side of the transport: the same __TALVINE_INTERNALS__ the desktop shell gives its
// pages, carried over one WebSocket per page. Each window's page is named by its path.
constexpr std::string_view bridge_script = R"JS((() => {
  if (window.__TALVINE_INTERNALS__) return;
  const label = /^\/overlay(\.html)?\/?$/.test(location.pathname) ? 'overlay' : 'main';
  const socket = new WebSocket(`ws://${location.host}/.talvine/bridge?window=${label}`);
  const handlers = new Map();
  const pending = new Map();
  const outbox = [];
  let nextHandler = 1;
  let nextCall = 1;
  socket.addEventListener('open', () => { for (const text of outbox.splice(0)) socket.send(text); });
  socket.addEventListener('message', (message) => {
    const data = JSON.parse(message.data);
    if ('event' in data) {
      for (const id of data.ids) {
        const handler = handlers.get(id);
        if (!handler) continue;
        try { handler({ event: data.event, id, payload: data.payload }); } catch (error) { console.error(error); }
      }
      return;
    }
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    if ('error' in data) call.reject(data.error); else call.resolve(data.value);
  });
  socket.addEventListener('close', () => {
    for (const call of pending.values()) call.reject('the window shell went away');
    pending.clear();
  });
  Object.defineProperty(window, '__TALVINE_INTERNALS__', { value: Object.freeze({
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        // Raw bytes travel as a list of numbers, as through the desktop's bridge; JSON arguments
        // as the text JavaScript wrote, so the core reads each number as written.
        const raw = args instanceof ArrayBuffer ? new Uint8Array(args)
          : ArrayBuffer.isView(args) ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : null;
        const text = JSON.stringify(raw ? { id, cmd, bytes: Array.from(raw) } : { id, cmd, args: JSON.stringify(args ?? {}) });
        if (socket.readyState === WebSocket.OPEN) socket.send(text); else outbox.push(text);
      });
    },
    callback(handler) { const id = nextHandler++; handlers.set(id, handler); return id; },
    unregister(id) { handlers.delete(id); },
  }) });
})();
)JS";

// Bytes that are not valid UTF-8 are replaced; under the library's default handling dump() would
// throw on them.
std::string dump(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string random_token()
{
    std::array<unsigned char, 32> bytes{};
    // Throws rather than hand out a guessable token. The Server constructor calls this, so run()
    // reports it as a failed start.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no secure random source");
    // Six bits of each byte over a URL-safe alphabet of 64: 192 bits, no bias.
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    // One character per byte, 32 in all: 0xC1 masked with 0x3f is 1, which picks 'B'.
    for (unsigned char byte : bytes)
        token += alphabet[byte & 0x3f];
    return token;
}

bool same_secret(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes the same time wherever the texts differ, so timing does not tell how
    // much of a guess was right. It reads a.size() bytes of both, so the lengths must be compared
    // first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one name=value pair of a query string or cookie header, as sent.
std::optional<std::string_view> pair_value(std::string_view pairs, std::string_view name, char separator)
{
    // With ';' and the name talvine_token, "a=1; talvine_token=xyz" fails on its first pair, loses
    // the space before the second and yields "xyz". The first match wins.
    while (!pairs.empty()) {
        const std::size_t end = pairs.find(separator);
        std::string_view pair = pairs.substr(0, end);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        // The '=' must follow the name directly, so looking for "token" does not match "tokens=1".
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        // This was the last pair. Going on would compute npos + 1, which wraps to 0, and the loop
        // would not end.
        if (end == std::string_view::npos)
            break;
        pairs.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string_view view(beast::string_view text)
{
    // Only pointer and length are copied, so the view is good no longer than the request it came
    // from.
    return {text.data(), text.size()};
}

using Request = http::request<http::string_body>;
using Response = http::response<http::vector_body<std::uint8_t>>;

Response text_response(http::status status, std::string_view text)
{
    // Beast writes the HTTP version as a number; 11 is HTTP/1.1.
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body().assign(text.begin(), text.end());
    return response;
}

// The bridge goes first in the head, so it is there before any module script runs.
std::vector<std::uint8_t> with_bridge(std::vector<std::uint8_t> html)
{
    const std::string tag_text = util::str_cat("<script src=\"", bridge_script_path, "\"></script>");
    const std::string_view text(reinterpret_cast<const char*>(html.data()), html.size());
    const std::size_t head = text.find("<head>");
    // Six is the length of "<head>": a tag found at 100 puts the script at 106. Without that exact
    // tag the script goes to the very start. The position is worked out before the insertion,
    // which may move the buffer that text points into.
    const std::size_t at = head == std::string_view::npos ? 0 : head + 6;
    html.insert(html.begin() + static_cast<std::ptrdiff_t>(at), tag_text.begin(), tag_text.end());
    return html;
}

// Server keeps a list of these sessions while the session class needs the complete Server, so the
// name is declared first.
class PageSession;

} // namespace

// Must be owned by a shared_ptr: start(), stop() and accept() call shared_from_this() so that
// their callbacks keep the server alive.
struct WebShell::Server : std::enable_shared_from_this<WebShell::Server> {
    // Port 0 lets the OS pick a free port, and host reads back the one it picked. A failure to
    // bind throws, which run() turns into its error.
    Server(WebShell& shell, config::AssetBundle assets, config::PermissionAuthority permissions,
           CommandHandler commands, AppHandle app)
        : shell(shell)
        , acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , host(util::str_cat("127.0.0.1:", acceptor.local_endpoint().port()))
        , token(random_token())
        , assets(std::move(assets))
        , permissions(std::move(permissions))
        , commands(std::move(commands))
        , app(std::move(app))
    {
    }

    void start()
    {
        // The first accept is queued before the thread starts, since io.run() returns at once when
        // it has no work.
        accept();
        thread = std::thread([self = shared_from_this()] { self->io.run(); });
    }

    void stop()
    {
        // The acceptor and the page list belong to the io thread, so they are closed and cleared
        // there. io.stop() then ends run(), which lets the join below return.
        asio::post(io, [self = shared_from_this()] {
            self->acceptor.close();
            self->pages.clear();
            self->io.stop();
        });
        if (thread.joinable())
            thread.join();
        // Cleared only after the join, because the io thread copies both in run_command(). A
        // responder that is still held keeps the server alive, but no longer the application
        // through it.
        commands = nullptr;
        app = nullptr;
    }

    void accept();

    // Why a request is refused, or nothing when it may go on.
    std::optional<Response> refusal(const Request& request, bool entering) const
    {
        // Host must be the numeric address with the exact port, so a request that got here under
        // another name for this machine is refused, "localhost" included.
        if (view(request[http::field::host]) != host)
            return text_response(http::status::misdirected_request, "wrong host");
        const std::string_view origin = view(request[http::field::origin]);
        // Browsers send no Origin with an ordinary same-origin GET, so it may be missing there; an
        // upgrade or another method must name it. One that is present must match in either case.
        const bool needs_origin = websocket::is_upgrade(request) || request.method() != http::verb::get;
        if ((needs_origin && origin.empty()) || (!origin.empty() && origin != util::str_cat("http://", host)))
            return text_response(http::status::forbidden, "wrong origin");
        if (request.method() != http::verb::get)
            return text_response(http::status::method_not_allowed, "GET only");
        // The entry address is where the cookie is handed out, so none can be asked for yet;
        // enter() checks the token in the query instead.
        if (entering)
            return std::nullopt;
        const auto cookie = pair_value(view(request[http::field::cookie]), cookie_name, ';');
        if (!cookie || !same_secret(*cookie, token))
            return text_response(http::status::forbidden, "no token");
        return std::nullopt;
    }

    Response enter(std::string_view query) const
    {
        const auto given = pair_value(query, "token", '&');
        if (!given || !same_secret(*given, token))
            return text_response(http::status::forbidden, "no token");
        std::string next(pair_value(query, "next", '&').value_or("/index.html"));
        // Only a path of this server: no scheme, no other host.
        if (!next.starts_with('/') || next.starts_with("//"))
            next = "/index.html";
        // The redirect takes the browser from the address with the token to the page itself, and
        // from then on the cookie carries the token.
        Response response = text_response(http::status::see_other, "");
        response.set(http::field::location, next);
        response.set(http::field::set_cookie,
                     util::str_cat(cookie_name, "=", token, "; Path=/; HttpOnly; SameSite=Strict"));
        return response;
    }

    Response page_file(std::string_view path) const
    {
        // Looked at before the bundle, so an asset with the same path would not be served.
        if (path == bridge_script_path) {
            Response response = text_response(http::status::ok, bridge_script);
            response.set(http::field::content_type, "text/javascript");
            return response;
        }
        auto asset = config::get_asset(assets, path);
        if (!asset)
            return text_response(http::status::not_found, "not found");
        Response response{http::status::ok, 11};
        response.set(http::field::content_type, asset->mime_type);
        // The type is compared whole: a type with a charset added would get no bridge.
        response.body() =
            asset->mime_type == "text/html" ? with_bridge(std::move(asset->bytes)) : std::move(asset->bytes);
        return response;
    }

    // Hands a command to the core on the main thread; the answer comes back through answer().
    void run_command(std::string window, std::string command, Payload args, Responder responder)
    {
        // The task holds its own copies of the handler and the application handle, because it runs
        // on another thread, possibly after stop() has cleared the server's.
        shell.run_on_main([handler = commands, app = app, window = std::move(window), command = std::move(command),
                           args = std::move(args), responder = std::move(responder)]() mutable {
            // The copy shares its slot with the responder given away, so the rejection below still
            // reaches the page. If the handler has answered and yet returns false, the slot is
            // already empty and the rejection is dropped.
            Responder keep = responder;
            const bool served =
                handler && handler(Invocation{window, command, std::move(args), std::move(responder), app});
            if (!served)
                keep.reject(util::str_cat("Command ", command, " not found"));
        });
    }

    void deliver(const std::string& event, const std::string& payload);

    WebShell& shell;
    // Declared before acceptor, which is built on it, and acceptor before host, which reads its
    // port. Members are initialised in the order of declaration.
    asio::io_context io;
    tcp::acceptor acceptor;
    const std::string host;
    const std::string token;
    const config::AssetBundle assets;
    const config::PermissionAuthority permissions;
    CommandHandler commands;
    AppHandle app;
    std::thread thread;
    // The io thread's own: the connected pages.
    std::vector<std::shared_ptr<PageSession>> pages;
};

namespace {

// One page's WebSocket: commands in, answers and events out, in the order they were sent.
class PageSession : public std::enable_shared_from_this<PageSession> {
public:
    PageSession(tcp::socket socket, std::shared_ptr<WebShell::Server> server, std::string window)
        : m_ws(std::move(socket))
        , m_server(std::move(server))
        , m_window(std::move(window))
    {
    }

    void accept(Request request)
    {
        // The page joins the list only after the handshake, so no event is written to a socket
        // that is not yet a WebSocket. After an error nothing holds the session any more and its
        // socket closes with it.
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error)
                return;
            self->m_server->pages.push_back(self);
            self->read();
        });
    }

    void deliver(const std::string& event, const std::string& payload)
    {
        // Pages with no handler for the event are sent nothing.
        const std::vector<std::uint64_t> ids = m_subscriptions.handlers(event);
        if (ids.empty())
            return;
        // payload is already JSON text from emit() and goes in as it stands; a second dump() would
        // turn it into a quoted string. Handlers 1 and 4 appear as "ids":[1,4].
        send(util::str_cat("{\"event\":", dump(event), ",\"payload\":", payload,
                           ",\"ids\":", dump(nlohmann::ordered_json(ids)), "}"));
    }

    void close()
    {
        beast::error_code ignored;
        m_ws.next_layer().close(ignored);
    }

private:
    void read()
    {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
            // A failed read means the connection is over. Leaving the list stops further events,
            // and with no new read the session can end.
            if (error) {
                std::erase(self->m_server->pages, self);
                return;
            }
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            // Beast appends each message to the buffer, so without this the next text would begin
            // with the current one.
            self->m_buffer.consume(self->m_buffer.size());
            self->on_message(text);
            // Started only after the message is handled, so one read is pending at a time and
            // commands are taken up in the order they came.
            self->read();
        });
    }

    void on_message(const std::string& text)
    {
        const auto parsed = util::parse_json(text);
        if (!parsed)
            return;
        const nlohmann::json& message = *parsed;
        // A message without a usable id and cmd gets no reply. The contains() tests must come
        // first, since [] on a const object requires the key to exist.
        if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned() ||
            !message.contains("cmd") || !message["cmd"].is_string())
            return;
        const std::uint64_t id = message["id"].get<std::uint64_t>();
        const std::string command = message["cmd"].get<std::string>();
        const auto sent = message.find("args");
        // The bridge script sends the arguments as JSON text inside a string; anything else counts
        // as no arguments.
        std::string args_text = sent != message.end() && sent->is_string() ? sent->get<std::string>() : "{}";
        // Served right here on the io thread, where m_subscriptions is used. No keyboard grab is
        // passed, so a granted set_keyboard_grab is answered as not found.
        if (command.starts_with("plugin:")) {
            answer(id, serve_shell_command(m_server->permissions, m_window, config::PageOrigin::Local, command,
                                           args_text, m_subscriptions));
            return;
        }
        Payload payload = JsonPayload{std::move(args_text)};
        // Raw bytes win when a message carries both bytes and args.
        if (auto bytes = sent_bytes(message))
            payload = std::move(*bytes);
        // A handler may keep the responder long after the page has closed. The weak pointer does
        // not keep the session alive for it, and the answer is then dropped; the server is held
        // strongly, so there is still an io context to post to.
        std::weak_ptr<PageSession> weak = weak_from_this();
        Responder responder([weak, id, server = m_server](Answer answer) {
            asio::post(server->io, [weak, id, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock())
                    self->answer(id, answer);
            });
        });
        m_server->run_command(m_window, command, std::move(payload), std::move(responder));
    }

    void answer(std::uint64_t id, const Answer& answer)
    {
        // The id lets the script find the waiting promise. Exactly one of value and error is set,
        // as the script takes the presence of "error" for a rejection.
        nlohmann::ordered_json reply = {{"id", id}};
        if (answer)
            reply["value"] = *answer;
        else
            reply["error"] = answer.error();
        send(dump(reply));
    }

    void send(std::string text)
    {
        m_outbox.push_back(std::move(text));
        // Beast allows one write at a time on a stream. A size of 1 means the queue was empty and
        // nothing is being written, so this call starts the writing; with 2 or more, the write
        // under way goes on to the rest.
        if (m_outbox.size() == 1)
            write();
    }

    void write()
    {
        m_ws.text(true);
        // The buffer only points at the front string, so that string stays queued until its write
        // is done. push_back on a deque does not move the elements already there.
        m_ws.async_write(asio::buffer(m_outbox.front()),
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (error)
                                 return;
                             self->m_outbox.pop_front();
                             if (!self->m_outbox.empty())
                                 self->write();
                         });
    }

    websocket::stream<tcp::socket> m_ws;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_outbox;
    const std::shared_ptr<WebShell::Server> m_server;
    const std::string m_window;
    PageSubscriptions m_subscriptions;
};

// One HTTP request: a page file, the entry address, or the upgrade to a page's WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<WebShell::Server> server)
        : m_socket(std::move(socket))
        , m_server(std::move(server))
    {
    }

    void start()
    {
        // Buffer and request are members because the read fills them after start() has returned;
        // self keeps them alive until then.
        http::async_read(m_socket, m_buffer, m_request,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (!error)
                                 self->on_request();
                         });
    }

private:
    void on_request()
    {
        const std::string_view target = view(m_request.target());
        // "/index.html?x=1" gives the path "/index.html" and the query "x=1". Without a '?' the
        // path is the whole target, as substr(0, npos) takes everything.
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
        // Runs ahead of all routing, so page files and the upgrade both need the cookie.
        if (auto refused = m_server->refusal(m_request, path == enter_path)) {
            respond(std::move(*refused));
            return;
        }
        if (path == enter_path) {
            respond(m_server->enter(query));
            return;
        }
        if (websocket::is_upgrade(m_request)) {
            if (path != bridge_path) {
                respond(text_response(http::status::not_found, "not found"));
                return;
            }
            // A string of its own, because query points into m_request, which is moved on the next
            // line. The socket moves along with it, and this session ends when its callback
            // returns.
            const std::string window(pair_value(query, "window", '&').value_or("main"));
            std::make_shared<PageSession>(std::move(m_socket), m_server, window)->accept(std::move(m_request));
            return;
        }
        respond(m_server->page_file(path));
    }

    void respond(Response response)
    {
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        // One request per connection: no second read follows this answer. prepare_payload() sets
        // Content-Length from the body, so the body must be final by now.
        response.keep_alive(false);
        response.prepare_payload();
        // async_write keeps only a reference to the response, so the callback shares ownership
        // until the write is done.
        auto owned = std::make_shared<Response>(std::move(response));
        http::async_write(m_socket, *owned, [self = shared_from_this(), owned](beast::error_code, std::size_t) {
            beast::error_code ignored;
            // Closes the sending side alone, so the client gets the whole answer and then the end
            // of the stream; the socket itself closes with the session.
            self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
    Request m_request;
    const std::shared_ptr<WebShell::Server> m_server;
};

} // namespace

void WebShell::Server::accept()
{
    acceptor.async_accept([self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        // Closing the acceptor in stop() ends up here as an error, and the chain of accepts stops.
        if (error)
            return;
        std::make_shared<HttpSession>(std::move(socket), self)->start();
        self->accept();
    });
}

void WebShell::Server::deliver(const std::string& event, const std::string& payload)
{
    // Runs on the io thread. Delivering only queues a write, so the list does not change during
    // the loop.
    for (const auto& page : pages)
        page->deliver(event, payload);
}

WebShell::WebShell(std::shared_ptr<memory::Journal> journal, std::filesystem::path data_dir,
                   std::shared_ptr<Updater> updater)
    : MemoryShell(std::move(journal), std::move(data_dir), std::move(updater))
{
}

WebShell::~WebShell() = default;

std::expected<int, ShellError> WebShell::run(AppSpec startup, const AppHandle& app)
{
    std::shared_ptr<Server> server;
    try {
        // These parts are copied, since MemoryShell::run below still takes the whole of startup.
        server =
            std::make_shared<Server>(*this, startup.context.assets, startup.context.permissions, startup.commands, app);
    } catch (const std::exception& e) {
        return std::unexpected(ShellError{util::str_cat("the page server did not start: ", e.what())});
    }
    server->start();
    {
        std::lock_guard lock(m_mutex);
        m_server = server;
    }
    util::log_out(tag, util::str_cat("serving the pages on ", server->host));
    auto status = MemoryShell::run(std::move(startup), app);
    {
        // Withdrawn before stop(), so emit() and entry_url() no longer find the server. An emit()
        // that has already copied the pointer still posts to a live io context, which no longer
        // runs the job.
        std::lock_guard lock(m_mutex);
        m_server = nullptr;
    }
    server->stop();
    return status;
}

std::expected<void, ShellError> WebShell::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    // The memory shell comes first, and an event it refuses does not reach the pages.
    if (auto recorded = MemoryShell::emit(event, payload); !recorded)
        return recorded;
    // The copy keeps the server alive after the lock is released, so the payload is turned into
    // text without holding m_mutex.
    std::shared_ptr<Server> server;
    {
        std::lock_guard lock(m_mutex);
        server = m_server;
    }
    if (!server)
        return {};
    // Name and payload are copied into the job as text, because the caller's objects may be gone
    // by the time the io thread runs it.
    asio::post(server->io,
               [server, event = std::string(event), text = dump(payload)] { server->deliver(event, text); });
    return {};
}

std::string WebShell::entry_url(std::string_view page) const
{
    std::lock_guard lock(m_mutex);
    // Empty while no server is running. page is given without a leading slash: "overlay.html"
    // becomes next=/overlay.html, whereas "/overlay.html" would start with "//" and enter() would
    // send the browser to /index.html.
    if (!m_server)
        return {};
    return util::str_cat("http://", m_server->host, enter_path, "?token=", m_server->token, "&next=/", page);
}

} // namespace talvine::platform::web
