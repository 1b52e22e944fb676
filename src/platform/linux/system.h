// The default browser through xdg-open, the process environment, getrandom(2), and the owners of
// loopback connections through the kernel's socket diagnostics.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace talvine::platform::linux_desktop {

// Opens http and https addresses only, with xdg-open started from an argument vector (never a
// shell) and not waited for, with no signal blocked, only standard input, output and error of
// ours, and the core limit the program was started with. Each child is reaped by a thread of its own, which stops
// waiting when the browser object goes. Thread-safe.
class XdgBrowser final : public Browser {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<XdgBrowser>, std::string> create();
    ~XdgBrowser() override;
    XdgBrowser(const XdgBrowser&) = delete;
    XdgBrowser& operator=(const XdgBrowser&) = delete;

    [[nodiscard]] std::expected<void, std::string> open(const std::string& url) override;

private:
    explicit XdgBrowser(int stopping);

    // An eventfd that turns readable when the browser object goes.
    const int m_stopping;
    std::mutex m_mutex;
    std::vector<std::jthread> m_reapers;
};

// getenv(3), but for the variables the program took out of its environment at start (secrets no
// child may inherit), which are answered from what was taken.
class ProcessEnvironment final : public Environment {
public:
    using Taken = std::map<std::string, std::string, std::less<>>;

    explicit ProcessEnvironment(Taken taken = {});

    std::optional<std::string> get(std::string_view name) override;

private:
    const Taken m_taken;
};

// getrandom(2), which blocks only until the kernel's pool is first seeded at boot.
class KernelRandom final : public SecureRandom {
public:
    [[nodiscard]] std::expected<void, std::string> fill(std::span<std::byte> out) override;
};

// Asks the kernel (NETLINK_SOCK_DIAG, inet_diag's exact lookup) for the client socket of each
// connection and compares its owner with our effective uid, which is what a socket is created with.
// A socket in TIME_WAIT has no owner any more, so it counts as not found. Thread-safe: each
// lookup opens a netlink socket of its own.
class SockDiagOwners final : public ConnectionOwners {
public:
    [[nodiscard]] bool is_own_user(const TcpEndpoint& client, const TcpEndpoint& server) override;
};

// Keeps the database key and the token out of core dumps: the soft core limit goes to 0 and the
// process becomes not dumpable (which also keeps the user's other processes from attaching to it).
// The limit the program was started with is kept for the programs it starts. Call at the start of
// main, before any thread.
[[nodiscard]] std::expected<void, std::string> keep_out_of_core_dumps();

// Gives back the core limit the program was started with, in a child about to run another program
// (or in the program about to run itself anew); nothing before keep_out_of_core_dumps. Safe
// between fork and exec.
void restore_core_limit();

} // namespace talvine::platform::linux_desktop
