// The argument reader and the dispatcher's rules: each type's accepted and refused forms judged
// by the number as written, which key a rejection names, payloads that are no object or raw
// bytes, injected names in the payload, exact name matching, and rejections of the asynchronous
// commands answered from their task.
#include "commands/arguments.h"

#include <cmath>
#include <limits>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "support/deep_json.h"
#include "support/expected.h"

namespace talvine::commands {
namespace {

using test::json;
using test::Harness;
using test::patience;
using test::rejection;
using test::resolved;
using internal::Arguments;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives back Arguments even for text that does not parse. The fault is kept and comes out when a
// member is read, which is why the tests below look for parse errors in the readers' results.
Arguments read(std::string text)
{
    return Arguments::read(platform::JsonPayload{std::move(text)});
}

// One payload member `v` read as one type: the value's text on success, else "!" and the detail.
using Reader = std::function<std::string(const Arguments&)>;

// Brings results of different types to one text, so that a single table can hold them all. The
// branches go by the exact type: without its own, a bool would print as 1 and the float 2 as
// 2.000000. Infinities are spelled out by sign, and an empty optional prints "none". The last
// branch is left with the plain integer.
template <class T>
std::string shown(const std::expected<T, std::string>& read)
{
    if (!read)
        return "!" + read.error();
    if constexpr (std::is_same_v<T, std::string>)
        return *read;
    else if constexpr (std::is_same_v<T, bool>)
        return *read ? "true" : "false";
    else if constexpr (std::is_same_v<T, float>)
        return std::isinf(*read) ? (*read > 0 ? "inf" : "-inf") : util::float_text(*read);
    else if constexpr (std::is_same_v<T, KindArg>)
        return *read == KindArg::Clip ? "Clip" : "Dictation";
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>> ||
                       std::is_same_v<T, std::optional<std::uint64_t>>)
        return read->has_value() ? std::to_string(**read) : "none";
    else
        return std::to_string(*read);
}

// The readers all ask for member v on behalf of a command called cmd, so a missing member reads
// the same in each: "command cmd missing required key v".
const Reader text = [](const Arguments& a) { return shown(a.text("cmd", "v")); };
const Reader flag = [](const Arguments& a) { return shown(a.flag("cmd", "v")); };
// Reads a 32-bit float, as the details' "expected f32" says; this is what decides the rounding and
// overflow cases in the table.
const Reader number = [](const Arguments& a) { return shown(a.number("cmd", "v")); };
const Reader integer = [](const Arguments& a) { return shown(a.integer("cmd", "v")); };
// The optional readers take an absent member and null as "none", but refuse a value of the wrong
// type just as the required ones do.
const Reader optional_integer = [](const Arguments& a) { return shown(a.optional_integer("cmd", "v")); };
const Reader optional_unsigned = [](const Arguments& a) { return shown(a.optional_unsigned("cmd", "v")); };
const Reader kind = [](const Arguments& a) { return shown(a.kind("cmd", "v")); };

// One row of the table. The type text appears only in the failure message; the reader decides what
// is tested.
struct TypeCase {
    const char* type;
    Reader reader;
    std::string value; // the member's JSON as written; empty for an absent member
    std::string expected;
};

// Whether a number is an integer is decided by its spelling, not its value: 10.0 and 1e2 are whole
// numbers, yet an integer reader refuses them, and the detail quotes them as written. A number
// reader takes either spelling.
TEST(Arguments, EachTypeAcceptsAndRefusesByTheValueAsWritten)
{
    const std::string missing = "!command cmd missing required key v";
    // Some worked rows: 1.000000059604644775390625 lies exactly halfway between 1 and the next
    // float, and the tie goes to 1; one more digit above it must give 1.0000001. 1e39 exceeds the
    // largest float, about 3.4e38, and becomes infinity. 1e-46 is under half the smallest float
    // and becomes zero, keeping its sign. For integers -0 is plain 0, and both ends of the range
    // are accepted while one step beyond is refused, with the digits quoted.
    const std::vector<TypeCase> cases = {
        {"text", text, R"("hello")", "hello"},
        {"text", text, R"("")", ""},
        {"text", text, R"("gr\u00fc\u00dfe")", "grüße"},
        {"text", text, "200", "!invalid type: integer `200`, expected a string"},
        {"text", text, "null", "!invalid type: null, expected a string"},
        {"text", text, "", missing},
        {"text", text, "[1]", "!invalid type: sequence, expected a string"},
        {"text", text, R"({"a": 1})", "!invalid type: map, expected a string"},
        {"bool", flag, "true", "true"},
        {"bool", flag, "false", "false"},
        {"bool", flag, R"("true")", "!invalid type: string \"true\", expected a boolean"},
        {"bool", flag, "1", "!invalid type: integer `1`, expected a boolean"},
        {"bool", flag, "null", "!invalid type: null, expected a boolean"},
        {"number", number, "2", "2"},
        {"number", number, "1.05", "1.05"},
        {"number", number, "1e2", "100"},
        {"number", number, "-0", "-0"},
        {"number", number, "-0.0", "-0"},
        // Rounded once from the digits: through a double first it would be 1.
        {"number", number, "1.00000005960464477539062500001", "1.0000001"},
        {"number", number, "1.000000059604644775390625", "1"},
        {"number", number, "1e39", "inf"},
        {"number", number, "-1e39", "-inf"},
        // Beyond the double range too: nlohmann's parser alone would refuse the whole payload.
        {"number", number, "1e400", "inf"},
        {"number", number, "-1.5E+400", "-inf"},
        {"number", number, "1e99999999999999999999", "inf"},
        {"number", number, "1" + std::string(400, '0'), "inf"},
        {"number", number, "1e-400", "0"},
        {"integer", integer, "1" + std::string(400, '0'),
         "!invalid value: integer `1" + std::string(400, '0') + "`, expected i64"},
        {"integer", integer, "1e400", "!invalid type: floating point `1e400`, expected i64"},
        {"number", number, "1e-46", "0"},
        {"number", number, "-1e-46", "-0"},
        {"number", number, "1.17549435e-38", "1.1754944e-38"},
        {"number", number, "18446744073709551616", "1.8446744e+19"},
        {"number", number, R"("2")", "!invalid type: string \"2\", expected f32"},
        {"number", number, "null", "!invalid type: null, expected f32"},
        {"integer", integer, "5", "5"},
        {"integer", integer, "-0", "0"},
        {"integer", integer, "-9223372036854775808", "-9223372036854775808"},
        {"integer", integer, "9223372036854775807", "9223372036854775807"},
        {"integer", integer, "9223372036854775808", "!invalid value: integer `9223372036854775808`, expected i64"},
        {"integer", integer, "-9223372036854775809", "!invalid value: integer `-9223372036854775809`, expected i64"},
        {"integer", integer, "10.0", "!invalid type: floating point `10.0`, expected i64"},
        {"integer", integer, "1e2", "!invalid type: floating point `1e2`, expected i64"},
        {"integer", integer, "1E2", "!invalid type: floating point `1E2`, expected i64"},
        {"integer", integer, R"("10")", "!invalid type: string \"10\", expected i64"},
        {"integer", integer, "null", "!invalid type: null, expected i64"},
        {"integer", integer, "", missing},
        {"optional integer", optional_integer, "", "none"},
        {"optional integer", optional_integer, "null", "none"},
        {"optional integer", optional_integer, "-1", "-1"},
        {"optional integer", optional_integer, "0", "0"},
        {"optional integer", optional_integer, "10.0", "!invalid type: floating point `10.0`, expected i64"},
        {"optional integer", optional_integer, R"("10")", "!invalid type: string \"10\", expected i64"},
        {"optional integer", optional_integer, "9223372036854775808",
         "!invalid value: integer `9223372036854775808`, expected i64"},
        {"optional unsigned", optional_unsigned, "", "none"},
        {"optional unsigned", optional_unsigned, "null", "none"},
        {"optional unsigned", optional_unsigned, "0", "0"},
        {"optional unsigned", optional_unsigned, "-0", "0"},
        {"optional unsigned", optional_unsigned, "18446744073709551615", "18446744073709551615"},
        {"optional unsigned", optional_unsigned, "18446744073709551616",
         "!invalid value: integer `18446744073709551616`, expected u64"},
        {"optional unsigned", optional_unsigned, "-1", "!invalid value: integer `-1`, expected u64"},
        {"optional unsigned", optional_unsigned, "5.0", "!invalid type: floating point `5.0`, expected u64"},
        {"kind", kind, R"("clip")", "Clip"},
        {"kind", kind, R"("dictation")", "Dictation"},
        {"kind", kind, R"("Clip")", "!unknown variant `Clip`, expected `clip` or `dictation`"},
        {"kind", kind, R"(" clip")", "!unknown variant ` clip`, expected `clip` or `dictation`"},
        {"kind", kind, "0", "!invalid type: integer `0`, expected `clip` or `dictation`"},
        {"kind", kind, "null", "!invalid type: null, expected `clip` or `dictation`"},
        {"kind", kind, "", missing},
    };
    for (const TypeCase& c : cases) {
        // The member is pasted in as raw text, since building it as a JSON value would lose the
        // spelling under test. Value 1e2 gives {"other": 1, "v": 1e2}; an empty value leaves v
        // out, and the other member keeps the object from being empty.
        const std::string payload = c.value.empty() ? R"({"other": 1})" : R"({"other": 1, "v": )" + c.value + "}";
        EXPECT_EQ(c.reader(read(payload)), c.expected) << c.type << " from " << payload;
    }
}

// Three kinds of payload are told apart: valid JSON that is no object, which simply has no
// members; text that does not parse; and raw bytes.
TEST(Arguments, PayloadsThatAreNoObjectHaveNoMembersAndBytesNameTheKey)
{
    const std::string missing = "!command cmd missing required key v";
    // The last payload holds an object with v inside an array. It is not searched, so v is missing
    // there too.
    for (const std::string payload : {"[1, 2]", R"("v")", "5", "null", "true", R"([{"v": 1}])"})
        EXPECT_EQ(integer(read(payload)), missing) << payload;
    // Text that is no JSON at all is the reader's fault, for optional arguments too.
    for (const std::string payload : {"", "{\"v\": 1", "{} {}", "{\"v\": 01}", "not json"}) {
        // Empty text, an unclosed object, text after the end, a leading zero and plain words all
        // count as faults.
        EXPECT_THAT(integer(read(payload)), StartsWith("!parse error at line 1, column ")) << payload;
        // An optional argument must not turn a broken payload into "none"; the caller would then
        // get the default without learning of the fault.
        EXPECT_THAT(optional_integer(read(payload)), StartsWith("!parse error at line 1, column ")) << payload;
    }
    // Nested members are no arguments; a repeated key gives its last value.
    EXPECT_EQ(integer(read(R"({"x": {"v": 1}, "y": [{"v": 2}]})")), missing);
    // A repeated key is no fault, and the later value wins.
    EXPECT_EQ(integer(read(R"({"v": 1, "v": 2})")), "2");

    // The two bytes spell an empty JSON object, but they are not parsed: the kind of the payload
    // decides, not its content.
    const Arguments bytes = Arguments::read(platform::BytesPayload{{'{', '}'}});
    const std::string detail = "!command cmd expected a value for key v but the IPC call used a bytes payload";
    EXPECT_EQ(text(bytes), detail);
    // Unlike an absent member, a bytes payload is refused for optional arguments as well.
    EXPECT_EQ(optional_integer(bytes), detail);
    EXPECT_EQ(optional_unsigned(bytes), detail);
}

// Members no command reads never fail the call, whatever number they hold; a number's text is
// looked for only outside strings.
TEST(Arguments, UnreadMembersNeverSpoilTheReadOnes)
{
    // Carries the whole payload, unlike TypeCase, because here the neighbours of v are what
    // matters.
    struct Case {
        std::string payload;
        Reader reader;
        std::string expected;
    };
    // In the third row the first string ends in an escaped backslash, so the quote after it really
    // closes the string, while the quotes before it do not. Losing track there would take the
    // 1e400 inside v for a number and change the text. In the fifth row a key is spelled like such
    // a number and has to stay a key.
    const std::vector<Case> cases = {
        {R"({"v": "hi", "unread": 1e400})", text, "hi"},
        {R"({"unread": [1e400, {"w": -1e99999}, 1e-400], "v": 5})", integer, "5"},
        {R"({"u": "1e400\"1e400\\", "v": "1e400 \" -1e400"})", text, R"(1e400 " -1e400)"},
        {R"({"v": 1e400, "v": 2})", integer, "2"},
        {R"({"1e400": 1e400, "v": -0})", integer, "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reader(read(c.payload)), c.expected) << c.payload;
    // A fault after such a number is told at the column it has in the payload.
    EXPECT_EQ(integer(read(R"({"u": 1e400 "v": 1})")), integer(read(R"({"u": 2e300 "v": 1})")));
    // Column 15 is the closing quote of "v", the point where the unexpected string has been read
    // in full.
    EXPECT_THAT(integer(read(R"({"u": 1e400 "v": 1})")), StartsWith("!parse error at line 1, column 15: "));
}

// Outside JSON nests at most 128 deep: a deeper payload is refused whole, even for members no
// command reads, and nothing walks it.
TEST(Arguments, PayloadsNestedPastTheBoundAreRefused)
{
    // The same refusal is expected from required and optional readers, whether the whole payload
    // is too deep or just one member of it.
    const std::string refused = "!JSON nested deeper than 128 levels";
    for (const test::Nesting nesting : {test::Nesting::Arrays, test::Nesting::Objects}) {
        // 100,000 levels are far past the bound, so code that recursed once per level could run
        // out of stack here instead of answering.
        EXPECT_EQ(integer(read(test::deep_json(nesting, 100'000))), refused);
        // v comes first and is fine by itself, but the depth of a later member still refuses the
        // call.
        EXPECT_EQ(optional_integer(read(R"({"v": 1, "u": )" + test::deep_json(nesting, 100'000) + "}")), refused);
        // The enclosing object counts as a level: 127 inside it make 128, which is accepted, and
        // 128 inside it make 129, which is refused.
        EXPECT_EQ(integer(read(R"({"v": 1, "u": )" + test::deep_json(nesting, 127) + "}")), "1");
        EXPECT_EQ(integer(read(R"({"v": 1, "u": )" + test::deep_json(nesting, 128) + "}")), refused);
    }
}

// A detail quotes the payload as console lines do: bytes that are no UTF-8 and control
// characters come back as escapes.
TEST(Arguments, DetailsQuoteThePayloadEscaped)
{
    // The byte 0xff cannot occur in UTF-8. It is the tenth byte of the payload, hence column 10,
    // and the message shows it as the four characters \xff, so the detail itself stays valid text.
    EXPECT_EQ(text(read("{\"v\": \"ok\xff\"}")),
              "!parse error at line 1, column 10: syntax error while parsing value - invalid string: ill-formed UTF-8 "
              "byte; last read: '\"ok\\xff'");
    // The payload spells the control character as a JSON escape, so the parser accepts it and the
    // value really contains it. The detail has to escape it again, or a terminal showing the
    // message would act on it.
    EXPECT_EQ(kind(read(R"({"v": "clip\u001b[2J"})")),
              "!unknown variant `clip\\x1b[2J`, expected `clip` or `dictation`");
    EXPECT_EQ(integer(read(R"({"v": "\u009b"})")), "!invalid type: string \"\\u{9b}\", expected i64");
}

// Runs whole commands through the shell and the dispatcher, so that a reader's detail is seen as
// the caller gets it: with the argument and the command named in front.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { harness.start(); }
    Harness harness;
};

// Arguments are read in a fixed order, and the first one that fails ends the call. For set_pinned
// that is kind, id, pinned.
TEST_F(Dispatch, RejectionsNameTheFirstBadParameterInReadingOrder)
{
    // The payload is text passed on by call_text, so spellings such as 10.0 or 1e2 reach the
    // reader unchanged.
    struct Case {
        const char* command;
        std::string payload;
        std::string expected;
    };
    // In the second row pinned has the wrong type, but id is missing and is read before it, so id
    // is named. In the delete_all row keep_pinned is not accepted for keepPinned: keys match
    // exactly, and the misspelt member is merely ignored. The empty array for search_clips has no
    // members, so q is reported missing.
    const std::vector<Case> cases = {
        {"set_pinned", R"({"kind": "Clip"})",
         "invalid args `kind` for command `set_pinned`: unknown variant `Clip`, expected `clip` or `dictation`"},
        {"set_pinned", R"({"kind": "clip", "pinned": "yes"})",
         "invalid args `id` for command `set_pinned`: command set_pinned missing required key id"},
        {"set_pinned", R"({"kind": "clip", "id": "x", "pinned": "yes"})",
         "invalid args `pinned` for command `set_pinned`: invalid type: string \"yes\", expected a boolean"},
        {"delete_all", R"({"kind": "dictation", "keep_pinned": true})",
         "invalid args `keepPinned` for command `delete_all`: command delete_all missing required key keepPinned"},
        {"list_clips", R"({"limit": 10.0})",
         "invalid args `limit` for command `list_clips`: invalid type: floating point `10.0`, expected i64"},
        {"list_clips", R"({"limit": "10"})",
         "invalid args `limit` for command `list_clips`: invalid type: string \"10\", expected i64"},
        {"list_clips", R"({"limit": 9223372036854775808})",
         "invalid args `limit` for command `list_clips`: invalid value: integer `9223372036854775808`, expected i64"},
        {"purge_clips", R"({"days": 1e2})",
         "invalid args `days` for command `purge_clips`: invalid type: floating point `1e2`, expected i64"},
        {"tts_set_speed", R"({"speed": "fast"})",
         "invalid args `speed` for command `tts_set_speed`: invalid type: string \"fast\", expected f32"},
        {"search_clips", R"([])",
         "invalid args `q` for command `search_clips`: command search_clips missing required key q"},
        {"set_hotkey", R"({"combo": "Alt+KeyQ"})",
         "invalid args `action` for command `set_hotkey`: command set_hotkey missing required key action"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rejection(harness.call_text(c.command, c.payload)), c.expected) << c.command << " " << c.payload;
}

TEST_F(Dispatch, ValuesReachTheBodyAsWritten)
{
    // A fixed wall time for the store's clock, so the inserted rows do not depend on when the test
    // runs.
    harness.store_clock.set_wall_ms(1'700'000'000'000);
    for (int i = 0; i < 3; ++i)
        ASSERT_OK(harness.store->insert_clip("clip " + std::to_string(i), std::nullopt, std::nullopt));
    // Absent or null: the default of 200; -1: every row; -0 is the integer 0.
    EXPECT_EQ(harness.call_text("list_clips", "{}").value().size(), 3u);
    // Three rows are stored, so the default and "every row" both show as 3 here; the limits 2 and
    // 0 are the ones that visibly cut the list.
    EXPECT_EQ(harness.call_text("list_clips", R"({"limit": null})").value().size(), 3u);
    EXPECT_EQ(harness.call_text("list_clips", R"({"limit": -1})").value().size(), 3u);
    EXPECT_EQ(harness.call_text("list_clips", R"({"limit": 2})").value().size(), 2u);
    EXPECT_EQ(harness.call_text("list_clips", R"({"limit": -0})").value().size(), 0u);

    // 1e39 is read as infinity, which the clamp turns into 3, and so is 1e400, beyond the double
    // range; 2 (an integer) is 2.0.
    ASSERT_EQ(resolved(harness.call_text("tts_set_speed", R"({"speed": 1e39})")), "null");
    // The setting is read back because the command answers only null; the stored text shows the
    // value after clamping.
    EXPECT_EQ(harness.store->get_setting("tts_speed"), "3");
    ASSERT_EQ(resolved(harness.call_text("tts_set_speed", R"({"speed": -1e400, "unread": 1e400})")), "null");
    // Negative infinity is clamped to the lower end, 0.5, and the unread 1e400 beside it does not
    // disturb the call.
    EXPECT_EQ(harness.store->get_setting("tts_speed"), "0.5");
    ASSERT_EQ(resolved(harness.call_text("tts_set_speed", R"({"speed": 2})")), "null");
    EXPECT_EQ(harness.store->get_setting("tts_speed"), "2");
}

// A command gets its state and app handle from the dispatcher. Members of those names in the
// payload must neither replace them nor make the call fail.
TEST_F(Dispatch, InjectedNamesInThePayloadAreIgnoredAndUnusedPayloadsToo)
{
    ASSERT_OK(harness.store->insert_clip("kept", std::nullopt, std::nullopt));
    // If the null store in the payload were used, the stored clip could not come back.
    const auto clips = harness.call_text("list_clips", R"({"state": {"store": null}, "app": 1, "limit": 1})");
    ASSERT_OK(clips);
    EXPECT_EQ(clips->size(), 1u);
    // Commands without arguments do not look at the payload at all.
    for (const char* command : {"tts_stop", "tts_toggle", "hide_window", "show_window", "open_accessibility_settings",
                                "db_was_reset", "get_hotkeys", "signed_in"}) {
        // The text would be a parse error for any reader. That it passes shows that no argument is
        // read for these commands.
        EXPECT_OK(harness.call_text(command, "not json at all")) << command;
        // The inner result is missing when no answer came within the allowed time. value_or turns
        // that case into an error, so the one check fails for a timeout as well as for a
        // rejection.
        EXPECT_TRUE(harness.memory.shell->invoke_payload("main", command, platform::BytesPayload{{1, 2, 3}}, patience)
                        .value_or(std::unexpected(std::string("none")))
                        .has_value())
            << command;
    }
}

// The dispatcher wraps the reader's bytes detail in the same way as other rejections and names
// kind, the first argument set_pinned reads.
TEST_F(Dispatch, ABytesPayloadIsRejectedForTheFirstSentArgument)
{
    const auto answer =
        harness.memory.shell->invoke_payload("main", "set_pinned", platform::BytesPayload{{'{', '}'}}, patience);
    // Separates "no answer in time" from a rejection before the answer is dereferenced.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer),
              "invalid args `kind` for command `set_pinned`: command set_pinned expected a value for "
              "key kind but the IPC call used a bytes payload");
}

TEST_F(Dispatch, NamesMatchExactly)
{
    // Case is not folded, spaces are not trimmed and a prefix is not cut off. The name is quoted
    // back exactly as sent, spaces included.
    for (const std::string name :
         {"List_clips", "list_clips ", "list_clip", " list_clips", "LIST_CLIPS", "plugin:list_clips"})
        EXPECT_EQ(rejection(harness.call(name)), "Command " + name + " not found") << name;
    // No near miss may end up running a read-aloud command.
    EXPECT_TRUE(harness.posted().empty());
}

// The asynchronous commands read their parameters in their task: a rejection still arrives, later.
TEST_F(Dispatch, AsynchronousRejectionsAreAnsweredFromTheTask)
{
    // The query is read before the limit, so its absence is named although a limit was given.
    EXPECT_EQ(rejection(harness.call_text("semantic_search", R"({"limit": 3})")),
              "invalid args `query` for command `semantic_search`: command semantic_search missing required key query");
    // The limit is unsigned here: -1, which list_clips takes as "every row", is out of range for
    // this command.
    EXPECT_EQ(rejection(harness.call_text("semantic_search", R"({"query": "fox", "limit": -1})")),
              "invalid args `limit` for command `semantic_search`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(rejection(harness.call_text("semantic_search", R"({"query": "fox", "limit": 1.5})")),
              "invalid args `limit` for command `semantic_search`: invalid type: floating point `1.5`, expected u64");
}

// Starts the app without its shared state. Commands that need it must answer with a rejection
// rather than run without it, the asynchronous semantic_search included.
TEST(DispatchWithoutState, CommandsThatNeedTheStateAreRejected)
{
    Harness harness({.manage_state = false});
    harness.start();
    for (const char* command : {"list_clips", "db_was_reset", "get_pending_update", "set_hotkey", "semantic_search"}) {
        // The limit sent along is a string, which list_clips would refuse as an argument. The
        // answer speaks of the state instead, so the state is looked up before any argument is
        // read.
        EXPECT_EQ(rejection(harness.call(command, {{"limit", "not read"}})),
                  util::str_cat("state not managed for field `state` on command `", command,
                                "`. You must call `.manage()` before using this command"))
            << command;
    }
    // Commands without state still work.
    EXPECT_EQ(resolved(harness.call("tts_stop")), "null");
}

} // namespace
} // namespace talvine::commands
