// The voices: index, name (the key in the voices file) and model version.
#include <array>

#include "fendrel_tts/fendrel_tts.h"

namespace fendrel_tts::voice {

namespace {

// clang-format off
constexpr std::array<std::string_view, voice_count> names = {
    // Model version 1.0.
    "zm_yunyang", "zf_xiaoni", "af_jessica", "bf_lily", "zf_xiaobei", "zm_yunxia", "af_heart", "bf_emma",
    "am_puck", "bf_alice", "hf_alpha", "bf_isabella", "af_nova", "am_fenrir", "em_alex", "im_nicola",
    "pm_alex", "af_alloy", "zm_yunxi", "af_sarah", "jf_nezumi", "bm_daniel", "jf_tebukuro", "jf_alpha",
    "jm_kumo", "em_santa", "am_liam", "am_santa", "am_eric", "bm_fable", "af_bella", "bm_lewis",
    "pf_dora", "af_nicole", "bm_george", "am_onyx", "hm_psi", "hf_beta", "hm_omega", "zf_xiaoxiao",
    "ff_siwis", "ef_dora", "af_aoede", "am_echo", "am_michael", "af_kore", "zf_xiaoyi", "jf_gongitsune",
    "am_adam", "if_sara", "af_sky", "pm_santa", "af_river", "zm_yunjian",
    // Model version 1.1.
    "zm_029", "zf_048", "zf_008", "zm_014", "zf_003", "zf_047", "zm_080", "zf_094", "zf_046", "zm_054",
    "zf_001", "zm_062", "bf_vale", "zf_044", "zf_005", "zf_028", "zf_059", "zm_030", "zf_074", "zm_009",
    "zf_004", "zf_021", "zm_095", "zm_041", "zf_087", "zf_039", "zm_031", "zf_007", "zf_038", "zf_092",
    "zm_056", "zf_099", "zm_010", "zm_069", "zm_016", "zm_068", "zf_083", "zf_093", "zf_006", "zf_026",
    "zm_053", "zm_064", "af_sol", "zf_042", "zf_084", "zf_073", "zf_067", "zm_025", "zm_020", "zm_050",
    "zf_070", "zf_002", "zf_032", "zm_091", "zm_066", "zm_089", "zm_034", "zm_100", "zf_086", "zf_040",
    "zm_011", "zm_098", "zm_015", "zf_051", "zm_065", "zf_076", "zf_036", "zm_033", "zf_018", "zf_017",
    "zf_049", "af_maple", "zm_082", "zm_057", "zf_079", "zf_022", "zm_063", "zf_060", "zf_019", "zm_097",
    "zm_096", "zf_023", "zf_027", "zf_085", "zf_077", "zm_035", "zf_088", "zf_024", "zf_072", "zm_055",
    "zm_052", "zf_071", "zm_061", "zf_078", "zm_013", "zm_081", "zm_037", "zf_090", "zf_043", "zm_058",
    "zm_012", "zm_045", "zf_075",
};
// clang-format on

error::FendrelError version_invalid(std::string_view expected)
{
    // The expected version travels as the error's text, so a caller can tell which of the two
    // speed getters refused.
    return {error::FendrelError::Kind::VoiceVersionInvalid, std::string(expected)};
}

} // namespace

// Makes a voice from its position in names, or gives nullopt when the index is not below
// voice_count. The speed is handed on as given.
std::optional<Voice> Voice::of(std::uint32_t index, float speed)
{
    // The index is unsigned, so this one comparison covers the whole range. It also keeps the
    // lookup in get_name() inside names, which has exactly voice_count elements.
    if (index >= voice_count)
        return std::nullopt;
    return Voice(index, speed);
}

// The view points at a string literal and stays valid for the whole run. Position in names is a
// voice's identity, so moving an entry renames the voices behind existing indices. The voices file
// decoder keeps only packs whose name is found here, so the spelling must match the file's keys.
std::string_view Voice::get_name() const
{
    return names[m_index];
}

// Succeeds only for a voice that is_v11() denies, and otherwise returns VoiceVersionInvalid. Since
// get_speed_v11() tests the opposite, one of the two getters yields the speed and the other an
// error.
std::expected<float, error::FendrelError> Voice::get_speed_v10() const
{
    if (is_v11())
        return std::unexpected(version_invalid("Expect version 1.0"));
    return m_speed;
}

std::expected<float, error::FendrelError> Voice::get_speed_v11() const
{
    if (!is_v11())
        return std::unexpected(version_invalid("Expect version 1.1"));
    return m_speed;
}

} // namespace fendrel_tts::voice
