// JSON helpers: reading outside JSON with a depth bound, and floats that keep their own shortest
// text (0.1, not 0.10000000149011612).
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvine::util {

// How deep outside JSON may nest. Copying, printing and comparing a value recurse once per level,
// so a deeper document is refused while it is parsed, before anything walks it.
inline constexpr std::size_t max_json_depth = 128;

// What a reader of outside JSON says of a document nested deeper than max_depth.
[[nodiscard]] std::string nesting_error(std::size_t max_depth = max_json_depth);

// A parse error of nlohmann's in the reader's own words, without its "[json.exception...] " tag.
[[nodiscard]] std::string parse_error_text(const std::exception& error);

// One JSON document, with nothing after it but white space, nested at most max_depth deep (a
// scalar is depth 0, [] is 1). The error is the reader's own text.
template <class Json = nlohmann::json>
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text,
                                                          std::size_t max_depth = max_json_depth);

extern template std::expected<nlohmann::json, std::string> parse_json(std::string_view, std::size_t);
extern template std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view, std::size_t);

// The shortest decimal that reads back as the same float ("0.1", "1e-45"); "nan", "inf", "-inf"
// for the non-finite values.
[[nodiscard]] std::string float_text(float value);

// A JSON number that reads back as exactly this float and serialises with float_text(value)'s
// digits (in nlohmann's layout: 1e+10f is written 10000000000.0). For the few values whose digits
// nlohmann cannot print that short, it takes the next shortest that still read back exactly
// (0.46628f is written 0.46628001). Null for NaN and the infinities, which JSON cannot hold.
[[nodiscard]] nlohmann::ordered_json float_json(float value);

} // namespace talvine::util
