// The pasteboard on the X11 CLIPBOARD selection.
#include "platform/linux/pasteboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <new>
#include <utility>
#include <variant>
#include <vector>

#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/utf8.h"

namespace talvine::platform::linux_desktop {

namespace {

using namespace std::chrono_literals;

// How long the owner of the selection may take over one step of a transfer.
constexpr util::Nanos step_timeout = 3s;
// A guard for the caller against a stuck X thread; a healthy one always answers well before.
constexpr util::Nanos reply_timeout = 60s;
// Data above this goes to other clients in INCR pieces of this size, which every server's
// request size limit allows.
constexpr std::size_t incr_chunk = 64 * 1024;
// Property reads ask for this many 32-bit units at a time.
constexpr long read_chunk_units = 1 << 20;

// What a read found: the bytes another client sent, our own text, or our own image.
using Found = std::variant<std::string, Image>;
using ReadReply = std::expected<std::optional<Found>, std::string>;
using WriteReply = std::expected<void, std::string>;

enum class Kind { Text, Image };

struct OwnedImage {
    Image image;
    std::shared_ptr<const std::string> png;
};
using Content = std::variant<std::monostate, std::shared_ptr<const std::string>, OwnedImage>;

struct Atoms {
    Atom clipboard;
    Atom targets;
    Atom utf8_string;
    Atom text_plain_utf8;
    Atom image_png;
    Atom incr;
    Atom property;  // where the owner puts what we asked for
};

std::expected<Atoms, std::string> intern_atoms(Display* display)
{
    const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "text/plain;charset=utf-8",
                           "image/png", "INCR", "TALVINE_SELECTION"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(display, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms))
        return std::unexpected(std::string("cannot intern the clipboard atoms"));
    return Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
}

struct SpngContext {
    explicit SpngContext(int flags)
        : ctx(spng_ctx_new(flags))
    {
    }
    ~SpngContext() { spng_ctx_free(ctx); }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;

    spng_ctx* ctx;
};

std::expected<std::string, std::string> encode_png(const Image& image)
{
    SpngContext png(SPNG_CTX_ENCODER);
    if (!png.ctx)
        return std::unexpected(std::string("cannot create a PNG encoder"));
    spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (const int error = spng_set_ihdr(png.ctx, &ihdr))
        return std::unexpected(util::str_cat("PNG encode: ", spng_strerror(error)));
    if (const int error = spng_encode_image(png.ctx, image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG,
                                            SPNG_ENCODE_FINALIZE))
        return std::unexpected(util::str_cat("PNG encode: ", spng_strerror(error)));
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(png.ctx, &length, &error);
    if (!buffer)
        return std::unexpected(util::str_cat("PNG encode: ", spng_strerror(error)));
    std::string bytes(static_cast<const char*>(buffer), length);
    std::free(buffer);
    return bytes;
}

std::expected<Image, std::string> decode_png(const std::string& bytes)
{
    SpngContext png(0);
    if (!png.ctx)
        return std::unexpected(std::string("cannot create a PNG decoder"));
    if (const int error = spng_set_png_buffer(png.ctx, bytes.data(), bytes.size()))
        return std::unexpected(util::str_cat("the clipboard image is not a PNG: ", spng_strerror(error)));
    spng_ihdr ihdr{};
    if (const int error = spng_get_ihdr(png.ctx, &ihdr))
        return std::unexpected(util::str_cat("the clipboard image is not a PNG: ", spng_strerror(error)));
    std::size_t size = 0;
    if (const int error = spng_decoded_image_size(png.ctx, SPNG_FMT_RGBA8, &size))
        return std::unexpected(util::str_cat("the clipboard image is not a PNG: ", spng_strerror(error)));
    Image image{ihdr.width, ihdr.height, {}};
    try {
        image.rgba.resize(size);
    } catch (const std::bad_alloc&) {
        return std::unexpected(util::str_cat("the clipboard image is too large: ", ihdr.width, "x", ihdr.height));
    }
    if (const int error = spng_decode_image(png.ctx, image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return std::unexpected(util::str_cat("the clipboard image is not a valid PNG: ", spng_strerror(error)));
    return image;
}

bool well_formed(const Image& image)
{
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    return image.width > 0 && image.height > 0 && image.rgba.size() == expected;
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;
    // The items of a 32-bit property (atoms, or the size an INCR transfer announces).
    std::vector<long> items;
};

// Reads the whole property and deletes it, which tells an INCR sender to go on.
Property take_property(Display* display, Window window, Atom name)
{
    Property property;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, name, offset, read_chunk_units, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success) {
            return property;
        }
        property.type = type;
        property.format = format;
        if (data && format == 8)
            property.bytes.append(reinterpret_cast<const char*>(data), count);
        if (data && format == 32)
            property.items.insert(property.items.end(), reinterpret_cast<const long*>(data),
                                  reinterpret_cast<const long*>(data) + count);
        if (data)
            XFree(data);
        if (after == 0 || count == 0)
            return property;
        offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    }
}

} // namespace

class X11Pasteboard::Core {
public:
    Core(x11::DisplayPtr display, Window window, Atoms atoms, x11::WakeFd wake, util::Clock& clock)
        : m_display(std::move(display))
        , m_window(window)
        , m_atoms(atoms)
        , m_clock(clock)
        , m_loop(m_display.get(), hooks(), std::move(wake))
    {
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void read(Kind kind, util::OneShotSender<ReadReply> reply)
    {
        m_loop.post([this, kind, reply = std::move(reply)]() mutable {
            m_reads.push_back(PendingRead{.kind = kind, .reply = std::move(reply)});
            start_next_read();
        });
    }

    void write(Content content, util::OneShotSender<WriteReply> reply)
    {
        m_loop.post([this, content = std::move(content), reply = std::move(reply)]() mutable {
            (void)std::move(reply).send(take_ownership(std::move(content)));
        });
    }

private:
    // A read asks for the owner's TARGETS first: some owners (xclip among them) answer any target
    // with whatever they hold, which would pass a PNG off as text.
    enum class Stage { Queued, Targets, Content, Incremental };

    struct PendingRead {
        Kind kind;
        util::OneShotSender<ReadReply> reply;
        Stage stage = Stage::Queued;
        Atom asked = None;
        util::Nanos deadline{0};
        std::string data{};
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

    x11::EventLoop::Hooks hooks()
    {
        return {
            .on_event = [this](XEvent& event) { on_event(event); },
            .busy = [this] { return !m_reads.empty() || !m_transfers.empty(); },
            .on_tick = [this] { expire(); },
        };
    }

    Display* display() const { return m_display.get(); }

    WriteReply take_ownership(Content content)
    {
        m_content = std::move(content);
        XSetSelectionOwner(display(), m_atoms.clipboard, m_window, CurrentTime);
        if (XGetSelectionOwner(display(), m_atoms.clipboard) != m_window) {
            m_content = std::monostate{};
            return std::unexpected(std::string("could not take the X clipboard"));
        }
        return {};
    }

    // Answers reads in order, one conversion at a time.
    void start_next_read()
    {
        while (!m_reads.empty() && m_reads.front().stage == Stage::Queued) {
            PendingRead& read = m_reads.front();
            const Window owner = XGetSelectionOwner(display(), m_atoms.clipboard);
            if (owner == None) {
                finish_read(std::optional<Found>());
                continue;
            }
            if (owner == m_window) {
                finish_read(own_content(read.kind));
                continue;
            }
            ask(read, Stage::Targets, m_atoms.targets);
        }
    }

    void ask(PendingRead& read, Stage stage, Atom target)
    {
        XDeleteProperty(display(), m_window, m_atoms.property);
        XConvertSelection(display(), m_atoms.clipboard, target, m_atoms.property, m_window, CurrentTime);
        read.stage = stage;
        read.asked = target;
        read.deadline = m_clock.monotonic() + step_timeout;
    }

    void finish_read(ReadReply reply)
    {
        (void)std::move(m_reads.front().reply).send(std::move(reply));
        m_reads.pop_front();
    }

    // The targets that carry a kind, the preferred first.
    std::vector<Atom> targets_of(Kind kind) const
    {
        switch (kind) {
        case Kind::Text:
            return {m_atoms.utf8_string, m_atoms.text_plain_utf8};
        case Kind::Image:
            return {m_atoms.image_png};
        }
        return {};
    }

    std::optional<Found> own_content(Kind kind) const
    {
        if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&m_content); text && kind == Kind::Text)
            return Found(**text);
        if (const auto* image = std::get_if<OwnedImage>(&m_content); image && kind == Kind::Image)
            return Found(image->image);
        return std::nullopt;
    }

    bool is_text_target(Atom target) const { return target == m_atoms.utf8_string || target == m_atoms.text_plain_utf8; }

    // The bytes we serve for target, or none when we hold nothing of that kind.
    std::shared_ptr<const std::string> served_data(Atom target) const
    {
        if (const auto* text = std::get_if<std::shared_ptr<const std::string>>(&m_content)) {
            if (is_text_target(target))
                return *text;
        }
        if (const auto* image = std::get_if<OwnedImage>(&m_content)) {
            if (target == m_atoms.image_png)
                return image->png;
        }
        return nullptr;
    }

    std::vector<Atom> served_targets() const
    {
        if (std::holds_alternative<std::shared_ptr<const std::string>>(m_content))
            return {m_atoms.targets, m_atoms.utf8_string, m_atoms.text_plain_utf8};
        if (std::holds_alternative<OwnedImage>(m_content))
            return {m_atoms.targets, m_atoms.image_png};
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
    }

    void on_selection_notify(const XSelectionEvent& notify)
    {
        if (m_reads.empty())
            return;
        PendingRead& read = m_reads.front();
        const bool awaited = read.stage == Stage::Targets || read.stage == Stage::Content;
        if (!awaited || notify.requestor != m_window || notify.selection != m_atoms.clipboard || notify.target != read.asked)
            return;
        if (read.stage == Stage::Targets) {
            on_targets(read, notify.property);
            return;
        }
        if (notify.property == None) {
            finish_read(std::optional<Found>());
            start_next_read();
            return;
        }
        Property property = take_property(display(), m_window, m_atoms.property);
        if (property.type == m_atoms.incr) {
            read.stage = Stage::Incremental;
            read.deadline = m_clock.monotonic() + step_timeout;
            return;
        }
        finish_read(received(std::move(property)));
        start_next_read();
    }

    // Asks for the first offered target of the kind wanted. An owner that does not list its
    // targets is asked for the preferred one directly.
    void on_targets(PendingRead& read, Atom property)
    {
        const std::vector<Atom> wanted = targets_of(read.kind);
        if (property == None) {
            ask(read, Stage::Content, wanted.front());
            return;
        }
        const Property offered = take_property(display(), m_window, m_atoms.property);
        for (const Atom target : wanted) {
            if (std::ranges::find(offered.items, static_cast<long>(target)) != offered.items.end()) {
                ask(read, Stage::Content, target);
                return;
            }
        }
        finish_read(std::optional<Found>());
        start_next_read();
    }

    static std::optional<Found> received(Property property)
    {
        if (property.type == None || property.format != 8)
            return std::nullopt;
        return Found(std::move(property.bytes));
    }

    void on_property_notify(const XPropertyEvent& event)
    {
        if (event.state == PropertyNewValue && event.window == m_window && event.atom == m_atoms.property) {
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
        Property piece = take_property(display(), m_window, m_atoms.property);
        if (!piece.bytes.empty()) {
            read.data += piece.bytes;
            read.deadline = m_clock.monotonic() + step_timeout;
            return;
        }
        // An empty piece ends the transfer.
        finish_read(Found(std::move(read.data)));
        start_next_read();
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
    // MULTIPLE is not served: the clients we know ask for one target at a time.
    bool answer(const XSelectionRequestEvent& request, Atom property)
    {
        if (request.selection != m_atoms.clipboard)
            return false;
        if (request.target == m_atoms.targets) {
            const std::vector<Atom> targets = served_targets();
            if (targets.empty())
                return false;
            XChangeProperty(display(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
            return true;
        }
        std::shared_ptr<const std::string> data = served_data(request.target);
        if (!data)
            return false;
        if (data->size() > incr_chunk) {
            start_transfer(request.requestor, property, request.target, std::move(data));
            return true;
        }
        XChangeProperty(display(), request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
        return true;
    }

    void start_transfer(Window requestor, Atom property, Atom target, std::shared_ptr<const std::string> data)
    {
        // The requestor deleting the property asks for the next piece.
        XSelectInput(display(), requestor, PropertyChangeMask);
        const long size = static_cast<long>(std::min<std::size_t>(data->size(), std::numeric_limits<long>::max()));
        XChangeProperty(display(), requestor, property, m_atoms.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        m_transfers.push_back(Transfer{requestor, property, target, std::move(data), 0, m_clock.monotonic() + step_timeout});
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
        if (event.selection == m_atoms.clipboard && XGetSelectionOwner(display(), m_atoms.clipboard) != m_window)
            m_content = std::monostate{};
    }

    void expire()
    {
        const util::Nanos now = m_clock.monotonic();
        if (!m_reads.empty() && m_reads.front().stage != Stage::Queued && now >= m_reads.front().deadline) {
            finish_read(std::unexpected(std::string("the clipboard owner did not answer in time")));
            start_next_read();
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
    util::Clock& m_clock;
    Content m_content;
    std::deque<PendingRead> m_reads;
    std::vector<Transfer> m_transfers;
    // Last: its thread uses everything above.
    x11::EventLoop m_loop;
};

std::expected<std::unique_ptr<X11Pasteboard>, std::string> X11Pasteboard::create(
    const std::optional<std::string>& display_name, util::Clock& clock)
{
    auto display = x11::open_display(display_name);
    if (!display)
        return std::unexpected(std::move(display.error()));
    auto atoms = intern_atoms(display->get());
    if (!atoms)
        return std::unexpected(std::move(atoms.error()));
    auto wake = x11::WakeFd::create();
    if (!wake)
        return std::unexpected(std::move(wake.error()));
    Display* d = display->get();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window, PropertyChangeMask);
    auto core = std::make_unique<Core>(std::move(*display), window, *atoms, std::move(*wake), clock);
    return std::unique_ptr<X11Pasteboard>(new X11Pasteboard(std::move(core), clock));
}

X11Pasteboard::X11Pasteboard(std::unique_ptr<Core> core, util::Clock& clock)
    : m_clock(clock)
    , m_core(std::move(core))
{
}

X11Pasteboard::~X11Pasteboard() = default;

namespace {

template <class T>
std::expected<T, std::string> await(util::OneShotReceiver<std::expected<T, std::string>>& receiver, util::Clock& clock)
{
    auto reply = receiver.recv_for(reply_timeout, clock);
    if (!reply)
        return std::unexpected(std::string(reply.error() == util::OneShotError::Timeout
                                               ? "the X clipboard thread did not answer"
                                               : "the X clipboard thread has stopped"));
    return std::move(*reply);
}

} // namespace

std::expected<std::optional<std::string>, std::string> X11Pasteboard::read_text()
{
    auto [sender, receiver] = util::oneshot<ReadReply>();
    m_core->read(Kind::Text, std::move(sender));
    auto found = await(receiver, m_clock);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::nullopt;
    // A text target never carries our own image.
    if (auto* text = std::get_if<std::string>(&**found))
        return util::utf8::lossy(*text);
    return std::nullopt;
}

std::expected<void, std::string> X11Pasteboard::write_text(const std::string& text)
{
    auto [sender, receiver] = util::oneshot<WriteReply>();
    m_core->write(Content(std::make_shared<const std::string>(text)), std::move(sender));
    return await(receiver, m_clock);
}

std::expected<std::optional<Image>, std::string> X11Pasteboard::read_image()
{
    auto [sender, receiver] = util::oneshot<ReadReply>();
    m_core->read(Kind::Image, std::move(sender));
    auto found = await(receiver, m_clock);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::nullopt;
    if (auto* image = std::get_if<Image>(&**found))
        return std::move(*image);
    auto decoded = decode_png(std::get<std::string>(**found));
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    return std::move(*decoded);
}

std::expected<void, std::string> X11Pasteboard::write_image(const Image& image)
{
    if (!well_formed(image))
        return std::unexpected(util::str_cat("the image's pixels do not match its size ", image.width, "x", image.height));
    auto png = encode_png(image);
    if (!png)
        return std::unexpected(std::move(png.error()));
    auto [sender, receiver] = util::oneshot<WriteReply>();
    m_core->write(Content(OwnedImage{image, std::make_shared<const std::string>(std::move(*png))}), std::move(sender));
    return await(receiver, m_clock);
}

} // namespace talvine::platform::linux_desktop
