// Reading the payload's members with nlohmann's SAX reader, and the argument types' rules.
#include "commands/arguments.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::commands::internal {

namespace {

using json = nlohmann::json;

bool written_as_integer(std::string_view lexeme)
{
    return lexeme.find_first_of(".eE") == std::string_view::npos;
}

// What a value is, in the words of a fault: `floating point `10.0``, `string "10"`.
std::string found(const Member& member)
{
    switch (member.type) {
    case Member::Type::Null:
        return "null";
    case Member::Type::Bool:
        return util::str_cat("boolean `", member.flag ? "true" : "false", "`");
    case Member::Type::Number:
        return util::str_cat(written_as_integer(member.text) ? "integer `" : "floating point `", member.text, "`");
    case Member::Type::String:
        return util::str_cat("string \"", util::printable(member.text), "\"");
    case Member::Type::Array:
        return "sequence";
    case Member::Type::Object:
        return "map";
    }
    return "value";
}

std::unexpected<std::string> invalid_type(const Member& member, std::string_view expected)
{
    return std::unexpected(util::str_cat("invalid type: ", found(member), ", expected ", expected));
}

std::unexpected<std::string> invalid_value(const Member& member, std::string_view expected)
{
    return std::unexpected(util::str_cat("invalid value: ", found(member), ", expected ", expected));
}

// The power of ten of the first significant digit: 2 for 123.4, -3 for 0.00123e0. The exponent
// saturates, so 1e99999999999999999999 is simply huge.
long long decimal_order(std::string_view lexeme)
{
    if (!lexeme.empty() && lexeme.front() == '-')
        lexeme.remove_prefix(1);
    const auto e = lexeme.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = lexeme.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        for (const char c : digits)
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        exponent = negative ? -exponent : exponent;
        lexeme = lexeme.substr(0, e);
    }
    const auto point = lexeme.find('.');
    const std::string_view whole = lexeme.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : lexeme.substr(point + 1);
    if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos)
        return static_cast<long long>(whole.size() - first) - 1 + exponent;
    if (const auto first = fraction.find_first_not_of('0'); first != std::string_view::npos)
        return -static_cast<long long>(first) - 1 + exponent;
    return 0;
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text)
{
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > from;
    };
    if (at < text.size() && text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits())
            return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits())
            return false;
    }
    return at == text.size();
}

// A JSON number whose magnitude no double holds.
bool beyond_double(std::string_view lexeme)
{
    if (!is_json_number(lexeme))
        return false;
    double value = 0.0;
    const auto read = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    return read.ec == std::errc::result_out_of_range && decimal_order(lexeme) > 0;
}

// The payload as nlohmann's lexer reads it. Its parser ends the whole parse at a number beyond the
// double range, so such a number reaches the lexer as a zero of the same length ("0e000", keeping
// the columns of later faults) and its own text is left in `overflowed` for the reader. A number
// is looked at when the lexer reads its first character, after the reader took the one before.
class PayloadInput {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    PayloadInput(std::string_view text, std::size_t at, std::string_view& overflowed)
        : m_at(text.data() + at)
        , m_end(text.data() + text.size())
        , m_overflowed(&overflowed)
        , m_number_begin(m_at)
        , m_number_end(m_at)
    {
    }

    char operator*()
    {
        if (m_at >= m_number_end && !m_in_string && starts_number(*m_at))
            look_at_number();
        if (m_at >= m_number_end || m_overflowed->empty())
            return *m_at;
        return m_at == m_number_begin + 1 ? 'e' : '0';
    }

    PayloadInput& operator++()
    {
        const char c = *m_at++;
        if (m_in_string)
            m_in_string = !(c == '"' && !m_escaped);
        else
            m_in_string = c == '"';
        m_escaped = m_in_string && c == '\\' && !m_escaped;
        return *this;
    }

    bool operator==(const PayloadInput& other) const { return m_at == other.m_at; }

private:
    static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }
    static bool in_number(char c) { return starts_number(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

    void look_at_number()
    {
        m_number_begin = m_at;
        m_number_end = std::find_if_not(m_at, m_end, in_number);
        const std::string_view number(m_number_begin, static_cast<std::size_t>(m_number_end - m_number_begin));
        *m_overflowed = beyond_double(number) ? number : std::string_view();
    }

    const char* m_at;
    const char* m_end;
    std::string_view* m_overflowed;
    const char* m_number_begin;
    const char* m_number_end;
    bool m_in_string = false;
    bool m_escaped = false;
};

// Collects the members of a root object; values nested deeper are only skipped, down to the one
// depth bound of outside JSON.
class MemberReader {
public:
    MemberReader(std::vector<std::pair<std::string, Member>>& members, const std::string_view& overflowed)
        : m_members(members)
        , m_overflowed(overflowed)
    {
    }

    bool null() { return scalar({Member::Type::Null}); }
    bool boolean(bool value) { return scalar({Member::Type::Bool, value}); }
    // The lexer sends every number written with a leading minus here, so 0 is the lexeme -0.
    bool number_integer(json::number_integer_t value)
    {
        return scalar({Member::Type::Number, false, value == 0 ? "-0" : std::to_string(value)});
    }
    bool number_unsigned(json::number_unsigned_t value)
    {
        return scalar({Member::Type::Number, false, std::to_string(value)});
    }
    // Also whole numbers beyond 64 bits, which keep their digits, and numbers beyond the double
    // range, which the lexer saw as a zero. The lexer writes the locale's decimal point into the
    // lexeme; JSON's own is always '.'.
    bool number_float(json::number_float_t, const json::string_t& lexeme)
    {
        std::string written = m_overflowed.empty() ? lexeme : std::string(m_overflowed);
        std::ranges::replace_if(
            written, [](char c) { return !is_number_char(c); }, '.');
        return scalar({Member::Type::Number, false, std::move(written)});
    }
    bool string(json::string_t& value) { return scalar({Member::Type::String, false, std::move(value)}); }
    bool binary(json::binary_t&) { return scalar({Member::Type::Array}); }
    bool key(json::string_t& name)
    {
        if (m_depth == 1)
            m_key = std::move(name);
        return true;
    }
    bool start_object(std::size_t) { return open(Member::Type::Object); }
    bool start_array(std::size_t) { return open(Member::Type::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // The reader's own words, without its "[json.exception.parse_error.101] " tag, and escaped: they
    // quote the bytes last read, which may be no UTF-8.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        const std::string_view what = error.what();
        const auto tag_end = what.find("] ");
        m_fault = util::printable(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
        return false;
    }

    [[nodiscard]] bool root_is_object() const { return m_root_is_object; }
    [[nodiscard]] const std::string& fault() const { return m_fault; }

private:
    static bool is_number_char(char c)
    {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E';
    }

    bool scalar(Member member)
    {
        if (m_depth == 1)
            m_members.emplace_back(std::move(m_key), std::move(member));
        return true;
    }

    bool open(Member::Type type)
    {
        if (m_depth == util::max_json_depth) {
            m_fault = util::str_cat("JSON nested deeper than ", util::max_json_depth, " levels");
            return false;
        }
        if (m_depth == 0)
            m_root_is_object = type == Member::Type::Object;
        else
            scalar({type});
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    std::vector<std::pair<std::string, Member>>& m_members;
    const std::string_view& m_overflowed;
    std::string m_key;
    std::size_t m_depth = 0;
    bool m_root_is_object = false;
    std::string m_fault;
};

// The f32 nearest to the decimal, rounded once from the digits as written.
float nearest_float(std::string_view lexeme)
{
    float value = 0.0f;
    const auto [end, error] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    if (error == std::errc() && end == lexeme.data() + lexeme.size())
        return value;
    // Out of range: beyond the largest float, or nearer to zero than to the smallest one.
    const float magnitude = decimal_order(lexeme) > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    return lexeme.front() == '-' ? -magnitude : magnitude;
}

// Only "-0" and its like: a minus before nothing but zeros.
bool is_negative_zero(std::string_view lexeme)
{
    return lexeme.size() > 1 && lexeme.front() == '-' && lexeme.find_first_not_of('0', 1) == std::string_view::npos;
}

template <class Integer>
std::expected<Integer, std::string> whole_number(const Member& member, std::string_view expected)
{
    if (member.type != Member::Type::Number || !written_as_integer(member.text))
        return invalid_type(member, expected);
    std::string_view digits = member.text;
    if (std::is_unsigned_v<Integer> && is_negative_zero(digits))
        return Integer{0};
    Integer value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return invalid_value(member, expected);
    return value;
}

} // namespace

Arguments Arguments::read(const platform::Payload& payload)
{
    Arguments arguments;
    const auto* sent = std::get_if<platform::JsonPayload>(&payload);
    if (!sent) {
        arguments.m_bytes = true;
        return arguments;
    }
    std::string_view overflowed;
    MemberReader reader(arguments.m_members, overflowed);
    const std::string_view text = sent->text;
    if (!json::sax_parse(PayloadInput(text, 0, overflowed), PayloadInput(text, text.size(), overflowed), &reader)) {
        arguments.m_members.clear();
        arguments.m_fault = reader.fault();
        return arguments;
    }
    if (!reader.root_is_object())
        arguments.m_members.clear();
    return arguments;
}

const Member* Arguments::find(std::string_view key) const
{
    const auto found = std::ranges::find_if(m_members.rbegin(), m_members.rend(),
                                            [&](const auto& member) { return member.first == key; });
    return found == m_members.rend() ? nullptr : &found->second;
}

std::expected<const Member*, std::string> Arguments::required(std::string_view command, std::string_view key) const
{
    if (m_bytes)
        return std::unexpected(util::str_cat("command ", command, " expected a value for key ", key,
                                             " but the IPC call used a bytes payload"));
    if (m_fault)
        return std::unexpected(*m_fault);
    const Member* member = find(key);
    if (!member)
        return std::unexpected(util::str_cat("command ", command, " missing required key ", key));
    return member;
}

std::expected<const Member*, std::string> Arguments::optional(std::string_view command, std::string_view key) const
{
    if (m_bytes || m_fault)
        return required(command, key);
    const Member* member = find(key);
    if (!member || member->type == Member::Type::Null)
        return nullptr;
    return member;
}

std::expected<std::string, std::string> Arguments::text(std::string_view command, std::string_view key) const
{
    const Member* member = TRY(required(command, key));
    if (member->type != Member::Type::String)
        return invalid_type(*member, "a string");
    return member->text;
}

std::expected<bool, std::string> Arguments::flag(std::string_view command, std::string_view key) const
{
    const Member* member = TRY(required(command, key));
    if (member->type != Member::Type::Bool)
        return invalid_type(*member, "a boolean");
    return member->flag;
}

std::expected<float, std::string> Arguments::number(std::string_view command, std::string_view key) const
{
    const Member* member = TRY(required(command, key));
    if (member->type != Member::Type::Number)
        return invalid_type(*member, "f32");
    return nearest_float(member->text);
}

std::expected<std::int64_t, std::string> Arguments::integer(std::string_view command, std::string_view key) const
{
    const Member* member = TRY(required(command, key));
    return whole_number<std::int64_t>(*member, "i64");
}

std::expected<std::optional<std::int64_t>, std::string> Arguments::optional_integer(std::string_view command,
                                                                                    std::string_view key) const
{
    const Member* member = TRY(optional(command, key));
    if (!member)
        return std::nullopt;
    return TRY(whole_number<std::int64_t>(*member, "i64"));
}

std::expected<std::optional<std::uint64_t>, std::string> Arguments::optional_unsigned(std::string_view command,
                                                                                      std::string_view key) const
{
    const Member* member = TRY(optional(command, key));
    if (!member)
        return std::nullopt;
    return TRY(whole_number<std::uint64_t>(*member, "u64"));
}

std::expected<KindArg, std::string> Arguments::kind(std::string_view command, std::string_view key) const
{
    const Member* member = TRY(required(command, key));
    if (member->type != Member::Type::String)
        return invalid_type(*member, "`clip` or `dictation`");
    if (member->text == "clip")
        return KindArg::Clip;
    if (member->text == "dictation")
        return KindArg::Dictation;
    return std::unexpected(
        util::str_cat("unknown variant `", util::printable(member->text), "`, expected `clip` or `dictation`"));
}

} // namespace talvine::commands::internal
