// The command surface as the pages reach it: the memory shell running its loop with
// commands::dispatch installed, AppState over a real store and the built-in providers, the four
// default hotkeys registered, and a read-aloud channel whose commands the test receives.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"

#include "app/startup.h"
#include "app/tray_menu_and_hotkeys.h"
#include "commands/commands.h"
#include "config/context.h"
#include "db/internal.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "hotkeys/hotkeys.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "tts/reading/engine.h"
#include "util/base64.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/log.h"

namespace talvine::test {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

inline constexpr auto patience = 10s;

struct HarnessOptions {
    // The shell's updater in place of the memory one.
    std::shared_ptr<platform::Updater> updater = nullptr;
    // False leaves AppState out of the managed state.
    bool manage_state = true;
    // The platform's clock in place of the real one.
    util::Clock* clock = nullptr;
};

class Harness {
public:
    explicit Harness(HarnessOptions options = {})
        : m_options(std::move(options))
    {
        memory = platform::memory::make_memory_platform(
            {.data_dir = dir.path(), .clock = m_options.clock, .updater = m_options.updater});
        // Nothing the registry or a download does may leave the machine.
        extensions::set_model_sources_for_testing({"http://127.0.0.1:1", "http://127.0.0.1:1"});
        auto opened =
            db::Store::open(dir.path() / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, store_clock});
        EXPECT_OK(opened);
        store = opened.value_or(nullptr);
    }

    ~Harness()
    {
        TTS_ENGINE.replace(std::nullopt);
        memory.shell->exit(0);
        if (m_loop.joinable())
            m_loop.join();
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Runs the shell with the dispatcher, as start-up does, and waits for its loop.
    void start()
    {
        platform::AppSpec spec{
            .commands = commands::dispatch,
            .plugins = {},
            .setup = [this](const platform::AppHandle& app) -> std::expected<void, std::string> {
                APP_HANDLE.set(app);
                registry = extensions::load(app);
                state = std::make_shared<AppState>(AppState{
                    .store = store,
                    .clipboard_paused = std::make_shared<std::atomic<bool>>(false),
                    .registry = registry,
                    .pending_update = std::make_shared<updates::PendingUpdate>(),
                    .db_was_reset = store->was_reset(),
                });
                if (m_options.manage_state)
                    app->shell->state().manage(state);
                hotkeys::register_at_startup(app, *store);
                return create_tray_icon(app);
            },
            .context = config::run_inner(config::builtin_assets()),
        };
        m_loop = std::jthread(
            [this, spec = std::move(spec)]() mutable { status = memory.shell->run(std::move(spec), memory.app); });
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    // Waits for the shell's loop to end by itself and answers what run() answered.
    std::expected<int, platform::ShellError> wait_for_end()
    {
        if (m_loop.joinable())
            m_loop.join();
        return status;
    }

    // Invokes from the main window's page; fails the test when no answer comes.
    platform::Answer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object())
    {
        auto answer = memory.shell->invoke("main", command, args, patience);
        EXPECT_TRUE(answer.has_value()) << command << " was never answered";
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    // The same with the payload as written, lexemes and all.
    platform::Answer call_text(const std::string& command, std::string payload)
    {
        auto answer =
            memory.shell->invoke_payload("main", command, platform::JsonPayload{std::move(payload)}, patience);
        EXPECT_TRUE(answer.has_value()) << command << " was never answered";
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    // The events emitted so far with that name, in order.
    std::vector<json> events(std::string_view name) const
    {
        std::vector<json> out;
        for (const auto& event : memory.shell->emitted()) {
            if (event.event == name)
                out.push_back(event.payload);
        }
        return out;
    }

    // Runs SQL on the store's file from a second connection with the same key: a trigger that
    // raises, a renamed table, so the store's next statement fails as a full disk or a damaged
    // file would make it.
    void sabotage(const char* sql)
    {
        auto item = memory.keychain->get(db::keychain_service, db::keychain_account);
        ASSERT_TRUE(item && *item);
        auto bytes = util::base64_decode(**item);
        ASSERT_TRUE(bytes && bytes->size() == 32);
        db::internal::Key key;
        std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
        auto connection = db::internal::open_keyed(dir.path() / "talvine.db", key);
        ASSERT_OK(connection);
        auto done = (*connection)->exec(sql);
        ASSERT_OK(done) << sql;
    }

    // A trigger that fails every statement of that kind on the table with "disk is full".
    void fail_writes(std::string_view table, std::string_view operation)
    {
        const std::string sql = util::str_cat("CREATE TRIGGER fail_", operation, "_", table, " BEFORE ", operation,
                                              " ON ", table, " BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
        sabotage(sql.c_str());
    }

    // The ids of the tray menu's items as the menu stands now.
    std::vector<std::string> tray_items() const
    {
        std::vector<std::string> ids;
        if (const auto tray = memory.shell->tray(tray_icon_id)) {
            for (const auto& entry : tray->menu.entries) {
                if (const auto* item = std::get_if<platform::MenuItem>(&entry))
                    ids.push_back(item->id);
            }
        }
        return ids;
    }

    // The read-aloud commands posted so far.
    std::vector<tts::Cmd> posted()
    {
        std::vector<tts::Cmd> out;
        while (auto command = tts_commands.try_recv())
            out.push_back(std::move(*command));
        return out;
    }

    TempDir dir{"commands"};
    // Rows take their times from this clock; the platform runs on the real one unless the options
    // name another.
    util::ManualClock store_clock{1'700'000'000'000};
    platform::memory::MemoryPlatform memory;
    std::shared_ptr<db::Store> store;
    std::shared_ptr<const extensions::Registry> registry;
    std::shared_ptr<AppState> state;
    // The read-aloud task's place: what tts_send posts arrives here.
    util::Receiver<tts::Cmd> tts_commands = stand_in_for_read_aloud();
    std::expected<int, platform::ShellError> status = -1;

private:
    static util::Receiver<tts::Cmd> stand_in_for_read_aloud()
    {
        auto [tx, rx] = util::channel<tts::Cmd>();
        TTS_ENGINE.replace(tts::Engine{std::move(tx)});
        return std::move(rx);
    }

    HarnessOptions m_options;
    std::jthread m_loop;
};

// The rejection text of an answer, or a note that it resolved.
inline std::string rejection(const platform::Answer& answer)
{
    return answer ? "resolved with " + answer->dump() : answer.error();
}

// The JSON text of an answer, or a note that it was rejected.
inline std::string resolved(const platform::Answer& answer)
{
    return answer ? answer->dump() : "rejected with " + answer.error();
}

} // namespace talvine::test
