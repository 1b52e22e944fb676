// Command dispatch by exact name, the reading of injected and sent parameters, and the hand-over
// of the asynchronous commands to their task.
#include "commands/commands.h"

#include <exception>
#include <unordered_map>

#include "commands/internal.h"
#include "util/replacing_executor.h"
#include "util/thread_pool.h"

namespace talvine::commands {

namespace internal {

// A null app and a shell that holds no AppState end in the same error. Bodies pass that error on
// through TRY, so the page receives it as the command's answer.
std::expected<std::shared_ptr<AppState>, std::string> Call::state() const
{
    auto state = m_call.app ? m_call.app->shell->state().get<AppState>() : nullptr;
    if (!state)
        return std::unexpected(util::str_cat("state not managed for field `state` on command `", name(),
                                             "`. You must call `.manage()` before using this command"));
    return state;
}

// The payload is parsed on the first read of an argument and kept, so a body that reads three keys
// parses once and a body that reads none never parses.
const Arguments& Call::arguments()
{
    if (!m_arguments)
        m_arguments = Arguments::read(m_call.args);
    return *m_arguments;
}

// Puts the key and the command in front of a reader's detail and lets a good value through
// unchanged. A failed read of "q" in search_clips becomes "invalid args `q` for command
// `search_clips`: " followed by the detail.
template <class T>
std::expected<T, std::string> Call::rejected(std::string_view key, std::expected<T, std::string> read) const
{
    if (!read)
        return std::unexpected(util::str_cat("invalid args `", key, "` for command `", name(), "`: ", read.error()));
    return read;
}

std::expected<std::string, std::string> Call::text(std::string_view key)
{
    return rejected(key, arguments().text(name(), key));
}

std::expected<bool, std::string> Call::flag(std::string_view key)
{
    return rejected(key, arguments().flag(name(), key));
}

std::expected<float, std::string> Call::number(std::string_view key)
{
    return rejected(key, arguments().number(name(), key));
}

std::expected<std::int64_t, std::string> Call::integer(std::string_view key)
{
    return rejected(key, arguments().integer(name(), key));
}

// An absent or null key is a success holding an empty optional, not an error; list_clips then
// falls back to its limit of 200.
std::expected<std::optional<std::int64_t>, std::string> Call::optional_integer(std::string_view key)
{
    return rejected(key, arguments().optional_integer(name(), key));
}

std::expected<std::optional<std::uint64_t>, std::string> Call::optional_unsigned(std::string_view key)
{
    return rejected(key, arguments().optional_unsigned(name(), key));
}

std::expected<KindArg, std::string> Call::kind(std::string_view key)
{
    return rejected(key, arguments().kind(name(), key));
}

// Moves the responder out, so call it at most once per command; whoever takes it must answer. The
// app and the arguments stay usable afterwards.
platform::Responder Call::defer()
{
    m_deferred = true;
    return std::move(m_call.responder);
}

void Call::finish(Answer answer)
{
    // After defer() the responder here is moved from, so the body's return value is dropped;
    // get_hotkeys returns null_answer() only to satisfy its signature.
    if (!m_deferred)
        m_call.responder.answer(std::move(answer));
}

} // namespace internal

namespace {

using internal::Call;
using internal::Command;

// Every command by name, built once; a lookup compares the name and allocates nothing.
const std::unordered_map<std::string_view, const Command*>& command_table()
{
    static const auto table = [] {
        std::unordered_map<std::string_view, const Command*> by_name;
        for (const auto area : {internal::shell_commands(), internal::history_commands(), internal::speech_commands(),
                                internal::account_commands()}) {
            // Bound by reference because the map keeps the address and a view of the name; the
            // tables behind the spans must last as long as the program. If two areas share a name,
            // emplace keeps the earlier one.
            for (const Command& command : area)
                by_name.emplace(command.name, &command);
        }
        return by_name;
    }();
    return table;
}

// A body that throws broke its own contract; the page still gets one answer. For a task this is
// the failed join of its job.
void run_body(const Command& command, Call& call)
{
    // If the body deferred before it threw, finish() ignores this error, and the answer is left to
    // the holder of the responder.
    try {
        call.finish(command.body(call));
    } catch (const std::exception& error) {
        const std::string_view prefix = command.mode == internal::Mode::Sync ? "internal error: " : "join: ";
        call.finish(std::unexpected(util::str_cat(prefix, error.what())));
    }
}

// Searches never take a thread of the shared pool, which sign-out, deletions and the update
// install need, however many the page sends. Never destroyed, like the pools.
util::ReplacingExecutor& search_executor()
{
    static auto* executor = new util::ReplacingExecutor("search");
    return *executor;
}

void post_search(const Command& command, Call call)
{
    // The command is captured by reference since it sits in a lasting table, while the call is
    // moved in because dispatch returns before the search runs.
    search_executor().post([&command, call = std::move(call)](util::ReplacingExecutor::Turn turn) mutable {
        switch (turn) {
        case util::ReplacingExecutor::Turn::Run:
            run_body(command, call);
            return;
        // The body never runs for a replaced search, yet its page still gets an answer.
        case util::ReplacingExecutor::Turn::Replaced:
            call.finish(std::unexpected(std::string("replaced by a newer search")));
            return;
        }
    });
}

} // namespace

bool dispatch(platform::Invocation&& invocation)
{
    // Looked up before the invocation is moved, so on false the caller still has it intact,
    // responder included, to reject.
    const auto found = command_table().find(invocation.command);
    if (found == command_table().end())
        return false;
    const Command& command = *found->second;
    Call call(std::move(invocation));
    switch (command.mode) {
    case internal::Mode::Sync:
        run_body(command, call);
        return true;
    case internal::Mode::Async:
        util::blocking_pool().post([&command, call = std::move(call)]() mutable { run_body(command, call); });
        return true;
    case internal::Mode::Search:
        post_search(command, std::move(call));
        return true;
    }
    // Reached only by a mode outside the enumerators; the invocation is already consumed by then,
    // so false would be wrong.
    return true;
}

db::RowKind row_kind(KindArg kind)
{
    switch (kind) {
    case KindArg::Clip:
        return db::RowKind::Clip;
    case KindArg::Dictation:
        return db::RowKind::Dictation;
    }
    return db::RowKind::Clip;
}

} // namespace talvine::commands
