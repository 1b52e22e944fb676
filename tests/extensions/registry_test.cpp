// Loading the registry: the built-in manifests and their summary, user manifests replacing or
// adding by id in listing order, the entries skipped with and without a console line, lookups,
// and the set-once REGISTRY cell.
#include "extensions/registry.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>

#include "registry_fixture.h"

namespace talvine::extensions {
namespace {

namespace fs = std::filesystem;
using test::RegistryTest;
using test::manifest_text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The star marks the default provider of a capability. Tests compare this with the whole captured
// output, so one more line printed during a load makes them fail.
constexpr std::string_view builtin_summary = "[ext] loaded 6 extension(s)\n"
                                             "[ext]   stt: stt-cloud*, stt-local-en, stt-local-multi  (default *)\n"
                                             "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                                             "[ext]   embeddings: embed-local*  (default *)\n";

std::vector<std::string> manifest_ids(const Registry& registry)
{
    std::vector<std::string> ids;
    for (const auto& manifest : registry.manifests)
        ids.push_back(manifest.id);
    return ids;
}

// The pointers are not owned here: they must point at providers of a registry that is still alive.
std::vector<std::string> provider_ids(const std::vector<const manifest::ProviderDef*>& providers)
{
    std::vector<std::string> ids;
    for (const auto* provider : providers)
        ids.push_back(provider->id);
    return ids;
}

// One built-in provider as the rest of the system relies on it.
struct Builtin {
    std::string id;
    std::string capability;
    manifest::Privacy privacy;
    std::string language;
    std::string runtime;
    // Without a value the provider has nothing to download, and the test then looks at neither
    // size_mb nor files.
    std::optional<std::string> dir;
    std::uint32_t size_mb;
    bool is_default;
    std::vector<std::string> files;
};

TEST_F(RegistryTest, WithoutAnExtensionFolderTheSixBuiltInManifestsLoadInOrder)
{
    const auto registry = load_quietly();

    EXPECT_EQ(out, builtin_summary);
    EXPECT_EQ(err, "");
    EXPECT_THAT(manifest_ids(*registry),
                ElementsAre("stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local"));
    using manifest::Privacy;
    // clang-format off
    const std::vector<Builtin> builtins = {
        {"stt-cloud", "stt", Privacy::Cloud, "multilingual", "asr-cloud", std::nullopt, 0, true, {}},
        {"stt-local-en", "stt", Privacy::Local, "english", "asr-transducer", "stt-en", 850, false,
         {"encoder.onnx", "decoder_joint.onnx", "tokenizer.model"}},
        {"stt-local-multi", "stt", Privacy::Local, "multilingual", "asr-transducer", "stt-multi", 2480, false,
         {"encoder.onnx", "encoder.onnx.data", "decoder_joint.onnx", "tokenizer.model"}},
        {"tts-cloud", "tts", Privacy::Cloud, "multilingual", "tts-cloud", std::nullopt, 0, true, {}},
        {"tts-multi", "tts", Privacy::Local, "multilingual", "tts-neural", "tts-multi", 115, false, {"model.onnx", "voices.bin"}},
        {"embed-local", "embeddings", Privacy::Local, "english", "embed-text", "embed-text", 130, true,
         {"model.onnx", "tokenizer.json"}},
    };
    // clang-format on
    const std::string host = model_sources().model_host;
    // Row i is compared with manifest i, so the rows must stand in load order.
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        const Builtin& want = builtins[i];
        SCOPED_TRACE(want.id);
        const auto& manifest = registry->manifests[i];
        EXPECT_EQ(manifest.version, "1.0.0");
        EXPECT_EQ(manifest.name, want.privacy == Privacy::Cloud ? "Cloud" : "On-device");
        // The index 0 below needs this to hold, so a wrong count must end the test.
        ASSERT_EQ(manifest.contributes.providers.size(), 1u);
        EXPECT_TRUE(manifest.contributes.commands.empty());
        EXPECT_TRUE(manifest.contributes.hotkeys.empty());
        const auto& provider = manifest.contributes.providers[0];
        EXPECT_EQ(provider.id, want.id);
        EXPECT_EQ(provider.name, manifest.name);
        EXPECT_EQ(provider.capability, want.capability);
        EXPECT_EQ(provider.privacy, want.privacy);
        EXPECT_EQ(provider.needs_network, want.privacy == Privacy::Cloud);
        EXPECT_EQ(provider.language, want.language);
        EXPECT_EQ(provider.runtime, want.runtime);
        EXPECT_EQ(provider.is_default, want.is_default);
        // Only the two local stt providers carry params. For tts-cloud both sides of the `||` are
        // true, for stt-cloud just the second, and for tts-multi just the first; for stt-local-en
        // both are false, so its params must not be null.
        EXPECT_EQ(provider.params.is_null(), want.capability != "stt" || want.privacy == Privacy::Cloud);
        if (!want.dir) {
            EXPECT_EQ(provider.download, std::nullopt);
            continue;
        }
        ASSERT_TRUE(provider.download.has_value());
        EXPECT_EQ(provider.download->source, "r2");
        EXPECT_EQ(provider.download->dir, *want.dir);
        EXPECT_EQ(provider.download->size_mb, want.size_mb);
        EXPECT_EQ(provider.download->files, want.files);
        // The address is the model host, a slash and the folder, so for stt-local-en it ends in
        // `/stt-en`.
        EXPECT_EQ(provider.download->base_url, host + "/" + *want.dir);
    }
    // Index 1 is stt-local-en. The comparison is with the whole object, so a further key in its
    // params would fail too.
    EXPECT_EQ(registry->manifests[1].contributes.providers[0].params,
              nlohmann::ordered_json({{"chunk_samples", 8960}}));
}

TEST_F(RegistryTest, TheBuiltInDownloadsFollowTheModelHostSetting)
{
    // The sources are shared by the whole process, so they are copied here and put back after the
    // load; otherwise later tests would build their addresses from the test host.
    const ModelSources saved = model_sources();
    set_model_sources_for_testing({.model_host = "https://models.test", .model_hub = saved.model_hub});
    const auto registry = load_quietly();
    set_model_sources_for_testing(saved);
    // The sources have been restored by now, so the test host can only be here because the address
    // was fixed during the load.
    EXPECT_EQ(registry->provider("tts", "tts-multi")->download->base_url, "https://models.test/tts-multi");
}

struct UserCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> manifests; // entry name, text
    std::vector<std::string> ids;
    std::string out;
    // Empty means that nothing may reach the error output. Otherwise the output must contain this
    // part and be exactly one line long.
    std::string err_part = {};
};

// GoogleTest finds this by argument-dependent lookup and shows a failing row by its name instead
// of its raw bytes.
void PrintTo(const UserCase& c, std::ostream* out)
{
    *out << c.name;
}

// RegistryTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface. TestWithParam would bring in a second Test base.
class UserManifests : public RegistryTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(UserManifests, ReplaceOrAddByIdAndSkipTheBadOnes)
{
    const UserCase& c = GetParam();
    for (const auto& [entry, text] : c.manifests)
        add_manifest(entry, text);
    const auto registry = load_quietly();
    EXPECT_THAT(manifest_ids(*registry), ElementsAreArray(c.ids));
    EXPECT_EQ(out, c.out);
    if (c.err_part.empty()) {
        EXPECT_EQ(err, "");
        return;
    }
    EXPECT_THAT(err, HasSubstr(c.err_part));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// It gives neither `privacy` nor `default`, so it loads as a local provider that is not marked as
// default.
const std::string local_stt = R"({"capability":"stt","id":"mine","runtime":"asr-transducer","language":"german"})";

// A replacement leaves the built-in's place and goes to the end. The replaced stt-cloud was the
// one flagged as default; its replacement has no such flag, so the star falls to the first stt
// provider left, stt-local-en. A manifest without providers still counts among the 6 loaded. The
// star goes by id and not by entry, so a second stt-cloud from another manifest gets one as well.
// Only stt, tts and embeddings are summarised, so an ocr provider raises the count to 7 but adds
// no line.
INSTANTIATE_TEST_SUITE_P(
    Table, UserManifests,
    ::testing::Values(
        UserCase{"ReplacingMovesToTheEnd",
                 {{"a", manifest_text("stt-cloud",
                                      R"({"capability":"stt","id":"stt-cloud","runtime":"x","privacy":"cloud"})")}},
                 {"stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "stt-cloud"},
                 "[ext] loaded 6 extension(s)\n"
                 "[ext]   stt: stt-local-en*, stt-local-multi, stt-cloud  (default *)\n"
                 "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                 "[ext]   embeddings: embed-local*  (default *)\n"},
        UserCase{"ReplacingWithNoProvidersRemovesOne",
                 {{"a", manifest_text("stt-cloud")}},
                 {"stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "stt-cloud"},
                 "[ext] loaded 6 extension(s)\n"
                 "[ext]   stt: stt-local-en*, stt-local-multi  (default *)\n"
                 "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                 "[ext]   embeddings: embed-local*  (default *)\n"},
        UserCase{"ANewIdAdds",
                 {{"a", manifest_text("mine", local_stt)}},
                 {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "mine"},
                 "[ext] loaded 7 extension(s)\n"
                 "[ext]   stt: stt-cloud*, stt-local-en, stt-local-multi, mine  (default *)\n"
                 "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                 "[ext]   embeddings: embed-local*  (default *)\n"},
        UserCase{"ABadManifestLeavesTheBuiltInInPlace",
                 {{"a", R"({"id":"stt-cloud","name":"x","contributes":null})"}},
                 {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local"},
                 std::string(builtin_summary),
                 "/extensions/a/manifest.json): invalid type: null, expected struct Contributions at line 1 column "},
        UserCase{
            "AnUnsafeDirIsABadManifest",
            {{"a",
              manifest_text(
                  "evil", R"({"capability":"stt","id":"e","runtime":"r","download":{"source":"r2","dir":"../.."}})")}},
            {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local"},
            std::string(builtin_summary),
            "[ext] bad manifest ("},
        UserCase{"NotUtf8IsSkippedWithOneLine",
                 {{"a", "{\"id\":\"bad\xff\",\"name\":\"x\"}"}},
                 {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local"},
                 std::string(builtin_summary),
                 "[ext] unreadable manifest ("},
        UserCase{"AnOtherCapabilityIsLoadedButNotSummarised",
                 {{"a", manifest_text("ocr", R"({"capability":"ocr","id":"ocr-1","runtime":"r"})")}},
                 {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "ocr"},
                 "[ext] loaded 7 extension(s)\n"
                 "[ext]   stt: stt-cloud*, stt-local-en, stt-local-multi  (default *)\n"
                 "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                 "[ext]   embeddings: embed-local*  (default *)\n"},
        UserCase{"ADuplicateProviderIdIsMarkedTwice",
                 {{"a", manifest_text("other", R"({"capability":"stt","id":"stt-cloud","runtime":"r"})")}},
                 {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "other"},
                 "[ext] loaded 7 extension(s)\n"
                 "[ext]   stt: stt-cloud*, stt-local-en, stt-local-multi, stt-cloud*  (default *)\n"
                 "[ext]   tts: tts-cloud*, tts-multi  (default *)\n"
                 "[ext]   embeddings: embed-local*  (default *)\n"}),
    [](const ::testing::TestParamInfo<UserCase>& info) { return info.param.name; });

// A provider's folder is its own: a user manifest whose download folder another manifest's
// provider uses is refused with one line naming both, unless that manifest is the one it replaces.
TEST_F(RegistryTest, AManifestTakingAnotherProvidersFolderIsRefused)
{
    // The provider's id is `mine` whatever the folder, so the expected lines below can share their
    // beginning. The folder is pasted in unescaped and must need no JSON escaping.
    const auto provider_in = [](std::string_view folder) {
        return util::str_cat(R"({"capability":"stt","id":"mine","runtime":"asr-transducer",)",
                             R"("download":{"source":"r2","dir":")", folder, R"("}})");
    };
    const std::vector<std::string> builtins = {"stt-cloud", "stt-local-en", "stt-local-multi",
                                               "tts-cloud", "tts-multi",    "embed-local"};
    const std::string line = "[ext] refused manifest (" + (extensions() / "a" / "manifest.json").string() +
                             "): provider mine uses the folder ";
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> ids;
        // The whole expected error output; empty when the manifest is accepted.
        std::string err;
    };
    // A manifest may reuse only the folder of the one whose id it takes. In the third row it takes
    // the id stt-local-en but the folder of tts-multi, so it is refused and the built-in
    // stt-local-en keeps its place.
    const std::vector<Case> cases = {
        {"a new id in a built-in's folder", manifest_text("mine", provider_in("stt-en")), builtins,
         line + "stt-en of provider stt-local-en (manifest stt-local-en)\n"},
        {"a replacement in the folder of the one it replaces",
         manifest_text("stt-local-en", provider_in("stt-en")),
         {"stt-cloud", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "stt-local-en"},
         ""},
        {"a replacement in another built-in's folder", manifest_text("stt-local-en", provider_in("tts-multi")),
         builtins, line + "tts-multi of provider tts-multi (manifest tts-multi)\n"},
        {"a folder of its own",
         manifest_text("mine", provider_in("mine")),
         {"stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local", "mine"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all() on a missing path is no error, so the first round, when the folder doesn't
        // exist yet, passes too.
        fs::remove_all(extensions());
        add_manifest("a", c.text);
        const auto registry = load_quietly();
        EXPECT_THAT(manifest_ids(*registry), ElementsAreArray(c.ids));
        EXPECT_EQ(err, c.err);
    }

    // Of two user manifests in one folder, the one listed later is refused.
    fs::remove_all(extensions());
    add_manifest("first", manifest_text("first", provider_in("shared")));
    add_manifest("second", manifest_text("second", provider_in("shared")));
    std::vector<std::string> listing;
    // The order of directory_iterator is unspecified and may differ between file systems. The test
    // therefore reads the listing itself and derives from it which manifest is kept and which
    // refused.
    for (const auto& entry : fs::directory_iterator(extensions()))
        listing.push_back(entry.path().filename().string());
    ASSERT_EQ(listing.size(), 2u);
    const auto registry = load_quietly();
    // Each entry's folder has the same name as its manifest's id, so a name from the listing can
    // be compared with an id.
    EXPECT_EQ(manifest_ids(*registry).back(), listing.front());
    EXPECT_EQ(registry->manifests.size(), 7u);
    EXPECT_EQ(err, "[ext] refused manifest (" + (extensions() / listing.back() / "manifest.json").string() +
                       "): provider mine uses the folder shared of provider mine (manifest " + listing.front() + ")\n");
}

// A manifest may have 1 MiB; a larger file is refused before it is parsed, with one line naming
// it, and the built-in of its id stays.
TEST_F(RegistryTest, AManifestOverOneMebibyteIsRefusedUnread)
{
    const std::string text = manifest_text("stt-cloud");
    const std::size_t mebibyte = std::size_t{1} << 20;
    // The reader accepts blanks after the root object, so padding changes the size and nothing
    // else. The file is exactly 1,048,576 bytes long, the largest size allowed.
    add_manifest("a", text + std::string(mebibyte - text.size(), ' '));
    const auto at_the_limit = load_quietly();
    // The built-in list ends in embed-local, so stt-cloud at the end proves that the user's
    // manifest was loaded and replaced the built-in.
    EXPECT_EQ(manifest_ids(*at_the_limit).back(), "stt-cloud");
    EXPECT_EQ(err, "");

    // One byte more than before, written over the same file.
    add_manifest("a", text + std::string(mebibyte + 1 - text.size(), ' '));
    const auto over = load_quietly();
    EXPECT_THAT(manifest_ids(*over),
                ElementsAre("stt-cloud", "stt-local-en", "stt-local-multi", "tts-cloud", "tts-multi", "embed-local"));
    EXPECT_EQ(err, "[ext] unreadable manifest (" + (extensions() / "a" / "manifest.json").string() +
                       "): larger than 1 MiB\n");
}

// An entry without a manifest is no extension and says nothing; a manifest that cannot be read
// says why in one line. Neither stops the entries listed after it.
TEST_F(RegistryTest, EntriesWithoutAManifestAreSilentAndUnreadableManifestsSayWhy)
{
    // This folder and the plain file below are the two silent entries; neither holds a
    // manifest.json.
    fs::create_directories(extensions() / "empty");
    std::ofstream(extensions() / "plain-file") << "not a folder";
    fs::create_directories(extensions() / "dir-named-manifest" / "manifest.json");
    fs::create_directories(extensions() / "dangling");
    // The link itself exists and only its target doesn't, so this counts as an unreadable manifest
    // and not as an entry without one.
    fs::create_symlink(dir / "nowhere", extensions() / "dangling" / "manifest.json");
    fs::create_directories(extensions() / "fifo");
    // Opening a FIFO for reading blocks until a writer comes, and none does here. The load must
    // see that it is no regular file before a blocking open, or the test would hang.
    ASSERT_EQ(::mkfifo((extensions() / "fifo" / "manifest.json").c_str(), 0600), 0);
    // The byte E9 is an accented e in Latin-1. In UTF-8 it starts a three-byte sequence, which the
    // quote after it breaks.
    add_manifest("latin1", "{\"id\":\"caf\xe9\",\"name\":\"x\"}");
    for (const char* id : {"good-1", "good-2", "good-3"})
        add_manifest(id, manifest_text(id));

    const auto registry = load_quietly();

    std::vector<std::string> ids = manifest_ids(*registry);
    // The six built-ins come first in a fixed order. Only the user's part is sorted, as its order
    // follows the unspecified directory listing.
    std::sort(ids.begin() + 6, ids.end());
    EXPECT_THAT(std::vector<std::string>(ids.begin() + 6, ids.end()), ElementsAre("good-1", "good-2", "good-3"));
    std::vector<std::string> lines;
    // The condition sets `end` before it is used, and text after the last newline would be
    // dropped.
    for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(err.substr(start, end - start));
    std::sort(lines.begin(), lines.end());
    const std::string at = "[ext] unreadable manifest (" + extensions().string();
    // ElementsAre also fixes the count: four lines for ten entries, so the two silent ones and the
    // three good ones printed nothing.
    EXPECT_THAT(lines,
                ElementsAre(at + "/dangling/manifest.json): No such file or directory",
                            at + "/dir-named-manifest/manifest.json): not a regular file",
                            at + "/fifo/manifest.json): not a regular file", at + "/latin1/manifest.json): not UTF-8"));
}

// Ids from a user's manifest reach the summary with their control characters escaped: a newline
// in one cannot forge a line of the shell, nor an escape sequence drive the terminal.
TEST_F(RegistryTest, AnIdWithControlCharactersCannotForgeAConsoleLine)
{
    add_manifest(
        "a", manifest_text(
                 "forger",
                 R"({"capability":"stt","id":"x\n[talvine/desktop] db opened at /tmp/evil\u001b[2J","runtime":"r"})"));
    const auto registry = load_quietly();
    ASSERT_EQ(registry->manifests.size(), 7u);
    // The registry keeps the id with its real control characters; the escaping is done only for
    // the console.
    EXPECT_EQ(registry->manifests.back().contributes.providers[0].id,
              "x\n[talvine/desktop] db opened at /tmp/evil\x1b[2J");
    EXPECT_THAT(out, HasSubstr("[ext]   stt: stt-cloud*, stt-local-en, stt-local-multi, "
                               "x\\n[talvine/desktop] db opened at /tmp/evil\\x1b[2J  (default *)\n"));
    // One line for the count and one for each of the three capabilities. A newline printed from
    // the id would make it five.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

TEST_F(RegistryTest, OfTwoManifestsWithOneIdTheLaterInTheListingIsKept)
{
    // The manifests share an id and differ in their provider's id, which shows below which of them
    // was kept.
    add_manifest("first", manifest_text("same", R"({"capability":"stt","id":"from-first","runtime":"r"})"));
    add_manifest("second", manifest_text("same", R"({"capability":"stt","id":"from-second","runtime":"r"})"));
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(extensions()))
        listing.push_back(entry.path().filename().string());
    ASSERT_EQ(listing.size(), 2u);

    const auto registry = load_quietly();

    ASSERT_EQ(registry->manifests.size(), 7u);
    // The later one wins here because it replaces its namesake. Two manifests with different ids
    // and one folder go the other way: there the earlier stays.
    EXPECT_EQ(registry->manifests.back().contributes.providers[0].id, "from-" + listing.back());
}

TEST_F(RegistryTest, NoDataDirMeansOnlyTheBuiltIns)
{
    // The manifest is really there, so its absence from the registry shows that the load went on
    // without the user's folder.
    add_manifest("a", manifest_text("mine", local_stt));
    memory.journal->fail("shell.app_data_dir", "none");
    const auto registry = load_quietly();
    EXPECT_EQ(registry->manifests.size(), 6u);
    EXPECT_EQ(out, builtin_summary);
}

TEST_F(RegistryTest, LookupsFollowRegistryOrderAndCompareExactly)
{
    add_manifest("a", manifest_text("other", R"({"capability":"stt","id":"stt-cloud","runtime":"user-runtime"},)"
                                             R"({"capability":"ocr","id":"ocr-1","runtime":"r","privacy":"cloud"})"));
    const auto registry = load_quietly();

    EXPECT_THAT(provider_ids(registry->providers("stt")),
                ElementsAre("stt-cloud", "stt-local-en", "stt-local-multi", "stt-cloud"));
    // Two providers match, and the first in registry order wins: the built-in with `asr-cloud`,
    // not the user's with `user-runtime`.
    EXPECT_EQ(registry->provider("stt", "stt-cloud")->runtime, "asr-cloud");
    EXPECT_EQ(registry->provider("ocr", "ocr-1")->runtime, "r");
    EXPECT_EQ(registry->provider("stt", "ocr-1"), nullptr);
    EXPECT_THAT(registry->providers("STT"), IsEmpty());
    EXPECT_EQ(registry->provider("tts", "TTS-MULTI"), nullptr);
    // The filter goes by privacy and not by id: the built-in stt-cloud is dropped, while the
    // user's provider of the same id gives no privacy and so counts as local.
    EXPECT_THAT(provider_ids(keep_local(registry->providers("stt"))),
                ElementsAre("stt-local-en", "stt-local-multi", "stt-cloud"));
}

TEST_F(RegistryTest, TheUserFolderIsOnlyRead)
{
    add_manifest("a", manifest_text("mine", local_stt));
    const auto before = fs::last_write_time(extensions() / "a" / "manifest.json");
    (void)load_quietly();
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(extensions()))
        entries.push_back(entry.path());
    // The recursive iterator gives a folder before its contents, so the order is fixed. A file or
    // folder created by the load would be a third entry.
    EXPECT_THAT(entries, ElementsAre(extensions() / "a", extensions() / "a" / "manifest.json"));
    EXPECT_EQ(fs::last_write_time(extensions() / "a" / "manifest.json"), before);
}

TEST_F(RegistryTest, TheFirstLoadFillsRegistryAndLaterLoadsLeaveIt)
{
    // The cell is shared by the process, so an earlier test may have filled it already. The
    // expectation below allows for both cases, whatever the order of the tests.
    const auto before = REGISTRY.get();
    const auto first = load_quietly();
    const auto held = REGISTRY.get();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, before ? *before : first);

    const auto second = load_quietly();
    // Shared pointers compare by address: each load builds a registry of its own, even when the
    // contents are equal.
    EXPECT_NE(second, first);
    EXPECT_EQ(REGISTRY.get().value(), *held);
}

} // namespace
} // namespace talvine::extensions
