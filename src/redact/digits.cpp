// The digit rules (otp, credit-card) as hand-written scanners over Unicode decimal digits. The
// card pattern is run from every start inside a digit run by a backtracking engine; this scanner
// reads each character once and judges each start from a window of the next 19 digits.
#include "redact/rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "redact/redact.h"
#include "util/utf8.h"

namespace talvine::redact::internal {

namespace {

constexpr std::size_t otp_digits = 6;
constexpr std::size_t max_utf8_length = 4;

// \b(?:\d[ -]?){12,18}\d\b: 13 to 19 digits, each but the last followed by at most one separator.
constexpr std::size_t min_card_digits = 13;
constexpr std::size_t max_card_digits = 19;

bool is_card_separator(char32_t c)
{
    return c == U' ' || c == U'-';
}

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One digit of a chain: digits joined directly or over a single separator.
struct ChainDigit {
    ByteRange bytes;
    bool boundary_before = false;
    bool boundary_after = false;
};

// Finds the leftmost match of the card pattern as a backtracking engine does: the first start,
// in text order, with a word boundary before it, from which 13 to 19 chained digits end on a word
// boundary; of those, the longest. Separators are never optional in a match, since a skipped one
// would have to be read as a digit.
class CardMatcher {
public:
    explicit CardMatcher(std::string_view text)
        : m_text(text)
    {
    }

    [[nodiscard]] std::optional<ByteRange> first_match()
    {
        bool previous_is_word = false;
        for (std::size_t at = 0; at < m_text.size();) {
            const Scalar c = scalar_at(m_text, at);
            const bool is_word = is_word_char(c.value);
            if (m_unsettled) {
                if (const std::optional<ByteRange> match = settle_newest(!is_word))
                    return match;
            }
            if (is_decimal_digit(c.value)) {
                add_digit({at, at + c.length}, !previous_is_word);
            } else if (m_state == State::AfterDigit && is_card_separator(c.value)) {
                m_state = State::AfterSeparator;
            } else if (m_state != State::Outside) {
                if (const std::optional<ByteRange> match = close_chain())
                    return match;
            }
            previous_is_word = is_word;
            at += c.length;
        }
        if (m_unsettled) {
            if (const std::optional<ByteRange> match = settle_newest(true))
                return match;
        }
        return close_chain();
    }

private:
    enum class State { Outside, AfterDigit, AfterSeparator };

    // The window must hold a start and the 19 digits from it, plus the one not yet settled.
    static constexpr std::size_t window = 32;

    ChainDigit& digit(std::size_t index) { return m_window[index % window]; }

    void add_digit(ByteRange bytes, bool boundary_before)
    {
        digit(m_count) = ChainDigit{bytes, boundary_before, false};
        ++m_count;
        m_unsettled = true;
        m_state = State::AfterDigit;
    }

    // The character after the newest digit is known, and with it the boundary after that digit;
    // the start whose 19 digits are now all settled is judged.
    std::optional<ByteRange> settle_newest(bool boundary_after)
    {
        digit(m_settled).boundary_after = boundary_after;
        ++m_settled;
        m_unsettled = false;
        if (m_settled < max_card_digits)
            return std::nullopt;
        return judge_next();
    }

    // The chain has ended: every start not yet judged is judged with the digits that remain.
    std::optional<ByteRange> close_chain()
    {
        while (m_judged < m_settled) {
            if (const std::optional<ByteRange> match = judge_next())
                return match;
        }
        m_count = 0;
        m_settled = 0;
        m_judged = 0;
        m_state = State::Outside;
        return std::nullopt;
    }

    std::optional<ByteRange> judge_next()
    {
        const std::size_t start = m_judged++;
        if (!digit(start).boundary_before)
            return std::nullopt;
        const std::size_t available = std::min(max_card_digits, m_settled - start);
        for (std::size_t length = available; length >= min_card_digits; --length) {
            const ChainDigit& last = digit(start + length - 1);
            if (last.boundary_after)
                return ByteRange{digit(start).bytes.begin, last.bytes.end};
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::array<ChainDigit, window> m_window{};
    State m_state = State::Outside;
    std::size_t m_count = 0;   // digits of the current chain
    std::size_t m_settled = 0; // of them, those whose following character has been read
    std::size_t m_judged = 0;  // of them, the starts already judged
    bool m_unsettled = false;
};

} // namespace

bool is_otp(std::string_view text)
{
    if (text.size() > otp_digits * max_utf8_length)
        return false;
    std::size_t digits = 0;
    while (!text.empty()) {
        const std::optional<char32_t> c = util::utf8::decode_next(text);
        if (!c || !is_decimal_digit(*c))
            return false;
        ++digits;
    }
    return digits == otp_digits;
}

bool is_credit_card(std::string_view text)
{
    const std::optional<ByteRange> match = CardMatcher(text).first_match();
    if (!match)
        return false;
    const std::string_view number = text.substr(match->begin, match->end - match->begin);
    std::string ascii_digits;
    std::copy_if(number.begin(), number.end(), std::back_inserter(ascii_digits),
                 [](char byte) { return byte >= '0' && byte <= '9'; });
    const double share = static_cast<double>(number.size()) / static_cast<double>(text.size());
    return luhn_ok(ascii_digits) && share > 0.5;
}

} // namespace talvine::redact::internal
