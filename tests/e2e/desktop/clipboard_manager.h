// A small clipboard manager of the tests' own, as the freedesktop protocol has one: it owns
// CLIPBOARD_MANAGER and, asked to SAVE_TARGETS, fetches the listed targets from the clipboard's
// owner with one MULTIPLE request, answers, then takes the clipboard and serves what it saved.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace talvine::platform::linux_desktop::e2e {

class ClipboardManager {
public:
    static std::expected<std::unique_ptr<ClipboardManager>, std::string> start(const std::string& display);
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;

    // The targets saved, by name, with their bytes.
    [[nodiscard]] std::map<std::string, std::string> saved() const;
    [[nodiscard]] int save_requests() const { return m_save_requests.load(); }

private:
    ClipboardManager(Display* display, Window window);

    void run();
    void on_request(const XSelectionRequestEvent& request);
    void on_fetched(const XSelectionEvent& notify);
    void reply(const XSelectionRequestEvent& request, Atom property) const;
    Atom atom(const char* name) const;

    Display* const m_display;
    const Window m_window;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_save_requests{0};
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_saved;
    // The SAVE_TARGETS request waiting for the fetch to end.
    std::optional<XSelectionRequestEvent> m_pending;
    std::thread m_thread;
};

} // namespace talvine::platform::linux_desktop::e2e
