// The interface of an on-device recognition engine, as dictation sessions drive it. One owner at a
// time (the cache, a session or a warm-up thread); moved between threads, never shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvine::stt {

class SttEngine {
public:
    virtual ~SttEngine() = default;
    // A block of mono samples at 16 kHz in [-1, 1]. The whole running transcript when at least one
    // model step ran during this call, otherwise none.
    virtual std::optional<std::string> push(const std::vector<float>& samples) = 0;
    // Processes what is still buffered; the final transcript with its closing punctuation.
    virtual std::string finish() = 0;
    // A new utterance on the same loaded model.
    virtual void reset() = 0;
};

} // namespace talvine::stt
