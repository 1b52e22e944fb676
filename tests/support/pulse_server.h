// A private PulseAudio server for tests: one null sink, in a temporary directory of its own, and
// stopped by its pid. While it runs, this process's environment sends libpulse (ours and the
// tools the tests start) to it, never to the user's own server or home directory.
#pragma once

#include <sys/types.h>

#include <chrono>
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

class PulseServer {
public:
    // Starts `pulseaudio` with a null sink named sink_name and the native protocol, and waits
    // until it answers.
    [[nodiscard]] static std::expected<std::unique_ptr<PulseServer>, std::string> start(std::string sink_name);

    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    [[nodiscard]] const std::string& sink_name() const { return m_sink_name; }
    // What the null sink plays, as a source to record.
    [[nodiscard]] std::string monitor() const { return m_sink_name + ".monitor"; }
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Kills the server and starts it again at the same place, as a user's restart of it does:
    // every client's connection is gone, and a new one reaches the new server.
    [[nodiscard]] std::expected<void, std::string> restart();

private:
    PulseServer(test::TempDir dir, std::string sink_name);

    // Points this process's environment at the server's place, once.
    void redirect_environment();
    std::expected<void, std::string> launch();

    test::TempDir m_temp;
    std::filesystem::path m_dir = m_temp.path();
    std::string m_sink_name;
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
