// Global shortcuts on X11.
#include "platform/linux/shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

using namespace std::chrono_literals;

// A healthy X server answers a grab in one round trip; one that another client holds (a server
// grab) or that hangs gets this long before the caller is told.
constexpr util::Nanos reply_timeout = 5s;

using Reply = std::expected<void, std::string>;

std::string no_answer_text()
{
    return util::str_cat("the X server did not answer within ",
                         std::chrono::duration_cast<std::chrono::seconds>(reply_timeout).count(), " s");
}

// One request to the X thread, settled once: by the thread with its answer, or by the caller
// giving up first. So a grab stays exactly when its caller was told it succeeded.
class Ticket {
public:
    // The caller's side; false when the answer came first.
    bool give_up() { return settle(State::GivenUp); }
    // The X thread's side; false when the caller gave up first.
    bool answer() { return settle(State::Answered); }
    [[nodiscard]] bool given_up() const { return m_state.load() == State::GivenUp; }

private:
    enum class State : std::uint8_t { Open, Answered, GivenUp };

    bool settle(State to)
    {
        State open = State::Open;
        return m_state.compare_exchange_strong(open, to);
    }

    std::atomic<State> m_state{State::Open};
};

struct Request {
    Shortcut shortcut;
    util::OneShotSender<Reply> reply;
    std::shared_ptr<Ticket> ticket;
};

// The keys a chord may use, by W3C UI Events code, with the XKB name of the key at that
// position on a PC keyboard.
constexpr std::pair<std::string_view, std::string_view> key_positions[] = {
    {"Backquote", "TLDE"}, {"Backslash", "BKSL"}, {"BracketLeft", "AD11"}, {"BracketRight", "AD12"}, {"Comma", "AB08"},
    {"Digit0", "AE10"},    {"Digit1", "AE01"},    {"Digit2", "AE02"},      {"Digit3", "AE03"},       {"Digit4", "AE04"},
    {"Digit5", "AE05"},    {"Digit6", "AE06"},    {"Digit7", "AE07"},      {"Digit8", "AE08"},       {"Digit9", "AE09"},
    {"Equal", "AE12"},     {"KeyA", "AC01"},      {"KeyB", "AB05"},        {"KeyC", "AB03"},         {"KeyD", "AC03"},
    {"KeyE", "AD03"},      {"KeyF", "AC04"},      {"KeyG", "AC05"},        {"KeyH", "AC06"},         {"KeyI", "AD08"},
    {"KeyJ", "AC07"},      {"KeyK", "AC08"},      {"KeyL", "AC09"},        {"KeyM", "AB07"},         {"KeyN", "AB06"},
    {"KeyO", "AD09"},      {"KeyP", "AD10"},      {"KeyQ", "AD01"},        {"KeyR", "AD04"},         {"KeyS", "AC02"},
    {"KeyT", "AD05"},      {"KeyU", "AD07"},      {"KeyV", "AB04"},        {"KeyW", "AD02"},         {"KeyX", "AB02"},
    {"KeyY", "AD06"},      {"KeyZ", "AB01"},      {"Minus", "AE11"},       {"Period", "AB09"},       {"Quote", "AC11"},
    {"Semicolon", "AC10"}, {"Slash", "AB10"},     {"Enter", "RTRN"},       {"Space", "SPCE"},        {"Tab", "TAB"},
    {"ArrowDown", "DOWN"}, {"ArrowLeft", "LEFT"}, {"ArrowRight", "RGHT"},  {"ArrowUp", "UP"},        {"Escape", "ESC"},
    {"F1", "FK01"},        {"F2", "FK02"},        {"F3", "FK03"},          {"F4", "FK04"},           {"F5", "FK05"},
    {"F6", "FK06"},        {"F7", "FK07"},        {"F8", "FK08"},          {"F9", "FK09"},           {"F10", "FK10"},
    {"F11", "FK11"},       {"F12", "FK12"},
};

constexpr std::pair<std::uint32_t, unsigned> modifier_masks[] = {
    {modifier::shift, ShiftMask},
    {modifier::control, ControlMask},
    {modifier::alt, Mod1Mask},
    {modifier::super, Mod4Mask},
};
constexpr unsigned chord_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::optional<unsigned> x_modifiers(std::uint32_t modifiers)
{
    unsigned mask = 0;
    for (const auto& [bit, x_mask] : modifier_masks) {
        if (modifiers & bit) {
            mask |= x_mask;
            modifiers &= ~bit;
        }
    }
    if (modifiers != 0)
        return std::nullopt;
    return mask;
}

// The keycode of each key position this keyboard has, by W3C code.
std::expected<std::map<std::string, KeyCode, std::less<>>, std::string> key_codes(Display* display)
{
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (!keyboard)
        return std::unexpected(std::string("cannot read the keyboard map"));
    if (XkbGetNames(display, XkbKeyNamesMask, keyboard) != Success || !keyboard->names || !keyboard->names->keys) {
        XkbFreeKeyboard(keyboard, 0, True);
        return std::unexpected(std::string("cannot read the keyboard's key names"));
    }
    std::map<std::string, KeyCode, std::less<>> codes;
    for (int keycode = keyboard->min_key_code; keycode <= keyboard->max_key_code; ++keycode) {
        const char* name = keyboard->names->keys[keycode].name;
        const std::string_view key_name(name, strnlen(name, XkbKeyNameLength));
        const auto position =
            std::ranges::find(key_positions, key_name, &std::pair<std::string_view, std::string_view>::second);
        if (position != std::end(key_positions))
            codes.emplace(std::string(position->first), static_cast<KeyCode>(keycode));
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return codes;
}

} // namespace

class X11Shortcuts::Core {
public:
    Core(x11::DisplayPtr display, std::map<std::string, KeyCode, std::less<>> codes, PostToMain post_to_main,
         std::shared_ptr<x11::UserTime> user_input, x11::WakeFd wake)
        : m_display(std::move(display))
        , m_root(DefaultRootWindow(m_display.get()))
        , m_codes(std::move(codes))
        , m_lock_masks(lock_masks(m_display.get()))
        , m_post_to_main(std::move(post_to_main))
        , m_user_input(std::move(user_input))
        , m_loop(m_display.get(), {.on_event = [this](XEvent& event) { on_event(event); }}, std::move(wake))
    {
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void set_handler(Handler handler)
    {
        std::lock_guard lock(m_handler_mutex);
        m_handler = std::move(handler);
    }

    // A grab whose caller gave up is not made, or is let go again when it was made meanwhile.
    void grab(Request request)
    {
        m_loop.post([this, request = std::move(request)]() mutable {
            if (request.ticket->given_up()) {
                --m_left_behind;
                return;
            }
            Reply reply = grab_now(request.shortcut);
            if (request.ticket->answer()) {
                (void)std::move(request.reply).send(std::move(reply));
                return;
            }
            if (reply)
                (void)ungrab_now(request.shortcut);
            --m_left_behind;
        });
    }

    // Made even when its caller gave up: no caller keeps a chord it asked to let go of.
    void ungrab(Request request)
    {
        m_loop.post([this, request = std::move(request)]() mutable {
            Reply reply = ungrab_now(request.shortcut);
            if (request.ticket->answer()) {
                (void)std::move(request.reply).send(std::move(reply));
                return;
            }
            --m_left_behind;
        });
    }

    // The caller's wait for its request. While the thread has not caught up with a request whose
    // caller gave up, it is stuck in a round trip, and a new caller is told at once.
    Reply await(Ticket& ticket, util::OneShotReceiver<Reply>& receiver, util::Clock& clock)
    {
        if (m_left_behind.load() == 0) {
            auto reply = receiver.recv_for(reply_timeout, clock);
            if (reply)
                return std::move(*reply);
            if (reply.error() == util::OneShotError::Closed)
                return std::unexpected(std::string("the X shortcut thread has stopped"));
        }
        ++m_left_behind;
        if (ticket.give_up())
            return std::unexpected(no_answer_text());
        // The answer came just now.
        --m_left_behind;
        auto reply = receiver.recv();
        if (!reply)
            return std::unexpected(std::string("the X shortcut thread has stopped"));
        return std::move(*reply);
    }

private:
    struct Grab {
        Shortcut shortcut;
        KeyCode keycode;
        unsigned modifiers;
    };

    // Every combination of the lock modifiers a chord must be grabbed with.
    static std::vector<unsigned> lock_masks(Display* display)
    {
        const unsigned num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
        if (num_lock == 0 || (num_lock & (chord_mask | LockMask)))
            return {0, LockMask};
        return {0, LockMask, num_lock, LockMask | num_lock};
    }

    [[nodiscard]] Display* display() const { return m_display.get(); }

    Reply grab_now(const Shortcut& shortcut)
    {
        if (std::ranges::find(m_grabs, shortcut, &Grab::shortcut) != m_grabs.end())
            return std::unexpected("shortcut already registered: " + shortcut_text(shortcut));
        const auto code = m_codes.find(shortcut.code);
        if (code == m_codes.end())
            return std::unexpected(util::str_cat("no key ", shortcut.code, " on this keyboard"));
        const auto modifiers = x_modifiers(shortcut.modifiers);
        if (!modifiers)
            return std::unexpected("unsupported modifiers in " + shortcut_text(shortcut));
        const Grab grab{shortcut, code->second, *modifiers};
        int error = Success;
        {
            x11::ErrorTrap trap(display());
            for (const unsigned lock : m_lock_masks)
                XGrabKey(display(), grab.keycode, grab.modifiers | lock, m_root, False, GrabModeAsync, GrabModeAsync);
            error = trap.sync();
        }
        if (error != Success) {
            release(grab);
            if (error == BadAccess)
                return std::unexpected(shortcut_text(shortcut) + " is already taken by another application");
            return std::unexpected(
                util::str_cat("the X server refused to grab ", shortcut_text(shortcut), " (error ", error, ")"));
        }
        m_grabs.push_back(grab);
        return {};
    }

    Reply ungrab_now(const Shortcut& shortcut)
    {
        const auto found = std::ranges::find(m_grabs, shortcut, &Grab::shortcut);
        if (found == m_grabs.end())
            return std::unexpected("shortcut not registered: " + shortcut_text(shortcut));
        release(*found);
        m_grabs.erase(found);
        return {};
    }

    // Ungrabbing a variant another client holds leaves its grab alone.
    void release(const Grab& grab)
    {
        x11::ErrorTrap trap(display());
        for (const unsigned lock : m_lock_masks)
            XUngrabKey(display(), grab.keycode, grab.modifiers | lock, m_root);
        (void)trap.sync();
    }

    void on_event(const XEvent& event)
    {
        if (event.type == KeyPress)
            on_press(event.xkey);
        if (event.type == KeyRelease)
            on_release(event.xkey);
    }

    void on_press(const XKeyEvent& key)
    {
        // With detectable auto-repeat a held key repeats as presses alone.
        if (m_down.contains(key.keycode))
            return;
        const unsigned modifiers = key.state & chord_mask;
        const auto found = std::ranges::find_if(
            m_grabs, [&](const Grab& grab) { return grab.keycode == key.keycode && grab.modifiers == modifiers; });
        if (found == m_grabs.end())
            return;
        m_down.emplace(key.keycode, found->shortcut);
        if (m_user_input)
            m_user_input->note(key.time);
        deliver(found->shortcut, ShortcutState::Pressed);
    }

    // By key alone: the modifiers may have been let go before the key.
    void on_release(const XKeyEvent& key)
    {
        const auto found = m_down.find(key.keycode);
        if (found == m_down.end())
            return;
        const Shortcut shortcut = std::move(found->second);
        m_down.erase(found);
        deliver(shortcut, ShortcutState::Released);
    }

    void deliver(const Shortcut& shortcut, ShortcutState state)
    {
        Handler handler;
        {
            std::lock_guard lock(m_handler_mutex);
            handler = m_handler;
        }
        if (handler)
            m_post_to_main([handler = std::move(handler), shortcut, state] { handler(shortcut, state); });
    }

    x11::DisplayPtr m_display;
    const Window m_root;
    const std::map<std::string, KeyCode, std::less<>> m_codes;
    const std::vector<unsigned> m_lock_masks;
    const PostToMain m_post_to_main;
    const std::shared_ptr<x11::UserTime> m_user_input;
    std::mutex m_handler_mutex;
    Handler m_handler;
    // Requests whose callers gave up and that the thread has not finished yet.
    std::atomic<int> m_left_behind{0};
    // Touched on the loop's thread only.
    std::vector<Grab> m_grabs;
    std::map<unsigned, Shortcut> m_down;
    // Last: its thread uses everything above.
    x11::EventLoop m_loop;
};

std::expected<std::unique_ptr<X11Shortcuts>, std::string> X11Shortcuts::create(
    const std::optional<std::string>& display_name, PostToMain post_to_main, util::Clock& clock,
    std::shared_ptr<x11::UserTime> user_input)
{
    auto display = TRY(x11::open_display(display_name));
    Display* d = display.get();
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor))
        return std::unexpected(std::string("the X server has no XKB extension"));
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(d, True, &detectable);
    if (!detectable)
        return std::unexpected(std::string("the X server cannot report key auto-repeat apart from releases"));
    auto codes = TRY(key_codes(d));
    auto wake = TRY(x11::WakeFd::create());
    auto core = std::make_unique<Core>(std::move(display), std::move(codes), std::move(post_to_main),
                                       std::move(user_input), std::move(wake));
    return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(core), clock));
}

X11Shortcuts::X11Shortcuts(std::unique_ptr<Core> core, util::Clock& clock)
    : m_clock(clock)
    , m_core(std::move(core))
{
}

X11Shortcuts::~X11Shortcuts() = default;

void X11Shortcuts::set_handler(Handler handler)
{
    m_core->set_handler(std::move(handler));
}

std::expected<void, std::string> X11Shortcuts::register_shortcut(const Shortcut& shortcut)
{
    auto [sender, receiver] = util::oneshot<Reply>();
    Request request{shortcut, std::move(sender), std::make_shared<Ticket>()};
    const std::shared_ptr<Ticket> ticket = request.ticket;
    m_core->grab(std::move(request));
    return m_core->await(*ticket, receiver, m_clock);
}

std::expected<void, std::string> X11Shortcuts::unregister_shortcut(const Shortcut& shortcut)
{
    auto [sender, receiver] = util::oneshot<Reply>();
    Request request{shortcut, std::move(sender), std::make_shared<Ticket>()};
    const std::shared_ptr<Ticket> ticket = request.ticket;
    m_core->ungrab(std::move(request));
    return m_core->await(*ticket, receiver, m_clock);
}

} // namespace talvine::platform::linux_desktop
