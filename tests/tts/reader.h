// The read-aloud task under test: the memory platform on the real clock, the cloud speech
// endpoint on loopback answering per sentence, and the task running on a thread the test joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/speech_endpoint.h"
#include "tts/playback/playback.h"
#include "tts/reading/engine.h"
#include "tts/reading/task.h"
#include "util/channel.h"
#include "util/log.h"

namespace talvine::test {

inline constexpr std::uint32_t tone_rate = 24000;

// A sentence's answer from the cloud: a tone of that pitch and length, as WAV.
[[nodiscard]] std::string tone_body(double seconds, double hz = 440);

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts tts::run on its own thread over this platform; none means not signed in. Without an
    // engine source, on-device sentences use the process's engine.
    void start_task(std::optional<std::string> bearer = std::string("tok-reader"),
                    tts::OnDeviceEngineSource on_device = {});
    void send(tts::Cmd command);
    // Every sentence of text answered with a short tone, held back when hold is set.
    void answer_all(const std::string& text, double seconds = 0.05, bool hold = false);
    // Answers each sentence as given, starts the task and has it read them as one text.
    void read_aloud(const std::vector<std::pair<std::string, test::Reply>>& sentences);

    // "tts:state" events so far, each as "<state> <index>/<total> <text>".
    [[nodiscard]] std::vector<std::string> states() const;
    bool wait_for_state(const std::string& state, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_for_states(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The memory sink the audio thread opened, once it has.
    [[nodiscard]] std::shared_ptr<platform::memory::MemoryAudioSink> sink() const;
    [[nodiscard]] std::size_t appended() const;

    util::LogCapture logs;
    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path()});
    std::unique_ptr<test::HttpServer> server;
    std::optional<tts::playback::AudioPlayer> player;

private:
    std::optional<util::Sender<tts::Cmd>> m_commands;
    std::jthread m_task;
};

// "<state> <index>/<total> <text>" for one payload.
[[nodiscard]] std::string state_line(const nlohmann::ordered_json& payload);

} // namespace talvine::test
