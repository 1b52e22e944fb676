// Assembly of the desktop platform.
#include "platform/linux/desktop.h"

#include "platform/linux/audio_input.h"
#include "platform/linux/input.h"
#include "platform/linux/keychain.h"
#include "platform/linux/panel.h"
#include "platform/linux/pasteboard.h"
#include "platform/linux/pulse_output.h"
#include "platform/linux/shell.h"
#include "platform/linux/shortcuts.h"
#include "platform/linux/system.h"
#include "platform/linux/x11.h"
#include "util/clock.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

// Builds the backends in order and bundles them into one constant Platform. The shell comes first
// because the shortcuts hand their jobs to its main loop, and the two share user_input so that the
// time of a hotkey press gets from one to the other. An error from the shell, the shortcuts, the
// key input or the browser ends the assembly and is returned, while a pasteboard error is kept as
// text beside a null pasteboard.
std::expected<AppHandle, std::string> make_desktop_platform(PngCodec png, SignatureKeyReader read_signature_key,
                                                            std::shared_ptr<Environment> environment)
{
    util::Clock& clock = util::system_clock();
    // Hotkey presses reach the shortcuts' connection, not GDK's: the shell shows the panel with their time.
    auto user_input = std::make_shared<x11::UserTime>();
    std::shared_ptr<GtkShell> shell =
        TRY(GtkShell::create(std::move(read_signature_key), clock, std::nullopt, user_input));
    // The lambda holds its own reference, so the shell lives at least as long as the callback
    // given to the shortcuts.
    auto post_to_main = [shell](std::function<void()> job) { shell->run_on_main(std::move(job)); };
    std::shared_ptr<X11Shortcuts> shortcuts =
        TRY(X11Shortcuts::create(std::nullopt, std::move(post_to_main), clock, std::move(user_input)));
    // A pasteboard that cannot be opened costs the clipboard monitor and pasting, not the program.
    auto pasteboard = X11Pasteboard::create(std::nullopt, clock, std::move(png));
    // error() may be read only from a failed result; on success the text stays empty.
    std::string pasteboard_error = pasteboard ? std::string() : pasteboard.error();
    // One object serves as both keys and accessibility below, so the permission reported is that
    // of the connection that sends the chord.
    std::shared_ptr<XTestInput> input = TRY(XTestInput::create(std::nullopt, clock));
    std::shared_ptr<XdgBrowser> browser = TRY(XdgBrowser::create());

    return std::make_shared<const Platform>(Platform{
        .shell = shell,
        .panels = std::make_shared<GtkPanels>(shell),
        .shortcuts = std::move(shortcuts),
        .keychain = std::make_shared<SecretServiceKeychain>(),
        .pasteboard = pasteboard ? *std::move(pasteboard) : nullptr,
        .pasteboard_error = std::move(pasteboard_error),
        .keys = input,
        .accessibility = input,
        .audio_output = std::make_shared<PulseOutput>(clock),
        .audio_input = std::make_shared<PulseAudioInput>(clock),
        .browser = std::move(browser),
        .environment = std::move(environment),
        .random = std::make_shared<KernelRandom>(),
        .connection_owners = std::make_shared<SockDiagOwners>(),
        .clock = &clock,
    });
}

} // namespace talvine::platform::linux_desktop
