// Where the engine's diagnostics go: the handler installed with set_log_handler, or nowhere.
#pragma once

#include <string_view>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::internal {

void log(LogLevel level, std::string_view target, std::string_view message);

} // namespace fendrel_tts::internal
