// The capture threads on the PulseAudio microphone of a server whose only source is a null sink's
// monitor, as on a machine whose microphone is gone, while a tone plays into the sink.
#include "stt/capture.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/audio_input.h"
#include "platform/linux/pulse_output.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "util/log.h"

namespace talvine::stt {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 20s;

TEST(CaptureOnPulse, ASinksMonitorIsNoDefaultInputDeviceAndNothingIsRecorded)
{
    const auto pulse = test::PulseServer::start("talvine_speakers", test::Microphone::Gone);
    ASSERT_OK(pulse);
    const auto memory = platform::memory::make_memory_platform({});
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->audio_input = std::make_shared<platform::linux_desktop::PulseAudioInput>(util::system_clock());
    os->audio_output = std::make_shared<platform::linux_desktop::PulseOutput>(util::system_clock());
    const platform::AppHandle app = os;
    auto sink = app->audio_output->open_default();
    ASSERT_OK(sink);
    (*sink)->append(test::sine(440, 48000, 1, 10.0), 1, 48000);

    enum class Kind { OnDevice, Cloud };
    for (const Kind kind : {Kind::OnDevice, Kind::Cloud}) {
        SCOPED_TRACE(kind == Kind::OnDevice ? "on-device" : "cloud");
        util::LogCapture log;
        auto blocks = util::channel<capture::Block>();
        auto pcm = util::channel<cloud::PcmBlock>();
        auto [init, init_rx] = util::oneshot<capture::InitResult>();
        auto [stop, stop_rx] = util::oneshot<>();
        // The thread owns both senders, so both channels close when it ends.
        std::jthread thread([app, kind, block_tx = std::move(blocks.sender), pcm_tx = std::move(pcm.sender),
                             init = std::move(init), stop_rx = std::move(stop_rx)]() mutable {
            if (kind == Kind::Cloud)
                return cloud::run_mic(app, std::move(pcm_tx), std::move(init), std::move(stop_rx));
            std::vector<util::Sender<capture::Block>> fan_out;
            fan_out.push_back(std::move(block_tx));
            capture::run_mic(app, std::move(fan_out), std::move(init), std::move(stop_rx));
        });
        // Gone before the thread is joined, should capture have started after all.
        const auto stop_tx = std::move(stop);

        const auto result = init_rx.recv_for(patience);
        ASSERT_OK(result) << "no init report";
        ASSERT_FALSE(result->has_value()) << "capture started";
        EXPECT_EQ(result->error(), "no default input device");
        EXPECT_EQ(pulse.value()->client_recordings(), 0u);
        EXPECT_EQ(log.out(), "") << "no mic line before a device is found";
        // With no stop sent the thread ends by itself, having sent no block.
        thread.join();
        EXPECT_EQ(blocks.receiver.try_recv().error(), util::TryRecvError::Closed);
        EXPECT_EQ(pcm.receiver.try_recv().error(), util::TryRecvError::Closed);
    }
}

} // namespace
} // namespace talvine::stt
