// A temp folder filled by one of the tests' fixture generators (run by /usr/bin/python3 with the
// folder as its last argument), removed at the end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace talvine::bench {

[[noreturn]] inline void fail(const std::string& suite, const std::string& why)
{
    std::fprintf(stderr, "%s: %s\n", suite.c_str(), why.c_str());
    std::exit(1);
}

class GeneratedDir {
public:
    // generator: a path below tests/, such as "fixtures/make_bert_like.py".
    GeneratedDir(const std::string& suite, const std::string& generator)
        : m_temp(suite)
    {
        namespace fs = std::filesystem;
        const fs::path script = fs::path(TALVINE_SOURCE_DIR) / "tests" / generator;
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + path().string() + "'";
        if (std::system(command.c_str()) != 0)
            fail(suite, "the generator failed: " + command);
    }

    [[nodiscard]] const std::filesystem::path& path() const { return m_temp.path(); }

private:
    test::TempDir m_temp;
};

} // namespace talvine::bench
