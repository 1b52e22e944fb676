// The main of every fuzz target. Built with AFL++'s compiler, whose macros give the input in
// shared memory, it runs afl-fuzz's persistent loop; otherwise it replays each file given, a
// folder standing for every file in it, so CTest replays the checked-in corpora.
#include "fuzz.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef __AFL_FUZZ_TESTCASE_LEN

#include <unistd.h>

__AFL_FUZZ_INIT();

int main()
{
    // The fork server starts here, after static initialisation; a target starts its threads in
    // its first input, inside the forked child.
    __AFL_INIT();
    const unsigned char* input = __AFL_FUZZ_TESTCASE_BUF;
    // A fresh child every thousand inputs: the loopback server of a download target keeps a
    // finished thread for each request until it goes, and a child holding ten thousand of them
    // took past afl-fuzz's limit to end.
    while (__AFL_LOOP(1000))
        fuzz_one(input, static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN));
    return 0;
}

#else

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const fs::path& given)
{
    if (!fs::is_directory(given))
        return {given};
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(given))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path& path : inputs_of(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 2;
            }
            const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
            fuzz_one(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    return replayed == 0 ? 2 : 0;
}

#endif
