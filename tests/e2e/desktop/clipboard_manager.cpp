// The tests' clipboard manager.
#include "clipboard_manager.h"

#include "selection_owner.h"

#include <X11/Xatom.h>

#include <vector>

namespace talvine::platform::linux_desktop::e2e {

namespace {

// Reads a property of 32-bit items, leaving it in place; a missing property or another format
// gives an empty list. Xlib hands such items over as C longs, which are 64 bits wide on 64-bit
// Linux, so reading them as 32-bit integers would be wrong.
std::vector<long> long_items(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::vector<long> items;
    if (XGetWindowProperty(display, window, property, 0, 4096, False, AnyPropertyType, &type, &format, &count, &left,
                           &data) == Success &&
        data && format == 32)
        items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data)
        XFree(data);
    return items;
}

// Reads a property of 8-bit items and deletes it once it has been read to the end. The length is
// in 32-bit units, so at most 4 MiB are fetched. Any other format gives an empty string.
std::string bytes_of(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &left,
                           &data) == Success &&
        data && format == 8)
        bytes.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return bytes;
}

// The name belongs to Xlib, so it is copied before being freed; an atom without a name gives an
// empty string.
std::string name_of(Display* display, Atom atom)
{
    char* name = XGetAtomName(display, atom);
    std::string out = name ? name : "";
    if (name)
        XFree(name);
    return out;
}

} // namespace

std::expected<std::unique_ptr<ClipboardManager>, std::string> ClipboardManager::start(const std::string& display)
{
    // The selection is taken before any thread exists, so a failure needs no cleanup here. On
    // success the new object takes over the display connection.
    const auto owned = own_selection(display, "CLIPBOARD_MANAGER", "another clipboard manager runs");
    if (!owned)
        return std::unexpected(owned.error());
    return std::unique_ptr<ClipboardManager>(new ClipboardManager(owned->display, owned->window));
}

// m_thread is the last member declared, so run() starts only when the other members are ready.
ClipboardManager::ClipboardManager(Display* display, Window window)
    : m_display(display)
    , m_window(window)
    , m_thread([this] { run(); })
{
}

ClipboardManager::~ClipboardManager()
{
    // The order matters: the thread uses the display until it has ended, so the connection is
    // closed only after the join.
    m_stop = true;
    m_thread.join();
    XCloseDisplay(m_display);
}

std::map<std::string, std::string> ClipboardManager::saved() const
{
    std::lock_guard lock(m_mutex);
    return m_saved;
}

Atom ClipboardManager::atom(const char* name) const
{
    return XInternAtom(m_display, name, False);
}

// The two events are the two halves of a save: the request starts the fetch, and the notification
// that the fetch is done finishes it.
void ClipboardManager::run()
{
    serve_events(m_display, m_stop, [this](const XEvent& event) {
        if (event.type == SelectionRequest)
            on_request(event.xselectionrequest);
        if (event.type == SelectionNotify)
            on_fetched(event.xselection);
    });
}

void ClipboardManager::on_request(const XSelectionRequestEvent& request)
{
    if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
        ++m_save_requests;
        const std::vector<long> targets = long_items(m_display, request.requestor, request.property);
        // Pairs each target with a property of its own to receive the data: UTF8_STRING and
        // text/html become UTF8_STRING, TEST_MANAGER_0, text/html, TEST_MANAGER_1.
        std::vector<long> pairs;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            pairs.push_back(targets[i]);
            pairs.push_back(static_cast<long>(atom(("TEST_MANAGER_" + std::to_string(i)).c_str())));
        }
        XChangeProperty(m_display, m_window, atom("TEST_MANAGER_PAIRS"), atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        XConvertSelection(m_display, atom("CLIPBOARD"), atom("MULTIPLE"), atom("TEST_MANAGER_PAIRS"), m_window,
                          CurrentTime);
        XFlush(m_display);
        // The requester gets no answer yet; on_fetched() replies once the data is in. Only the
        // event thread uses this field, so it needs no lock.
        m_pending = request;
        return;
    }
    if (request.selection != atom("CLIPBOARD")) {
        reply(request, None);
        return;
    }
    // Works on a copy, so the lock is not held during the X calls.
    const std::map<std::string, std::string> saved = this->saved();
    if (request.target == atom("TARGETS")) {
        std::vector<Atom> targets = {atom("TARGETS")};
        for (const auto& [name, bytes] : saved)
            targets.push_back(atom(name.c_str()));
        XChangeProperty(m_display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        reply(request, request.property);
        return;
    }
    const auto found = saved.find(name_of(m_display, request.target));
    if (found == saved.end()) {
        reply(request, None);
        return;
    }
    // The data must be on the requester's window before the reply tells it to look there.
    XChangeProperty(m_display, request.requestor, request.property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(found->second.data()),
                    static_cast<int>(found->second.size()));
    reply(request, request.property);
}

void ClipboardManager::on_fetched(const XSelectionEvent& notify)
{
    // Drops notifications that do not belong to a save in progress.
    if (!m_pending || notify.target != atom("MULTIPLE"))
        return;
    const XSelectionRequestEvent request = *m_pending;
    m_pending.reset();
    // The owner refused the whole request, so the refusal is passed on, nothing is saved and the
    // clipboard is not taken.
    if (notify.property == None) {
        reply(request, None);
        return;
    }
    const std::vector<long> pairs = long_items(m_display, m_window, notify.property);
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            // In a MULTIPLE answer the owner replaces the property of a failed target with None,
            // which is why the pairs are read back; the other targets are still saved.
            if (pairs[i + 1] != None)
                m_saved[name_of(m_display, static_cast<Atom>(pairs[i]))] =
                    bytes_of(m_display, m_window, static_cast<Atom>(pairs[i + 1]));
        }
    }
    // The clipboard is ours before the program hears it may go.
    XSetSelectionOwner(m_display, atom("CLIPBOARD"), m_window, CurrentTime);
    reply(request, request.property);
}

void ClipboardManager::reply(const XSelectionRequestEvent& request, Atom property) const
{
    reply_to(m_display, request, property);
}

} // namespace talvine::platform::linux_desktop::e2e
