// The active-provider choice over a real history store: the built-in results by on-device mode
// and language as a table, stored values that only look right, user providers joining the rule,
// and the language setting itself.
#include "extensions/capability.h"

#include <gmock/gmock.h>

#include "registry_fixture.h"
#include "support/expected.h"

namespace talvine::extensions {
namespace {

using test::RegistryTest;
using test::manifest_text;
using capability::Capability;

// Each test stores settings in a database opened in the test's own folder, loads a registry, and
// asks a Capability which provider is active or which language is set. The store lives on the
// platform doubles the base fixture makes, so that set-up has to come first. The registry supplies
// the candidates and the store the two settings that choose among them. A setting counts at the
// next question, even when it is written after the registry was loaded.
class CapabilityTest : public RegistryTest {
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        auto opened = db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
        ASSERT_OK(opened);
        store = *opened;
    }

    // An absent value leaves the key unset, which the tests keep apart from storing an empty text:
    // the first makes language() answer "english", the second an empty string.
    void set(std::string_view key, std::optional<std::string_view> value)
    {
        if (!value)
            return;
        ASSERT_OK(store->set_setting(key, *value));
    }

    // Builds a new Capability for each question and reduces its provider to the id, so one
    // comparison covers both a chosen provider and, as nullopt, none.
    std::optional<std::string> active_id(const Registry& registry, std::string_view capability)
    {
        const auto active = Capability{capability, registry, *store}.active();
        if (!active)
            return std::nullopt;
        return active->id;
    }

    // Declared before the store that is opened with it, so the fixture lets go of the store first.
    util::ManualClock clock;
    std::shared_ptr<db::Store> store;
};

// In on_device and language nullopt means the setting is never written; in expected it means no
// provider is active. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits or underscores.
struct ChoiceCase {
    std::string name;
    std::string capability;
    std::optional<std::string> on_device;
    std::optional<std::string> language;
    std::optional<std::string> expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* out)
{
    *out << c.name;
}

class BuiltinChoice : public CapabilityTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BuiltinChoice, PicksTheProviderOfTheRule)
{
    const ChoiceCase& c = GetParam();
    set("privacy.on_device", c.on_device);
    set("pref.lang." + c.capability, c.language);
    const auto registry = load_quietly();
    EXPECT_EQ(active_id(*registry, c.capability), c.expected);
}

// Only the exact text "true" turns the mode on: "True", "1" and "true " with a space all still
// give stt-cloud. With it on, only the exact "multilingual" picks stt-local-multi, and anything
// else falls back to stt-local-en.
INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinChoice,
    ::testing::Values(ChoiceCase{"SttOff", "stt", std::nullopt, std::nullopt, "stt-cloud"},
                      ChoiceCase{"SttOffExplicitly", "stt", "false", "multilingual", "stt-cloud"},
                      ChoiceCase{"SttOnDefaultLanguage", "stt", "true", std::nullopt, "stt-local-en"},
                      ChoiceCase{"SttOnEnglish", "stt", "true", "english", "stt-local-en"},
                      ChoiceCase{"SttOnMultilingual", "stt", "true", "multilingual", "stt-local-multi"},
                      ChoiceCase{"SttOnOtherLanguage", "stt", "true", "klingon", "stt-local-en"},
                      ChoiceCase{"SttOnCapitalisedLanguage", "stt", "true", "Multilingual", "stt-local-en"},
                      ChoiceCase{"SttOnEmptyLanguage", "stt", "true", "", "stt-local-en"},
                      ChoiceCase{"OnDeviceCapitalT", "stt", "True", "multilingual", "stt-cloud"},
                      ChoiceCase{"OnDeviceDigitOne", "stt", "1", "multilingual", "stt-cloud"},
                      ChoiceCase{"OnDeviceTrailingSpace", "stt", "true ", "multilingual", "stt-cloud"},
                      ChoiceCase{"TtsOff", "tts", std::nullopt, std::nullopt, "tts-cloud"},
                      ChoiceCase{"TtsOnEnglish", "tts", "true", std::nullopt, "tts-multi"},
                      ChoiceCase{"TtsOnMultilingual", "tts", "true", "multilingual", "tts-multi"},
                      ChoiceCase{"TtsOnOther", "tts", "true", "klingon", "tts-multi"},
                      ChoiceCase{"EmbeddingsOff", "embeddings", std::nullopt, std::nullopt, "embed-local"},
                      ChoiceCase{"EmbeddingsOn", "embeddings", "true", "multilingual", "embed-local"},
                      ChoiceCase{"UnknownCapability", "ocr", "true", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

TEST_F(CapabilityTest, LanguageReadsTheStoredTextOrEnglish)
{
    const auto registry = load_quietly();
    const Capability stt{"stt", *registry, *store};
    EXPECT_EQ(stt.language(), "english");
    set("pref.lang.stt", "");
    EXPECT_EQ(stt.language(), "");
    // The outer parentheses are needed because braces do not shield commas from the preprocessor,
    // which would split the initialiser into several macro arguments.
    EXPECT_EQ((Capability{"tts", *registry, *store}.language()), "english");
}

TEST_F(CapabilityTest, SetLanguageTakesEffectAtTheNextQuestion)
{
    const auto registry = load_quietly();
    set("privacy.on_device", "true");
    const Capability stt{"stt", *registry, *store};
    EXPECT_EQ(active_id(*registry, "stt"), "stt-local-en");
    // Writes the key of this capability alone, so the tts language stays unset below.
    ASSERT_OK(stt.set_language("multilingual"));
    EXPECT_EQ(store->get_setting("pref.lang.stt"), "multilingual");
    EXPECT_EQ(active_id(*registry, "stt"), "stt-local-multi");
    EXPECT_EQ(store->get_setting("pref.lang.tts"), std::nullopt);
}

TEST_F(CapabilityTest, UserProvidersTakePartInTheRule)
{
    // Replaces the cloud dictation provider with a local one that is not the default.
    add_manifest("a", manifest_text("stt-cloud", R"({"capability":"stt","id":"replacement","runtime":"r"})"));
    add_manifest("b",
                 manifest_text("german", R"({"capability":"stt","id":"stt-de","runtime":"r","language":"german"})"));
    add_manifest("c",
                 manifest_text("remote", R"({"capability":"x","id":"x-cloud-a","runtime":"r","privacy":"cloud"},)"
                                         R"({"capability":"x","id":"x-cloud-b","runtime":"r","privacy":"cloud"})"));
    const auto registry = load_quietly();

    // The mode is still off here, but the replacement left stt without a cloud provider, so the
    // rule falls back to the default local one.
    EXPECT_EQ(active_id(*registry, "stt"), "stt-local-en");
    set("privacy.on_device", "true");
    set("pref.lang.stt", "german");
    EXPECT_EQ(active_id(*registry, "stt"), "stt-de");
    // The mode is on and x has no local provider, so a cloud one is chosen all the same, the one
    // listed first.
    EXPECT_EQ(active_id(*registry, "x"), "x-cloud-a");
}

} // namespace
} // namespace talvine::extensions
