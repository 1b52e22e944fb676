// What the registry tests share: a temp data folder on the memory platform, a way to drop user
// manifests into its "extensions" folder, and loading with the console captured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "extensions/registry.h"
#include "platform/memory/platform.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace talvine::test {

namespace fs = std::filesystem;

// A user manifest with the given id and provider objects (a JSON array's inside).
inline std::string manifest_text(std::string_view id, std::string_view providers = "")
{
    return std::string(R"({"id":")") + std::string(id) + R"(","name":"User","contributes":{"providers":[)" +
           std::string(providers) + "]}}";
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { memory = platform::memory::make_memory_platform({.data_dir = dir}); }

    [[nodiscard]] fs::path extensions() const { return dir / "extensions"; }

    // Writes extensions/<entry>/manifest.json.
    void add_manifest(std::string_view entry, std::string_view text) const
    {
        fs::create_directories(extensions() / entry);
        std::ofstream(extensions() / entry / "manifest.json", std::ios::binary) << text;
    }

    std::shared_ptr<const extensions::Registry> load_quietly()
    {
        util::LogCapture capture;
        auto registry = extensions::load(memory.app);
        out = capture.out();
        err = capture.err();
        return registry;
    }

    TempDir temp{"registry"};
    fs::path dir = temp.path();
    platform::memory::MemoryPlatform memory;
    std::string out;
    std::string err;
};

} // namespace talvine::test
