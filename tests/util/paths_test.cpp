// The data directory comes only from the lookup it is given, by the XDG rules.
#include "util/paths.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace talvine::util {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Feeds user_data_dir and app_data_dir a map in place of the process environment, so the results
// don't depend on the machine. The returned lookup holds a reference to the map, which must
// outlive it; even the temporary Env{} below does, as it lasts until its full expression ends. A
// missing name gives nullopt, while a variable set to "" gives an empty string, so treating empty
// as unset is left to the code under test.
EnvLookup lookup_in(const Env& env)
{
    return [&env](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end())
            return std::nullopt;
        return found->second;
    };
}

struct DataDirCase {
    std::string name;
    Env env;
    // The expected path, or the expected error text when no directory can be found.
    std::expected<std::filesystem::path, std::string> dir;
};

TEST(Paths, UserDataDirFollowsTheXdgRules)
{
    // Shared by the cases where neither variable holds an absolute path.
    const auto no_dir = std::unexpected(std::string("no data dir"));
    const std::vector<DataDirCase> cases{
        {"XDG_DATA_HOME wins", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data"},
        {"empty XDG_DATA_HOME is unset", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
        {"HOME alone", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
        {"relative HOME", {{"HOME", "home/u"}}, no_dir},
        {"empty HOME", {{"HOME", ""}}, no_dir},
        {"nothing set", {}, no_dir},
    };
    for (const DataDirCase& c : cases)
        EXPECT_EQ(user_data_dir(lookup_in(c.env)), c.dir) << c.name;
}

TEST(Paths, AppDataDirIsTheIdentifierUnderTheDataDir)
{
    const Env env{{"HOME", "/home/u"}};
    EXPECT_EQ(app_data_dir(lookup_in(env), "com.talvine.desktop"),
              std::filesystem::path("/home/u/.local/share/com.talvine.desktop"));
    // The error from looking up the data directory comes through unchanged, without the
    // identifier.
    EXPECT_EQ(app_data_dir(lookup_in(Env{}), "com.talvine.desktop"), std::unexpected(std::string("no data dir")));
}

} // namespace
} // namespace talvine::util
