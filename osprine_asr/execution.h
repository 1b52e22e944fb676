// How the model's ONNX Runtime sessions are set up: thread counts and an optional last word on
// the session options.
#pragma once

#include <cstddef>
#include <functional>

#include "osprine_asr/error.h"

struct OrtSessionOptions;

namespace osprine_asr::execution {

struct ModelConfig {
    std::size_t intra_threads = 1;
    std::size_t inter_threads = 1;
    // Called last with the options of each session; empty for none.
    std::function<Result<void>(OrtSessionOptions&)> builder_hook;

    // Layout-level graph optimisation, then the thread counts, then the hook. No execution
    // provider is added: the sessions run on the default CPU provider.
    [[nodiscard]] Result<void> apply_to_session_builder(OrtSessionOptions& builder) const;
};

} // namespace osprine_asr::execution
