// MP3 decoding with libmpg123 in feed mode: the whole sentence is fed at once, then decoded frame
// by frame to signed 16-bit samples, no more than one sentence may hold.
#include "tts/codec/mp3.h"

#include <cstring>
#include <memory>

#include <mpg123.h>

#include "util/log.h"
#include "util/try.h"

namespace talvine::tts::playback {

namespace {

struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

DecodeError error(std::string_view text, DecodeError::Kind kind = DecodeError::Kind::Unreadable)
{
    return DecodeError{kind, util::str_cat("MP3: ", text)};
}

bool is_frame_header(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < 4 || bytes[0] != 0xff || (bytes[1] & 0xe0) != 0xe0)
        return false;
    const int version = (bytes[1] >> 3) & 3;
    const int layer = (bytes[1] >> 1) & 3;
    const int bitrate = bytes[2] >> 4;
    const int rate = (bytes[2] >> 2) & 3;
    // The reserved values of each field.
    return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

// Only 16-bit output, at any rate and either channel layout the stream has.
std::expected<Handle, DecodeError> open_handle()
{
    int code = MPG123_OK;
    Handle handle(mpg123_new(nullptr, &code));
    if (!handle)
        return std::unexpected(error(mpg123_plain_strerror(code)));
    mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_format_none(handle.get());
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
        mpg123_format(handle.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(handle.get()) != MPG123_OK)
        return std::unexpected(error(mpg123_strerror(handle.get())));
    return handle;
}

// Takes the stream's output format; a stream whose format changes part-way is refused, since
// its samples could not be told apart afterwards.
std::expected<void, DecodeError> take_format(mpg123_handle* handle, PcmAudio& pcm)
{
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK)
        return std::unexpected(error(mpg123_strerror(handle)));
    const bool first = pcm.channels == 0;
    const auto new_channels = static_cast<std::uint16_t>(channels);
    const auto new_rate = static_cast<std::uint32_t>(rate);
    if (!first && (new_channels != pcm.channels || new_rate != pcm.sample_rate))
        return std::unexpected(error("the format changes within the stream"));
    pcm.channels = new_channels;
    pcm.sample_rate = new_rate;
    return {};
}

// A frame past the length LAME's Info frame gives decodes to no bytes and no buffer at all.
std::expected<void, DecodeError> append_samples(PcmAudio& pcm, const unsigned char* audio, std::size_t bytes)
{
    const std::size_t count = bytes / sizeof(std::int16_t);
    if (audio == nullptr || count == 0)
        return {};
    if (count > max_sentence_samples - pcm.samples.size())
        return std::unexpected(error("more than ten minutes of audio", DecodeError::Kind::TooLong));
    const std::size_t old_size = pcm.samples.size();
    pcm.samples.resize(old_size + count);
    std::memcpy(pcm.samples.data() + old_size, audio, count * sizeof(std::int16_t));
    return {};
}

} // namespace

bool is_mp3(std::span<const std::uint8_t> bytes)
{
    const bool id3 = bytes.size() >= 10 && std::memcmp(bytes.data(), "ID3", 3) == 0;
    return id3 || is_frame_header(bytes);
}

std::expected<PcmAudio, DecodeError> decode_mp3(std::span<const std::uint8_t> bytes)
{
    const Handle handle = TRY(open_handle());
    if (mpg123_feed(handle.get(), bytes.data(), bytes.size()) != MPG123_OK)
        return std::unexpected(error(mpg123_strerror(handle.get())));
    PcmAudio pcm;
    while (true) {
        off_t frame = 0;
        unsigned char* audio = nullptr;
        std::size_t size = 0;
        const int code = mpg123_decode_frame(handle.get(), &frame, &audio, &size);
        if (code == MPG123_NEW_FORMAT) {
            TRY(take_format(handle.get(), pcm));
            continue;
        }
        if (code == MPG123_NEED_MORE || code == MPG123_DONE)
            break;
        if (code != MPG123_OK)
            return std::unexpected(error(mpg123_strerror(handle.get())));
        TRY(append_samples(pcm, audio, size));
    }
    if (pcm.channels == 0)
        return std::unexpected(error("no audio frames"));
    return pcm;
}

} // namespace talvine::tts::playback
