#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "util/number.h"

namespace talvine::test {
namespace {

std::vector<int> descriptors_of(pid_t pid)
{
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string name = entry.path().filename().string();
        if (const auto fd = util::parse_whole<int>(name))
            out.push_back(*fd);
    }
    return out;
}

// A TCP socket's two ends; 0 for an end it has none at.
struct Ports {
    std::uint16_t local = 0;
    std::uint16_t peer = 0;
};

std::uint16_t port_in(const std::string& address)
{
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return 0;
    return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// The ports of this network namespace's TCP sockets, by socket inode, as the kernel lists them:
// read from /proc rather than asked of each descriptor, since another thread of the test (a server
// of its own) may be closing one of them meanwhile.
std::map<std::uint64_t, Ports> tcp_ports()
{
    std::map<std::uint64_t, Ports> out;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            // sl local rem st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout;
            std::uint64_t inode = 0;
            if (fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)
                out[inode] = {port_in(local), port_in(peer)};
        }
    }
    return out;
}

// The inode of the socket fd names, as /proc shows it ("socket:[inode]"); none for anything else.
std::optional<std::uint64_t> socket_inode(int fd)
{
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    constexpr std::string_view prefix = "socket:[";
    if (ec || !target.starts_with(prefix) || !target.ends_with(']'))
        return std::nullopt;
    return util::parse_whole<std::uint64_t>(target.substr(prefix.size(), target.size() - prefix.size() - 1));
}

} // namespace

std::vector<int> inheritable_descriptors(pid_t pid)
{
    std::vector<int> out;
    for (const int fd : descriptors_of(pid)) {
        if (fd <= 2)
            continue;
        // fdinfo's flags are the open flags in octal, O_CLOEXEC among them.
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
        for (std::string key; info >> key;) {
            if (key != "flags:")
                continue;
            std::string octal;
            info >> octal;
            if ((std::stoul(octal, nullptr, 8) & O_CLOEXEC) == 0)
                out.push_back(fd);
            break;
        }
    }
    return out;
}

std::vector<int> tcp_sockets(std::uint16_t port, PortEnd end)
{
    std::vector<int> out;
    const std::map<std::uint64_t, Ports> ports = tcp_ports();
    for (const int fd : descriptors_of(::getpid())) {
        const std::optional<std::uint64_t> inode = socket_inode(fd);
        const auto found = inode ? ports.find(*inode) : ports.end();
        if (found != ports.end() && (end == PortEnd::Local ? found->second.local : found->second.peer) == port)
            out.push_back(fd);
    }
    return out;
}

std::vector<std::filesystem::path> open_files_in(pid_t pid, const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> out;
    const std::string prefix = folder.string() + "/";
    for (const int fd : descriptors_of(pid)) {
        std::error_code ec;
        const auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        if (!ec && target.string().starts_with(prefix))
            out.push_back(target);
    }
    return out;
}

bool is_close_on_exec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace talvine::test
