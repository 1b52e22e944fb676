// JSON helpers for floats: records written from float data carry the float's own shortest text
// (0.1, not 0.10000000149011612).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace talvine::util {

// The shortest decimal that reads back as the same float ("0.1", "1e-45"); "nan", "inf", "-inf"
// for the non-finite values.
[[nodiscard]] std::string float_text(float value);

// A JSON number that reads back as exactly this float and serialises with float_text(value)'s
// digits (in nlohmann's layout: 1e+10f is written 10000000000.0). For the few values whose digits
// nlohmann cannot print that short, it takes the next shortest that still read back exactly
// (0.46628f is written 0.46628001). Null for NaN and the infinities, which JSON cannot hold.
[[nodiscard]] nlohmann::ordered_json float_json(float value);

}  // namespace talvine::util
