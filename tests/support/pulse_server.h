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

namespace talvine::test {

// Whether the server has a microphone besides the null sink.
enum class Microphone {
    // A source remapped from the null sink's monitor: a real source, not a monitor, and the
    // default one, which records what the sink plays.
    HearsTheSink,
    // None at all: the sink's monitor is left as the default source, as on a machine whose
    // microphone was unplugged.
    Gone,
};

class Recording;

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
    // Kills the server, as a crash does: every client's connection is gone, and nobody reaches
    // the server until it comes back.
    [[nodiscard]] std::expected<void, std::string> kill_server();
    // Starts the killed server again at the same place, as a server that comes up late does.
    [[nodiscard]] std::expected<void, std::string> come_back();
    // Stops the server's process, as a server that hangs: every connection stays open and nothing
    // is answered or played until thaw().
    void freeze();
    void thaw();
    // Starts the killed server again at the same place with the sink's monitor recorded before
    // any other client can reach it, so that a client reconnecting at once is heard from its
    // first sample.
    [[nodiscard]] std::expected<Recording, std::string> come_back_recorded(std::uint16_t channels,
                                                                           std::uint32_t sample_rate);

private:
    PulseServer(test::TempDir dir, std::string sink_name, Microphone microphone);

    // Points this process's environment at the server's place, once.
    void redirect_environment();
    // The native protocol listens at `socket`, or where clients look for it when none is given.
    std::expected<void, std::string> launch(const std::optional<std::filesystem::path>& socket = std::nullopt);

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
    // Returns once audio is flowing, so nothing played afterwards is missed. server: where to
    // reach the server, when not where libpulse looks by default.
    [[nodiscard]] static std::expected<Recording, std::string> start(
        const std::string& source, std::uint16_t channels, std::uint32_t sample_rate,
        const std::optional<std::string>& server = std::nullopt);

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
[[nodiscard]] bool eventually(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace talvine::test
