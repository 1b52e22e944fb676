// A private PulseAudio server for tests: one null sink and a microphone that hears it, in a
// temporary directory of its own, and stopped by its pid. While it runs, this process's
// environment sends libpulse (ours and the tools the tests start) to it, never to the user's own
// server or home directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace talvine::tests {

// Whether the server has a microphone besides the null sink.
enum class Microphone {
    // A source remapped from the null sink's monitor: a real source, not a monitor, and the
    // default one, which records what the sink plays.
    HearsTheSink,
    // None at all: the sink's monitor is left as the default source, as on a machine whose
    // microphone was unplugged.
    Gone,
};

class PulseServer {
public:
    // Starts `pulseaudio` with a null sink named sink_name, the microphone asked for and the
    // native protocol, and waits until it answers.
    [[nodiscard]] static std::expected<std::unique_ptr<PulseServer>, std::string> start(
        std::string sink_name, Microphone microphone = Microphone::HearsTheSink);

    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    [[nodiscard]] const std::string& sink_name() const { return m_sink_name; }
    // What the null sink plays, as a source to record.
    [[nodiscard]] std::string monitor() const { return m_sink_name + ".monitor"; }
    // The microphone's source, with Microphone::HearsTheSink.
    [[nodiscard]] std::string microphone() const { return m_sink_name + ".mic"; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // How many streams clients record now; a remapped source's own recording of its master is
    // not a client's.
    [[nodiscard]] std::expected<std::size_t, std::string> client_recordings() const;

    // Kills the server and starts it again at the same place, as a user's restart of it does:
    // every client's connection is gone, and a new one reaches the new server.
    [[nodiscard]] std::expected<void, std::string> restart();

private:
    PulseServer(test::TempDir dir, std::string sink_name, Microphone microphone);

    // Points this process's environment at the server's place, once.
    void redirect_environment();
    std::expected<void, std::string> launch();

    test::TempDir m_temp;
    std::filesystem::path m_dir = m_temp.path();
    std::string m_sink_name;
    Microphone m_microphone;
    pid_t m_pid = -1;
    // The variables this server replaced, and what they held before.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_env;
};

// Records a source with parec as interleaved float32 from start() until stop().
class Recording {
public:
    // Returns once audio is flowing, so nothing played afterwards is missed.
    [[nodiscard]] static std::expected<Recording, std::string> start(const std::string& source, std::uint16_t channels,
                                                                     std::uint32_t sample_rate);

    Recording(Recording&& other) noexcept;
    Recording& operator=(Recording&&) = delete;
    ~Recording();

    // Ends the recording and answers what it holds.
    [[nodiscard]] std::expected<std::vector<float>, std::string> stop();

private:
    Recording(std::filesystem::path file, pid_t pid);

    std::filesystem::path m_file;
    pid_t m_pid = -1;
};

// Polls `done` every 10 ms of real time until it holds or `limit` has passed; answers its last value.
[[nodiscard]] bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace talvine::tests
