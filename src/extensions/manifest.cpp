// The manifest reader, written by hand rather than on nlohmann's SAX interface: SAX events carry
// no position, so errors about keys and types could not say line and column, and SAX hands out
// numbers already converted, while "size_mb" must tell 1 from 1.0. The reader walks the text once;
// unknown keys' values are checked and dropped with an explicit stack, never by recursion, so any
// depth there is safe. Recursion happens only for known records and "params"/"args" values, where
// the 127-level limit bounds it.
#include "extensions/manifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "util/hex.h"
#include "util/log.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::extensions::manifest {

namespace {

using Json = nlohmann::ordered_json;
using Result = std::expected<void, std::string>;

// The root object counts as one level.
constexpr int max_depth = 127;

// The keys of a record in field order, with the ones that must be present.
struct Shape {
    // Goes into messages, as in "expected struct ProviderDef" or "missing field `id` in
    // HotkeyDef".
    std::string_view record;
    // A key's position here is the number object() hands to its field callback. The spans point at
    // the constexpr arrays below, which live as long as the program.
    std::span<const std::string_view> keys;
    // Runs parallel to keys: object() reads required[i] for each i below keys.size(), so the two
    // must have the same length.
    std::span<const bool> required;
};

// The enumerators must stand in the order of manifest_keys, because manifest_record() casts the
// index found there to this type: "version" sits at index 2 and so becomes Version. The same tie
// binds each enum, key array and required array below, so a new key goes into all three at the
// same place.
enum class ManifestField { Id, Name, Version, Contributes };
constexpr std::array<std::string_view, 4> manifest_keys = {"id", "name", "version", "contributes"};
constexpr std::array<bool, 4> manifest_required = {true, true, false, false};

enum class ContributionsField { Providers, Commands, Hotkeys };
constexpr std::array<std::string_view, 3> contributions_keys = {"providers", "commands", "hotkeys"};
constexpr std::array<bool, 3> contributions_required = {false, false, false};

enum class ProviderField { Capability, Id, Name, Language, Runtime, Privacy, NeedsNetwork, Download, Params, Default };
constexpr std::array<std::string_view, 10> provider_keys = {
    "capability", "id", "name", "language", "runtime", "privacy", "needs_network", "download", "params", "default",
};
// True at indexes 0, 1 and 4: "capability", "id" and "runtime" must be present.
constexpr std::array<bool, 10> provider_required = {true, true, false, false, true, false, false, false, false, false};

enum class DownloadField { Source, Dir, Repo, Revision, BaseUrl, Subdir, Files, Archive, SizeMb };
constexpr std::array<std::string_view, 9> download_keys = {
    "source", "dir", "repo", "revision", "base_url", "subdir", "files", "archive", "size_mb",
};
// A download needs "source" and "dir"; whatever else is left out keeps the default of
// DownloadSpec.
constexpr std::array<bool, 9> download_required = {true, true, false, false, false, false, false, false, false};

enum class CommandField { Id, Title, Handler, Args };
constexpr std::array<std::string_view, 4> command_keys = {"id", "title", "handler", "args"};
constexpr std::array<bool, 4> command_required = {true, true, true, false};

enum class HotkeyField { Command, Default };
constexpr std::array<std::string_view, 2> hotkey_keys = {"command", "default"};
constexpr std::array<bool, 2> hotkey_required = {true, true};

constexpr Shape manifest_shape{"Manifest", manifest_keys, manifest_required};
constexpr Shape contributions_shape{"Contributions", contributions_keys, contributions_required};
constexpr Shape provider_shape{"ProviderDef", provider_keys, provider_required};
constexpr Shape download_shape{"DownloadSpec", download_keys, download_required};
constexpr Shape command_shape{"CommandDef", command_keys, command_required};
constexpr Shape hotkey_shape{"HotkeyDef", hotkey_keys, hotkey_required};

// A text from the manifest as it may appear in an error line: escaped, so control characters
// never reach the console.
std::string escaped(std::string_view value)
{
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // handler would throw while an error is being reported.
    const std::string quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump() puts a quote at both ends, so even an empty value gives two characters and the
    // subtraction cannot wrap.
    return quoted.substr(1, quoted.size() - 2);
}

// The four whitespace characters of JSON. Others, such as a form feed, are not skipped and end up
// as an error at their place.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A number as written: its text and what kind of JSON number that text is.
struct Number {
    // Set by how the number is written, not by its value: 1.0 and 1e0 are Float, and -0 is
    // Negative.
    enum class Kind { Unsigned, Negative, Float };
    // A view into the manifest text, not a copy.
    std::string_view lexeme;
    Kind kind;
};

// A recursive descent over one text with a single cursor, m_pos. A method that reads a value
// expects the cursor at that value and leaves it just behind it. The first error goes straight up
// through TRY, with m_pos and m_depth left where they were, so a reader serves one text and is not
// used again after a failure.
class Reader {
public:
    // Keeps a view only, so the text must outlive the reader.
    explicit Reader(std::string_view text)
        : m_text(text)
    {
    }

    std::expected<Manifest, std::string> manifest_text()
    {
        skip_blank();
        Manifest manifest = TRY(manifest_record());
        skip_blank();
        // One root value is the whole text: "{...} x" fails here at the x.
        if (m_pos != m_text.size())
            return fail("trailing characters");
        return manifest;
    }

private:
    // Errors.

    [[nodiscard]] std::unexpected<std::string> fail_at(std::size_t pos, std::string_view message) const
    {
        // Cut at the text's length, so an error at the end of input still has a valid place.
        const std::string_view before = m_text.substr(0, std::min(pos, m_text.size()));
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column =
            line_start == std::string_view::npos ? before.size() + 1 : before.size() - line_start;
        return std::unexpected(util::str_cat(message, " at line ", line, " column ", column));
    }

    [[nodiscard]] std::unexpected<std::string> fail(std::string_view message) const { return fail_at(m_pos, message); }

    // What the next value is, for type errors; "end of input" when there is none.
    [[nodiscard]] std::string_view next_kind() const
    {
        // Judged by the first character alone, without moving the cursor; the rest of the value
        // may still be malformed.
        if (at_end())
            return "end of input";
        switch (m_text[m_pos]) {
        case '"':
            return "string";
        case '{':
            return "map";
        case '[':
            return "sequence";
        case 't':
        case 'f':
            return "boolean";
        case 'n':
            return "null";
        default:
            return is_digit(m_text[m_pos]) || m_text[m_pos] == '-' ? "number" : "character";
        }
    }

    [[nodiscard]] std::unexpected<std::string> wrong_type(std::string_view expected) const
    {
        // These two are not JSON types, so the message says that a value was expected instead of
        // naming a wrong type.
        if (next_kind() == "character" || next_kind() == "end of input")
            return fail(util::str_cat("expected value (", expected, ")"));
        return fail(util::str_cat("invalid type: ", next_kind(), ", expected ", expected));
    }

    // Characters and literals.

    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    // The '\0' at the end lets callers compare without a bounds check. A NUL byte in the text
    // looks the same, so code that must tell the two apart asks at_end().
    [[nodiscard]] char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    void skip_blank()
    {
        while (!at_end() && is_blank(m_text[m_pos]))
            ++m_pos;
    }

    // Moves on a match only, so after a refusal fail() points at the character that was found. At
    // the end it compares with '\0', which no caller asks for, so the cursor cannot pass the end.
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }

    // Looks at the prefix only: "nullx" passes, and the x is then refused where a comma or closer
    // is due. The cursor stays at or below the text's length, which substr needs in order not to
    // throw. The same holds for literal().
    [[nodiscard]] bool is_null() const { return m_text.substr(m_pos).starts_with("null"); }

    Result literal(std::string_view word)
    {
        if (!m_text.substr(m_pos).starts_with(word))
            return fail(util::str_cat("expected `", word, "`"));
        m_pos += word.size();
        return {};
    }

    // The caller has already seen the opening bracket under the cursor; this counts the level and
    // steps over it. The root is level 1, "contributes" 2, its "providers" list 3, one provider 4,
    // so a "params" object starts at level 5 and can hold 122 more below it. The 128th level fails
    // with the cursor still on its bracket.
    Result enter()
    {
        if (++m_depth > max_depth)
            return fail("recursion limit exceeded");
        ++m_pos;
        return {};
    }

    // Pairs with enter() once the closer is taken. Error paths leave without it, since reading
    // stops there.
    void leave() { --m_depth; }

    // Strings. With out == nullptr the string is checked and dropped.

    Result string_into(std::string* out)
    {
        if (!take('"'))
            return wrong_type("a string");
        while (true) {
            if (at_end())
                return fail("EOF while parsing a string");
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return {};
            }
            // The cast matters where char is signed: bytes of 0x80 and up would be negative there
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                // The cursor is still on the backslash, which escape_into() keeps as the place for
                // its errors.
                TRY(escape_into(out));
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x80) {
                if (out)
                    *out += c;
                ++m_pos;
                continue;
            }
            // decode_next() shortens the view it is given by the character it read, so the
            // difference in size is that character's length in bytes. The bytes are then copied as
            // they stand, not encoded again.
            std::string_view rest = m_text.substr(m_pos);
            const std::size_t before = rest.size();
            if (!util::utf8::decode_next(rest))
                return fail("invalid UTF-8 in string");
            const std::size_t length = before - rest.size();
            if (out)
                out->append(m_text.substr(m_pos, length));
            m_pos += length;
        }
    }

    std::expected<char32_t, std::string> hex4()
    {
        // All four digits must be there before the loop indexes them.
        if (m_pos + 4 > m_text.size())
            return fail("EOF while parsing a string");
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The cursor moves only after the fourth digit, so a bad one is reported at the start
            // of the group. For 00E9 the value runs 0, 0, 14, then 14 * 16 + 9 = 233.
            const int digit = util::hex_value(m_text[m_pos + i]);
            if (digit < 0)
                return fail("invalid escape");
            value = value * 16 + static_cast<char32_t>(digit);
        }
        m_pos += 4;
        return value;
    }

    Result escape_into(std::string* out)
    {
        // Errors about the escape as a whole point at its backslash, not at the place reading had
        // reached.
        const std::size_t start = m_pos;
        ++m_pos;
        if (at_end())
            return fail("EOF while parsing a string");
        const char c = m_text[m_pos++];
        char plain = '\0';
        switch (c) {
        case '"':
        case '\\':
        case '/':
            plain = c;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            return unicode_escape_into(out, start);
        default:
            return fail_at(start, "invalid escape");
        }
        if (out)
            *out += plain;
        return {};
    }

    Result unicode_escape_into(std::string* out, std::size_t start)
    {
        char32_t value = TRY(hex4());
        // A low half is valid only after a high one, and the branch below consumes those together;
        // one met here stands alone.
        if (value >= 0xDC00 && value <= 0xDFFF)
            return fail_at(start, "lone surrogate in hex escape");
        if (value >= 0xD800 && value <= 0xDBFF) {
            if (!m_text.substr(m_pos).starts_with("\\u"))
                return fail_at(start, "lone surrogate in hex escape");
            m_pos += 2;
            const char32_t low = TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                return fail_at(start, "lone surrogate in hex escape");
            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out)
            util::utf8::append_utf8(*out, value);
        return {};
    }

    // Numbers.

    std::expected<Number, std::string> number()
    {
        const std::size_t start = m_pos;
        // A minus makes the number Negative until a fraction or an exponent turns it into Float.
        Number::Kind kind = take('-') ? Number::Kind::Negative : Number::Kind::Unsigned;
        // Nothing more is taken after a leading zero, as JSON allows no 01: the number ends at the
        // 0, and the 1 is refused where a comma or closer is due.
        if (take('0')) {
        } else if (is_digit(peek())) {
            while (is_digit(peek()))
                ++m_pos;
        } else {
            return fail("invalid number");
        }
        if (take('.')) {
            kind = Number::Kind::Float;
            // A point needs a digit behind it, so "1." fails.
            if (!is_digit(peek()))
                return fail("invalid number");
            while (is_digit(peek()))
                ++m_pos;
        }
        if (peek() == 'e' || peek() == 'E') {
            kind = Number::Kind::Float;
            ++m_pos;
            // Takes one sign at most: in "1e+-5" the minus is left over and fails the digit check.
            if (!take('+'))
                (void)take('-');
            if (!is_digit(peek()))
                return fail("invalid number");
            while (is_digit(peek()))
                ++m_pos;
        }
        return Number{m_text.substr(start, m_pos - start), kind};
    }

    // Checks and drops one value of any depth with an explicit stack of open containers.
    Result skip_value()
    {
        // One character per open container, '[' or '{', innermost last. At the top of the loop the
        // cursor stands before a value. For [1,{"a":2}]: '[' is pushed, 1 is read and its comma
        // taken, '{' is pushed with its key, 2 is read, then both closers empty the stack and the
        // value has ended. These levels are not counted in m_depth.
        std::string open;
        while (true) {
            skip_blank();
            if (take('[')) {
                skip_blank();
                // An empty container counts as a finished value and goes on to close_containers()
                // without being pushed.
                if (!take(']')) {
                    open += '[';
                    continue;
                }
            } else if (take('{')) {
                skip_blank();
                if (!take('}')) {
                    open += '{';
                    // The first key is read here so that the loop starts again at its value. Its
                    // text is dropped, so repeated keys inside a skipped object go unnoticed.
                    TRY(key_and_colon(nullptr));
                    continue;
                }
            } else {
                TRY(skip_scalar());
            }
            if (TRY(close_containers(open)))
                return {};
        }
    }

    // Reads the commas and closers after a value; true when the outermost value has ended.
    std::expected<bool, std::string> close_containers(std::string& open)
    {
        // Loops because one value can end several containers at once, as in "1]}". A stack already
        // empty means the value was a lone scalar or the outermost container has closed.
        while (!open.empty()) {
            skip_blank();
            const char closer = open.back() == '[' ? ']' : '}';
            if (take(closer)) {
                open.pop_back();
                continue;
            }
            if (!take(','))
                return fail(open.back() == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            skip_blank();
            // After a comma an object goes on with a key, an array directly with a value. A
            // trailing comma is refused either way: "{"a":1,}" for lacking a key here, "[1,]" when
            // skip_scalar() meets the bracket.
            if (open.back() == '{')
                TRY(key_and_colon(nullptr));
            return false;
        }
        return true;
    }

    Result skip_scalar()
    {
        switch (peek()) {
        case '"':
            return string_into(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            if (is_digit(peek()) || peek() == '-') {
                TRY(number());
                return {};
            }
            // Characters that can start no value end up here, among them a closer after a comma.
            return fail(at_end() ? "EOF while parsing a value" : "expected value");
        }
    }

    // Leaves the cursor on the first character of the value, which the typed readers rely on:
    // text(), flag() and unsigned32() skip no blanks themselves.
    Result key_and_colon(std::string* key)
    {
        skip_blank();
        if (peek() != '"')
            return fail("key must be a string");
        TRY(string_into(key));
        skip_blank();
        if (!take(':'))
            return fail("expected `:`");
        skip_blank();
        return {};
    }

    // Any JSON value, kept: for "params" and "args". Bounded by the depth limit.
    std::expected<Json, std::string> any_value()
    {
        skip_blank();
        switch (peek()) {
        case '[':
            return any_array();
        case '{':
            return any_object();
        case '"': {
            std::string text;
            TRY(string_into(&text));
            return Json(std::move(text));
        }
        case 't':
            TRY(literal("true"));
            return Json(true);
        case 'f':
            TRY(literal("false"));
            return Json(false);
        case 'n':
            TRY(literal("null"));
            return Json(nullptr);
        default:
            if (is_digit(peek()) || peek() == '-')
                return number_json();
            return fail(at_end() ? "EOF while parsing a value" : "expected value");
        }
    }

    std::expected<Json, std::string> number_json()
    {
        // Kept for the range error, because number() moves the cursor behind the digits.
        const std::size_t start = m_pos;
        const Number parsed = TRY(number());
        const char* first = parsed.lexeme.data();
        const char* last = first + parsed.lexeme.size();
        if (parsed.kind == Number::Kind::Unsigned) {
            std::uint64_t value = 0;
            // An integer too large for 64 bits falls through to double: 18446744073709551616
            // becomes about 1.8e19 instead of failing.
            if (std::from_chars(first, last, value).ec == std::errc())
                return Json(value);
        }
        if (parsed.kind == Number::Kind::Negative) {
            std::int64_t value = 0;
            if (std::from_chars(first, last, value).ec == std::errc())
                return Json(value);
        }
        double value = 0;
        // A number that a double cannot hold either, such as 1e400, is refused at its first
        // character.
        if (std::from_chars(first, last, value).ec != std::errc())
            return fail_at(start, "number out of range");
        return Json(value);
    }

    std::expected<Json, std::string> any_array()
    {
        TRY(enter());
        Json array = Json::array();
        skip_blank();
        // A closer is accepted right after the bracket only; after a comma any_value() must find a
        // value, so "[1,]" fails.
        if (!take(']')) {
            do {
                array.push_back(TRY(any_value()));
                skip_blank();
            } while (take(','));
            if (!take(']'))
                return fail("expected `,` or `]`");
        }
        leave();
        return array;
    }

    // An ordered object looks a key up by walking its members, so members are appended directly
    // and a repeated key is found by an index of its own: reading stays linear in the members. A
    // repeated key keeps its first place and takes its last value.
    std::expected<Json, std::string> any_object()
    {
        TRY(enter());
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        // Holds positions, not pointers or iterators, because members may move its storage as it
        // grows.
        std::unordered_map<std::string, std::size_t> places;
        skip_blank();
        if (!take('}')) {
            do {
                std::string key;
                TRY(key_and_colon(&key));
                Json value = TRY(any_value());
                // try_emplace() copies the key, so it can still be moved into members below. For
                // {"a":1,"b":2,"a":3}, a gets place 0 and b place 1; the second a is not added,
                // and its 3 overwrites the value at place 0, giving {"a":3,"b":2}.
                const auto [place, added] = places.try_emplace(key, members.size());
                if (added)
                    members.emplace_back(std::move(key), std::move(value));
                else
                    std::next(members.begin(), static_cast<std::ptrdiff_t>(place->second))->second = std::move(value);
                skip_blank();
            } while (take(','));
            if (!take('}'))
                return fail("expected `,` or `}`");
        }
        leave();
        return object;
    }

    // Typed values.

    std::expected<std::string, std::string> text()
    {
        std::string out;
        TRY(string_into(&out));
        return out;
    }

    // A null reads as no value, while an empty string stays a value of its own.
    std::expected<std::optional<std::string>, std::string> optional_text()
    {
        if (is_null()) {
            TRY(literal("null"));
            return std::nullopt;
        }
        // Checked before text() so that the error also names null as allowed.
        if (peek() != '"')
            return wrong_type("a string or null");
        return TRY(text());
    }

    // Takes the bare words true and false; a null, a number or a quoted "true" is a type error.
    std::expected<bool, std::string> flag()
    {
        if (peek() == 't' && m_text.substr(m_pos).starts_with("true")) {
            m_pos += 4;
            return true;
        }
        if (peek() == 'f' && m_text.substr(m_pos).starts_with("false")) {
            m_pos += 5;
            return false;
        }
        return wrong_type("a boolean");
    }

    std::expected<std::uint32_t, std::string> unsigned32()
    {
        // Errors about the number's value point at its start, though it has been read by then.
        const std::size_t start = m_pos;
        if (next_kind() != "number")
            return wrong_type("u32");
        const Number parsed = TRY(number());
        // Decided by the spelling, so 1.0 and 1e3 are refused although both are whole.
        if (parsed.kind == Number::Kind::Float)
            return fail_at(start, util::str_cat("invalid type: floating point `", parsed.lexeme, "`, expected u32"));
        std::uint64_t value = 0;
        // from_chars() takes no minus for an unsigned type, so it is cut off and judged apart: -0
        // gives 0 and is accepted, while -5 gives 5 with negative set and is refused.
        const std::string_view digits = parsed.lexeme.substr(parsed.kind == Number::Kind::Negative ? 1 : 0);
        const auto converted = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        const bool negative = parsed.kind == Number::Kind::Negative && value != 0;
        // Converting in 64 bits lets 4294967296 show up as too large instead of wrapping to 0;
        // what does not fit 64 bits either comes back as an error code.
        if (converted.ec != std::errc() || negative || value > std::numeric_limits<std::uint32_t>::max())
            return fail_at(start, util::str_cat("invalid value: integer `", parsed.lexeme, "`, expected u32"));
        return static_cast<std::uint32_t>(value);
    }

    // The two words match exactly, case included. A null is refused here; leaving the key out is
    // what keeps the default.
    std::expected<Privacy, std::string> privacy()
    {
        const std::size_t start = m_pos;
        if (peek() != '"')
            return wrong_type("`local` or `cloud`");
        const std::string value = TRY(text());
        if (value == "local")
            return Privacy::Local;
        if (value == "cloud")
            return Privacy::Cloud;
        return fail_at(start, util::str_cat("unknown variant `", escaped(value), "`, expected `local` or `cloud`"));
    }

    // A text that is checked as a path once read, so the error points at it.
    std::expected<std::string, std::string> path_text(bool (*is_safe)(std::string_view), std::string_view expected)
    {
        // Marks the opening quote, so a refused path is reported where it begins.
        const std::size_t start = m_pos;
        std::string value = TRY(text());
        if (!is_safe(value))
            return fail_at(start, util::str_cat("invalid value: `", escaped(value), "`, expected ", expected));
        return value;
    }

    // A JSON array whose elements each read with element().
    Result list(std::string_view expected, const std::function<Result()>& element)
    {
        // A null is no empty list: it is refused here, and a list is left empty by omitting its
        // key or writing [].
        if (peek() != '[')
            return wrong_type(expected);
        TRY(enter());
        skip_blank();
        if (!take(']')) {
            do {
                skip_blank();
                // The callback must read exactly one element and stop behind it, since a comma or
                // the closer is looked for next.
                TRY(element());
                skip_blank();
            } while (take(','));
            if (!take(']'))
                return fail("expected `,` or `]`");
        }
        leave();
        return {};
    }

    // One record's object: keys in order, a repeated known key refused, unknown keys skipped,
    // then the required keys checked in field order at the closing brace.
    Result object(const Shape& shape, const std::function<Result(std::size_t field)>& field)
    {
        if (peek() != '{')
            return wrong_type(util::str_cat("struct ", shape.record));
        TRY(enter());
        std::vector<bool> seen(shape.keys.size(), false);
        skip_blank();
        if (!take('}')) {
            do {
                skip_blank();
                // The duplicate error points at the key itself; by then the cursor has moved on to
                // the value.
                const std::size_t key_pos = m_pos;
                std::string key;
                TRY(key_and_colon(&key));
                const auto known = std::find(shape.keys.begin(), shape.keys.end(), key);
                if (known == shape.keys.end()) {
                    // Unknown keys are not tracked in seen, so they may repeat.
                    TRY(skip_value());
                } else {
                    const auto index = static_cast<std::size_t>(known - shape.keys.begin());
                    if (seen[index])
                        return fail_at(key_pos, util::str_cat("duplicate field `", key, "` in ", shape.record));
                    // Marked for a key that is present, whatever its value: a null for a required
                    // key passes the check below, and the field's own reader refuses it.
                    seen[index] = true;
                    // The callback must consume the whole value. It runs before object() returns,
                    // so the records' lambdas can capture locals by reference.
                    TRY(field(index));
                }
                skip_blank();
            } while (take(','));
            if (!take('}'))
                return fail("expected `,` or `}`");
        }
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            // m_pos - 1 is the closing brace just taken. With several keys missing, the first in
            // field order is reported, wherever the others stand in the text.
            if (shape.required[i] && !seen[i])
                return fail_at(m_pos - 1, util::str_cat("missing field `", shape.keys[i], "` in ", shape.record));
        }
        leave();
        return {};
    }

    // Records.

    std::expected<Manifest, std::string> manifest_record()
    {
        // Starts from the defaults, and keys that are absent leave them as they are. This holds
        // for the other records too.
        Manifest manifest;
        TRY(object(manifest_shape, [&](std::size_t index) -> Result {
            switch (static_cast<ManifestField>(index)) {
            case ManifestField::Id:
                manifest.id = TRY(text());
                return {};
            case ManifestField::Name:
                manifest.name = TRY(text());
                return {};
            case ManifestField::Version:
                manifest.version = TRY(text());
                return {};
            case ManifestField::Contributes:
                manifest.contributes = TRY(contributions_record());
                return {};
            }
            // Needed so that each path returns; object() passes only indexes below the number of
            // keys, which the cases cover.
            return {};
        }));
        return manifest;
    }

    std::expected<Contributions, std::string> contributions_record()
    {
        Contributions contributions;
        TRY(object(contributions_shape, [&](std::size_t index) -> Result {
            switch (static_cast<ContributionsField>(index)) {
            case ContributionsField::Providers:
                // Elements are appended in the order of the text. Repeated ids are not compared
                // here.
                return list("a sequence of ProviderDef", [&]() -> Result {
                    contributions.providers.push_back(TRY(provider_record()));
                    return {};
                });
            case ContributionsField::Commands:
                return list("a sequence of CommandDef", [&]() -> Result {
                    contributions.commands.push_back(TRY(command_record()));
                    return {};
                });
            case ContributionsField::Hotkeys:
                return list("a sequence of HotkeyDef", [&]() -> Result {
                    contributions.hotkeys.push_back(TRY(hotkey_record()));
                    return {};
                });
            }
            return {};
        }));
        return contributions;
    }

    std::expected<ProviderDef, std::string> provider_record()
    {
        ProviderDef provider;
        TRY(object(provider_shape, [&](std::size_t index) -> Result {
            switch (static_cast<ProviderField>(index)) {
            case ProviderField::Capability:
                provider.capability = TRY(text());
                return {};
            case ProviderField::Id:
                provider.id = TRY(text());
                return {};
            case ProviderField::Name:
                provider.name = TRY(optional_text());
                return {};
            case ProviderField::Language:
                provider.language = TRY(optional_text());
                return {};
            case ProviderField::Runtime:
                provider.runtime = TRY(text());
                return {};
            case ProviderField::Privacy:
                provider.privacy = TRY(privacy());
                return {};
            case ProviderField::NeedsNetwork:
                provider.needs_network = TRY(flag());
                return {};
            case ProviderField::Download:
                return download_field(provider.download);
            case ProviderField::Params:
                // Taken as it is, whatever its JSON type, null included; its object keys keep
                // their order because Json is the ordered variant.
                provider.params = TRY(any_value());
                return {};
            case ProviderField::Default:
                provider.is_default = TRY(flag());
                return {};
            }
            return {};
        }));
        return provider;
    }

    Result download_field(std::optional<DownloadSpec>& download)
    {
        // Leaves download without a value, as if the key were absent.
        if (is_null())
            return literal("null");
        // object() would refuse the same values, but its message would not say that null is
        // allowed.
        if (peek() != '{')
            return wrong_type("struct DownloadSpec or null");
        download = TRY(download_record());
        return {};
    }

    std::expected<DownloadSpec, std::string> download_record()
    {
        DownloadSpec spec;
        TRY(object(download_shape, [&](std::size_t index) -> Result {
            switch (static_cast<DownloadField>(index)) {
            case DownloadField::Source:
                spec.source = TRY(text());
                return {};
            case DownloadField::Dir:
                // The check runs while the position is known, so a "dir" such as ".." or "a/b"
                // fails the whole manifest with its line and column.
                spec.dir = TRY(path_text(is_plain_name, "one normal path component for `dir`"));
                return {};
            case DownloadField::Repo:
                spec.repo = TRY(optional_text());
                return {};
            case DownloadField::Revision:
                spec.revision = TRY(optional_text());
                return {};
            case DownloadField::BaseUrl:
                spec.base_url = TRY(optional_text());
                return {};
            case DownloadField::Subdir:
                spec.subdir = TRY(optional_text());
                return {};
            case DownloadField::Files:
                return list("a sequence of strings", [&]() -> Result {
                    // Each entry is checked on its own; "en/model.bin" passes, "../model.bin" does
                    // not.
                    spec.files.push_back(
                        TRY(path_text(is_plain_relative_path, "a relative path of normal components in `files`")));
                    return {};
                });
            case DownloadField::Archive:
                spec.archive = TRY(optional_text());
                return {};
            case DownloadField::SizeMb:
                spec.size_mb = TRY(unsigned32());
                return {};
            }
            return {};
        }));
        return spec;
    }

    std::expected<CommandDef, std::string> command_record()
    {
        CommandDef command;
        TRY(object(command_shape, [&](std::size_t index) -> Result {
            switch (static_cast<CommandField>(index)) {
            case CommandField::Id:
                command.id = TRY(text());
                return {};
            case CommandField::Title:
                command.title = TRY(text());
                return {};
            case CommandField::Handler:
                command.handler = TRY(text());
                return {};
            case CommandField::Args:
                command.args = TRY(any_value());
                return {};
            }
            return {};
        }));
        return command;
    }

    std::expected<HotkeyDef, std::string> hotkey_record()
    {
        HotkeyDef hotkey;
        TRY(object(hotkey_shape, [&](std::size_t index) -> Result {
            switch (static_cast<HotkeyField>(index)) {
            case HotkeyField::Command:
                hotkey.command = TRY(text());
                return {};
            case HotkeyField::Default:
                // A text here, unlike the provider's "default", which is a boolean. The member has
                // a longer name because default is a C++ keyword.
                hotkey.default_value = TRY(text());
                return {};
            }
            return {};
        }));
        return hotkey;
    }

    // Not owned; the strings in the finished manifest are copies.
    std::string_view m_text;
    // The offset in bytes of the next character to read, at most the size of the text.
    std::size_t m_pos = 0;
    // Containers open through enter(), those inside skipped values excluded.
    int m_depth = 0;
};

} // namespace

ProviderDef ProviderDef::clone() const
{
    // Goes through the type's own copy constructor, which decides what is copied.
    return *this;
}

// Answers a whole manifest or the first error, never a partly filled one. The text needs to live
// only for the call.
std::expected<Manifest, std::string> read(std::string_view text)
{
    return Reader(text).manifest_text();
}

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        // The last piece passes npos as its length, which substr reads as "to the end". For
        // "en/model.bin" the pieces are "en" (0 to 2) and "model.bin" (from 3). A leading, doubled
        // or trailing slash gives an empty piece, which is_plain_name() refuses, so absolute paths
        // fail too.
        if (!is_plain_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        // After a trailing slash start equals the size; substr allows that and gives the empty
        // piece that ends the loop.
        start = slash + 1;
    }
}

} // namespace talvine::extensions::manifest
