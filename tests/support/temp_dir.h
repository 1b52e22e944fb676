// A fresh folder under the temp directory for a test or a benchmark, removed with everything in it
// when it goes. Header-only, so the engines' suites and the benchmarks share it without linking
// the tests' support library.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace talvine::test {

class TempDir {
public:
    // "talvine-<purpose>-XXXXXX", mode 0700 as mkdtemp(3) makes it. A folder that cannot be made
    // throws: no test or benchmark can go on without it.
    explicit TempDir(std::string_view purpose = "test")
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("talvine-" + std::string(purpose) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        m_path = std::move(pattern);
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace talvine::test
