// The bounded JSON reader and the float helpers for JSON records.
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>

namespace talvine::util {

namespace {

// nlohmann's own tree builder behind a depth count: it stops the parse at the first container
// past the bound, while the tree is still shallow.
template <class Json>
class BoundedDomReader {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    BoundedDomReader(Json& root, std::size_t max_depth)
        : m_dom(root, false)
        , m_max_depth(max_depth)
    {
    }

    bool null() { return m_dom.null(); }
    bool boolean(bool value) { return m_dom.boolean(value); }
    bool number_integer(number_integer_t value) { return m_dom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return m_dom.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& lexeme) { return m_dom.number_float(value, lexeme); }
    bool string(string_t& value) { return m_dom.string(value); }
    bool binary(binary_t& value) { return m_dom.binary(value); }
    bool key(string_t& name) { return m_dom.key(name); }
    bool start_object(std::size_t size) { return enter() && m_dom.start_object(size); }
    bool start_array(std::size_t size) { return enter() && m_dom.start_array(size); }
    bool end_object()
    {
        --m_depth;
        return m_dom.end_object();
    }
    bool end_array()
    {
        --m_depth;
        return m_dom.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        m_error = parse_error_text(error);
        return false;
    }

    [[nodiscard]] const std::string& error() const { return m_error; }

private:
    bool enter()
    {
        if (++m_depth <= m_max_depth)
            return true;
        m_error = nesting_error(m_max_depth);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    std::size_t m_max_depth;
    std::size_t m_depth = 0;
    std::string m_error;
};

// Significant digits of a number's text: "-0.00120e+5" has 2.
int significant_digits(std::string_view number)
{
    number = number.substr(0, number.find_first_of("eE"));
    std::string digits;
    for (const char c : number) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// A non-zero float rounded to `digits` significant digits, as mantissa * 10^exponent.
struct Decimal {
    std::int64_t mantissa;
    int exponent;
};

Decimal rounded(float value, int digits)
{
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, digits - 1);
    const std::string_view text(buffer, written.ptr);
    const auto e = text.find('e');
    std::int64_t mantissa = 0;
    for (const char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9')
            mantissa = mantissa * 10 + (c - '0');
    }
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+'), exponent_text.data() + exponent_text.size(),
                    exponent);
    return {value < 0 ? -mantissa : mantissa, exponent - (digits - 1)};
}

double nearest_double(Decimal decimal)
{
    const std::string text = std::to_string(decimal.mantissa) + "e" + std::to_string(decimal.exponent);
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

} // namespace

std::string nesting_error(std::size_t max_depth)
{
    return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string parse_error_text(const std::exception& error)
{
    std::string text = error.what();
    if (const auto tag_end = text.find("] "); text.starts_with("[json.exception.") && tag_end != std::string::npos)
        text.erase(0, tag_end + 2);
    return text;
}

template <class Json>
std::expected<Json, std::string> parse_json(std::string_view text, std::size_t max_depth)
{
    Json root;
    BoundedDomReader<Json> reader(root, max_depth);
    try {
        if (!Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true))
            return std::unexpected(reader.error().empty() ? std::string("invalid JSON") : reader.error());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return root;
}

template std::expected<nlohmann::json, std::string> parse_json(std::string_view, std::size_t);
template std::expected<nlohmann::ordered_json, std::string> parse_json(std::string_view, std::size_t);

std::string float_text(float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// nlohmann stores a double and prints it with Grisu2, which finds the shortest text of most doubles
// but not all; the float widened to double would print 17 digits. So we try decimals with the
// fewest digits that read back as this float, from the float's shortest text up, and keep the
// double nearest the first one that nlohmann prints with no more digits than it has.
nlohmann::ordered_json float_json(float value)
{
    if (!std::isfinite(value))
        return nullptr;
    // Zero prints short as it is, and has no digits to vary (nor, for -0, a sign to lose).
    if (value == 0.0f)
        return static_cast<double>(value);
    for (int digits = significant_digits(float_text(value)); digits <= std::numeric_limits<float>::max_digits10;
         ++digits) {
        // The decimal closest to the float and its two neighbours: when nlohmann cannot print
        // the closest one short, a neighbour that reads back as the same float may do.
        const Decimal closest = rounded(value, digits);
        for (const int step : {0, 1, -1}) {
            const double candidate = nearest_double({closest.mantissa + step, closest.exponent});
            if (static_cast<float>(candidate) != value)
                continue;
            nlohmann::ordered_json number = candidate;
            if (significant_digits(number.dump()) <= digits)
                return number;
        }
    }
    return static_cast<double>(value);
}

} // namespace talvine::util
