// The desktop platform: every Linux backend of the OS layer, bundled as the application handle.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace talvine::platform::linux_desktop {

// Opens $DISPLAY, so it must be called on the thread that will run the shell's loop. Fails when
// the display or one of the X11 backends cannot be had. Times are on util::system_clock(). What
// the backends take from the application above them: the PNG codec the pasteboard exchanges
// images through, and the reader of the updater's signature key. The environment is made first
// thing in main, where the program's secrets are taken out of the process environment.
[[nodiscard]] std::expected<AppHandle, std::string> make_desktop_platform(PngCodec png,
                                                                          SignatureKeyReader read_signature_key,
                                                                          std::shared_ptr<Environment> environment);

} // namespace talvine::platform::linux_desktop
