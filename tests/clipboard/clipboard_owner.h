// An owner of the X clipboard of the tests' own, playing the other program the monitor reads: it
// serves the targets it is given, each whole in one property or in INCR pieces, a transfer that may
// never end, in one property that other clients of its own keep appending to after it is handed
// over, or in one property handed over with the X server held, so that its reader waits for its
// chunks until the test lets go. It sends every piece out of one block of its pattern, made at its
// start, so the test process holds none of a large text and what it measures later is the reader's
// memory alone. It can play a password manager whose clear timeout runs out, which empties the
// selection only while it still owns it.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace talvine::test {

enum class Sending { Whole, Pieces, Endless, Growing, Held };

struct OfferedTarget {
    std::string name;
    // The bytes served are this repeated up to size.
    std::string pattern;
    std::uint64_t size = 0;
    Sending sending = Sending::Whole;
    // For Pieces and Endless: the size the INCR property announces, and the bytes of each piece.
    std::uint64_t announced = 0;
    std::size_t piece = 64 << 10;
    // For Growing: size bytes are handed over, then each of the appenders appends pieces to the
    // property, up to grows_by bytes in all, until the requestor deletes it.
    std::uint64_t grows_by = 0;
    int appenders = 8;
    // For Held: size bytes are handed over whole with the server held (no other client's request
    // is answered) until let_go().
};

// What a Qt password manager offers for a password it copies: the text, and the hint beside it.
std::vector<OfferedTarget> password_offer(const std::string& password, std::optional<std::string> hint);

class ClipboardOwner {
public:
    // Takes the selection of the display (CLIPBOARD or PRIMARY) and serves it until destroyed.
    static std::expected<std::unique_ptr<ClipboardOwner>, std::string> start(
        const std::string& display, std::vector<OfferedTarget> targets, const std::string& selection = "CLIPBOARD");
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // INCR pieces sent so far, the ending empty ones too.
    [[nodiscard]] std::uint64_t pieces_sent() const { return m_pieces.load(); }

    // Blocks (in real time) until a Held target has been handed over and the server is held;
    // false on timeout.
    [[nodiscard]] bool wait_held(std::chrono::milliseconds timeout);
    // Lets the server go on; the owner's going does too.
    void let_go();

    // What a password manager does when its clear timeout runs out: it gives the selection up if it
    // still owns it, and leaves alone one another program took since. Whether it gave it up; none
    // when the owner's thread did not answer.
    [[nodiscard]] std::optional<bool> clear_if_still_owner();

private:
    struct Transfer {
        Window requestor;
        Atom property;
        std::size_t target;
        std::uint64_t sent = 0;
    };

    // The display's window that owns the clipboard goes with the connection.
    ClipboardOwner(Display* display, Window window, Atom selection, std::vector<OfferedTarget> targets);

    // The largest property a request may write.
    [[nodiscard]] std::size_t request_bytes() const;

    void run();
    void on_request(const XSelectionRequestEvent& request);
    void on_deleted(const XPropertyEvent& event);
    void on_clear_asked();
    void serve_whole(const XSelectionRequestEvent& request, std::size_t target);
    // Holds the server from before the target is handed over until let_go().
    void serve_held(const XSelectionRequestEvent& request, std::size_t target);
    // Lets the appenders loose on the property just handed over.
    void start_growing(const XSelectionRequestEvent& request, std::size_t target);
    void append_until_deleted(Display* display, Window requestor, Atom property, std::size_t target,
                              std::uint64_t share);
    // The bytes of the target from offset on, at most length (up to a request's worth) of them.
    [[nodiscard]] std::string_view bytes_of(std::size_t target, std::uint64_t offset, std::size_t length) const;
    [[nodiscard]] Atom atom(const std::string& name) const;

    Display* const m_display;
    const Window m_window;
    const Atom m_selection;
    const std::vector<OfferedTarget> m_targets;
    // Each target's pattern repeated, long enough for its longest piece from any point of it.
    std::vector<std::string> m_blocks;
    std::vector<Transfer> m_transfers;
    std::atomic<std::uint64_t> m_pieces{0};
    // The answer to clear_if_still_owner() now asked, set only by the owner's thread.
    std::mutex m_clear_mutex;
    std::optional<std::promise<bool>> m_cleared;
    std::atomic<bool> m_stop{false};
    std::mutex m_hold_mutex;
    std::condition_variable m_hold_changed;
    bool m_holding = false;
    bool m_let_go = false;
    // Set when the requestor deletes the growing property, or as the owner goes.
    std::atomic<bool> m_growth_ends{false};
    // Connections of their own, opened before anything is served, so they append at once.
    std::vector<Display*> m_appender_displays;
    std::vector<std::thread> m_appenders;
    std::thread m_thread;
};

} // namespace talvine::test
