// The sent arguments of one command: the payload's top-level members, read once with a SAX
// reader that keeps every number as written, and the argument types converted from them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "platform/shell.h"

namespace talvine::commands::internal {

// One member value of the payload object. A number keeps its lexeme, so 10.0 is no integer and
// 1e39 reaches the float reader unrounded; an array or object keeps only its type.
struct Member {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool flag = false;
    // The string's value, or the number's lexeme.
    std::string text{};
};

// Every reader answers the value or the fault's detail, the text after the colon of
// "invalid args `K` for command `C`: detail".
class Arguments {
public:
    // Never fails: a JSON payload that is not an object has no members; one the JSON reader
    // refuses (nested deeper than util::max_json_depth among them) makes its fault every reader's
    // detail. The details quote the payload escaped as console lines are.
    [[nodiscard]] static Arguments read(const platform::Payload& payload);

    [[nodiscard]] std::expected<std::string, std::string> text(std::string_view command, std::string_view key) const;
    [[nodiscard]] std::expected<bool, std::string> flag(std::string_view command, std::string_view key) const;
    // The nearest f32; a magnitude beyond its range is an infinity of the same sign.
    [[nodiscard]] std::expected<float, std::string> number(std::string_view command, std::string_view key) const;
    [[nodiscard]] std::expected<std::int64_t, std::string> integer(std::string_view command,
                                                                   std::string_view key) const;
    // Absent or null: none.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view command,
                                                                                           std::string_view key) const;
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(
        std::string_view command, std::string_view key) const;
    [[nodiscard]] std::expected<KindArg, std::string> kind(std::string_view command, std::string_view key) const;

private:
    // The member of that key (the last one when the payload repeats it), or the detail for a bytes
    // payload or an absent key.
    [[nodiscard]] std::expected<const Member*, std::string> required(std::string_view command,
                                                                     std::string_view key) const;
    // None for an absent member or a null value.
    [[nodiscard]] std::expected<const Member*, std::string> optional(std::string_view command,
                                                                     std::string_view key) const;
    [[nodiscard]] const Member* find(std::string_view key) const;

    bool m_bytes = false;
    std::optional<std::string> m_fault;
    std::vector<std::pair<std::string, Member>> m_members;
};

} // namespace talvine::commands::internal
