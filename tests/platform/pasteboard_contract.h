// What every pasteboard backend must do, as a typed test suite. A backend joins it with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, PasteboardContract, Types<Backend>), where Backend is
// constructible from the windows to create, offers pasteboard(), and starts with it empty.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/pasteboard.h"
#include "support/expected.h"

namespace talvine::platform::contract {

// Opaque pixels only: a desktop pasteboard may carry images premultiplied, which changes the
// colour of a translucent pixel but never of an opaque one.
inline Image opaque_test_image(std::uint32_t width, std::uint32_t height)
{
    Image image{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) {
        image.rgba.push_back(static_cast<std::uint8_t>(i * 40));
        image.rgba.push_back(static_cast<std::uint8_t>(255 - i * 30));
        image.rgba.push_back(static_cast<std::uint8_t>(i * 7 + 3));
        image.rgba.push_back(255);
    }
    return image;
}

// The text a read found, none when it found none or failed.
inline std::optional<std::string> text_in(const std::expected<std::optional<ClipboardText>, ReadError>& read)
{
    if (!read || !*read)
        return std::nullopt;
    return (*read)->text;
}

template <class Backend>
class PasteboardContract : public ::testing::Test {
protected:
    Backend backend{std::vector<config::WindowSpec>{}};
    Pasteboard& pasteboard() { return backend.pasteboard(); }
};

TYPED_TEST_SUITE_P(PasteboardContract);

TYPED_TEST_P(PasteboardContract, AnEmptyPasteboardHoldsNeitherTextNorImage)
{
    const auto text = this->pasteboard().read_text();
    ASSERT_OK(text);
    EXPECT_FALSE(text->has_value());
    const auto image = this->pasteboard().read_image();
    ASSERT_OK(image);
    EXPECT_FALSE(image->has_value());
}

TYPED_TEST_P(PasteboardContract, TextRoundTrips)
{
    for (const std::string text : {"plain", "ünïcödé 漢字 🎉", "two\nlines\tand a tab", "  spaced  "}) {
        ASSERT_OK(this->pasteboard().write_text(text)) << text;
        const auto read = this->pasteboard().read_text();
        ASSERT_OK(read);
        EXPECT_EQ(text_in(read).value_or("<none>"), text);
    }
}

TYPED_TEST_P(PasteboardContract, ImageRoundTripsWithItsDimensions)
{
    // Not square, and every pixel different, so a swapped axis or row order shows.
    const Image written = opaque_test_image(3, 2);
    ASSERT_OK(this->pasteboard().write_image(written));
    const auto read = this->pasteboard().read_image();
    ASSERT_OK(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->width, 3u);
    EXPECT_EQ((*read)->height, 2u);
    EXPECT_EQ((*read)->rgba, written.rgba);
}

TYPED_TEST_P(PasteboardContract, WritingOneKindReplacesTheOther)
{
    ASSERT_OK(this->pasteboard().write_text("words"));
    ASSERT_OK(this->pasteboard().write_image(opaque_test_image(2, 2)));
    const auto text = this->pasteboard().read_text();
    ASSERT_OK(text);
    EXPECT_FALSE(text->has_value());

    ASSERT_OK(this->pasteboard().write_text("words again"));
    const auto image = this->pasteboard().read_image();
    ASSERT_OK(image);
    EXPECT_FALSE(image->has_value());
}

TYPED_TEST_P(PasteboardContract, TheChangeCountMovesWithEveryWrite)
{
    Pasteboard& pasteboard = this->pasteboard();
    const std::uint64_t start = pasteboard.change_count();
    ASSERT_OK(pasteboard.write_text("one"));
    const std::uint64_t after_text = pasteboard.change_count();
    EXPECT_NE(after_text, start);
    ASSERT_OK(pasteboard.write_image(opaque_test_image(2, 2)));
    EXPECT_NE(pasteboard.change_count(), after_text);
}

// The selection is apart from the clipboard: writing one leaves the other as it was.
TYPED_TEST_P(PasteboardContract, TheSelectionIsReadWrittenAndGivenUpApartFromTheClipboard)
{
    Pasteboard& pasteboard = this->pasteboard();
    auto selected = [&] {
        auto text = pasteboard.read_selection();
        EXPECT_OK(text);
        return text.value_or(std::nullopt).transform([](const ClipboardText& read) { return read.text; });
    };
    EXPECT_EQ(selected(), std::nullopt);
    ASSERT_OK(pasteboard.write_text("on the clipboard"));
    ASSERT_OK(pasteboard.write_selection(std::string("selected ünï")));
    EXPECT_EQ(selected(), "selected ünï");
    EXPECT_EQ(text_in(pasteboard.read_text()), "on the clipboard");

    ASSERT_OK(pasteboard.write_selection(opaque_test_image(2, 2)));
    EXPECT_EQ(selected(), std::nullopt);
    ASSERT_OK(pasteboard.write_selection(std::string("again")));
    ASSERT_OK(pasteboard.write_selection(std::monostate{}));
    EXPECT_EQ(selected(), std::nullopt);
    EXPECT_EQ(text_in(pasteboard.read_text()), "on the clipboard");
}

REGISTER_TYPED_TEST_SUITE_P(PasteboardContract, AnEmptyPasteboardHoldsNeitherTextNorImage, TextRoundTrips,
                            ImageRoundTripsWithItsDimensions, WritingOneKindReplacesTheOther,
                            TheChangeCountMovesWithEveryWrite,
                            TheSelectionIsReadWrittenAndGivenUpApartFromTheClipboard);

} // namespace talvine::platform::contract
