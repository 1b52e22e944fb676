#include "fendrel_tts/src/voices_file.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <unicode/utf8.h>

namespace fendrel_tts::internal {

namespace {

// Reads the file's numbers, little-endian, failing with the first shortfall it meets.
class Cursor {
public:
    explicit Cursor(std::span<const unsigned char> bytes)
        : m_bytes(bytes)
    {
    }

    [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_at; }

    // 0 to 250 in one byte; 251, 252 and 253 announce 2, 4 and 8 bytes; 254 and 255 are invalid.
    [[nodiscard]] std::expected<std::uint64_t, std::string> varint(std::string_view what)
    {
        if (remaining() < 1)
            return std::unexpected("file ends before " + std::string(what));
        const unsigned char marker = m_bytes[m_at++];
        std::size_t width = 0;
        switch (marker) {
        case 251: width = 2; break;
        case 252: width = 4; break;
        case 253: width = 8; break;
        case 254:
        case 255: return std::unexpected("invalid integer marker " + std::to_string(marker) + " in " + std::string(what));
        default: return marker;
        }
        if (remaining() < width)
            return std::unexpected("file ends inside " + std::string(what));
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= static_cast<std::uint64_t>(m_bytes[m_at + i]) << (8 * i);
        m_at += width;
        return value;
    }

    // A count of items that each take at least min_size bytes: never more than the bytes left.
    [[nodiscard]] std::expected<std::size_t, std::string> count(std::string_view what, std::size_t min_size)
    {
        auto value = varint(what);
        if (!value)
            return std::unexpected(value.error());
        if (*value > remaining() / min_size)
            return std::unexpected(std::string(what) + " " + std::to_string(*value) + " exceeds the " +
                                   std::to_string(remaining()) + " bytes left");
        return static_cast<std::size_t>(*value);
    }

    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view what)
    {
        auto length = count(what, 1);
        if (!length)
            return std::unexpected(length.error());
        const auto* start = m_bytes.data() + m_at;
        const auto size = static_cast<std::int32_t>(*length);
        for (std::int32_t at = 0; at < size;) {
            UChar32 c = 0;
            U8_NEXT(start, at, size, c);
            if (c < 0)
                return std::unexpected(std::string(what) + " is not UTF-8");
        }
        std::string out(reinterpret_cast<const char*>(start), *length);
        m_at += *length;
        return out;
    }

    [[nodiscard]] std::vector<float> floats(std::size_t count)
    {
        std::vector<float> out(count);
        if (count > 0)
            std::memcpy(out.data(), m_bytes.data() + m_at, count * sizeof(float));
        m_at += count * sizeof(float);
        return out;
    }

    void skip(std::size_t bytes) { m_at += bytes; }

private:
    std::span<const unsigned char> m_bytes;
    std::size_t m_at = 0;
};

std::expected<voice::VoicePack, std::string> decode_pack(Cursor& cursor)
{
    voice::VoicePack pack;
    // Each row takes at least its vector count, each vector at least its float count.
    const auto rows = cursor.count("row count", 1);
    if (!rows)
        return std::unexpected(rows.error());
    pack.rows.reserve(*rows);
    for (std::size_t r = 0; r < *rows; ++r) {
        const auto vectors = cursor.count("vector count", 1);
        if (!vectors)
            return std::unexpected(vectors.error());
        std::optional<std::vector<float>> first;
        for (std::size_t v = 0; v < *vectors; ++v) {
            const auto floats = cursor.count("float count", sizeof(float));
            if (!floats)
                return std::unexpected(floats.error());
            if (v == 0)
                first = cursor.floats(*floats);
            else
                cursor.skip(*floats * sizeof(float));
        }
        pack.rows.push_back(std::move(first));
    }
    return pack;
}

} // namespace

std::expected<voice::VoiceMap, std::string> decode_voices(std::span<const unsigned char> bytes)
{
    Cursor cursor(bytes);
    // An entry takes at least its name length and its row count.
    const auto entries = cursor.count("entry count", 2);
    if (!entries)
        return std::unexpected(entries.error());
    voice::VoiceMap voices;
    for (std::size_t e = 0; e < *entries; ++e) {
        auto name = cursor.text("voice name");
        if (!name)
            return std::unexpected(name.error());
        auto pack = decode_pack(cursor);
        if (!pack)
            return std::unexpected(pack.error());
        voices.insert_or_assign(std::move(*name), std::move(*pack));
    }
    return voices;
}

} // namespace fendrel_tts::internal
