// The tests' owner of the X clipboard.
#include "clipboard_owner.h"

#include <X11/Xatom.h>

#include <algorithm>

#include "tests/e2e/desktop/selection_owner.h"
#include "tests/e2e/desktop/servers.h"

namespace talvine::test {

namespace {

// The message that tells the owner's thread its clear timeout has run out.
constexpr const char* clear_message = "TALVINE_TEST_CLEAR_TIMEOUT";

} // namespace

// Sizes count bytes, so each target serves its pattern exactly once, and Whole is the default
// sending. Without a hint only the two text targets are offered.
std::vector<OfferedTarget> password_offer(const std::string& password, std::optional<std::string> hint)
{
    std::vector<OfferedTarget> targets{
        {.name = "text/plain", .pattern = password, .size = password.size()},
        {.name = "text/plain;charset=utf-8", .pattern = password, .size = password.size()},
    };
    if (hint)
        targets.push_back({.name = "x-kde-passwordManagerHint", .pattern = *hint, .size = hint->size()});
    return targets;
}

std::expected<std::unique_ptr<ClipboardOwner>, std::string> ClipboardOwner::start(const std::string& display,
                                                                                  std::vector<OfferedTarget> targets,
                                                                                  const std::string& selection)
{
    const auto owned = platform::linux_desktop::e2e::own_selection(display, selection.c_str(),
                                                                   "could not take the " + selection + " selection");
    if (!owned)
        return std::unexpected(owned.error());
    const Atom name = XInternAtom(owned->display, selection.c_str(), False);
    // The constructor is private, so make_unique cannot reach it. The new object takes over the
    // connection, which its destructor closes.
    return std::unique_ptr<ClipboardOwner>(new ClipboardOwner(owned->display, owned->window, name, std::move(targets)));
}

ClipboardOwner::ClipboardOwner(Display* display, Window window, Atom selection, std::vector<OfferedTarget> targets)
    : m_display(display)
    , m_window(window)
    , m_selection(selection)
    , m_targets(std::move(targets))
{
    for (const OfferedTarget& target : m_targets) {
        // Whole and Growing targets go out in requests as large as the server takes, so their
        // blocks must cover one. A Held target's block is sized by its piece alone, and
        // serve_whole copes by advancing only by the bytes it got.
        const bool whole = target.sending == Sending::Whole || target.sending == Sending::Growing;
        const std::uint64_t longest =
            std::max<std::uint64_t>(whole ? std::min<std::uint64_t>(target.size, request_bytes()) : 0, target.piece);
        // The block runs at least one pattern past the longest write, so a write starting anywhere
        // inside the pattern finds its bytes in one stretch. For the pattern "abc", size 10 and
        // piece 65536, it grows to 65541 bytes. The pattern must not be empty, or the block would
        // never grow.
        std::string block;
        while (block.size() < longest + target.pattern.size())
            block += target.pattern;
        m_blocks.push_back(std::move(block));
        // A connection that fails to open stays in the list as null; start_growing and the
        // destructor skip it.
        for (int i = 0; target.sending == Sending::Growing && i < target.appenders; ++i)
            m_appender_displays.push_back(XOpenDisplay(DisplayString(m_display)));
    }
    // The thread starts last because it reads the blocks and the appender connections without a
    // lock, so both must be complete and stay unchanged from here on.
    m_thread = std::thread([this] { run(); });
}

std::size_t ClipboardOwner::request_bytes() const
{
    // Xlib gives both limits in units of four bytes, and the extended one is 0 when the server
    // lacks big requests, hence the larger of the two. The 1024 bytes taken off leave room for the
    // request's own header: 65535 units give 261116 bytes.
    const long units = std::max(XExtendedMaxRequestSize(m_display), XMaxRequestSize(m_display));
    return static_cast<std::size_t>(units) * 4 - 1024;
}

ClipboardOwner::~ClipboardOwner()
{
    // All three signals come before the join: the owner's thread may be waiting in serve_held,
    // which only let_go() ends. It is joined before the appenders because it is the thread that
    // adds to m_appenders, and connections close only once no thread uses them.
    m_stop = true;
    m_growth_ends = true;
    let_go();
    m_thread.join();
    for (std::thread& appender : m_appenders)
        appender.join();
    for (Display* display : m_appender_displays) {
        if (display)
            XCloseDisplay(display);
    }
    XCloseDisplay(m_display);
}

Atom ClipboardOwner::atom(const std::string& name) const
{
    return XInternAtom(m_display, name.c_str(), False);
}

void ClipboardOwner::run()
{
    platform::linux_desktop::e2e::serve_events(m_display, m_stop, [this](const XEvent& event) {
        if (event.type == SelectionRequest)
            on_request(event.xselectionrequest);
        // The owner's own writes raise PropertyNotify too, with the state PropertyNewValue, and
        // are passed over. Once appenders run, any deletion seen ends the growth; on_deleted then
        // finds no transfer for a Growing target and does nothing.
        if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            if (!m_appenders.empty())
                m_growth_ends = true;
            on_deleted(event.xproperty);
        }
        if (event.type == ClientMessage && event.xclient.message_type == atom(clear_message))
            on_clear_asked();
    });
}

// Xlib is not shared between threads here: the ask goes to the owner's thread as an X event of a
// connection of its own, and the owner's thread looks and gives up on its own connection.
std::optional<bool> ClipboardOwner::clear_if_still_owner()
{
    std::future<bool> answer;
    {
        std::lock_guard lock(m_clear_mutex);
        // The promise is in place before the message goes out, so the owner's thread finds it
        // however soon it answers. It also replaces the promise of an earlier ask, so asks must
        // come one at a time.
        m_cleared.emplace();
        answer = m_cleared->get_future();
    }
    Display* asking = XOpenDisplay(DisplayString(m_display));
    if (!asking)
        return std::nullopt;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = m_window;
    message.xclient.message_type = XInternAtom(asking, clear_message, False);
    message.xclient.format = 32;
    // With an empty event mask the server sends the event to the client that created the window,
    // which is the owner's connection. Closing the asking connection also pushes out what it has
    // queued.
    XSendEvent(asking, m_window, False, NoEventMask, &message);
    XCloseDisplay(asking);
    if (answer.wait_for(platform::linux_desktop::e2e::start_timeout) != std::future_status::ready)
        return std::nullopt;
    return answer.get();
}

void ClipboardOwner::on_clear_asked()
{
    const bool owned = XGetSelectionOwner(m_display, m_selection) == m_window;
    if (owned)
        XSetSelectionOwner(m_display, m_selection, None, CurrentTime);
    // The server has carried out the release before the answer is set, so a caller told true finds
    // the selection already given up.
    XSync(m_display, False);
    std::lock_guard lock(m_clear_mutex);
    if (m_cleared) {
        m_cleared->set_value(owned);
        // A promise takes one value only, so it is dropped once used, and a further message finds
        // nothing to answer.
        m_cleared.reset();
    }
}

std::string_view ClipboardOwner::bytes_of(std::size_t target, std::uint64_t offset, std::size_t length) const
{
    const OfferedTarget& offered = m_targets[target];
    // The offset must not pass the size, or the unsigned subtraction would wrap. At the end
    // exactly, the length becomes 0 and the view is empty, which on_deleted relies on to finish;
    // an Endless target skips this limit.
    if (offered.sending != Sending::Endless)
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, offered.size - offset));
    const std::string& block = m_blocks[target];
    // The block repeats the pattern, so only the offset's place within one pattern matters: for
    // "abc", offset 65536 starts at 1, the "b". The view points into m_blocks and may be shorter
    // than asked.
    const std::size_t start = static_cast<std::size_t>(offset % offered.pattern.size());
    return std::string_view(block).substr(start, std::min(length, block.size() - start));
}

void ClipboardOwner::on_request(const XSelectionRequestEvent& request)
{
    Atom property = request.property;
    const auto found = std::ranges::find_if(
        m_targets, [&](const OfferedTarget& target) { return atom(target.name) == request.target; });
    if (request.target == atom("TARGETS")) {
        std::vector<Atom> names = {atom("TARGETS")};
        for (const OfferedTarget& target : m_targets)
            names.push_back(atom(target.name));
        // Xlib takes format 32 data as an array of longs, even where a long has 64 bits, so the
        // Atom values go in as they are.
        XChangeProperty(m_display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(names.data()), static_cast<int>(names.size()));
    } else if (found == m_targets.end() || request.property == None) {
        // A reply naming no property is how a selection owner refuses a request.
        property = None;
    } else if (found->sending == Sending::Whole) {
        serve_whole(request, static_cast<std::size_t>(found - m_targets.begin()));
    } else if (found->sending == Sending::Held) {
        serve_held(request, static_cast<std::size_t>(found - m_targets.begin()));
        return;
    } else if (found->sending == Sending::Growing) {
        // Told of the requestor deleting the property, which ends the growth.
        XSelectInput(m_display, request.requestor, PropertyChangeMask);
        serve_whole(request, static_cast<std::size_t>(found - m_targets.begin()));
        // The requestor is told of the property before any appender starts. Returning below keeps
        // the shared reply at the end from being sent a second time.
        platform::linux_desktop::e2e::reply_to(m_display, request, property);
        start_growing(request, static_cast<std::size_t>(found - m_targets.begin()));
        return;
    } else {
        // Deletions are selected before the INCR property is written, as the requestor may delete
        // it at once and that event starts the first piece.
        XSelectInput(m_display, request.requestor, PropertyChangeMask);
        const long announced = static_cast<long>(found->announced);
        XChangeProperty(m_display, request.requestor, request.property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&announced), 1);
        m_transfers.push_back(
            Transfer{request.requestor, request.property, static_cast<std::size_t>(found - m_targets.begin())});
    }
    platform::linux_desktop::e2e::reply_to(m_display, request, property);
}

// A property larger than one request may carry is built by appending the largest requests the
// server takes: the server copies the whole property at each append.
void ClipboardOwner::serve_whole(const XSelectionRequestEvent& request, std::size_t target)
{
    std::uint64_t offset = 0;
    int mode = PropModeReplace;
    // The body runs at least once, so a target of size 0 still gets an empty property. With 261116
    // bytes a request, 600000 bytes go as one replace of 261116, then appends of 261116 and 77768.
    do {
        const std::string_view bytes = bytes_of(target, offset, request_bytes());
        XChangeProperty(m_display, request.requestor, request.property, request.target, 8, mode,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        offset += bytes.size();
        mode = PropModeAppend;
    } while (offset < m_targets[target].size);
}

void ClipboardOwner::serve_held(const XSelectionRequestEvent& request, std::size_t target)
{
    XGrabServer(m_display);
    serve_whole(request, target);
    platform::linux_desktop::e2e::reply_to(m_display, request, request.property);
    std::unique_lock lock(m_hold_mutex);
    m_holding = true;
    m_hold_changed.notify_all();
    // Waiting releases the mutex, so let_go() can get in. The owner's thread handles no other
    // event meanwhile. m_let_go is never set back, so after one let_go() later Held requests pass
    // straight through.
    m_hold_changed.wait(lock, [&] { return m_let_go; });
    lock.unlock();
    XUngrabServer(m_display);
    // Without the flush the ungrab could stay in Xlib's buffer and leave the server held.
    XFlush(m_display);
}

bool ClipboardOwner::wait_held(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_hold_mutex);
    // m_holding stays true once set, so a later call returns at once even after the server was let
    // go.
    return m_hold_changed.wait_for(lock, timeout, [&] { return m_holding; });
}

void ClipboardOwner::let_go()
{
    std::lock_guard lock(m_hold_mutex);
    m_let_go = true;
    m_hold_changed.notify_all();
}

void ClipboardOwner::start_growing(const XSelectionRequestEvent& request, std::size_t target)
{
    // Only the first Growing request is grown; later ones get just the size bytes already served.
    if (!m_appenders.empty())
        return;
    const OfferedTarget& offered = m_targets[target];
    // Growing by 8 MiB with 8 appenders gives each a share of 1 MiB, sent as 16 pieces of 64 KiB.
    // The max keeps a count of 0 from dividing by zero.
    const std::uint64_t share = offered.grows_by / static_cast<std::uint64_t>(std::max(offered.appenders, 1));
    for (Display* display : m_appender_displays) {
        if (display)
            m_appenders.emplace_back([this, display, requestor = request.requestor, property = request.property, target,
                                      share] { append_until_deleted(display, requestor, property, target, share); });
    }
}

// Each append waits for nothing: the server takes them as fast as it can, between the requestor's
// reads of the property.
void ClipboardOwner::append_until_deleted(Display* display, Window requestor, Atom property, std::size_t target,
                                          std::uint64_t share)
{
    const OfferedTarget& offered = m_targets[target];
    // An append must carry the type the property already has, or the server rejects it; atoms are
    // the same across connections, so this one matches the request's target.
    const Atom type = XInternAtom(display, offered.name.c_str(), False);
    for (std::uint64_t appended = 0; appended < share && !m_growth_ends; appended += offered.piece) {
        const std::string_view bytes = std::string_view(m_blocks[target]).substr(0, offered.piece);
        XChangeProperty(display, requestor, property, type, 8, PropModeAppend,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        XFlush(display);
    }
    XSync(display, False);
}

// The requestor deleting the property asks for the next piece; an empty one ends the transfer.
void ClipboardOwner::on_deleted(const XPropertyEvent& event)
{
    // The window and the property together pick the transfer, so one requestor can run several at
    // once on different properties.
    const auto transfer = std::ranges::find_if(
        m_transfers, [&](const Transfer& t) { return t.requestor == event.window && t.property == event.atom; });
    if (transfer == m_transfers.end())
        return;
    const OfferedTarget& target = m_targets[transfer->target];
    // Each deletion moves the transfer on by one piece. A Pieces target of 150000 bytes with 65536
    // a piece sends 65536, 65536, 18928 and then 0 bytes, which counts as the fourth piece and
    // drops the transfer.
    const std::string_view bytes = bytes_of(transfer->target, transfer->sent, target.piece);
    XChangeProperty(m_display, transfer->requestor, transfer->property, atom(target.name), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    XFlush(m_display);
    ++m_pieces;
    transfer->sent += bytes.size();
    if (bytes.empty())
        m_transfers.erase(transfer);
}

} // namespace talvine::test
