// What a process holds open, as a child it starts would inherit it: descriptors without
// close-on-exec, and this process's TCP sockets by port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace talvine::tests {

// The descriptors above standard error of process pid that an exec would pass on.
std::vector<int> inheritable_descriptors(pid_t pid);

enum class PortEnd { Local, Peer };

// This process's TCP sockets whose local (or peer) port is port.
std::vector<int> tcp_sockets(std::uint16_t port, PortEnd end);

// True when fd would be closed by an exec.
bool is_close_on_exec(int fd);

} // namespace talvine::tests
