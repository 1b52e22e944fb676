// What a process holds open, as a child it starts would inherit it: descriptors without
// close-on-exec, this process's TCP sockets by port, and files it holds in a folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace talvine::test {

// The descriptors above standard error of process pid that an exec would pass on.
std::vector<int> inheritable_descriptors(pid_t pid);

enum class PortEnd { Local, Peer };

// This process's TCP sockets whose local (or peer) port is port.
std::vector<int> tcp_sockets(std::uint16_t port, PortEnd end);

// What process pid's descriptors open in folder, as /proc shows them: a removed file's path ends
// with " (deleted)".
std::vector<std::filesystem::path> open_files_in(pid_t pid, const std::filesystem::path& folder);

// True when fd would be closed by an exec.
bool is_close_on_exec(int fd);

} // namespace talvine::test
