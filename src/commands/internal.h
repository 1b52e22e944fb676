// What the command bodies share: one call as a body sees it, the tables each area's file gives
// the dispatcher, and the conversions of results into answers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/arguments.h"
#include "commands/commands.h"
#include "db/store.h"
#include "hotkeys/hotkeys.h"
#include "platform/shell.h"
#include "state/state.h"
#include "updates/updates.h"
#include "util/log.h"

namespace talvine::commands::internal {

using platform::Answer;

// One call being served. The readers answer the value or the whole rejection text, so a body
// reads its parameters in order with TRY and the first bad one ends the call.
class Call {
public:
    explicit Call(platform::Invocation&& invocation)
        : m_call(std::move(invocation))
    {
    }

    [[nodiscard]] std::string_view name() const { return m_call.command; }
    [[nodiscard]] const platform::AppHandle& app() const { return m_call.app; }

    // The managed AppState.
    [[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> state() const;

    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key);
    [[nodiscard]] std::expected<bool, std::string> flag(std::string_view key);
    [[nodiscard]] std::expected<float, std::string> number(std::string_view key);
    [[nodiscard]] std::expected<std::int64_t, std::string> integer(std::string_view key);
    [[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key);
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(std::string_view key);
    [[nodiscard]] std::expected<KindArg, std::string> kind(std::string_view key);

    // The body answers later, from another thread: it takes the responder, and whatever the body
    // returns is not sent.
    [[nodiscard]] platform::Responder defer();
    // Sends the body's result unless the body took the responder.
    void finish(Answer answer);

private:
    const Arguments& arguments();
    template <class T>
    [[nodiscard]] std::expected<T, std::string> rejected(std::string_view key,
                                                         std::expected<T, std::string> read) const;

    platform::Invocation m_call;
    // Read on the first sent argument; commands without arguments never look at the payload.
    std::optional<Arguments> m_arguments;
    bool m_deferred = false;
};

using Body = Answer (*)(Call&);

enum class Mode {
    // Runs on the main thread and answers before it returns (or defers to a thread of its own).
    Sync,
    // The whole call moves to a task on the blocking pool, which reads the parameters too.
    Async,
    // As Async, but on the searches' own thread: one at a time, and a call still waiting when a
    // newer one comes is answered that it was replaced.
    Search,
};

struct Command {
    std::string_view name;
    Mode mode;
    Body body;
};

// The commands of each area, in the order of their tables.
[[nodiscard]] std::span<const Command> shell_commands();
[[nodiscard]] std::span<const Command> history_commands();
[[nodiscard]] std::span<const Command> speech_commands();
[[nodiscard]] std::span<const Command> account_commands();

// The record of one binding: its action's name, its text form and its glyph form.
[[nodiscard]] HotkeyInfo hotkey_info(const hotkeys::Binding& binding);

// The answer of a body without a result.
[[nodiscard]] inline Answer null_answer()
{
    return nlohmann::ordered_json(nullptr);
}

// A store result as an answer: the JSON of its value (null for none), or the store error's text.
[[nodiscard]] inline Answer stored(const std::expected<void, db::DbError>& result)
{
    if (!result)
        return std::unexpected(result.error().text());
    return null_answer();
}

template <class T>
[[nodiscard]] Answer stored(const std::expected<T, db::DbError>& result)
{
    if (!result)
        return std::unexpected(result.error().text());
    if constexpr (requires { result->front(); }) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : *result)
            rows.push_back(db::to_json(row));
        return rows;
    } else if constexpr (requires { db::to_json(*result); }) {
        return db::to_json(*result);
    } else {
        return nlohmann::ordered_json(*result);
    }
}

} // namespace talvine::commands::internal
