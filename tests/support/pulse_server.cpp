// The test PulseAudio server and the parec recorder, both child processes stopped by their pids.
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/clock.h"
#include "util/log.h"
#include "util/try.h"

// Launching points this process's environment at a private directory, spawns the daemon and takes
// its pid from the pid file, because the process spawned first has exited by then. Killing and
// freezing signal that stored pid, and a revived server reuses the same directory, so clients find
// it where the old one was. A recorder writes raw samples to a temporary file that is decoded only
// after its parec process has ended. The server's destructor restores the environment, so the
// server has to outlive the commands that find it that way.
extern char** environ;

namespace talvine::test {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string; process_gone() and launch() count on that
// instead of an error.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts argv[0] from PATH with stdout and stderr going to `output`.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args, const std::filesystem::path& output)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in order: stdout has to be the file before stderr becomes a copy of it.
    // O_TRUNC makes a relaunch start its log afresh.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int code = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0)
        return std::unexpected(util::str_cat("cannot start ", args[0], ": ", std::strerror(code)));
    return pid;
}

// The daemon is not our child once it has forked away, so its end is seen in /proc.
bool process_gone(pid_t pid)
{
    const std::string stat = read_text(util::str_cat("/proc/", pid, "/stat"));
    if (stat.empty())
        return true;
    // The command name stands in parentheses and may itself hold a ')', so the state letter is
    // sought after the last one: in "4242 (pulseaudio) Z 1" the Z is two characters on. A zombie
    // has ended, yet keeps its /proc entry until its parent collects it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// For a direct child with a positive pid; waits without a limit for it to exit.
void end_child(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    util::Clock& clock = util::system_clock();
    const util::Nanos deadline = clock.monotonic() + limit;
    while (!done()) {
        // Asks once more at the deadline, so a condition that came true during the last sleep
        // still counts.
        if (clock.monotonic() >= deadline)
            return done();
        clock.sleep_for(10ms);
    }
    return true;
}

PulseServer::PulseServer(test::TempDir dir, std::string sink_name, Microphone microphone)
    : m_temp(std::move(dir))
    , m_sink_name(std::move(sink_name))
    , m_microphone(microphone)
{
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(std::string sink_name,
                                                                            Microphone microphone)
{
    // The object exists before launch() runs, so after a failed launch its destructor still puts
    // the environment back.
    std::unique_ptr<PulseServer> server(new PulseServer(test::TempDir("pulse"), std::move(sink_name), microphone));
    TRY(server->launch());
    return server;
}

void PulseServer::redirect_environment()
{
    for (const char* sub : {"run", "home", "config"})
        std::filesystem::create_directories(m_dir / sub);
    const std::string run = (m_dir / "run").string();
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"HOME", (m_dir / "home").string()},
        {"XDG_RUNTIME_DIR", run},
        {"XDG_CONFIG_HOME", (m_dir / "config").string()},
        {"PULSE_SERVER", "unix:" + run + "/pulse/native"},
        {"PULSE_SINK", std::nullopt},
        {"PULSE_SOURCE", std::nullopt},
        {"PULSE_COOKIE", std::nullopt},
    };
    // The old value is copied before setenv can invalidate the pointer from getenv. A variable
    // that was not set is kept as nullopt, and the destructor unsets it again.
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        m_saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

std::expected<void, std::string> PulseServer::launch(const std::optional<std::filesystem::path>& socket)
{
    // A relaunch skips this: saving again would record the redirected values as the ones to
    // restore.
    if (m_saved_env.empty())
        redirect_environment();
    const auto log = m_dir / "pulseaudio.log";
    // clang-format off
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
                                      "--system=no", "-L", "module-null-sink sink_name=" + m_sink_name};
    // clang-format on
    // The server prefers any real source to a monitor as its default.
    if (m_microphone == Microphone::HearsTheSink)
        args.insert(args.end(),
                    {"-L", util::str_cat("module-remap-source source_name=", microphone(), " master=", monitor())});
    // Given a side socket, the server listens there alone, and come_back_recorded() builds on
    // that.
    args.insert(args.end(), {"-L", socket ? "module-native-protocol-unix socket=" + socket->string()
                                          : "module-native-protocol-unix"});
    const pid_t launcher = TRY(spawn(args, log));
    // With --daemonize the first process leaves once the server is ready.
    int status = 0;
    waitpid(launcher, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(util::str_cat("pulseaudio did not start: ", read_text(log)));
    // XDG_RUNTIME_DIR points at `run`, so the daemon's pid file is here. atoi answers 0 for empty
    // text, so a missing file ends in the error below.
    const std::string pid = read_text(m_dir / "run" / "pulse" / "pid");
    m_pid = std::atoi(pid.c_str());
    if (m_pid <= 0)
        return std::unexpected(util::str_cat("pulseaudio left no pid file: ", read_text(log)));
    return {};
}

std::expected<void, std::string> PulseServer::restart()
{
    // The old process has to be gone and its files removed first, since the new one uses the same
    // pid file and socket.
    TRY(kill_server());
    return launch();
}

std::expected<void, std::string> PulseServer::kill_server()
{
    // kill(-1) would reach every process we may signal.
    if (m_pid <= 0)
        return std::unexpected(std::string("no pulseaudio runs"));
    // SIGKILL ends a frozen server too. If the wait below fails, m_pid is kept and the destructor
    // tries again.
    kill(m_pid, SIGKILL);
    if (!eventually([&] { return process_gone(m_pid); }, 10s))
        return std::unexpected(std::string("the killed pulseaudio stays"));
    m_pid = -1;
    // A killed server leaves its pid file and socket behind.
    std::error_code ignored;
    std::filesystem::remove(m_dir / "run" / "pulse" / "pid", ignored);
    std::filesystem::remove(m_dir / "run" / "pulse" / "native", ignored);
    return {};
}

std::expected<void, std::string> PulseServer::come_back()
{
    return launch();
}

void PulseServer::freeze()
{
    kill(m_pid, SIGSTOP);
}

void PulseServer::thaw()
{
    kill(m_pid, SIGCONT);
}

std::expected<Recording, std::string> PulseServer::come_back_recorded(std::uint16_t channels, std::uint32_t sample_rate)
{
    // The recorder's own socket first; the one every other client looks for only once it records.
    const std::filesystem::path side_door = m_dir / "run" / "recorder";
    std::error_code ignored;
    std::filesystem::remove(side_door, ignored);
    TRY(launch(side_door));
    const std::string server = "unix:" + side_door.string();
    // parec comes in by the side socket, and start() returns once samples arrive; only then does
    // pactl open the usual one. If pactl fails, leaving this function ends parec, while the server
    // stays under m_pid.
    Recording recording = TRY(Recording::start(monitor(), channels, sample_rate, server));
    const auto output = m_dir / "load-module.txt";
    const pid_t pid = TRY(spawn({"pactl", "--server=" + server, "load-module", "module-native-protocol-unix"}, output));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(util::str_cat("pactl could not open the usual socket: ", read_text(output)));
    return recording;
}

std::expected<std::size_t, std::string> PulseServer::client_recordings() const
{
    const auto listing = m_dir / "source-outputs.txt";
    const pid_t pid = TRY(spawn({"pactl", "list", "short", "source-outputs"}, listing));
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string text = read_text(listing);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(util::str_cat("pactl could not list the recordings: ", text));
    // A line per stream; a client's names the native protocol as its driver, a module's itself.
    std::size_t count = 0;
    // With one client and the remapped microphone both recording, the listing has two lines and
    // the count is 1.
    for (auto at = text.find("protocol-native.c"); at != std::string::npos; at = text.find("protocol-native.c", at + 1))
        ++count;
    return count;
}

PulseServer::~PulseServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // A frozen server takes the signal once it runs again.
        thaw();
        if (!eventually([&] { return process_gone(m_pid); }, 10s))
            kill(m_pid, SIGKILL);
    }
    for (const auto& [name, value] : m_saved_env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

Recording::Recording(std::filesystem::path file, pid_t pid)
    : m_file(std::move(file))
    , m_pid(pid)
{
}

// The source's pid becomes -1, so its destructor does not end the process that now belongs to this
// object.
Recording::Recording(Recording&& other) noexcept
    : m_file(std::move(other.m_file))
    , m_pid(std::exchange(other.m_pid, -1))
{
}

// parec ends before its file is removed, so nothing is still writing to it. After stop() only the
// file is left to remove.
Recording::~Recording()
{
    if (m_pid > 0)
        end_child(m_pid);
    if (!m_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_file, ignored);
    }
}

std::expected<Recording, std::string> Recording::start(const std::string& source, std::uint16_t channels,
                                                       std::uint32_t sample_rate,
                                                       const std::optional<std::string>& server)
{
    // mkstemp rewrites the X's in this string, which then names the created file. Its descriptor
    // is not needed, as spawn() opens the path itself.
    std::string pattern = (std::filesystem::temp_directory_path() / "talvine-rec-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return std::unexpected(util::str_cat("mkstemp: ", std::strerror(errno)));
    close(fd);
    // clang-format off
    std::vector<std::string> args = {"parec", "--device=" + source, "--format=float32le",
                                     util::str_cat("--rate=", sample_rate), util::str_cat("--channels=", channels),
                                     "--raw", "--latency-msec=20"};
    // clang-format on
    if (server)
        args.push_back("--server=" + *server);
    const pid_t pid = TRY(spawn(args, pattern));
    // The child has an owner from here on: if the wait below times out, the destructor ends parec
    // and removes the file.
    Recording recording(pattern, pid);
    // The monitor delivers silence while nothing plays, so data in the file means it is recording.
    if (!eventually([&] { return std::filesystem::file_size(recording.m_file) > 0; }))
        return std::unexpected(std::string("parec recorded nothing"));
    return recording;
}

std::expected<std::vector<float>, std::string> Recording::stop()
{
    if (m_pid <= 0)
        return std::unexpected(std::string("the recording has already stopped"));
    // m_pid is cleared here, so a second stop() is refused and the destructor does not signal a
    // pid already collected.
    end_child(std::exchange(m_pid, -1));
    std::ifstream in(m_file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Integer division keeps whole floats only: 10 bytes give 2 samples and the last 2 bytes are
    // dropped.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

} // namespace talvine::test
