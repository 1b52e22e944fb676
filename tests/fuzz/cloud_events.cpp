// Cloud dictation events: each line of the input is one WebSocket text frame, read by the strict
// event reader, and the events read go into one transcript, whose text is read after each event
// it takes, as a stream's frames do.
#include "stt/cloud.h"

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    std::string_view frames = talvine::fuzz::as_text(data, size);
    talvine::stt::cloud::TranscriptState transcript;
    while (!frames.empty()) {
        const std::size_t end = std::min(frames.find('\n'), frames.size());
        auto event = talvine::stt::cloud::read_event(frames.substr(0, end));
        if (event && transcript.update(std::move(*event)) == talvine::stt::cloud::TranscriptState::Fold::Taken)
            (void)transcript.full_text();
        frames.remove_prefix(std::min(end + 1, frames.size()));
    }
    return 0;
}
