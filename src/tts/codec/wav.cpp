// WAV writing and reading. Only 16-bit PCM is read: it is what on-device synthesis writes.
#include "tts/codec/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/log.h"
#include "util/try.h"

namespace talvine::tts::local {

namespace {

// RIFF integers are little-endian, so the low byte goes first: 0x1234 is written as 34 12,
// whatever the byte order of the host.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag)
{
    out.insert(out.end(), tag.begin(), tag.end());
}

// Scales by 32767 and drops the fraction: 0.5 becomes 16383, and -1.0 or anything below it becomes
// -32767, so -32768 is never produced.
std::int16_t to_i16(float sample)
{
    // clamp lets NaN through, and converting NaN to an integer is undefined, so it becomes silence
    // first.
    if (std::isnan(sample))
        return 0;
    return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

} // namespace

std::vector<std::uint8_t> samples_to_wav(std::span<const float> samples, std::uint32_t sample_rate)
{
    const auto data_size = static_cast<std::uint32_t>(2 * samples.size());
    std::vector<std::uint8_t> out;
    out.reserve(44 + 2 * samples.size());
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own 8-byte tag and size: 44 header bytes less 8 is 36. Three
    // samples give a data size of 6, a RIFF size of 42 and 50 bytes in all.
    put_u32(out, 36 + data_size);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    // Format tag 1 is PCM; the 1 after it is the channel count. With one 16-bit channel a frame is
    // 2 bytes, hence the byte rate of twice the sample rate below.
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, sample_rate);
    put_u32(out, sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_size);
    for (float sample : samples)
        put_u16(out, static_cast<std::uint16_t>(to_i16(sample)));
    return out;
}

} // namespace talvine::tts::local

namespace talvine::tts::playback {

namespace {

constexpr std::uint16_t format_pcm = 1;

struct Format {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
};

// Does no bounds check: the caller must know that at + 1 lies within bytes.
std::uint16_t get_u16(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool has_tag(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag)
{
    return bytes.size() >= at + tag.size() && std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0;
}

std::string error(std::string_view text)
{
    return util::str_cat("WAV: ", text);
}

std::expected<Format, std::string> read_format(std::span<const std::uint8_t> chunk)
{
    if (chunk.size() < 16)
        return std::unexpected(error("format chunk too short"));
    // Bytes 8 to 13, the byte rate and frame size, are skipped, as is any extension past byte 16.
    return Format{get_u16(chunk, 0), get_u16(chunk, 2), get_u32(chunk, 4), get_u16(chunk, 14)};
}

std::expected<void, std::string> check_format(const Format& format)
{
    if (format.tag != format_pcm || format.bits != 16)
        return std::unexpected(
            error(util::str_cat("unsupported format ", format.tag, " with ", format.bits, " bits (16-bit PCM only)")));
    // Zero channels would make to_pcm divide by zero.
    if (format.channels == 0)
        return std::unexpected(error("0 channels"));
    if (format.sample_rate == 0)
        return std::unexpected(error("sample rate 0"));
    return {};
}

PcmAudio to_pcm(const Format& format, std::span<const std::uint8_t> data)
{
    const std::size_t frame_bytes = 2 * std::size_t{format.channels};
    // Only whole frames count: 10 bytes of stereo hold two 4-byte frames, so 4 samples, and the
    // last 2 bytes are dropped.
    const std::size_t count = data.size() / frame_bytes * format.channels;
    PcmAudio pcm{std::vector<std::int16_t>(count), format.channels, format.sample_rate};
    for (std::size_t i = 0; i < count; ++i)
        pcm.samples[i] = static_cast<std::int16_t>(get_u16(data, 2 * i));
    return pcm;
}

} // namespace

bool is_wav(std::span<const std::uint8_t> bytes)
{
    return has_tag(bytes, 0, "RIFF") && has_tag(bytes, 8, "WAVE");
}

// Walks the chunks in file order and returns at the first data chunk. Unknown chunks are stepped
// over, and an empty data chunk gives audio without samples.
std::expected<PcmAudio, std::string> read_wav(std::span<const std::uint8_t> bytes)
{
    if (!is_wav(bytes))
        return std::unexpected(error("not a RIFF/WAVE file"));
    std::optional<Format> format;
    std::size_t at = 12;
    // A full chunk header must remain, which also keeps the subtraction of body below from
    // wrapping.
    while (at + 8 <= bytes.size()) {
        const std::size_t body = at + 8;
        // A chunk claiming more than the file holds is cut at the end of the file.
        const std::size_t size = std::min<std::size_t>(get_u32(bytes, at + 4), bytes.size() - body);
        const auto chunk = bytes.subspan(body, size);
        // The first format chunk counts; later ones are skipped like unknown chunks.
        if (has_tag(bytes, at, "fmt ") && !format)
            format = TRY(read_format(chunk));
        if (has_tag(bytes, at, "data")) {
            if (!format)
                return std::unexpected(error("data chunk before format chunk"));
            TRY(check_format(*format));
            return to_pcm(*format, chunk);
        }
        // Chunks are padded to an even size.
        at = body + size + (size & 1);
    }
    return std::unexpected(error(format ? "no data chunk" : "no format chunk"));
}

} // namespace talvine::tts::playback
