// The permission the synthetic key chords need, and the system page that grants it.
#pragma once

#include "platform/platform.h"

namespace talvine::accessibility {

// Starts opening the system's accessibility settings and returns at once; a failure is ignored.
void open_settings(const platform::AppHandle& app);

} // namespace talvine::accessibility
