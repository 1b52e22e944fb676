// The desktop clipboard tests' fixture.
#include "desktop_fixture.h"

#include <fstream>
#include <regex>

#include "media/media.h"
#include "platform/events.h"
#include "support/expected.h"
#include "support/pulse_server.h"

namespace talvine::clipboard {

using platform::linux_desktop::e2e::Child;
using platform::linux_desktop::e2e::Launch;
using platform::linux_desktop::e2e::require;
using platform::linux_desktop::e2e::start_timeout;

Resident resident()
{
    std::ifstream status("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    // Picks the number out of a line such as "VmRSS:   10240 kB", so the results are in kB. A
    // field that is not found fails the test but yields 0, and the test goes on.
    const auto field = [&](const char* name) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(text, match, std::regex(std::string(name) + ":\\s+(\\d+) kB"))) << name;
        return match.empty() ? 0 : std::stoull(match[1]);
    };
    return {field("VmRSS"), field("VmHWM")};
}

void reset_peak()
{
    // On Linux, writing 5 here sets the VmHWM peak back to the present resident size, so a later
    // resident() reports the peak reached since this call.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::expected<std::optional<platform::ClipboardText>, platform::ReadError> CountingPasteboard::read_text()
{
    // Counted before the read is passed on, so reads that fail or find no text count too.
    ++m_text_reads;
    return m_inner.read_text();
}

std::expected<std::optional<platform::Image>, platform::ReadError> CountingPasteboard::read_image()
{
    ++m_image_reads;
    return m_inner.read_image();
}

std::unique_ptr<platform::linux_desktop::X11Pasteboard> DesktopMonitorTest::make_pasteboard()
{
    return require(platform::linux_desktop::X11Pasteboard::create(server.display(), clock, media::png_codec()),
                   "the pasteboard");
}

std::shared_ptr<db::Store> DesktopMonitorTest::open_store()
{
    auto opened = world.open(dir.path() / "talvine.db");
    EXPECT_OK(opened);
    // A failed open is reported above and gives a null store, which the caller must expect.
    return opened.value_or(nullptr);
}

void DesktopMonitorTest::wait_for_change(std::uint64_t before)
{
    // The count passed in must be read before the change is set off; read afterwards, it would
    // already include the change and the wait would run to its timeout.
    EXPECT_TRUE(test::eventually([&] { return pasteboard->change_count() != before; }, start_timeout))
        << "the clipboard never changed";
}

Child DesktopMonitorTest::xclip_copies(const std::string& target, const std::string& bytes)
{
    const std::uint64_t before = pasteboard->change_count();
    const std::filesystem::path file = dir.path() / "copied";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip starts.
    std::ofstream(file, std::ios::binary) << bytes;
    // With -quiet xclip stays in the foreground, so the child returned is itself the process
    // serving the selection, and the caller holds it.
    Child child = require(Child::start(Launch{
                              .argv = {"xclip", "-selection", "clipboard", "-t", target, "-i", file.string(), "-quiet"},
                              .env = {{"DISPLAY", server.display()}},
                              .log = dir.path() / "xclip.log",
                          }),
                          "xclip");
    wait_for_change(before);
    return child;
}

std::vector<std::optional<std::string>> DesktopMonitorTest::clip_texts()
{
    // At most 100 clips are read. Clips without text keep their place as empty entries, and a
    // failed listing is reported and gives an empty list.
    const auto clips = store->list_clips(100);
    EXPECT_OK(clips);
    std::vector<std::optional<std::string>> texts;
    for (const db::Clip& clip : clips.value_or(std::vector<db::Clip>{}))
        texts.push_back(clip.text);
    return texts;
}

std::vector<nlohmann::ordered_json> DesktopMonitorTest::events(std::string_view name) const
{
    std::vector<nlohmann::ordered_json> payloads;
    // Payloads are copied out in the order the shell holds them, and an event that was not emitted
    // gives an empty list.
    for (const auto& emitted : os.shell->emitted()) {
        if (emitted.event == name)
            payloads.push_back(emitted.payload);
    }
    return payloads;
}

} // namespace talvine::clipboard
