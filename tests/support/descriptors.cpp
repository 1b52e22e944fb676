#include "support/descriptors.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The port of a TCP socket's end; 0 for anything else.
std::uint16_t port_of(int fd, PortEnd end)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int got = end == PortEnd::Local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size)
                                          : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size);
    if (got != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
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
    for (const int fd : descriptors_of(::getpid())) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) && port_of(fd, end) == port)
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
