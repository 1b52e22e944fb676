// The default browser through xdg-open, the process environment, and getrandom(2).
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
// shell) and not waited for, with no signal blocked and only standard input, output and error
// of ours. Each child is reaped by a thread of its own, which stops waiting when the browser
// object goes. Thread-safe.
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

} // namespace talvine::platform::linux_desktop
