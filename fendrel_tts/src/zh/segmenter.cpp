#include "fendrel_tts/src/zh/segmenter.h"

#include <array>
#include <cmath>
#include <string>

#include "fendrel_tts/src/data.h"

namespace fendrel_tts::zh {

namespace {

// One entry: u32 key offset, u8 key length, u8 tag + 1, u16 zero, u32 frequency.
constexpr std::size_t entry_size = 12;
// The model's floor for an unseen emission or transition.
constexpr double min_float = -3.14e100;

// The characters the segmenter cuts with its dictionary; anything else stands alone.
bool in_dictionary_block(char32_t c)
{
    return (c >= U'\u4E00' && c <= U'\u9FD5') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= U'0' && c <= U'9') || c == U'+' || c == U'#' || c == U'&' || c == U'.' || c == U'_' ||
           c == U'%' || c == U'-';
}

bool is_han(char32_t c)
{
    return c >= U'\u4E00' && c <= U'\u9FD5';
}

bool is_ascii_alnum(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

std::string_view span_text(std::string_view text, std::span<const internal::Scalar> run)
{
    return run.empty() ? std::string_view{} : text.substr(run.front().begin, run.back().end - run.front().begin);
}

} // namespace

const Segmenter& Segmenter::builtin()
{
    // A damaged table reads as an empty dictionary: every character stands alone.
    static const Segmenter loaded = [] {
        Segmenter segmenter;
        data::Reader reader(data::jieba());
        if (!reader.magic("FJBA") || reader.number<std::uint32_t>() != 1)
            return Segmenter{};
        segmenter.m_total = reader.number<std::uint64_t>();
        (void)reader.texts();
        segmenter.m_keys = reader.key_table(entry_size);
        for (double& p : segmenter.m_start)
            p = reader.number<double>();
        for (auto& row : segmenter.m_trans) {
            for (double& p : row)
                p = reader.number<double>();
        }
        segmenter.m_emit_count = reader.number<std::uint32_t>();
        segmenter.m_emit_chars = reader.records(segmenter.m_emit_count, 4);
        segmenter.m_emit_values = reader.records(segmenter.m_emit_count, 4 * sizeof(double));
        if (!reader.ok() || !segmenter.m_keys.well_formed() || segmenter.m_total == 0)
            return Segmenter{};
        segmenter.m_log_total = std::log(static_cast<double>(segmenter.m_total));
        return segmenter;
    }();
    return loaded;
}

std::optional<std::uint32_t> Segmenter::frequency(std::string_view key) const
{
    return frequency(key, data::fnv1a(key));
}

std::optional<std::uint32_t> Segmenter::frequency(std::string_view key, std::uint64_t hash) const
{
    const auto entry = m_keys.find(key, hash);
    if (!entry)
        return std::nullopt;
    return data::load_at<std::uint32_t>(m_keys.entries, *entry + 8);
}

std::optional<std::array<double, 4>> Segmenter::emission(char32_t character) const
{
    std::size_t low = 0;
    std::size_t high = m_emit_count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const auto at = data::load_at<std::uint32_t>(m_emit_chars, mid * 4);
        if (at < character)
            low = mid + 1;
        else if (at > character)
            high = mid;
        else
            return data::load_at<std::array<double, 4>>(m_emit_values, mid * 4 * sizeof(double));
    }
    return std::nullopt;
}

std::vector<std::string_view> Segmenter::cut(std::string_view text) const
{
    const std::vector<internal::Scalar> chars = internal::scalars(text);
    const std::span<const internal::Scalar> all(chars);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < chars.size();) {
        std::size_t j = i;
        if (in_dictionary_block(chars[i].value)) {
            while (j < chars.size() && in_dictionary_block(chars[j].value))
                ++j;
            cut_block(text, all.subspan(i, j - i), words);
            i = j;
            continue;
        }
        // Outside the blocks every character is a word of its own, except that CR LF stays together.
        j = i + 1;
        if (chars[i].value == U'\r' && j < chars.size() && chars[j].value == U'\n')
            ++j;
        words.push_back(span_text(text, all.subspan(i, j - i)));
        i = j;
    }
    return words;
}

void Segmenter::cut_block(std::string_view text, std::span<const internal::Scalar> block,
                          std::vector<std::string_view>& words) const
{
    const std::size_t n = block.size();
    // route[k]: the best log-probability of block[k..] and the last character of its first word.
    struct Step {
        double probability = 0;
        std::size_t end = 0;
    };
    std::vector<Step> route(n + 1);
    for (std::size_t k = n; k-- > 0;) {
        Step best{-HUGE_VAL, k};
        bool any = false;
        const auto consider = [&](std::size_t end, std::optional<std::uint32_t> freq) {
            const double count = freq && *freq > 0 ? static_cast<double>(*freq) : 1.0;
            const double probability = std::log(count) - m_log_total + route[end + 1].probability;
            // On a tie the longer word wins.
            if (!any || probability >= best.probability)
                best = {probability, end};
            any = true;
        };
        std::uint64_t hash = data::fnv_offset;
        for (std::size_t i = k; i < n; ++i) {
            const std::string_view piece = text.substr(block[i].begin, block[i].end - block[i].begin);
            hash = data::fnv1a(piece, hash);
            const std::string_view fragment = text.substr(block[k].begin, block[i].end - block[k].begin);
            const auto freq = frequency(fragment, hash);
            if (!freq)
                break;
            if (*freq > 0)
                consider(i, freq);
        }
        if (!any)
            consider(k, frequency(text.substr(block[k].begin, block[k].end - block[k].begin)));
        route[k] = best;
    }

    // Single characters gather into a run that the hidden Markov model may join into words.
    std::size_t run_begin = 0;
    std::size_t run_length = 0;
    for (std::size_t x = 0; x < n;) {
        const std::size_t y = route[x].end + 1;
        if (y - x == 1) {
            if (run_length == 0)
                run_begin = x;
            ++run_length;
        } else {
            if (run_length > 0)
                cut_unknown(text, block.subspan(run_begin, run_length), words);
            run_length = 0;
            words.push_back(span_text(text, block.subspan(x, y - x)));
        }
        x = y;
    }
    if (run_length > 0)
        cut_unknown(text, block.subspan(run_begin, run_length), words);
}

void Segmenter::cut_unknown(std::string_view text, std::span<const internal::Scalar> run,
                            std::vector<std::string_view>& words) const
{
    if (run.size() == 1) {
        words.push_back(span_text(text, run));
        return;
    }
    const auto freq = frequency(span_text(text, run));
    if (freq && *freq > 0) {
        for (std::size_t i = 0; i < run.size(); ++i)
            words.push_back(span_text(text, run.subspan(i, 1)));
        return;
    }
    // Chinese characters go to the model; letters and digits (with a decimal part and a per cent
    // sign) are words of their own, and whatever lies between them is one word.
    for (std::size_t i = 0; i < run.size();) {
        std::size_t j = i;
        if (is_han(run[i].value)) {
            while (j < run.size() && is_han(run[j].value))
                ++j;
            cut_hmm(text, run.subspan(i, j - i), words);
            i = j;
            continue;
        }
        const auto token_end = [&](std::size_t at) -> std::size_t {
            if (!is_ascii_alnum(run[at].value))
                return at;
            std::size_t end = at;
            while (end < run.size() && is_ascii_alnum(run[end].value))
                ++end;
            if (end + 1 < run.size() && run[end].value == U'.' && internal::is_decimal_digit(run[end + 1].value)) {
                end += 1;
                while (end < run.size() && internal::is_decimal_digit(run[end].value))
                    ++end;
            }
            if (end < run.size() && run[end].value == U'%')
                ++end;
            return end;
        };
        if (const std::size_t end = token_end(i); end > i) {
            words.push_back(span_text(text, run.subspan(i, end - i)));
            i = end;
            continue;
        }
        while (j < run.size() && !is_han(run[j].value) && token_end(j) == j)
            ++j;
        words.push_back(span_text(text, run.subspan(i, j - i)));
        i = j;
    }
}

void Segmenter::cut_hmm(std::string_view text, std::span<const internal::Scalar> run,
                        std::vector<std::string_view>& words) const
{
    const std::size_t n = run.size();
    // Among equal probabilities the later state letter wins (B < E < M < S), as in the model's own code.
    constexpr char letter[StateCount] = {'B', 'M', 'E', 'S'};
    constexpr State previous[StateCount][2] = {{E, S}, {M, B}, {B, M}, {S, E}};
    std::vector<std::array<double, StateCount>> value(n);
    std::vector<std::array<std::uint8_t, StateCount>> from(n);
    std::vector<std::array<double, StateCount>> emissions(n);
    for (std::size_t t = 0; t < n; ++t)
        emissions[t] = emission(run[t].value).value_or(std::array<double, StateCount>{min_float, min_float, min_float, min_float});
    const auto emit = [&](std::size_t t, int state) { return emissions[t][state]; };
    for (int y = 0; y < StateCount; ++y)
        value[0][y] = m_start[y] + emit(0, y);
    for (std::size_t t = 1; t < n; ++t) {
        for (int y = 0; y < StateCount; ++y) {
            const double em = emit(t, y);
            State best = previous[y][0];
            double best_value = value[t - 1][best] + m_trans[best][y] + em;
            const State other = previous[y][1];
            const double other_value = value[t - 1][other] + m_trans[other][y] + em;
            if (other_value > best_value || (other_value == best_value && letter[other] > letter[best])) {
                best = other;
                best_value = other_value;
            }
            value[t][y] = best_value;
            from[t][y] = static_cast<std::uint8_t>(best);
        }
    }
    int state = value[n - 1][S] >= value[n - 1][E] ? S : E;
    std::vector<std::uint8_t> path(n);
    for (std::size_t t = n; t-- > 0;) {
        path[t] = static_cast<std::uint8_t>(state);
        if (t > 0)
            state = from[t][state];
    }

    std::size_t begin = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (path[i]) {
        case B: begin = i; break;
        case E:
            words.push_back(span_text(text, run.subspan(begin, i + 1 - begin)));
            next = i + 1;
            break;
        case S:
            words.push_back(span_text(text, run.subspan(i, 1)));
            next = i + 1;
            break;
        default: break;
        }
    }
    if (next < n)
        words.push_back(span_text(text, run.subspan(next)));
}

} // namespace fendrel_tts::zh
