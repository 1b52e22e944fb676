// The manifest reader's rules, as one table of texts and what each must give: defaults, strict
// types, repeated and missing keys, nesting limits, trailing text, unsafe paths and positions.
#include "extensions/manifest.h"
#include "support/expected.h"

#include <functional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talvine::extensions::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A manifest around one provider given by its extra keys; the three required ones come first.
std::string with_provider(std::string_view extra)
{
    std::string provider = R"("capability":"stt","id":"p","runtime":"r")";
    // An empty extra must add no comma, since a comma right before the closing brace is itself an
    // error, as the TrailingComma row shows.
    if (!extra.empty())
        provider += std::string(",") + std::string(extra);
    // Four containers are open where the provider's keys stand: the root object, `contributes`,
    // the `providers` array and the provider object. The depth rows count on this, since a
    // container given to one of these keys is level 5.
    return R"({"id":"m","name":"M","contributes":{"providers":[{)" + provider + "}]}}";
}

// `source` and `dir` are already present here, so the rows that need another `dir` write the whole
// download object themselves and call with_provider, rather than adding a second `dir` key.
std::string with_download(std::string_view extra)
{
    std::string download = R"("source":"r2","dir":"d")";
    if (!extra.empty())
        download += std::string(",") + std::string(extra);
    return with_provider(R"("download":{)" + download + "}");
}

// A depth of 2 gives `[[]]`. The innermost array stays empty, so the depth is exactly the number
// of opening brackets.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// {"k0":0,"k1":1,...}: a manifest of this with 80,000 members is about 0.9 MB.
std::string wide_object(std::size_t members)
{
    std::string object = "{";
    // The comma goes before each member but the first, so zero members give `{}`. A value follows
    // from its key by i % 10: k12345 holds 5.
    for (std::size_t i = 0; i < members; ++i)
        object += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10);
    return object + "}";
}

// The reference points into the given manifest and is good only while that lives. On an empty
// provider list at() throws, which fails the test instead of reading past the end.
const ProviderDef& only_provider(const Manifest& manifest)
{
    return manifest.contributes.providers.at(0);
}

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    std::string name;
    std::string text;
    // Empty: the text must load (and pass check, when given). Otherwise a part of the error.
    std::string error;
    // The default lets a row stop after its error text. An empty function tests as false, and the
    // test then skips the call.
    std::function<void(const Manifest&)> check = {};
};

// GoogleTest prints a parameter through this operator. With the name alone, a failing row doesn't
// print its text, which can run to hundreds of thousands of characters.
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

// A null is not the same as a missing key. `name`, `language`, `download` and `revision` of a
// provider take null as absent, while `privacy`, `version`, `contributes`, `providers` and `files`
// refuse it. A repeated key is an error where the reader knows the key and is let through where it
// doesn't. Inside `params` the last value wins but keeps the first one's place: a=1, b=2, a=3
// gives a=3, b=2.
std::vector<Case> cases()
{
    // The depth limit counts the containers around a value too: the provider and command objects
    // are level 4, so 123 arrays below them reach 127 and load, and 124 reach 128 and fail. An
    // unknown key's value is skipped without that limit, yet its syntax still counts: 10,000
    // closed arrays load, 10,000 unclosed ones fail. `size_mb` must be written as an integer from
    // 0 to 4294967295, which is 2^32 - 1, so even 1.0 is refused.
    std::vector<Case> table = {
        {"ProviderDefaults", with_provider(""), "",
         [](const Manifest& m) {
             const ProviderDef& p = only_provider(m);
             EXPECT_EQ(p.privacy, Privacy::Local);
             EXPECT_FALSE(p.is_default);
             EXPECT_FALSE(p.needs_network);
             EXPECT_EQ(p.name, std::nullopt);
             EXPECT_EQ(p.language, std::nullopt);
             EXPECT_EQ(p.download, std::nullopt);
             // Missing params are a JSON null and not an empty object, so is_null() tells them
             // apart from a given `{}`.
             EXPECT_TRUE(p.params.is_null());
         }},
        {"PrivacyCapitalised", with_provider(R"("privacy":"Cloud")"),
         "unknown variant `Cloud`, expected `local` or `cloud`"},
        {"PrivacyNull", with_provider(R"("privacy":null)"), "invalid type: null"},
        {"PrivacyCloud", with_provider(R"("privacy":"cloud")"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).privacy, Privacy::Cloud); }},
        {"NoName", R"({"id":"m"})", "missing field `name` in Manifest"},
        {"NoVersion", R"({"id":"m","name":"M"})", "", [](const Manifest& m) { EXPECT_EQ(m.version, ""); }},
        {"EmptyContributes", R"({"id":"m","name":"M","contributes":{}})", "",
         [](const Manifest& m) { EXPECT_TRUE(m.contributes.providers.empty()); }},
        {"NoContributes", R"({"id":"m","name":"M","version":"2"})", "",
         [](const Manifest& m) {
             EXPECT_EQ(m.version, "2");
             EXPECT_EQ(m.contributes, Contributions{});
         }},
        {"ContributesNull", R"({"id":"m","name":"M","contributes":null})",
         "invalid type: null, expected struct Contributions"},
        {"ProvidersNull", R"({"id":"m","name":"M","contributes":{"providers":null}})", "invalid type: null"},
        {"VersionNull", R"({"id":"m","name":"M","version":null})", "invalid type: null, expected a string"},
        {"RepeatedUnknownKey", with_provider(R"("x":1,"x":[2],"x":{"y":3})"), ""},
        {"RepeatedLanguage", with_provider(R"("language":"english","language":"english")"),
         "duplicate field `language` in ProviderDef"},
        {"RepeatedKeyThroughEscape", R"({"id":"a","\u0069d":"b","name":"M"})", "duplicate field `id` in Manifest"},
        {"EscapedKeyMatches", R"({"\u0069d":"a\ud83d\ude00","name":"M"})", "",
         [](const Manifest& m) { EXPECT_EQ(m.id, "a\xF0\x9F\x98\x80"); }},
        {"LoneSurrogate", R"({"id":"\ud83d","name":"M"})", "lone surrogate in hex escape"},
        {"ControlCharacterInString", "{\"id\":\"a\nb\",\"name\":\"M\"}", "control character"},
        {"LanguageNull", with_provider(R"("language":null)"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).language, std::nullopt); }},
        {"DownloadNull", with_provider(R"("download":null)"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).download, std::nullopt); }},
        {"FilesNull", with_download(R"("files":null)"), "invalid type: null, expected a sequence of strings"},
        {"FilesNotStrings", with_download(R"("files":["a",1])"), "invalid type: number, expected a string"},
        {"ParamsObject", with_provider(R"("params":{"b":1,"a":[true,null,"x"]})"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).params.dump(), R"({"b":1,"a":[true,null,"x"]})"); }},
        {"ParamsArray", with_provider(R"("params":[1,2])"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).params.dump(), "[1,2]"); }},
        {"ParamsString", with_provider(R"("params":"s")"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).params, "s"); }},
        {"ParamsNumbersKeepTheirKind", with_provider(R"("params":[5,-5,5.0,1e2,18446744073709551615])"), "",
         [](const Manifest& m) {
             const auto& params = only_provider(m).params;
             EXPECT_TRUE(params[0].is_number_unsigned());
             // is_number_integer() is also true for unsigned numbers, so only the second test
             // shows that -5 was stored as a signed one.
             EXPECT_TRUE(params[1].is_number_integer() && !params[1].is_number_unsigned());
             EXPECT_TRUE(params[2].is_number_float());
             EXPECT_TRUE(params[3].is_number_float());
             // This is 2^64 - 1. A detour through double would round it to 2^64 and lose the
             // value.
             EXPECT_EQ(params[4].get<std::uint64_t>(), UINT64_MAX);
         }},
        {"ParamsNumberOutOfRange", with_provider(R"("params":1e400)"), "number out of range"},
        {"ParamsRepeatedKeyKeepsItsPlaceAndItsLastValue",
         with_provider(R"("params":{"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).params.dump(), R"({"a":3,"b":2,"c":{"x":[2]}})"); }},
        {"ParamsOfEightyThousandMembersKeepTheirOrder", with_provider(R"("params":)" + wide_object(80'000)), "",
         [](const Manifest& m) {
             const auto& params = only_provider(m).params;
             // A wrong size leaves the lambda here, so begin() and std::prev(end()) below are
             // never used on an empty object.
             ASSERT_EQ(params.size(), 80'000u);
             EXPECT_EQ(params.begin().key(), "k0");
             EXPECT_EQ(std::prev(params.end()).key(), "k79999");
             EXPECT_EQ(params["k12345"], 5);
         }},
        {"SizeMbMax", with_download(R"("size_mb":4294967295)"), "",
         [](const Manifest& m) { EXPECT_EQ(only_provider(m).download->size_mb, 4294967295u); }},
        {"SizeMbTooBig", with_download(R"("size_mb":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {"SizeMbNegative", with_download(R"("size_mb":-1)"), "invalid value: integer `-1`, expected u32"},
        {"SizeMbFraction", with_download(R"("size_mb":1.5)"), "invalid type: floating point `1.5`, expected u32"},
        {"SizeMbWholeFloat", with_download(R"("size_mb":1.0)"), "floating point `1.0`"},
        {"SizeMbString", with_download(R"("size_mb":"5")"), "invalid type: string, expected u32"},
        {"OneBadProviderFailsAll",
         R"({"id":"m","name":"M","contributes":{"providers":[{"capability":"a","id":"1","runtime":"r"},)"
         R"({"capability":"b","id":"2"},{"capability":"c","id":"3","runtime":"r"}]}})",
         "missing field `runtime` in ProviderDef"},
        {"SecondValueAfterRoot", R"({"id":"m","name":"M"} {})", "trailing characters"},
        {"TextAfterRoot", R"({"id":"m","name":"M"}x)", "trailing characters"},
        {"BlanksAfterRoot", "{\"id\":\"m\",\"name\":\"M\"} \t\r\n", ""},
        {"MissingIdAndName", R"({"version":"1"})", "missing field `id` in Manifest"},
        {"RootString", R"("m")", "invalid type: string, expected struct Manifest"},
        {"RootNumber", "5", "invalid type: number, expected struct Manifest"},
        {"RootNull", "null", "invalid type: null, expected struct Manifest"},
        {"RootArray", R"(["m","M"])", "invalid type: sequence, expected struct Manifest"},
        {"Empty", "", "expected value"},
        {"Unclosed", R"({"id":"m","name":"M")", "expected `,` or `}`"},
        {"TrailingComma", R"({"id":"m","name":"M",})", "key must be a string"},
        {"BadUnknownValue", with_provider(R"("x":[1,])"), "expected value"},
        {"FlagAsText", with_provider(R"("needs_network":"true")"), "invalid type: string, expected a boolean"},
        {"DefaultAsNumber", with_provider(R"("default":1)"), "invalid type: number, expected a boolean"},
        {"NameAsNumber", with_provider(R"("name":5)"), "invalid type: number, expected a string or null"},
        {"Depth127Loads", with_provider(R"("params":)" + nested_arrays(123)), ""},
        {"Depth128Fails", with_provider(R"("params":)" + nested_arrays(124)), "recursion limit exceeded"},
        {"Depth128InArgsFails",
         R"({"id":"m","name":"M","contributes":{"commands":[{"id":"c","title":"t","handler":"h","args":)" +
             nested_arrays(124) + "}]}}",
         "recursion limit exceeded"},
        {"DeepUnknownArraysLoad", with_provider(R"("x":)" + nested_arrays(10'000)), ""},
        {"DeepUnknownObjectsLoad",
         with_provider(R"("x":)" +
                       [] {
                           // Two levels of this would be `{"k":{"k":0}}`. The innermost key needs
                           // some value to keep the text valid, hence the 0, where nested arrays
                           // can simply end in an empty one.
                           std::string deep;
                           for (int i = 0; i < 10'000; ++i)
                               deep += R"({"k":)";
                           deep += "0";
                           return deep + std::string(10'000, '}');
                       }()),
         ""},
        {"DeepUnknownUnclosed", with_provider(R"("x":)" + std::string(10'000, '[')), "expected value"},
        {"DirParent", with_provider(R"("download":{"source":"r2","dir":".."})"),
         "invalid value: `..`, expected one normal path component for `dir`"},
        {"DirNested", with_provider(R"("download":{"source":"r2","dir":"a/b"})"), "one normal path component"},
        {"DirDot", with_provider(R"("download":{"source":"r2","dir":"."})"), "one normal path component"},
        {"DirEmpty", with_provider(R"("download":{"source":"r2","dir":""})"), "one normal path component"},
        {"DirAbsolute", with_provider(R"("download":{"source":"r2","dir":"/tmp"})"), "one normal path component"},
        {"FileAbsolute", with_download(R"("files":["/etc/passwd"])"), "a relative path of normal components"},
        {"FileClimbs", with_download(R"("files":["a/../../b"])"), "a relative path of normal components"},
        {"FileEmptyComponent", with_download(R"("files":["a//b"])"), "a relative path of normal components"},
        {"FileTrailingSlash", with_download(R"("files":["a/"])"), "a relative path of normal components"},
        {"FileNul", with_download(R"("files":["a\u0000b"])"), "invalid value: `a\\u0000b`, expected a relative path"},
        {"FileInSubfolder", with_download(R"("files":["sub/model.onnx","a.b"])"), "",
         [](const Manifest& m) {
             // The extra parentheses keep the macro from splitting its arguments at the comma
             // inside the braces.
             EXPECT_EQ(only_provider(m).download->files, (std::vector<std::string>{"sub/model.onnx", "a.b"}));
         }},
        {"CommandMissingHandler", R"({"id":"m","name":"M","contributes":{"commands":[{"id":"c","title":"t"}]}})",
         "missing field `handler` in CommandDef"},
        {"HotkeyNotObject", R"({"id":"m","name":"M","contributes":{"hotkeys":["x"]}})",
         "invalid type: string, expected struct HotkeyDef"},
        {"FullManifest",
         R"({"id":"ext","name":"Ext","version":"0.1","contributes":{)"
         R"("providers":[{"capability":"tts","id":"t","name":null,"language":"german","runtime":"rt",)"
         R"("privacy":"cloud","needs_network":true,"default":true,"params":{"k":[1]},)"
         R"("download":{"source":"hf","dir":"t-dir","repo":"org/r","revision":null,"base_url":"https://b",)"
         R"("subdir":"s","files":["f1"],"archive":"https://a.tar.gz","size_mb":7}}],)"
         R"("commands":[{"id":"c","title":"T","handler":"h","args":{"a":1}}],)"
         R"("hotkeys":[{"command":"c","default":"Alt+K"}]}})",
         "",
         [](const Manifest& m) {
             // Designated initialisers must follow the declaration order, which is why is_default,
             // read from the key `default`, stands last. The nulls given for `name` and `revision`
             // are expected as nullopt.
             ProviderDef provider{
                 .capability = "tts",
                 .id = "t",
                 .name = std::nullopt,
                 .language = "german",
                 .runtime = "rt",
                 .privacy = Privacy::Cloud,
                 .needs_network = true,
                 .download = DownloadSpec{.source = "hf",
                                          .dir = "t-dir",
                                          .repo = "org/r",
                                          .revision = std::nullopt,
                                          .base_url = "https://b",
                                          .subdir = "s",
                                          .files = {"f1"},
                                          .archive = "https://a.tar.gz",
                                          .size_mb = 7},
                 .params = nlohmann::ordered_json::parse(R"({"k":[1]})"),
                 .is_default = true,
             };
             const Manifest expected{
                 .id = "ext",
                 .name = "Ext",
                 .version = "0.1",
                 .contributes = {.providers = {provider},
                                 .commands = {{"c", "T", "h", nlohmann::ordered_json::parse(R"({"a":1})")}},
                                 .hotkeys = {{"c", "Alt+K"}}},
             };
             EXPECT_EQ(m, expected);
         }},
    };
    return table;
}

class Reading : public ::testing::TestWithParam<Case> {};

TEST_P(Reading, GivesTheManifestOrTheError)
{
    const Case& c = GetParam();
    const auto read_back = read(c.text);
    if (!c.error.empty()) {
        // error() has a meaning only when read() failed, so the test must stop here if the text
        // loaded.
        ASSERT_FALSE(read_back.has_value()) << "loaded although it should fail with: " << c.error;
        EXPECT_THAT(read_back.error(), HasSubstr(c.error));
        // MatchesRegex needs the whole message to match, so the position must come at its very
        // end. The table leaves the numbers open; TheErrorPointsAtTheOffendingToken pins them down
        // for three texts.
        EXPECT_THAT(read_back.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
        return;
    }
    ASSERT_OK(read_back);
    if (c.check)
        c.check(*read_back);
}

// The lambda names each test after its row, as in Table/Reading.GivesTheManifestOrTheError/NoName.
INSTANTIATE_TEST_SUITE_P(Table, Reading, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ReadingPositions, TheErrorPointsAtTheOffendingToken)
{
    const std::string text = "{\n  \"id\": \"m\",\n  \"name\": \"M\",\n  \"id\": \"again\"\n}";
    const auto repeated = read(text);
    ASSERT_FALSE(repeated.has_value());
    // Lines and columns count from 1. The report is for the repeated key, after two blanks, and
    // not for its value, which starts at column 9.
    EXPECT_EQ(repeated.error(), "duplicate field `id` in Manifest at line 4 column 3");

    const auto wrong_type = read("{\"id\": \"m\",\n \"name\":\n    true}");
    ASSERT_FALSE(wrong_type.has_value());
    EXPECT_EQ(wrong_type.error(), "invalid type: boolean, expected a string at line 3 column 5");

    const auto missing = read("{\"name\": \"M\"}");
    ASSERT_FALSE(missing.has_value());
    // That a key is missing is known only when the object ends, so the position is that of the
    // closing brace, the 13th character.
    EXPECT_EQ(missing.error(), "missing field `id` in Manifest at line 1 column 13");
}

TEST(ProviderClone, IsADeepCopy)
{
    auto manifest = read(with_download(R"("files":["a"])"));
    ASSERT_OK(manifest);
    const ProviderDef& original = only_provider(*manifest);
    ProviderDef copy = original.clone();
    EXPECT_EQ(copy, original);
    copy.download->files.push_back("b");
    // operator[] with a key turns the copy's null params into an object. If the two shared their
    // params, the original's would no longer be null.
    copy.params["k"] = 1;
    EXPECT_EQ(original.download->files.size(), 1u);
    EXPECT_TRUE(original.params.is_null());
}

TEST(PlainPaths, AcceptOnlyNormalComponents)
{
    // Only the whole names `.` and `..` are special. A leading dot, or two dots with more after
    // them, still makes a plain name.
    for (const std::string_view name : {"stt-en", "a.b", ".hidden", "..x"})
        EXPECT_TRUE(is_plain_name(name)) << name;
    using namespace std::string_view_literals;
    // The sv suffix keeps the literal's full length, so `a\0b` has three characters. A view made
    // from a const char* would end at the NUL and hold just `a`, a plain name.
    for (const std::string_view name : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a\0b"sv})
        EXPECT_FALSE(is_plain_name(name)) << name;
    for (const std::string_view path : {"a", "a/b/c.onnx", "x/..y"})
        EXPECT_TRUE(is_plain_relative_path(path)) << path;
    // Components are judged by their form, not by where the path ends up: `./a` and `a/../b` are
    // refused though they stay inside the folder. A leading, trailing or doubled slash leaves an
    // empty component.
    for (const std::string_view path : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", ".."})
        EXPECT_FALSE(is_plain_relative_path(path)) << path;
}

} // namespace
} // namespace talvine::extensions::manifest
