// The permission table of the window shell's own commands and the check every backend runs.
#include "config/permissions.h"

#include <set>

#include <gtest/gtest.h>

#include "platform/events.h"
#include "platform/shell.h"
#include "support/deep_json.h"
#include "util/log.h"

namespace talvine::config {
namespace {

// Folds the result of check_access into one string, so that a test can compare the permission and
// the exact refusal text in a single step.
std::string verdict(const PermissionAuthority& authority, std::string_view command, std::string_view window,
                    PageOrigin origin = PageOrigin::Local)
{
    const auto checked = check_access(authority, command, window, origin);
    return checked ? "allowed" : checked.error();
}

TEST(Permissions, EveryCommandHasAnAllowAndADenyPermission)
{
    const PermissionAuthority authority = builtin_permissions();
    // The number of commands per manifest. Each command has two permissions, so the 175 commands
    // listed here give the 350 checked below. The equal sizes together with the contains check
    // mean that the names match exactly.
    const std::map<std::string, std::size_t> commands = {
        {"core", 0},          {"core:app", 15},    {"core:event", 4},      {"core:image", 5},
        {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1},  {"core:tray", 12},
        {"core:webview", 18}, {"core:window", 79}, {"global-shortcut", 5}, {"oauth", 2},
        {"updater", 4}};
    ASSERT_EQ(authority.manifests.size(), commands.size());
    std::size_t total = 0;
    for (const auto& [name, manifest] : authority.manifests) {
        ASSERT_TRUE(commands.contains(name)) << name;
        EXPECT_EQ(manifest.permissions.size(), 2 * commands.at(name)) << name;
        std::set<std::string> allowed;
        std::set<std::string> denied;
        for (const auto& [id, permission] : manifest.permissions) {
            // A permission covers exactly one command, on either its allow or its deny side. The
            // id without its prefix goes into the matching set, "allow-set-as-app-menu" as
            // "set-as-app-menu", and equal sets then prove that each allow has its deny.
            ASSERT_EQ(permission.allow.size() + permission.deny.size(), 1u) << id;
            (permission.allow.empty() ? denied : allowed).insert(id.substr(id.find('-') + 1));
        }
        EXPECT_EQ(allowed, denied) << name;
        total += manifest.permissions.size();
    }
    EXPECT_EQ(total, 350u);
    const auto& menu = authority.manifests.at("core:menu").permissions;
    ASSERT_TRUE(menu.contains("allow-set-as-app-menu"));
    // The id is written with hyphens, while the command it allows has underscores.
    EXPECT_EQ(menu.at("allow-set-as-app-menu").allow, std::vector<std::string>{"set_as_app_menu"});
    // Having no default set and having an empty one are different states: the first is an absent
    // optional, the second a present but empty list.
    EXPECT_FALSE(authority.manifests.at("oauth").default_set.has_value());
    EXPECT_EQ(authority.manifests.at("global-shortcut").default_set, std::vector<std::string>{});
    // An entry of a default set can name another manifest's default set instead of a single
    // permission.
    EXPECT_EQ(authority.manifests.at("core").default_set->front(), "core:path:default");
    EXPECT_EQ(authority.manifests.at("core:event").default_set,
              (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
}

TEST(Permissions, TheGrantIsTheCoreDefaultSetsForBothWindowsAndTheKeyboardGrabForMain)
{
    const PermissionAuthority authority = builtin_permissions();
    // The 93 keys are the sum of the per-plugin counts at the end of this test: 8 + 4 + 5 + 22 + 8
    // + 1 + 12 + 4 + 29.
    EXPECT_EQ(authority.allowed.size(), 93u);
    EXPECT_TRUE(authority.denied.empty());
    std::map<std::string, int> by_prefix;
    for (const auto& [key, entries] : authority.allowed) {
        ASSERT_EQ(entries.size(), 1u) << key;
        // The vectors are compared in order, so "main" has to come before "overlay" in the grant.
        const std::vector<std::string> windows = key == "plugin:window|set_keyboard_grab"
                                                     ? std::vector<std::string>{"main"}
                                                     : std::vector<std::string>{"main", "overlay"};
        EXPECT_EQ(entries[0].windows, windows) << key;
        // Cuts the key before the bar, so "plugin:window|show" would count towards
        // "plugin:window".
        ++by_prefix[key.substr(0, key.find('|'))];
    }
    const std::map<std::string, int> expected = {{"plugin:app", 8},   {"plugin:event", 4},   {"plugin:image", 5},
                                                 {"plugin:menu", 22}, {"plugin:path", 8},    {"plugin:resources", 1},
                                                 {"plugin:tray", 12}, {"plugin:webview", 4}, {"plugin:window", 29}};
    EXPECT_EQ(by_prefix, expected);
}

TEST(Permissions, TheCheckByCommandWindowAndOrigin)
{
    const PermissionAuthority authority = builtin_permissions();
    const std::string allowed = "allowed";
    // The refusal repeats the whole command as it was sent, and reads the same for an unknown
    // plugin, a wrong window and a remote page.
    auto refused = [](std::string_view command) { return util::str_cat("Command ", command, " not allowed by ACL"); };
    struct Case {
        std::string_view command;
        std::string_view window;
        PageOrigin origin;
        bool allowed;
    };
    // A plugin command needs a grant for its exact, case-sensitive name, a window listed in that
    // grant and a local page. The last two rows have no "plugin:" prefix and pass whatever the
    // window or origin, so this check does not restrict such commands.
    const Case cases[] = {
        {"plugin:event|listen", "main", PageOrigin::Local, true},
        {"plugin:event|unlisten", "overlay", PageOrigin::Local, true},
        {"plugin:event|listen", "main", PageOrigin::Remote, false},
        {"plugin:event|listen", "settings", PageOrigin::Local, false},
        {"plugin:window|start_dragging", "main", PageOrigin::Local, false},
        {"plugin:window|internal_toggle_maximize", "main", PageOrigin::Local, true},
        {"plugin:window|set_position", "main", PageOrigin::Local, false},
        {"plugin:window|show", "overlay", PageOrigin::Local, false},
        {"plugin:window|set_keyboard_grab", "main", PageOrigin::Local, true},
        {"plugin:window|set_keyboard_grab", "overlay", PageOrigin::Local, false},
        {"plugin:window|set_keyboard_grab", "main", PageOrigin::Remote, false},
        {"plugin:app|app_hide", "main", PageOrigin::Local, false},
        {"plugin:menu|set_as_app_menu", "main", PageOrigin::Local, true},
        {"plugin:event|Listen", "main", PageOrigin::Local, false},
        {"plugin:nope|listen", "main", PageOrigin::Local, false},
        {"list_clips", "settings", PageOrigin::Local, true},
        {"anything", "main", PageOrigin::Remote, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdict(authority, c.command, c.window, c.origin), c.allowed ? allowed : refused(c.command))
            << c.command;
    // These manifests describe commands that are granted to neither window. Deny permissions have
    // an empty allow list, so the inner loop runs for the allow half only.
    for (std::string_view ns : {"updater", "global-shortcut", "oauth"}) {
        for (const auto& [id, permission] : authority.manifests.at(std::string(ns)).permissions) {
            for (const std::string& command : permission.allow) {
                const std::string key = util::str_cat("plugin:", ns, "|", command);
                for (std::string_view window : {"main", "overlay"})
                    EXPECT_EQ(verdict(authority, key, window), refused(key));
            }
        }
    }
}

// The pattern has to cover the whole text: "main" does not match "mains". A star may stand for
// nothing, and a question mark stands for one character. For "a*b*c" on "abxbc" the first star
// takes nothing and the second takes "xb"; "abxbd" fails for want of a final "c".
TEST(Permissions, WindowPatternsAreGlobs)
{
    struct Case {
        std::string_view pattern;
        std::string_view text;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},    {"main", "mains", false}, {"main", "", false},
        {"*", "", true},           {"m*n", "main", true},    {"m?in", "main", true},
        {"*lay", "overlay", true}, {"a*b*c", "abxbc", true}, {"a*b*c", "abxbd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

TEST(Permissions, ShellCommandsServeOnlyTheEventSubscription)
{
    const PermissionAuthority authority = builtin_permissions();
    // Shared by the calls below, so their order matters: each one sees the handlers that earlier
    // ones left behind.
    platform::PageSubscriptions subscriptions;
    const std::string event(platform::events::clipboard_new);
    auto serve = [&](const std::string& command, const nlohmann::json& args, std::string_view window = "main") {
        const platform::Answer answer =
            platform::serve_shell_command(authority, window, PageOrigin::Local, command, args.dump(), subscriptions);
        return answer ? answer->dump() : "error: " + answer.error();
    };
    // Listening answers with the handler id, and that same number is passed back as eventId to
    // unsubscribe. The second call leaves the target out and is accepted as well.
    EXPECT_EQ(serve("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 7}}), "7");
    EXPECT_EQ(serve("plugin:event|listen", {{"event", event}, {"handler", 9}}, "overlay"), "9");
    // Handlers of both windows are kept under the event name, in the order they subscribed.
    EXPECT_EQ(subscriptions.handlers(event), (std::vector<std::uint64_t>{7, 9}));
    EXPECT_EQ(serve("plugin:event|unlisten", {{"event", event}, {"eventId", 7}}), "null");
    EXPECT_EQ(subscriptions.handlers(event), (std::vector<std::uint64_t>{9}));
    EXPECT_EQ(serve("plugin:event|listen", {{"event", "bad name"}, {"handler", 1}}),
              "error: invalid args `event` for command `listen`: not a valid event name");
    // The id has to come under the name eventId; under "id" it counts as missing, and the call is
    // refused.
    EXPECT_EQ(serve("plugin:event|unlisten", {{"event", "x"}, {"id", 1}}),
              "error: invalid args `eventId` for command `unlisten`: not a handler id");
    // The two errors show the order of the steps. The title command passes the permission check
    // and then finds nothing to serve it, while the updater command is already stopped at the
    // check.
    EXPECT_EQ(serve("plugin:window|title", nlohmann::json::object()), "error: Command plugin:window|title not found");
    EXPECT_EQ(serve("plugin:updater|check", nlohmann::json::object()),
              "error: Command plugin:updater|check not allowed by ACL");

    // Arguments nested past the bound of outside JSON are refused while they are read.
    for (const test::Nesting nesting : {test::Nesting::Arrays, test::Nesting::Objects}) {
        // The event and handler are valid and come before the deep part, so a reader that acted on
        // them early would subscribe handler 3. The text is put together by hand and sent
        // directly, because the serve helper takes an already built JSON value.
        const std::string deep =
            R"({"event": ")" + event + R"(", "handler": 3, "more": )" + test::deep_json(nesting, 100'000) + "}";
        const platform::Answer refused = platform::serve_shell_command(authority, "main", PageOrigin::Local,
                                                                       "plugin:event|listen", deep, subscriptions);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "invalid args for command `plugin:event|listen`: JSON nested deeper than 128 levels");
    }
    // Handler 3 is absent, so the refused calls left the subscriptions as they were.
    EXPECT_EQ(subscriptions.handlers(event), (std::vector<std::uint64_t>{9}));
}

TEST(Permissions, TheKeyboardGrabGoesToTheWindowsGrabWhereTheBackendHasOne)
{
    const PermissionAuthority authority = builtin_permissions();
    platform::PageSubscriptions subscriptions;
    std::vector<bool> asked;
    // Records each request before answering and fails on the third one, so the test can see both
    // which calls arrive and how a failure is passed on.
    const platform::KeyboardGrab grab = [&](bool hold) -> std::expected<void, std::string> {
        asked.push_back(hold);
        if (asked.size() == 3)
            return std::unexpected(std::string("the window is not shown"));
        return {};
    };
    auto serve = [&](const nlohmann::json& args, const platform::KeyboardGrab& with, std::string_view window = "main") {
        const platform::Answer answer = platform::serve_shell_command(
            authority, window, PageOrigin::Local, "plugin:window|set_keyboard_grab", args.dump(), subscriptions, with);
        return answer ? answer->dump() : "error: " + answer.error();
    };
    EXPECT_EQ(serve({{"value", true}}, grab), "null");
    EXPECT_EQ(serve({{"value", false}}, grab), "null");
    // This is the third call to reach the grab, and the window's own error text comes back
    // unchanged.
    EXPECT_EQ(serve({{"value", true}}, grab), "error: the window is not shown");
    // A value of the wrong type is refused before the grab is called, as the recorded list at the
    // end confirms.
    EXPECT_EQ(serve({{"value", "yes"}}, grab),
              "error: invalid args `value` for command `set_keyboard_grab`: not a boolean");
    EXPECT_EQ(serve({{"value", true}}, grab, "overlay"),
              "error: Command plugin:window|set_keyboard_grab not allowed by ACL");
    // Without a grab the command is reported as not found, although the main window is permitted
    // to use it.
    EXPECT_EQ(serve({{"value", true}}, {}), "error: Command plugin:window|set_keyboard_grab not found");
    // Six commands were served but only the first three reached the grab. The failed one counts
    // too, as it was recorded before its error was returned.
    EXPECT_EQ(asked, (std::vector<bool>{true, false, true}));
}

} // namespace
} // namespace talvine::config
