// The pasteboard on the X11 CLIPBOARD selection, and the user's selection on PRIMARY.
#include "platform/linux/pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/linux/property_count.h"
#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::platform::linux_desktop {

namespace {

using namespace std::chrono_literals;

// How long the owner of the selection may take over one step of a transfer.
constexpr util::Nanos step_timeout = 3s;
// How long a clipboard manager may take to copy the clipboard when the program ends.
constexpr util::Nanos save_timeout = 3s;
// A guard for the caller against a stuck X thread; a healthy one always answers well before.
constexpr util::Nanos reply_timeout = 60s;
// Data above this goes to other clients in INCR pieces of this size, which every server's
// request size limit allows.
constexpr std::size_t incr_chunk = 64 * 1024;
// Property reads ask for this many 32-bit units at a time.
constexpr long read_chunk_units = 1 << 20;
// The most one read takes from another client: a text of several megabytes is taken whole, a
// flood is not.
constexpr std::size_t text_cap = 64 << 20;
constexpr std::size_t image_cap = 128 << 20;
// A list of targets, or of MULTIPLE pairs, longer than this is no honest one.
constexpr std::size_t list_cap = 1 << 20;
// The password manager hint is one short word.
constexpr std::size_t hint_cap = 64;
// However its pieces keep coming, one read ends within this.
constexpr util::Nanos transfer_timeout = 30s;

// What a read found: the bytes another client sent, our own text, or our own image, and what the
// owner says of a text.
struct Found {
    std::variant<std::string, Image> content;
    TextMark mark = TextMark::Plain;
};
using ReadReply = std::expected<std::optional<Found>, ReadError>;
using WriteReply = std::expected<void, std::string>;

enum class Kind { Text, Image };
using Which = X11Pasteboard::Which;

struct OwnedImage {
    Image image;
    std::shared_ptr<const std::string> png;
};
using Content = std::variant<std::monostate, std::shared_ptr<const std::string>, OwnedImage>;

struct Atoms {
    Atom clipboard;
    Atom primary;
    Atom targets;
    Atom multiple;
    Atom atom_pair;
    Atom utf8_string;
    Atom text_plain_utf8;
    Atom image_png;
    Atom incr;
    Atom clipboard_manager;
    Atom save_targets;
    Atom password_hint;
    Atom property;      // where the owner puts what we asked for
    Atom save_property; // the targets we ask the clipboard manager to keep
};

std::expected<Atoms, std::string> intern_atoms(Display* display)
{
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "MULTIPLE",
                           "ATOM_PAIR",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "image/png",
                           "INCR",
                           "CLIPBOARD_MANAGER",
                           "SAVE_TARGETS",
                           "TALVINE_SELECTION",
                           "TALVINE_SAVE_TARGETS",
                           "x-kde-passwordManagerHint"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms))
        return std::unexpected(std::string("cannot intern the clipboard atoms"));
    return Atoms{.clipboard = atoms[0],
                 .primary = XA_PRIMARY,
                 .targets = atoms[1],
                 .multiple = atoms[2],
                 .atom_pair = atoms[3],
                 .utf8_string = atoms[4],
                 .text_plain_utf8 = atoms[5],
                 .image_png = atoms[6],
                 .incr = atoms[7],
                 .clipboard_manager = atoms[8],
                 .save_targets = atoms[9],
                 .password_hint = atoms[12],
                 .property = atoms[10],
                 .save_property = atoms[11]};
}

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view not_a_fitting_png = "the clipboard image is no whole PNG within the decoder's bounds";

// Other programs' PNGs go through the application's decoder and its bounds, which refuse an image
// by its header's size before anything is inflated.
std::expected<Image, ReadError> decode_png(const PngCodec& codec, const std::string& bytes)
{
    std::optional<Image> decoded = codec.decode(as_bytes(bytes));
    if (!decoded)
        return std::unexpected(ReadError{ReadErrorKind::Refused, std::string(not_a_fitting_png)});
    return std::move(*decoded);
}

bool well_formed(const Image& image)
{
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    return image.width > 0 && image.height > 0 && image.rgba.size() == expected;
}

// STRING is ISO Latin-1: what it cannot say becomes "?".
std::string utf8_to_latin1(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::optional<char32_t> c = util::utf8::decode_next(text);
        out += c && *c <= 0xFF ? static_cast<char>(*c) : '?';
    }
    return out;
}

std::string latin1_to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char byte : text)
        util::utf8::append_utf8(out, static_cast<unsigned char>(byte));
    return out;
}

// Nothing of a property is kept unless it is read whole, and it is left where it is.
struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
    // The items of a 32-bit property (atoms, or the size an INCR transfer announces).
    std::vector<long> items;
    Fit fit = Fit::Whole;
};

Property given_up(Fit fit)
{
    Property property;
    property.fit = fit;
    return property;
}

// Reads the whole property within its bounds, every chunk counted against them; deleting it as it
// goes tells an INCR sender to go on.
Property read_property(Display* display, Window window, Atom name, Bool remove, const ReadBounds& bounds)
{
    Property property;
    PropertyCount counted(bounds);
    for (;;) {
        if (const std::optional<Fit> late = counted.before_chunk())
            return given_up(*late);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, name, counted.offset(), read_chunk_units, remove, AnyPropertyType,
                               &type, &format, &count, &after, &data) != Success) {
            return property;
        }
        const bool first = counted.taken() == 0;
        const std::optional<Fit> ended = counted.count(format, count, after);
        if (ended == Fit::OverCap) {
            if (data)
                XFree(data);
            return given_up(Fit::OverCap);
        }
        property.type = type;
        property.format = format;
        if (data && format == 8) {
            // Known from the first chunk, so a large property is not copied as it grows. One that
            // grows while it is read gets room for all the cap allows, and is copied once at most.
            if (first)
                property.bytes.reserve(counted.size());
            else if (counted.size() > property.bytes.capacity())
                property.bytes.reserve(bounds.cap);
            property.bytes.append(reinterpret_cast<const char*>(data), count);
        }
        if (data && format == 32)
            property.items.insert(property.items.end(), reinterpret_cast<const long*>(data),
                                  reinterpret_cast<const long*>(data) + count);
        if (data)
            XFree(data);
        if (ended)
            return property;
    }
}

Property take_property(Display* display, Window window, Atom name, const ReadBounds& bounds)
{
    return read_property(display, window, name, True, bounds);
}

std::size_t cap_of(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return text_cap;
    case Kind::Image:
        return image_cap;
    }
    return text_cap;
}

std::string_view name_of(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "text";
    case Kind::Image:
        return "image";
    }
    return "text";
}

} // namespace

class X11Pasteboard::Core {
public:
    // fixes_event_base: where the XFixes events begin, none without the extension. png: the codec
    // whose header check refuses an image/png transfer from its first bytes.
    Core(x11::DisplayPtr display, Window window, Atoms atoms, std::optional<int> fixes_event_base, x11::WakeFd wake,
         util::Clock& clock, PngCodec png)
        : m_display(std::move(display))
        , m_window(window)
        , m_atoms(atoms)
        , m_fixes_event_base(fixes_event_base)
        , m_clock(clock)
        , m_png(std::move(png))
        , m_read_property(atoms.property)
        , m_loop(m_display.get(), hooks(), std::move(wake))
    {
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void read(Which which, Kind kind, util::OneShotSender<ReadReply> reply)
    {
        m_loop.post([this, selection = atom_of(which), kind, reply = std::move(reply)]() mutable {
            m_reads.push_back(PendingRead{.selection = selection, .kind = kind, .reply = std::move(reply)});
            start_next_read();
        });
    }

    void write(Which which, Content content, util::OneShotSender<WriteReply> reply)
    {
        m_loop.post(
            [this, selection = atom_of(which), content = std::move(content), reply = std::move(reply)]() mutable {
                (void)std::move(reply).send(take_ownership(selection, std::move(content)));
            });
    }

    void give_up(Which which, util::OneShotSender<WriteReply> reply)
    {
        m_loop.post([this, selection = atom_of(which), reply = std::move(reply)]() mutable {
            if (XGetSelectionOwner(display(), selection) == m_window)
                XSetSelectionOwner(display(), selection, None, CurrentTime);
            board(selection).content = std::monostate{};
            (void)std::move(reply).send({});
        });
    }

    void save_clipboard(util::OneShotSender<WriteReply> reply)
    {
        m_loop.post([this, reply = std::move(reply)]() mutable { start_save(std::move(reply)); });
    }

    // Without XFixes nothing tells of changes, so every call counts as one.
    std::uint64_t change_count()
    {
        if (!m_fixes_event_base)
            return m_changes.fetch_add(1) + 1;
        return m_changes.load();
    }

private:
    // A read asks for the owner's TARGETS first: some owners (xclip among them) answer any target
    // with whatever they hold, which would pass a PNG off as text. A text whose owner offers the
    // password manager hint has the hint read before it.
    enum class Stage { Queued, Targets, Hint, Content, Incremental };

    struct PendingRead {
        Atom selection;
        Kind kind;
        util::OneShotSender<ReadReply> reply;
        Stage stage = Stage::Queued;
        Atom asked = None;
        // The target of the content, chosen from the owner's TARGETS.
        Atom content_target = None;
        // Of the step now, and of the whole read.
        util::Nanos deadline{0};
        util::Nanos gives_up{0};
        std::string data{};
        TextMark mark = TextMark::Plain;
        bool header_checked = false;
    };

    // A piece-by-piece answer to another client.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom target;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        util::Nanos deadline{0};
    };

    // The clipboard manager copying the clipboard before the program goes.
    struct PendingSave {
        util::OneShotSender<WriteReply> reply;
        util::Nanos deadline;
    };

    struct Board {
        Content content;
    };

    x11::EventLoop::Hooks hooks()
    {
        return {
            .on_event = [this](XEvent& event) { on_event(event); },
            .busy = [this] { return !m_reads.empty() || !m_transfers.empty() || m_save.has_value(); },
            .on_tick = [this] { expire(); },
        };
    }

    [[nodiscard]] Display* display() const { return m_display.get(); }

    [[nodiscard]] Atom atom_of(Which which) const
    {
        switch (which) {
        case Which::Clipboard:
            return m_atoms.clipboard;
        case Which::Primary:
            return m_atoms.primary;
        }
        return m_atoms.clipboard;
    }

    Board& board(Atom selection) { return selection == m_atoms.primary ? m_primary : m_clipboard; }
    [[nodiscard]] bool is_ours(Atom selection) const
    {
        return selection == m_atoms.clipboard || selection == m_atoms.primary;
    }

    WriteReply take_ownership(Atom selection, Content content)
    {
        Board& target = board(selection);
        target.content = std::move(content);
        XSetSelectionOwner(display(), selection, m_window, CurrentTime);
        if (selection == m_atoms.clipboard)
            ++m_changes;
        if (XGetSelectionOwner(display(), selection) != m_window) {
            target.content = std::monostate{};
            return std::unexpected(
                util::str_cat("could not take the X ", selection == m_atoms.primary ? "selection" : "clipboard"));
        }
        return {};
    }

    // Answers reads in order, one conversion at a time.
    void start_next_read()
    {
        while (!m_reads.empty() && m_reads.front().stage == Stage::Queued) {
            PendingRead& read = m_reads.front();
            const Window owner = XGetSelectionOwner(display(), read.selection);
            if (owner == None) {
                finish_read(std::optional<Found>());
                continue;
            }
            if (owner == m_window) {
                finish_read(own_content(board(read.selection), read.kind));
                continue;
            }
            ask(read, Stage::Targets, m_atoms.targets);
        }
    }

    void ask(PendingRead& read, Stage stage, Atom target)
    {
        const util::Nanos now = m_clock.monotonic();
        if (read.stage == Stage::Queued)
            read.gives_up = now + transfer_timeout;
        XDeleteProperty(display(), m_window, m_read_property);
        XConvertSelection(display(), read.selection, target, m_read_property, m_window, CurrentTime);
        read.stage = stage;
        read.asked = target;
        read.deadline = now + step_timeout;
    }

    void finish_read(ReadReply reply)
    {
        (void)std::move(m_reads.front().reply).send(std::move(reply));
        m_reads.pop_front();
    }

    // The targets that carry a kind, the preferred first.
    [[nodiscard]] std::vector<Atom> targets_of(Kind kind) const
    {
        switch (kind) {
        case Kind::Text:
            return {m_atoms.utf8_string, m_atoms.text_plain_utf8, XA_STRING};
        case Kind::Image:
            return {m_atoms.image_png};
        }
        return {};
    }

    static std::optional<Found> own_content(const Board& from, Kind kind)
    {
        if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&from.content);
            text && kind == Kind::Text)
            return Found{util::utf8::lossy(**text)}; // UTF-8, as a text from another client is
        if (const auto* image = std::get_if<OwnedImage>(&from.content); image && kind == Kind::Image)
            return Found{image->image};
        return std::nullopt;
    }

    [[nodiscard]] bool is_text_target(Atom target) const
    {
        return target == m_atoms.utf8_string || target == m_atoms.text_plain_utf8 || target == XA_STRING;
    }

    // The bytes we serve for target, or none when we hold nothing of that kind.
    [[nodiscard]] std::shared_ptr<const std::string> served_data(const Board& from, Atom target) const
    {
        if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&from.content)) {
            if (target == XA_STRING)
                return std::make_shared<const std::string>(utf8_to_latin1(**text));
            if (is_text_target(target))
                return *text;
        }
        if (const auto* image = std::get_if<OwnedImage>(&from.content)) {
            if (target == m_atoms.image_png)
                return image->png;
        }
        return nullptr;
    }

    // What a board holds, as the targets it is served as.
    [[nodiscard]] std::vector<Atom> content_targets(const Board& from) const
    {
        if (std::holds_alternative<std::shared_ptr<const std::string>>(from.content))
            return {m_atoms.utf8_string, m_atoms.text_plain_utf8, XA_STRING};
        if (std::holds_alternative<OwnedImage>(from.content))
            return {m_atoms.image_png};
        return {};
    }

    void on_event(XEvent& event)
    {
        switch (event.type) {
        case SelectionNotify:
            on_selection_notify(event.xselection);
            return;
        case PropertyNotify:
            on_property_notify(event.xproperty);
            return;
        case SelectionRequest:
            on_selection_request(event.xselectionrequest);
            return;
        case SelectionClear:
            on_selection_clear(event.xselectionclear);
            return;
        }
        if (m_fixes_event_base && event.type == *m_fixes_event_base + XFixesSelectionNotify) {
            if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == m_atoms.clipboard)
                ++m_changes;
        }
    }

    void on_selection_notify(const XSelectionEvent& notify)
    {
        if (notify.requestor != m_window)
            return;
        if (notify.selection == m_atoms.clipboard_manager) {
            on_saved(notify);
            return;
        }
        if (m_reads.empty())
            return;
        PendingRead& read = m_reads.front();
        const bool awaited = read.stage == Stage::Targets || read.stage == Stage::Hint || read.stage == Stage::Content;
        if (!awaited || notify.selection != read.selection || notify.target != read.asked)
            return;
        if (read.stage == Stage::Targets) {
            on_targets(read, notify.property);
            return;
        }
        if (read.stage == Stage::Hint) {
            on_hint(read, notify.property);
            return;
        }
        if (notify.property == None) {
            finish_read(std::optional<Found>());
            start_next_read();
            return;
        }
        Property property = take_property(display(), m_window, m_read_property, bounds_of(read, cap_of(read.kind)));
        if (!read_whole(property, read, past_cap(read)))
            return;
        if (property.type == m_atoms.incr) {
            start_incremental(read, property);
            return;
        }
        if (property.type == None || property.format != 8) {
            finish_read(std::optional<Found>());
            start_next_read();
            return;
        }
        deliver(read, std::move(property.bytes));
    }

    // Asks for the first offered target of the kind wanted, after the password manager hint when
    // it is offered for a text. An owner that does not list its targets is asked for the preferred
    // one directly.
    void on_targets(PendingRead& read, Atom property)
    {
        const std::vector<Atom> wanted = targets_of(read.kind);
        if (property == None) {
            ask(read, Stage::Content, wanted.front());
            return;
        }
        const Property offered = take_property(display(), m_window, m_read_property, bounds_of(read, list_cap));
        if (!read_whole(offered, read,
                        util::str_cat("the ", source_of(read), "'s owner offers more than ", list_cap >> 20,
                                      " MiB of targets: given up")))
            return;
        const auto offers = [&](Atom target) {
            return std::ranges::find(offered.items, static_cast<long>(target)) != offered.items.end();
        };
        const auto target = std::ranges::find_if(wanted, offers);
        if (target == wanted.end()) {
            finish_read(std::optional<Found>());
            start_next_read();
            return;
        }
        read.content_target = *target;
        if (read.kind == Kind::Text && offers(m_atoms.password_hint)) {
            ask(read, Stage::Hint, m_atoms.password_hint);
            return;
        }
        ask(read, Stage::Content, read.content_target);
    }

    // Password managers (KeePassXC, KDE's) offer the hint "secret" with a password they copy.
    void on_hint(PendingRead& read, Atom property)
    {
        if (property != None) {
            // A hint too long to be one is no mark; a read out of time ends here.
            const Property hint = take_property(display(), m_window, m_read_property, bounds_of(read, hint_cap));
            if (hint.fit == Fit::Late) {
                abandon(past_deadline(read));
                return;
            }
            if (hint.fit == Fit::Whole && hint.format == 8 && hint.bytes == "secret")
                read.mark = TextMark::Secret;
        }
        ask(read, Stage::Content, read.content_target);
    }

    // Hands what the read in front received to its caller: an image's bytes as they came, a text
    // as it is kept. The text cap holds for the text so made, which is larger than the bytes that
    // came: a byte that is no UTF-8 becomes U+FFFD's three, one of Latin-1 above ASCII two.
    void deliver(const PendingRead& read, std::string bytes)
    {
        if (read.kind == Kind::Image) {
            finish_read(std::optional(Found{std::move(bytes), read.mark}));
            start_next_read();
            return;
        }
        std::optional<std::string> text = as_kept_text(read.asked, std::move(bytes));
        if (!text) {
            abandon(past_cap(read));
            return;
        }
        finish_read(std::optional(Found{std::move(*text), read.mark}));
        start_next_read();
    }

    // None when the text as kept would be over the cap.
    static std::optional<std::string> as_kept_text(Atom asked, std::string bytes)
    {
        if (asked == XA_STRING) {
            const auto high = static_cast<std::size_t>(
                std::ranges::count_if(bytes, [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; }));
            if (bytes.size() + high > text_cap)
                return std::nullopt;
            return latin1_to_utf8(bytes);
        }
        if (util::utf8::is_valid(bytes))
            return bytes;
        if (util::utf8::lossy_size(bytes) > text_cap)
            return std::nullopt;
        return util::utf8::lossy(bytes);
    }

    // The INCR property has been deleted, which asks the owner for the first piece.
    void start_incremental(PendingRead& read, const Property& announced)
    {
        const std::size_t cap = cap_of(read.kind);
        // The size an INCR transfer announces is its least: one over the cap is not read at all.
        if (!announced.items.empty() && static_cast<unsigned long>(announced.items.front()) > cap) {
            abandon(past_cap(read));
            return;
        }
        // Room for the whole cap at once, so the pieces are never copied as the data grows (which
        // would hold two copies of a large transfer); its pages are taken only as they fill.
        try {
            read.data.reserve(cap);
        } catch (const std::bad_alloc&) {
            fail_read("no memory for the clipboard transfer");
            return;
        }
        read.stage = Stage::Incremental;
        read.deadline = m_clock.monotonic() + step_timeout;
    }

    void on_property_notify(const XPropertyEvent& event)
    {
        if (event.state == PropertyNewValue && event.window == m_window && event.atom == m_read_property) {
            on_incoming_piece();
            return;
        }
        if (event.state == PropertyDelete)
            send_next_piece(event.window, event.atom);
    }

    void on_incoming_piece()
    {
        if (m_reads.empty() || m_reads.front().stage != Stage::Incremental)
            return;
        PendingRead& read = m_reads.front();
        Property piece =
            take_property(display(), m_window, m_read_property, bounds_of(read, cap_of(read.kind) - read.data.size()));
        if (!read_whole(piece, read, past_cap(read)))
            return;
        if (!piece.bytes.empty()) {
            read.data += piece.bytes;
            if (!header_fits(read)) {
                abandon(util::str_cat(not_a_fitting_png, ": given up at its header"));
                return;
            }
            read.deadline = m_clock.monotonic() + step_timeout;
            return;
        }
        // An empty piece ends the transfer.
        deliver(read, std::move(read.data));
    }

    // An image/png transfer is judged by its header as soon as that has arrived.
    bool header_fits(PendingRead& read) const
    {
        if (read.kind != Kind::Image || read.header_checked || !m_png.header_fits ||
            read.data.size() < m_png.header_bytes)
            return true;
        read.header_checked = true;
        return m_png.header_fits(as_bytes(read.data).first(m_png.header_bytes));
    }

    [[nodiscard]] std::string_view source_of(const PendingRead& read) const
    {
        return read.selection == m_atoms.primary ? "selection" : "clipboard";
    }

    [[nodiscard]] std::string past_cap(const PendingRead& read) const
    {
        return util::str_cat("the ", source_of(read), "'s ", name_of(read.kind), " is over ", cap_of(read.kind) >> 20,
                             " MiB: given up");
    }

    [[nodiscard]] std::string past_deadline(const PendingRead& read) const
    {
        return util::str_cat("the ", source_of(read), "'s owner took more than ",
                             std::chrono::duration_cast<std::chrono::seconds>(transfer_timeout).count(),
                             " s over one transfer: given up");
    }

    [[nodiscard]] ReadBounds bounds_of(const PendingRead& read, std::size_t cap) const
    {
        return {.cap = cap, .deadline = read.gives_up, .clock = m_clock};
    }

    // Gives up the read in front for good when a property of it was not read whole, over_cap
    // saying why when it held too much; true when the read goes on.
    bool read_whole(const Property& property, const PendingRead& read, std::string over_cap)
    {
        switch (property.fit) {
        case Fit::Whole:
            return true;
        case Fit::OverCap:
            abandon(std::move(over_cap));
            return false;
        case Fit::Late:
            abandon(past_deadline(read));
            return false;
        }
        return false;
    }

    void fail_read(std::string why)
    {
        finish_read(std::unexpected(ReadError{ReadErrorKind::Failed, std::move(why)}));
        start_next_read();
    }

    // Gives up the read in front for good, with one console line. Its owner may go on writing
    // pieces to the property it was given, so later reads use another.
    void abandon(std::string why)
    {
        util::log_err("clipboard", why);
        retire_read_property();
        finish_read(std::unexpected(ReadError{ReadErrorKind::Refused, std::move(why)}));
        start_next_read();
    }

    // What the old property holds goes, so the server does not keep it; a piece-by-piece sender
    // answers with one more piece at most, which nothing asks for again.
    void retire_read_property()
    {
        const std::string name = util::str_cat("TALVINE_SELECTION_", ++m_retired_properties);
        const Atom fresh = XInternAtom(display(), name.c_str(), False);
        if (fresh == None)
            return;
        XDeleteProperty(display(), m_window, m_read_property);
        m_read_property = fresh;
    }

    void on_selection_request(const XSelectionRequestEvent& request)
    {
        // Obsolete clients name no property; the target then serves as one.
        const Atom property = request.property == None ? request.target : request.property;
        XSelectionEvent notify{};
        notify.type = SelectionNotify;
        notify.display = request.display;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.time = request.time;
        notify.property = answer(request, property) ? property : None;
        XSendEvent(display(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    }

    // Puts what the requestor asked for on its window; false when we have nothing to give.
    bool answer(const XSelectionRequestEvent& request, Atom property)
    {
        if (!is_ours(request.selection) || XGetSelectionOwner(display(), request.selection) != m_window)
            return false;
        const Board& from = board(request.selection);
        if (request.target == m_atoms.multiple)
            return answer_multiple(from, request.requestor, property);
        return answer_one(from, request.requestor, request.target, property);
    }

    bool answer_one(const Board& from, Window requestor, Atom target, Atom property)
    {
        if (target == m_atoms.targets) {
            std::vector<Atom> targets = content_targets(from);
            if (targets.empty())
                return false;
            targets.insert(targets.begin(), {m_atoms.targets, m_atoms.multiple});
            XChangeProperty(display(), requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            return true;
        }
        std::shared_ptr<const std::string> data = served_data(from, target);
        if (!data)
            return false;
        if (data->size() > incr_chunk) {
            start_transfer(requestor, property, target, std::move(data));
            return true;
        }
        XChangeProperty(display(), requestor, property, target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return true;
    }

    // MULTIPLE names (target, property) pairs in the requestor's property; each pair we cannot
    // serve gets None for its property, and the list goes back as it came otherwise. Clipboard
    // managers fetch everything this way.
    bool answer_multiple(const Board& from, Window requestor, Atom property)
    {
        // An answer is no transfer of ours with a deadline: it gets the time of one step.
        const Property pairs =
            read_property(display(), requestor, property, False,
                          {.cap = list_cap, .deadline = m_clock.monotonic() + step_timeout, .clock = m_clock});
        if (pairs.fit != Fit::Whole || pairs.format != 32 || pairs.items.empty() || pairs.items.size() % 2 != 0)
            return false;
        std::vector<long> answered = pairs.items;
        for (std::size_t i = 0; i < answered.size(); i += 2) {
            const auto target = static_cast<Atom>(answered[i]);
            const auto into = static_cast<Atom>(answered[i + 1]);
            if (target == m_atoms.multiple || into == None || !answer_one(from, requestor, target, into))
                answered[i + 1] = None;
        }
        XChangeProperty(display(), requestor, property, m_atoms.atom_pair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(answered.data()), static_cast<int>(answered.size()));
        return true;
    }

    void start_transfer(Window requestor, Atom property, Atom target, std::shared_ptr<const std::string> data)
    {
        // The requestor deleting the property asks for the next piece.
        XSelectInput(display(), requestor, PropertyChangeMask);
        const long size = static_cast<long>(std::min<std::size_t>(data->size(), std::numeric_limits<long>::max()));
        XChangeProperty(display(), requestor, property, m_atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        m_transfers.push_back(
            Transfer{requestor, property, target, std::move(data), 0, m_clock.monotonic() + step_timeout});
    }

    void send_next_piece(Window requestor, Atom property)
    {
        const auto found = std::ranges::find_if(m_transfers, [&](const Transfer& transfer) {
            return transfer.requestor == requestor && transfer.property == property;
        });
        if (found == m_transfers.end())
            return;
        const std::size_t length = std::min(incr_chunk, found->data->size() - found->offset);
        XChangeProperty(display(), requestor, property, found->target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(found->data->data() + found->offset),
                        static_cast<int>(length));
        found->offset += length;
        found->deadline = m_clock.monotonic() + step_timeout;
        // The empty piece that ends the transfer has just gone out.
        if (length == 0)
            end_transfer(found);
    }

    void end_transfer(std::vector<Transfer>::iterator transfer)
    {
        const Window requestor = transfer->requestor;
        m_transfers.erase(transfer);
        const bool more = std::ranges::any_of(m_transfers, [&](const Transfer& t) { return t.requestor == requestor; });
        if (!more)
            XSelectInput(display(), requestor, NoEventMask);
    }

    void on_selection_clear(const XSelectionClearEvent& event)
    {
        // A clear queued before a later write of ours must not drop what that write put there.
        if (is_ours(event.selection) && XGetSelectionOwner(display(), event.selection) != m_window)
            board(event.selection).content = std::monostate{};
    }

    // The freedesktop clipboard manager protocol: converting CLIPBOARD_MANAGER to SAVE_TARGETS
    // asks the manager to copy our clipboard now; it answers once it has.
    void start_save(util::OneShotSender<WriteReply> reply)
    {
        const std::vector<Atom> targets = content_targets(m_clipboard);
        if (targets.empty() || XGetSelectionOwner(display(), m_atoms.clipboard) != m_window) {
            (void)std::move(reply).send({});
            return;
        }
        if (m_save || XGetSelectionOwner(display(), m_atoms.clipboard_manager) == None) {
            (void)std::move(reply).send(std::unexpected(std::string("no clipboard manager runs")));
            return;
        }
        XChangeProperty(display(), m_window, m_atoms.save_property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
        XConvertSelection(display(), m_atoms.clipboard_manager, m_atoms.save_targets, m_atoms.save_property, m_window,
                          CurrentTime);
        m_save = PendingSave{std::move(reply), m_clock.monotonic() + save_timeout};
    }

    void on_saved(const XSelectionEvent& notify)
    {
        if (!m_save || notify.target != m_atoms.save_targets)
            return;
        WriteReply result;
        if (notify.property == None)
            result = std::unexpected(std::string("the clipboard manager did not take the clipboard"));
        (void)std::move(m_save->reply).send(std::move(result));
        m_save.reset();
    }

    void expire()
    {
        const util::Nanos now = m_clock.monotonic();
        if (!m_reads.empty() && m_reads.front().stage != Stage::Queued) {
            const PendingRead& read = m_reads.front();
            if (now >= read.gives_up) {
                abandon(past_deadline(read));
            } else if (now >= read.deadline) {
                if (read.stage == Stage::Incremental)
                    retire_read_property();
                fail_read("the owner of the selection did not answer in time");
            }
        }
        if (m_save && now >= m_save->deadline) {
            (void)std::move(m_save->reply)
                .send(std::unexpected(std::string("the clipboard manager did not answer in time")));
            m_save.reset();
        }
        for (auto transfer = m_transfers.begin(); transfer != m_transfers.end();) {
            if (now < transfer->deadline) {
                ++transfer;
                continue;
            }
            const Window requestor = transfer->requestor;
            transfer = m_transfers.erase(transfer);
            if (std::ranges::none_of(m_transfers, [&](const Transfer& t) { return t.requestor == requestor; }))
                XSelectInput(display(), requestor, NoEventMask);
        }
    }

    x11::DisplayPtr m_display;
    const Window m_window;
    const Atoms m_atoms;
    const std::optional<int> m_fixes_event_base;
    util::Clock& m_clock;
    const PngCodec m_png;
    // Where owners put what our reads ask for.
    Atom m_read_property;
    std::uint64_t m_retired_properties = 0;
    std::atomic<std::uint64_t> m_changes{0};
    Board m_clipboard;
    Board m_primary;
    std::deque<PendingRead> m_reads;
    std::vector<Transfer> m_transfers;
    std::optional<PendingSave> m_save;
    // Last: its thread uses everything above.
    x11::EventLoop m_loop;
};

namespace {

// Asks the server to tell of every change of the clipboard's owner; the event base, none when
// the server has no XFixes.
std::optional<int> watch_clipboard(Display* display, Window window, Atom clipboard)
{
    int event_base = 0;
    int error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base))
        return std::nullopt;
    int major = 5;
    int minor = 0;
    if (!XFixesQueryVersion(display, &major, &minor) || major < 1)
        return std::nullopt;
    XFixesSelectSelectionInput(display, window, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    return event_base;
}

} // namespace

std::expected<std::unique_ptr<X11Pasteboard>, std::string> X11Pasteboard::create(
    const std::optional<std::string>& display_name, util::Clock& clock, PngCodec png)
{
    auto display = TRY(x11::open_display(display_name));
    const auto atoms = TRY(intern_atoms(display.get()));
    auto wake = TRY(x11::WakeFd::create());
    Display* d = display.get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window, PropertyChangeMask);
    const std::optional<int> fixes = watch_clipboard(d, window, atoms.clipboard);
    // The server watches the clipboard for us from here on: a change made before the X thread first
    // flushed would otherwise go uncounted.
    XSync(d, False);
    auto core = std::make_unique<Core>(std::move(display), window, atoms, fixes, std::move(wake), clock, png);
    return std::unique_ptr<X11Pasteboard>(new X11Pasteboard(std::move(core), clock, std::move(png)));
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Core> core, util::Clock& clock, PngCodec png)
    : m_clock(clock)
    , m_png(std::move(png))
    , m_core(std::move(core))
{
}

X11Pasteboard::~X11Pasteboard() = default;

namespace {

// The reply, or a Failed error when the X thread does not give one.
template <class Reply>
Reply await(util::OneShotReceiver<Reply>& receiver, util::Clock& clock)
{
    auto reply = receiver.recv_for(reply_timeout, clock);
    if (reply)
        return std::move(*reply);
    std::string why = reply.error() == util::OneShotError::Timeout ? "the X clipboard thread did not answer"
                                                                   : "the X clipboard thread has stopped";
    if constexpr (std::is_same_v<typename Reply::error_type, ReadError>)
        return std::unexpected(ReadError{ReadErrorKind::Failed, std::move(why)});
    else
        return std::unexpected(std::move(why));
}

} // namespace

std::expected<std::optional<ClipboardText>, ReadError> X11Pasteboard::read_text_of(Which which)
{
    auto [sender, receiver] = util::oneshot<ReadReply>();
    m_core->read(which, Kind::Text, std::move(sender));
    auto found = TRY(await(receiver, m_clock));
    if (!found)
        return std::nullopt;
    // A text target never carries our own image.
    if (auto* text = std::get_if<std::string>(&found->content))
        return ClipboardText{std::move(*text), found->mark};
    return std::nullopt;
}

std::expected<std::optional<ClipboardText>, ReadError> X11Pasteboard::read_text()
{
    return read_text_of(Which::Clipboard);
}

std::expected<void, std::string> X11Pasteboard::write_text(const std::string& text)
{
    auto [sender, receiver] = util::oneshot<WriteReply>();
    m_core->write(Which::Clipboard, Content(std::make_shared<const std::string>(text)), std::move(sender));
    return await(receiver, m_clock);
}

std::expected<std::optional<Image>, ReadError> X11Pasteboard::read_image()
{
    auto [sender, receiver] = util::oneshot<ReadReply>();
    m_core->read(Which::Clipboard, Kind::Image, std::move(sender));
    auto found = TRY(await(receiver, m_clock));
    if (!found)
        return std::nullopt;
    if (auto* image = std::get_if<Image>(&found->content))
        return std::move(*image);
    return TRY(decode_png(m_png, std::get<std::string>(found->content)));
}

namespace {

std::expected<Content, std::string> owned_image(const PngCodec& codec, const Image& image)
{
    if (!well_formed(image))
        return std::unexpected(
            util::str_cat("the image's pixels do not match its size ", image.width, "x", image.height));
    const std::optional<std::vector<std::uint8_t>> png = codec.encode(image);
    if (!png)
        return std::unexpected(util::str_cat("the image of ", image.width, "x", image.height, " cannot be a PNG"));
    return Content(OwnedImage{image, std::make_shared<const std::string>(png->begin(), png->end())});
}

} // namespace

std::expected<void, std::string> X11Pasteboard::write_image(const Image& image)
{
    auto content = TRY(owned_image(m_png, image));
    auto [sender, receiver] = util::oneshot<WriteReply>();
    m_core->write(Which::Clipboard, std::move(content), std::move(sender));
    return await(receiver, m_clock);
}

std::uint64_t X11Pasteboard::change_count()
{
    return m_core->change_count();
}

std::expected<std::optional<ClipboardText>, std::string> X11Pasteboard::read_selection()
{
    auto selected = read_text_of(Which::Primary);
    if (!selected)
        return std::unexpected(std::move(selected.error().message));
    return std::move(*selected);
}

std::expected<void, std::string> X11Pasteboard::write_selection(const SelectionContent& content)
{
    auto [sender, receiver] = util::oneshot<WriteReply>();
    if (const auto* text = std::get_if<std::string>(&content)) {
        m_core->write(Which::Primary, Content(std::make_shared<const std::string>(*text)), std::move(sender));
    } else if (const auto* image = std::get_if<Image>(&content)) {
        auto owned = TRY(owned_image(m_png, *image));
        m_core->write(Which::Primary, std::move(owned), std::move(sender));
    } else {
        m_core->give_up(Which::Primary, std::move(sender));
    }
    return await(receiver, m_clock);
}

void X11Pasteboard::hand_over_at_exit()
{
    auto [sender, receiver] = util::oneshot<WriteReply>();
    m_core->save_clipboard(std::move(sender));
    if (auto saved = await(receiver, m_clock); !saved)
        util::log_err("clipboard", util::str_cat("the clipboard goes with the program: ", saved.error()));
}

} // namespace talvine::platform::linux_desktop
