// Taking a variable out of the process environment: its value comes back once, and a program
// started afterwards does not inherit it.
#include "util/env.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace talvine::util {
namespace {

// What a shell started now finds in the variable, or "unset".
std::string child_sees(const std::string& name)
{
    int out[2];
    if (::pipe(out) != 0)
        return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string command = "printf %s \"${" + name + "-unset}\"";
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, command.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    if (spawned != 0)
        return "not started";
    int status = 0;
    ::waitpid(child, &status, 0);
    return seen;
}

TEST(TakeProcessEnv, AProgramStartedAfterwardsDoesNotInheritTheVariable)
{
    for (const std::string value : {"tok-env", ""}) {
        ASSERT_EQ(::setenv("TALVINE_BEARER", value.c_str(), 1), 0);
        EXPECT_EQ(child_sees("TALVINE_BEARER"), value);
        EXPECT_EQ(take_process_env("TALVINE_BEARER"), value);
        EXPECT_EQ(process_env("TALVINE_BEARER"), std::nullopt);
        EXPECT_EQ(child_sees("TALVINE_BEARER"), "unset");
        EXPECT_EQ(take_process_env("TALVINE_BEARER"), std::nullopt);
    }
}

} // namespace
} // namespace talvine::util
