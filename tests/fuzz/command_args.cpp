// Command payloads as pages send them: the argument reader over any text (a first byte of 0
// sends the rest as raw bytes), then every type's reader on every key the commands read, so each
// conversion meets every kind of value.
#include "commands/arguments.h"

#include <array>
#include <string_view>

#include "fuzz.h"

namespace {

using talvine::commands::internal::Arguments;

constexpr std::array<std::string_view, 18> keys = {"action",     "combo", "days",     "dir",   "enabled", "id",
                                                   "keepPinned", "kind",  "language", "limit", "pinned",  "q",
                                                   "query",      "speed", "text",     "voice", "",        "absent"};

} // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    talvine::platform::Payload payload =
        talvine::platform::JsonPayload{std::string(talvine::fuzz::as_text(data, size))};
    if (size > 0 && data[0] == 0)
        payload = talvine::platform::BytesPayload{{data + 1, data + size}};
    const Arguments arguments = Arguments::read(payload);
    constexpr std::string_view command = "fuzz";
    for (const std::string_view key : keys) {
        (void)arguments.text(command, key);
        (void)arguments.flag(command, key);
        (void)arguments.number(command, key);
        (void)arguments.integer(command, key);
        (void)arguments.optional_integer(command, key);
        (void)arguments.optional_unsigned(command, key);
        (void)arguments.kind(command, key);
    }
    return 0;
}
