// The X11 pasteboard under Xvfb: the contract suite, text and images exchanged with xclip and
// with a second pasteboard (large ones in INCR pieces), the PRIMARY selection read without keys,
// the change count that XFixes drives, and the hand-over to a clipboard manager at exit.
#include "platform/linux/pasteboard.h"

#include <spng.h>

#include <boost/crc.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../platform/pasteboard_contract.h"
#include "clipboard_manager.h"
#include "media/media.h"
#include "servers.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "util/log.h"
#include "x_client.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using test::eventually;

// The pasteboard of a fresh Xvfb, as the contract suite wants it.
class X11PasteboardBackend {
public:
    explicit X11PasteboardBackend(std::vector<config::WindowSpec>)
        : m_server(require(XServer::start(), "Xvfb"))
        , m_pasteboard(require(X11Pasteboard::create(m_server.display(), util::system_clock(), media::png_codec()),
                               "the pasteboard"))
    {
    }

    Pasteboard& pasteboard() { return *m_pasteboard; }

private:
    XServer m_server;
    std::unique_ptr<X11Pasteboard> m_pasteboard;
};

// Decodes on its own, so a PNG our encoder wrote is checked by more than our decoder.
std::optional<Image> decode(const std::string& png)
{
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    std::optional<Image> image;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        Image decoded{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
        if (spng_decode_image(ctx, decoded.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0)
            image = std::move(decoded);
    }
    spng_ctx_free(ctx);
    return image;
}

std::string encode(const Image& image)
{
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = image.width;
    ihdr.height = image.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    std::string png(static_cast<const char*>(buffer), length);
    std::free(buffer);
    spng_ctx_free(ctx);
    return png;
}

// Opaque pixels that do not compress, so the PNG is well above one INCR piece.
Image noisy_image(std::uint32_t width, std::uint32_t height)
{
    Image image{width, height, {}};
    std::uint32_t state = 12345;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        for (int channel = 0; channel < 3; ++channel) {
            state = state * 1664525u + 1013904223u;
            image.rgba.push_back(static_cast<std::uint8_t>(state >> 24));
        }
        image.rgba.push_back(255);
    }
    return image;
}

// Compares clipboard text without printing it: what was copied never goes to the console.
::testing::AssertionResult holds(const std::optional<std::string>& got, const std::string& want)
{
    if (!got)
        return ::testing::AssertionFailure() << "no text, where " << want.size() << " bytes were expected";
    if (*got != want)
        return ::testing::AssertionFailure()
               << got->size() << " bytes of other text, where " << want.size() << " bytes were expected";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult holds(const std::optional<ClipboardText>& got, const std::string& want)
{
    return holds(got ? std::optional(got->text) : std::nullopt, want);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

class X11PasteboardTest : public ::testing::Test {
protected:
    std::unique_ptr<X11Pasteboard> another_pasteboard()
    {
        return require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()),
                       "a second pasteboard");
    }

    // xclip as the owner of the selection ("clipboard", "primary"), serving the bytes until stopped.
    Child xclip_serving(const std::string& target, const std::string& bytes, const std::string& selection = "clipboard")
    {
        const std::string x_name = selection == "primary" ? "PRIMARY" : "CLIPBOARD";
        const Window before = client.owner(x_name);
        const std::filesystem::path file = dir.path() / "served";
        std::ofstream(file, std::ios::binary) << bytes;
        Child child =
            require(Child::start(Launch{
                        .argv = {"xclip", "-selection", selection, "-t", target, "-i", file.string(), "-quiet"},
                        .env = {{"DISPLAY", server.display()}},
                        .log = dir.path() / "xclip.log",
                    }),
                    "xclip");
        EXPECT_TRUE(client.wait_for_owner(x_name, before, start_timeout)) << "xclip never took the " << selection;
        return child;
    }

    // What xclip reads from the selection for target.
    std::string xclip_reads(const std::string& target, const std::string& selection = "clipboard")
    {
        const Output output = require(
            run({"xclip", "-selection", selection, "-t", target, "-o"}, {{"DISPLAY", server.display()}}), "xclip -o");
        EXPECT_EQ(output.status, 0) << "xclip -o -t " << target;
        return output.out;
    }

    TempDir dir{"pasteboard"};
    XServer server = require(XServer::start(), "Xvfb");
    XClient client = require(XClient::open(server.display()), "an X client");
    std::unique_ptr<X11Pasteboard> pasteboard =
        require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()), "the pasteboard");
};

TEST_F(X11PasteboardTest, TextFromAnotherClientReplacesOurs)
{
    ASSERT_OK(pasteboard->write_text("ours"));
    const std::string theirs = "from xclip: ünïcödé 漢字 🎉\nsecond line";
    Child xclip = xclip_serving("UTF8_STRING", theirs);

    const auto read = pasteboard->read_text();
    ASSERT_OK(read);
    EXPECT_TRUE(holds(*read, theirs));
    // Text on the clipboard is no image.
    const auto image = pasteboard->read_image();
    ASSERT_OK(image);
    EXPECT_FALSE(image->has_value());
}

TEST_F(X11PasteboardTest, TextWeWriteIsWhatOtherClientsRead)
{
    const std::string text = "written here: ünï 漢字 🎉\ttab";
    ASSERT_OK(pasteboard->write_text(text));
    EXPECT_TRUE(holds(xclip_reads("UTF8_STRING"), text));
    EXPECT_TRUE(holds(xclip_reads("text/plain;charset=utf-8"), text));
    EXPECT_THAT(lines(xclip_reads("TARGETS")), Contains("UTF8_STRING"));
}

// Older clients ask for STRING, which is Latin-1.
TEST_F(X11PasteboardTest, StringIsServedAsLatin1)
{
    ASSERT_OK(pasteboard->write_text("caf\u00e9 \u6f22!"));
    EXPECT_EQ(xclip_reads("STRING"), "caf\xe9 ?!");
}

// What the read hotkey reads: no key reaches the focused window and the clipboard keeps its text.
TEST_F(X11PasteboardTest, TheSelectionIsAskedOfItsOwnerWithoutKeysOrTheClipboard)
{
    FocusedWindow window = require(FocusedWindow::open(server.display()), "the test window");
    ASSERT_OK(pasteboard->write_text("on the clipboard"));
    const auto nothing = pasteboard->read_selection();
    ASSERT_OK(nothing);
    EXPECT_EQ(*nothing, std::nullopt);

    const std::string selected = "selected in xclip: ünï 漢字";
    Child xclip = xclip_serving("UTF8_STRING", selected, "primary");
    const std::uint64_t changes = pasteboard->change_count();
    const auto read = pasteboard->read_selection();
    ASSERT_OK(read);
    EXPECT_TRUE(holds(*read, selected));

    EXPECT_EQ(window.next_key(300ms), std::nullopt) << "a key reached the focused window";
    EXPECT_EQ(pasteboard->change_count(), changes);
    const auto clipboard = pasteboard->read_text();
    ASSERT_OK(clipboard);
    EXPECT_TRUE(holds(*clipboard, "on the clipboard"));
}

TEST_F(X11PasteboardTest, TheChangeCountFollowsOtherClientsAndStaysWhileNothingChanges)
{
    const std::uint64_t start = pasteboard->change_count();
    std::this_thread::sleep_for(100ms);
    (void)pasteboard->read_text();
    EXPECT_EQ(pasteboard->change_count(), start);

    Child first = xclip_serving("UTF8_STRING", "first");
    EXPECT_TRUE(eventually([&] { return pasteboard->change_count() != start; }, start_timeout));
    const std::uint64_t seen = pasteboard->change_count();
    (void)pasteboard->read_text();
    (void)pasteboard->read_image();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pasteboard->change_count(), seen);

    // The same client copying anew, and the owner going away, are changes too.
    Child second = xclip_serving("UTF8_STRING", "second");
    EXPECT_TRUE(eventually([&] { return pasteboard->change_count() != seen; }, start_timeout));
    const std::uint64_t before_exit = pasteboard->change_count();
    second.stop();
    EXPECT_TRUE(eventually([&] { return pasteboard->change_count() != before_exit; }, start_timeout));
}

TEST_F(X11PasteboardTest, ImagesGoToOtherClientsAsPng)
{
    // Small enough for one property, and large enough for INCR pieces.
    for (const Image& image : {contract::opaque_test_image(3, 2), noisy_image(300, 200)}) {
        ASSERT_OK(pasteboard->write_image(image));
        EXPECT_THAT(lines(xclip_reads("TARGETS")), Contains("image/png"));
        const std::string png = xclip_reads("image/png");
        const auto decoded = decode(png);
        ASSERT_TRUE(decoded.has_value()) << "xclip read " << png.size() << " bytes that are no PNG";
        EXPECT_EQ(decoded->width, image.width);
        EXPECT_EQ(decoded->height, image.height);
        EXPECT_TRUE(decoded->rgba == image.rgba) << "the pixels differ at " << image.width << "x" << image.height;
        // An image on the clipboard is no text.
        const auto text = pasteboard->read_text();
        ASSERT_OK(text);
        EXPECT_FALSE(text->has_value());
    }
}

TEST_F(X11PasteboardTest, AnImageFromAnotherClientIsDecoded)
{
    const Image image = noisy_image(40, 30);
    Child xclip = xclip_serving("image/png", encode(image));

    const auto read = pasteboard->read_image();
    ASSERT_OK(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->width, 40u);
    EXPECT_EQ((*read)->height, 30u);
    EXPECT_TRUE((*read)->rgba == image.rgba);
    // xclip answers every target with its PNG; only its TARGETS tell that it holds no text.
    const auto text = pasteboard->read_text();
    ASSERT_OK(text);
    EXPECT_FALSE(text->has_value());
}

TEST_F(X11PasteboardTest, BytesThatAreNoPngAreAnError)
{
    Child xclip = xclip_serving("image/png", "not a png at all");

    const auto read = pasteboard->read_image();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ReadErrorKind::Refused);
    EXPECT_THAT(read.error().text(), HasSubstr("PNG"));
}

// Both directions between two pasteboards, so our own INCR reading meets our own INCR serving.
TEST_F(X11PasteboardTest, LargeContentCrossesBetweenTwoPasteboards)
{
    const std::unique_ptr<X11Pasteboard> other = another_pasteboard();
    const Image image = noisy_image(320, 240);
    ASSERT_OK(pasteboard->write_image(image));
    const auto read = other->read_image();
    ASSERT_OK(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->width, 320u);
    EXPECT_TRUE((*read)->rgba == image.rgba);

    const std::string text(300'000, 'x');
    ASSERT_OK(other->write_text(text));
    const auto text_read = pasteboard->read_text();
    ASSERT_OK(text_read);
    EXPECT_TRUE(holds(*text_read, text));
}

TEST_F(X11PasteboardTest, TextThatIsNoUtf8ComesBackRepaired)
{
    Child xclip = xclip_serving("UTF8_STRING", "caf\xe9 ok");

    const auto read = pasteboard->read_text();
    ASSERT_OK(read);
    EXPECT_TRUE(holds(*read, "caf\xef\xbf\xbd ok"));
}

// A PNG whose header claims width x height; its pixel data is cut short.
std::string png_claiming(std::uint32_t width, std::uint32_t height)
{
    std::string png = encode(contract::opaque_test_image(1, 1));
    // Signature (8), IHDR length and type (8), then width and height, then the rest and the CRC.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    boost::crc_32_type crc;
    crc.process_bytes(png.data() + 12, 17);
    const std::uint32_t sum = crc.checksum();
    for (int i = 0; i < 4; ++i)
        png[29 + i] = static_cast<char>(sum >> (24 - 8 * i));
    return png;
}

TEST_F(X11PasteboardTest, APngOverThePixelBoundIsRefusedBeforeItIsDecoded)
{
    Child xclip = xclip_serving("image/png", png_claiming(20000, 20000));
    const auto read = pasteboard->read_image();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ReadErrorKind::Refused);
}

// At the program's end a clipboard manager takes what we own, by MULTIPLE, and serves it after us.
TEST_F(X11PasteboardTest, AtExitAClipboardManagerKeepsTheClipboard)
{
    auto manager = require(ClipboardManager::start(server.display()), "the clipboard manager");
    const std::string text = "the user's text, put back by a paste";
    ASSERT_OK(pasteboard->write_text(text));
    pasteboard->hand_over_at_exit();
    pasteboard.reset();

    EXPECT_EQ(manager->save_requests(), 1);
    EXPECT_TRUE(holds(manager->saved()["UTF8_STRING"], text));
    EXPECT_TRUE(holds(xclip_reads("UTF8_STRING"), text));
}

TEST_F(X11PasteboardTest, AtExitNothingIsHandedOverWithoutAManagerOrWhatIsNotOurs)
{
    util::LogCapture log;
    // Not ours: nothing to hand over, and nobody is asked.
    auto manager = require(ClipboardManager::start(server.display()), "the clipboard manager");
    Child xclip = xclip_serving("UTF8_STRING", "theirs");
    pasteboard->hand_over_at_exit();
    EXPECT_EQ(manager->save_requests(), 0);
    EXPECT_TRUE(log.lines().empty());

    manager.reset();
    ASSERT_TRUE(eventually([&] { return client.owner("CLIPBOARD_MANAGER") == None; }, start_timeout));
    ASSERT_OK(pasteboard->write_text("ours"));
    const auto started = std::chrono::steady_clock::now();
    pasteboard->hand_over_at_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(log.lines(),
              (std::vector<util::LogLine>{
                  {"clipboard", util::Stream::Err, "the clipboard goes with the program: no clipboard manager runs"}}));
}

TEST_F(X11PasteboardTest, AnImageWhosePixelsDoNotMatchItsSizeIsRefused)
{
    const Image broken{4, 4, std::vector<std::uint8_t>(10, 0)};
    EXPECT_FALSE(pasteboard->write_image(broken).has_value());
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

namespace talvine::platform::contract {

using X11PasteboardBackends = ::testing::Types<linux_desktop::e2e::X11PasteboardBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Pasteboard, PasteboardContract, X11PasteboardBackends);

} // namespace talvine::platform::contract
