#include "fendrel_tts/src/voices_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <unicode/utf8.h>

#include "util/try.h"

namespace fendrel_tts {

namespace internal {

namespace {

using error::FendrelError;

// A row is marked where it begins at least this many bytes past the last mark, so reaching a row
// walks fewer bytes than this, whatever the rows before it hold, and the marks take at most a
// quarter of the file's size.
constexpr std::size_t mark_spacing = 64;

// Reads the file's numbers, little-endian, failing with the first shortfall it meets.
class Cursor {
public:
    explicit Cursor(std::span<const unsigned char> bytes, std::size_t at = 0)
        : m_bytes(bytes)
        , m_at(at)
    {
    }

    [[nodiscard]] std::size_t at() const { return m_at; }
    [[nodiscard]] std::size_t remaining() const { return m_bytes.size() - m_at; }

    // 0 to 250 in one byte; 251, 252 and 253 announce 2, 4 and 8 bytes; 254 and 255 are invalid.
    [[nodiscard]] std::expected<std::uint64_t, std::string> varint(std::string_view what)
    {
        if (remaining() < 1)
            return std::unexpected("file ends before " + std::string(what));
        const unsigned char marker = m_bytes[m_at++];
        std::size_t width = 0;
        // clang-format off
        switch (marker) {
        case 251: width = 2; break;
        case 252: width = 4; break;
        case 253: width = 8; break;
        case 254:
        case 255: return std::unexpected("invalid integer marker " + std::to_string(marker) + " in " + std::string(what));
        default: return marker;
        }
        // clang-format on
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
        const std::uint64_t value = TRY(varint(what));
        if (value > remaining() / min_size)
            return std::unexpected(std::string(what) + " " + std::to_string(value) + " exceeds the " +
                                   std::to_string(remaining()) + " bytes left");
        return static_cast<std::size_t>(value);
    }

    [[nodiscard]] std::expected<std::string_view, std::string> text(std::string_view what)
    {
        const std::size_t length = TRY(count(what, 1));
        const auto* start = m_bytes.data() + m_at;
        const auto size = static_cast<std::int32_t>(length);
        for (std::int32_t at = 0; at < size;) {
            UChar32 c = 0;
            U8_NEXT(start, at, size, c);
            if (c < 0)
                return std::unexpected(std::string(what) + " is not UTF-8");
        }
        m_at += length;
        return std::string_view(reinterpret_cast<const char*>(start), length);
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

// One row: its vector count, then each vector's float count and floats.
std::expected<void, std::string> check_row(Cursor& cursor)
{
    // Each vector takes at least its float count.
    const std::size_t vectors = TRY(cursor.count("vector count", 1));
    for (std::size_t v = 0; v < vectors; ++v) {
        const std::size_t floats = TRY(cursor.count("float count", sizeof(float)));
        cursor.skip(floats * sizeof(float));
    }
    return {};
}

bool is_voice_name(std::string_view name)
{
    static const std::unordered_set<std::string_view> names = [] {
        std::unordered_set<std::string_view> out;
        for (std::uint32_t i = 0; i < voice::voice_count; ++i)
            out.insert(voice::Voice::of(i)->get_name());
        return out;
    }();
    return names.contains(name);
}

std::string system_message(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Opened without blocking, so a FIFO of that name cannot stall the load before it is refused;
// only a regular file has an end to read to.
std::expected<std::vector<unsigned char>, std::string> read_whole(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(system_message(errno));
    struct stat info {};
    std::expected<std::vector<unsigned char>, std::string> bytes;
    if (::fstat(fd, &info) != 0)
        bytes = std::unexpected(system_message(errno));
    else if (!S_ISREG(info.st_mode))
        bytes = std::unexpected(std::string("not a regular file"));
    else
        bytes->reserve(static_cast<std::size_t>(info.st_size));
    while (bytes) {
        unsigned char buffer[64 * 1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            bytes = std::unexpected(system_message(errno));
        if (got <= 0)
            break;
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

} // namespace

std::expected<voice::VoiceMap, std::string> decode_voices(std::vector<unsigned char> bytes)
{
    const auto file = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    Cursor cursor(*file);
    // An entry takes at least its name length and its row count.
    const std::size_t entries = TRY(cursor.count("entry count", 2));
    voice::VoiceMap voices;
    for (std::size_t e = 0; e < entries; ++e) {
        const std::string_view name = TRY(cursor.text("voice name"));
        // Each row takes at least its vector count.
        const std::size_t rows = TRY(cursor.count("row count", 1));
        std::vector<voice::VoicePack::RowMark> marks;
        for (std::size_t r = 0; r < rows; ++r) {
            if (marks.empty() || cursor.at() - marks.back().offset >= mark_spacing)
                marks.push_back({r, cursor.at()});
            TRY(check_row(cursor));
        }
        if (is_voice_name(name))
            voices.insert_or_assign(std::string(name), voice::VoicePack(file, std::move(marks), rows));
    }
    return voices;
}

std::expected<voice::VoiceMap, FendrelError> load_voices(const std::filesystem::path& path)
{
    auto bytes = read_whole(path);
    if (!bytes)
        return std::unexpected(FendrelError{FendrelError::Kind::Io, path.string() + ": " + bytes.error()});
    auto voices = decode_voices(std::move(*bytes));
    if (!voices)
        return std::unexpected(FendrelError{FendrelError::Kind::Decode, voices.error()});
    return std::move(*voices);
}

} // namespace internal

namespace voice {

VoicePack::VoicePack(std::shared_ptr<const std::vector<unsigned char>> file, std::vector<RowMark> marks,
                     std::size_t row_count)
    : m_file(std::move(file))
    , m_marks(std::move(marks))
    , m_row_count(row_count)
{
}

// Starts at the row's mark; the file was checked whole when it was decoded.
std::optional<std::vector<float>> VoicePack::style(std::size_t row) const
{
    if (!m_file || row >= m_row_count || m_marks.empty())
        return std::nullopt;
    const auto after = std::upper_bound(m_marks.begin(), m_marks.end(), row,
                                        [](std::size_t wanted, const RowMark& mark) { return wanted < mark.row; });
    const RowMark& mark = *std::prev(after);
    internal::Cursor cursor(*m_file, mark.offset);
    for (std::size_t r = mark.row; r < row; ++r) {
        if (!internal::check_row(cursor))
            return std::nullopt;
    }
    const auto vectors = cursor.count("vector count", 1);
    if (!vectors || *vectors == 0)
        return std::nullopt;
    const auto floats = cursor.count("float count", sizeof(float));
    if (!floats)
        return std::nullopt;
    return cursor.floats(*floats);
}

} // namespace voice

} // namespace fendrel_tts
