#include "fendrel_tts/src/zh/segmenter.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "fendrel_tts/src/data.h"

namespace fendrel_tts::zh {

namespace {

// Where a search for a child ends empty-handed; the root is no node's child.
constexpr std::uint32_t no_node = 0;
// The models' floor for an unseen emission or transition.
constexpr double min_float = -3.14e100;
constexpr std::size_t max_states = 256;
constexpr std::string_view untagged = "x";

enum State { B, M, E, S, StateCount };
using StateSet = std::bitset<max_states>;

// The characters the segmenter cuts with its dictionary; anything else stands alone.
bool in_dictionary_block(char32_t c)
{
    return (c >= U'\u4E00' && c <= U'\u9FD5') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= U'0' && c <= U'9') || c == U'+' || c == U'#' || c == U'&' || c == U'.' || c == U'_' || c == U'%' ||
           c == U'-';
}

// Tagging cuts with the dictionary over a narrower set: no per cent sign, no hyphen.
bool in_tagging_block(char32_t c)
{
    return c != U'%' && c != U'-' && in_dictionary_block(c);
}

bool is_han(char32_t c)
{
    return c >= U'\u4E00' && c <= U'\u9FD5';
}

bool is_ascii_digit(char32_t c)
{
    return c >= U'0' && c <= U'9';
}

bool is_ascii_alnum(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || is_ascii_digit(c);
}

std::string_view span_text(std::string_view text, std::span<const internal::Scalar> run)
{
    return run.empty() ? std::string_view{} : text.substr(run.front().begin, run.back().end - run.front().begin);
}

// A key's character as the trie spells it: the scalar value, or for bytes that are no UTF-8 (at
// most three, which the decoder reads as one replacement character) a value above Unicode made of
// the bytes, so that distinct byte strings stay distinct keys.
std::uint32_t key_character(std::string_view text, const internal::Scalar& c)
{
    const std::string_view bytes = text.substr(c.begin, c.end - c.begin);
    if (c.value != U'\uFFFD' || bytes == "\uFFFD")
        return c.value;
    std::uint32_t out = static_cast<std::uint32_t>(bytes.size()) << 24;
    for (std::size_t i = 0; i < bytes.size() && i < 3; ++i)
        out |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return out;
}

std::uint64_t edge_key(std::uint32_t node, std::uint32_t character)
{
    return (static_cast<std::uint64_t>(node) << 32) | character;
}

std::size_t edge_slot(std::uint64_t key, std::size_t mask)
{
    const std::uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & mask;
}

} // namespace

// A dictionary table: the words and their prefixes as a trie, nodes in breadth-first order so
// that a node's children are the records from its first child to the next node's, and a record
// per node with its count's logarithm, the count and the tag. Read in place, shared by every
// segmenter built on it.
struct SegmenterDictionary {
    std::vector<std::string_view> tags;
    std::uint64_t total = 0;
    std::size_t node_count = 0;
    std::span<const unsigned char> first_children;
    std::span<const unsigned char> edges;
    std::span<const unsigned char> records;
    // The root's children by code point (0 where it has none): the first step of every look-up,
    // among too many children for a search.
    std::vector<std::uint32_t> root_children;

    [[nodiscard]] std::uint32_t first_child(std::size_t node) const
    {
        return data::load_at<std::uint32_t>(first_children, node * 4);
    }

    [[nodiscard]] std::uint32_t edge(std::size_t node) const { return data::load_at<std::uint32_t>(edges, node * 4); }

    // A tag outside the table's reads as none, so that it never names an added one.
    [[nodiscard]] Segmenter::Entry entry(std::size_t node) const
    {
        auto found = data::load_at<Segmenter::Entry>(records, node * sizeof(Segmenter::Entry));
        if (found.tag > tags.size())
            found.tag = 0;
        return found;
    }

    [[nodiscard]] std::uint32_t child(std::uint32_t node, std::uint32_t character) const
    {
        if (node == 0)
            return character < root_children.size() ? root_children[character] : no_node;
        // The last child whose character is not above the one sought, halving without branches:
        // a node may have hundreds of children, and which half holds the character is a coin toss.
        std::uint32_t at = first_child(node);
        std::uint32_t count = first_child(node + 1) - at;
        if (count == 0)
            return no_node;
        while (count > 1) {
            const std::uint32_t half = count / 2;
            at = edge(at + half) <= character ? at + half : at;
            count -= half;
        }
        return edge(at) == character ? at : no_node;
    }

    // The fields alone, without looking at them; false when they do not fit.
    [[nodiscard]] bool read(data::Reader& reader)
    {
        total = reader.number<std::uint64_t>();
        tags = reader.texts();
        node_count = reader.number<std::uint32_t>();
        first_children = reader.records(node_count + 1, 4);
        edges = reader.records(node_count, 4);
        records = reader.records(node_count, sizeof(Segmenter::Entry));
        return reader.ok();
    }

    // Children after their parent, ranges in order and within the nodes: what the look-ups rely on.
    [[nodiscard]] bool index()
    {
        if (total == 0 || node_count == 0 || first_child(node_count) != node_count)
            return false;
        for (std::size_t n = 0; n < node_count; ++n) {
            if (first_child(n) <= n || first_child(n) > first_child(n + 1))
                return false;
        }
        for (std::uint32_t c = first_child(0); c < first_child(1); ++c) {
            const std::uint32_t character = edge(c);
            if (character > 0x10FFFF)
                return false;
            if (character >= root_children.size())
                root_children.resize(character + 1, no_node);
            root_children[character] = c;
        }
        return true;
    }
};

// The models, shared by every segmenter.
struct SegmenterModels {
    // The model that finds unknown words: states B, M, E, S.
    double start[StateCount]{};
    double trans[StateCount][StateCount]{};
    std::span<const unsigned char> emit_chars;
    std::span<const unsigned char> emit_values;
    std::size_t emit_count = 0;

    // The model that finds and tags them: states (position letter, tag), in the order the model
    // compares them.
    std::size_t state_count = 0;
    std::array<char, max_states> letter{};
    std::array<std::string_view, max_states> state_tag{};
    std::vector<double> tag_start;
    std::vector<double> tag_trans;
    std::array<StateSet, max_states> successors{};
    std::span<const unsigned char> allowed_chars;
    std::span<const unsigned char> allowed_offsets;
    std::span<const unsigned char> allowed_lists;
    std::size_t allowed_count = 0;
    std::span<const unsigned char> tag_emit_chars;
    std::span<const unsigned char> tag_emit_states;
    std::span<const unsigned char> tag_emit_values;
    std::size_t tag_emit_count = 0;

    [[nodiscard]] std::optional<std::array<double, 4>> emission(char32_t character) const
    {
        std::size_t low = 0;
        std::size_t high = emit_count;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            const auto at = data::load_at<std::uint32_t>(emit_chars, mid * 4);
            if (at < character)
                low = mid + 1;
            else if (at > character)
                high = mid;
            else
                return data::load_at<std::array<double, 4>>(emit_values, mid * 4 * sizeof(double));
        }
        return std::nullopt;
    }

    // The tagging states a character may take; every state for a character the table lacks.
    [[nodiscard]] StateSet allowed_states(char32_t character) const
    {
        std::size_t low = 0;
        std::size_t high = allowed_count;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            const auto at = data::load_at<std::uint32_t>(allowed_chars, mid * 4);
            if (at < character) {
                low = mid + 1;
            } else if (at > character) {
                high = mid;
            } else {
                StateSet out;
                const auto begin = data::load_at<std::uint32_t>(allowed_offsets, mid * 4);
                const auto end = data::load_at<std::uint32_t>(allowed_offsets, (mid + 1) * 4);
                for (std::size_t i = begin; i < end && i < allowed_lists.size(); ++i) {
                    if (allowed_lists[i] < state_count)
                        out.set(allowed_lists[i]);
                }
                return out;
            }
        }
        return all_states();
    }

    [[nodiscard]] StateSet all_states() const
    {
        StateSet all;
        for (std::size_t s = 0; s < state_count; ++s)
            all.set(s);
        return all;
    }

    // The tagging emissions of one character, the floor where the model has none.
    void tag_emissions(char32_t character, std::array<double, max_states>& out) const
    {
        out.fill(min_float);
        std::size_t low = 0;
        std::size_t high = tag_emit_count;
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (data::load_at<std::uint32_t>(tag_emit_chars, mid * 4) < character)
                low = mid + 1;
            else
                high = mid;
        }
        for (std::size_t i = low;
             i < tag_emit_count && data::load_at<std::uint32_t>(tag_emit_chars, i * 4) == character; ++i) {
            const std::uint8_t state = tag_emit_states[i];
            if (state < state_count)
                out[state] = data::load_at<double>(tag_emit_values, i * sizeof(double));
        }
    }

    [[nodiscard]] bool read_tagging_model(data::Reader& reader)
    {
        const std::vector<std::string_view> names = reader.texts();
        state_count = reader.number<std::uint32_t>();
        if (!reader.ok() || state_count == 0 || state_count > max_states)
            return false;
        for (std::size_t s = 0; s < state_count; ++s) {
            letter[s] = static_cast<char>(reader.number<std::uint8_t>());
            const std::size_t tag = reader.number<std::uint8_t>();
            if (tag >= names.size())
                return false;
            state_tag[s] = names[tag];
        }
        const auto starts = reader.records(state_count, sizeof(double));
        const auto transitions = reader.records(state_count * state_count, sizeof(double));
        if (!reader.ok())
            return false;
        tag_start.resize(state_count);
        tag_trans.resize(state_count * state_count);
        for (std::size_t s = 0; s < state_count; ++s)
            tag_start[s] = data::load_at<double>(starts, s * sizeof(double));
        for (std::size_t i = 0; i < tag_trans.size(); ++i) {
            tag_trans[i] = data::load_at<double>(transitions, i * sizeof(double));
            if (tag_trans[i] != -HUGE_VAL)
                successors[i / state_count].set(i % state_count);
        }
        allowed_count = reader.number<std::uint32_t>();
        allowed_chars = reader.records(allowed_count, 4);
        allowed_offsets = reader.records(allowed_count + 1, 4);
        allowed_lists = reader.bytes(reader.number<std::uint32_t>());
        tag_emit_count = reader.number<std::uint32_t>();
        tag_emit_chars = reader.records(tag_emit_count, 4);
        tag_emit_states = reader.records(tag_emit_count, 1);
        tag_emit_values = reader.records(tag_emit_count, sizeof(double));
        return reader.ok();
    }
};

namespace {

// The built-in table of the dictionary and models; a damaged one reads as an empty dictionary and
// models: every character stands alone, tagged "x".
data::Reader jieba_table()
{
    data::Reader reader(data::jieba());
    if (!reader.magic("FJBA") || reader.number<std::uint32_t>() != 4)
        return data::Reader(std::span<const unsigned char>{});
    return reader;
}

const SegmenterModels& models()
{
    static const SegmenterModels loaded = [] {
        data::Reader reader = jieba_table();
        SegmenterDictionary skipped;
        SegmenterModels m;
        if (!skipped.read(reader))
            return SegmenterModels{};
        for (double& p : m.start)
            p = reader.number<double>();
        for (auto& row : m.trans) {
            for (double& p : row)
                p = reader.number<double>();
        }
        m.emit_count = reader.number<std::uint32_t>();
        m.emit_chars = reader.records(m.emit_count, 4);
        m.emit_values = reader.records(m.emit_count, 4 * sizeof(double));
        if (!m.read_tagging_model(reader))
            return SegmenterModels{};
        return m;
    }();
    return loaded;
}

SegmenterDictionary read_dictionary(data::Reader reader)
{
    SegmenterDictionary dictionary;
    if (!dictionary.read(reader) || !dictionary.index())
        return SegmenterDictionary{};
    return dictionary;
}

const SegmenterDictionary& phrase_dictionary()
{
    static const SegmenterDictionary loaded = [] {
        data::Reader reader(data::jieba_phrases());
        if (!reader.magic("FJBP") || reader.number<std::uint32_t>() != 1)
            return SegmenterDictionary{};
        return read_dictionary(reader);
    }();
    return loaded;
}

} // namespace

// The buffers of one call, kept from block to block.
struct Segmenter::CutState {
    std::vector<double> best;
    std::vector<std::size_t> next;
    std::vector<std::array<std::uint8_t, StateCount>> from;
    std::vector<std::uint8_t> path;
};

Segmenter::Segmenter(const SegmenterDictionary& dictionary, const SegmenterModels& models)
    : m_dictionary(&dictionary)
    , m_models(&models)
    , m_total(dictionary.total)
    , m_log_total(dictionary.total == 0 ? 0 : std::log(static_cast<double>(dictionary.total)))
{
}

const Segmenter& Segmenter::builtin()
{
    static const SegmenterDictionary dictionary = read_dictionary(jieba_table());
    static const Segmenter loaded(dictionary, models());
    return loaded;
}

const Segmenter& Segmenter::with_phrases()
{
    static const Segmenter loaded(phrase_dictionary(), models());
    return loaded;
}

// What the route reads of a node on nearly every step.
[[gnu::always_inline]] inline Segmenter::Entry Segmenter::entry(std::uint32_t node) const
{
    return m_entries.empty() ? m_dictionary->entry(node) : m_entries[node];
}

// The route's step from a word to a longer one, taken for nearly every character of a text.
[[gnu::always_inline]] inline std::uint32_t Segmenter::child(std::uint32_t node, std::uint32_t character) const
{
    if (node < m_dictionary->node_count) {
        if (const std::uint32_t found = m_dictionary->child(node, character); found != no_node)
            return found;
    }
    return m_added_edge_count != 0 && m_has_added_children[node] ? added_child(node, character) : no_node;
}

std::uint32_t Segmenter::added_child(std::uint32_t node, std::uint32_t character) const
{
    const std::uint64_t key = edge_key(node, character);
    const std::size_t mask = m_added_edges.size() - 1;
    for (std::size_t at = edge_slot(key, mask);; at = (at + 1) & mask) {
        const AddedEdge& edge = m_added_edges[at];
        if (edge.child == no_node || edge.key == key)
            return edge.child;
    }
}

void Segmenter::put_added_child(std::uint32_t node, std::uint32_t character, std::uint32_t child)
{
    // At most half the slots taken, so a search always meets a free one.
    if (2 * (m_added_edge_count + 1) > m_added_edges.size()) {
        const std::size_t slots = std::max<std::size_t>(16, 2 * m_added_edges.size());
        const std::vector<AddedEdge> old = std::exchange(m_added_edges, std::vector<AddedEdge>(slots));
        const std::size_t mask = m_added_edges.size() - 1;
        for (const AddedEdge& edge : old) {
            if (edge.child == no_node)
                continue;
            std::size_t at = edge_slot(edge.key, mask);
            while (m_added_edges[at].child != no_node)
                at = (at + 1) & mask;
            m_added_edges[at] = edge;
        }
    }
    const std::uint64_t key = edge_key(node, character);
    const std::size_t mask = m_added_edges.size() - 1;
    std::size_t at = edge_slot(key, mask);
    while (m_added_edges[at].child != no_node)
        at = (at + 1) & mask;
    m_added_edges[at] = {key, child};
    ++m_added_edge_count;
    m_has_added_children[node] = true;
}

std::uint32_t Segmenter::find(std::string_view text, Chars key) const
{
    std::uint32_t node = 0;
    for (const internal::Scalar& c : key) {
        node = child(node, key_character(text, c));
        if (node == no_node)
            return no_node;
    }
    return node;
}

std::optional<std::uint32_t> Segmenter::frequency(std::string_view text, Chars key) const
{
    const std::uint32_t node = find(text, key);
    if (node == no_node)
        return std::nullopt;
    return entry(node).frequency;
}

std::optional<std::uint32_t> Segmenter::frequency(std::string_view key) const
{
    const std::vector<internal::Scalar> chars = internal::scalars(key);
    return frequency(key, chars);
}

std::string_view Segmenter::word_tag(std::string_view text, Chars word) const
{
    const std::uint32_t node = find(text, word);
    const std::size_t tag = node == no_node ? 0 : entry(node).tag;
    const std::vector<std::string_view>& tags = m_dictionary->tags;
    if (tag == 0)
        return untagged;
    if (tag <= tags.size())
        return tags[tag - 1];
    return m_added_tags[tag - 1 - tags.size()];
}

std::uint32_t Segmenter::tag_index(std::string_view tag)
{
    const std::vector<std::string_view>& tags = m_dictionary->tags;
    const auto known = std::find(tags.begin(), tags.end(), tag);
    if (known != tags.end())
        return static_cast<std::uint32_t>(known - tags.begin() + 1);
    const auto added =
        static_cast<std::size_t>(std::find(m_added_tags.begin(), m_added_tags.end(), tag) - m_added_tags.begin());
    if (added == m_added_tags.size())
        m_added_tags.emplace_back(tag);
    return static_cast<std::uint32_t>(tags.size() + added + 1);
}

std::uint32_t Segmenter::suggest_frequency(std::string_view word) const
{
    // The product of the pieces' probabilities when the word is cut without the model, as a count.
    const auto total = static_cast<double>(m_total);
    double probability = 1;
    for (const std::string_view piece : cut_without_model(word))
        probability *= static_cast<double>(frequency(piece).value_or(1)) / total;
    const double suggested = std::floor(probability * total) + 1;
    const double known = frequency(word).value_or(1);
    const double chosen = std::max(suggested, known);
    return chosen >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                               : static_cast<std::uint32_t>(chosen);
}

void Segmenter::add_word(std::string_view word, std::string_view tag)
{
    if (word.empty())
        return;
    if (m_entries.empty()) {
        // The tables' entries are read in place until a word changes them. The root stands even
        // in an empty dictionary, for added words to hang off.
        m_entries.resize(std::max<std::size_t>(m_dictionary->node_count, 1));
        for (std::size_t n = 1; n < m_dictionary->node_count; ++n)
            m_entries[n] = m_dictionary->entry(n);
        m_has_added_children.resize(m_entries.size());
    }
    const std::uint32_t suggested = suggest_frequency(word);
    m_total += suggested;
    m_log_total = std::log(static_cast<double>(m_total));
    // Every prefix becomes a key, with no count unless it has one.
    std::uint32_t node = 0;
    for (const internal::Scalar& c : internal::scalars(word)) {
        const std::uint32_t character = key_character(word, c);
        std::uint32_t next = child(node, character);
        if (next == no_node) {
            next = static_cast<std::uint32_t>(m_entries.size());
            m_entries.emplace_back();
            m_has_added_children.push_back(false);
            put_added_child(node, character, next);
        }
        node = next;
    }
    Entry& added = m_entries[node];
    added.frequency = suggested;
    added.log_count = suggested > 0 ? std::log(static_cast<double>(suggested)) : 0;
    // Added without a tag, a word keeps the one it had.
    if (!tag.empty())
        added.tag = tag_index(tag);
}

std::span<const std::size_t> Segmenter::route(Chars block, CutState& state) const
{
    const std::size_t n = block.size();
    // best[k]: the best log-probability of block[k..] and where its first word ends.
    std::vector<double>& best = state.best;
    std::vector<std::size_t>& next = state.next;
    best.resize(n + 1);
    next.resize(n + 1);
    best[n] = 0;
    next[n] = n;
    for (std::size_t k = n; k-- > 0;) {
        double chosen = -HUGE_VAL;
        std::size_t chosen_next = k + 1;
        bool any = false;
        const auto consider = [&](std::size_t end, double log_count) {
            const double probability = log_count - m_log_total + best[end + 1];
            // On a tie the longer word wins.
            if (!any || probability >= chosen) {
                chosen = probability;
                chosen_next = end + 1;
            }
            any = true;
        };
        // Characters of a block are valid scalars, their own key characters.
        std::uint32_t node = child(0, block[k].value);
        for (std::size_t i = k; node != no_node;) {
            const Entry found = entry(node);
            if (found.frequency > 0)
                consider(i, found.log_count);
            if (++i == n)
                break;
            node = child(node, block[i].value);
        }
        // A character no word starts with counts once.
        if (!any)
            consider(k, 0);
        best[k] = chosen;
        next[k] = chosen_next;
    }
    return next;
}

namespace {

// Walks the text's blocks: runs of characters in_block gets cut by cut_block, every other character
// is a word of its own, except that CR LF stays together.
template <typename Word, typename InBlock, typename CutBlock, typename Single>
std::vector<Word> walk_blocks(std::string_view text, InBlock in_block, CutBlock cut_block, Single single)
{
    const std::vector<internal::Scalar> chars = internal::scalars(text);
    const std::span<const internal::Scalar> all(chars);
    std::vector<Word> words;
    // No word is shorter than a character.
    words.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size();) {
        std::size_t j = i;
        if (in_block(chars[i].value)) {
            while (j < chars.size() && in_block(chars[j].value))
                ++j;
            cut_block(all.subspan(i, j - i), words);
            i = j;
            continue;
        }
        j = i + 1;
        if (chars[i].value == U'\r' && j < chars.size() && chars[j].value == U'\n')
            ++j;
        words.push_back(single(span_text(text, all.subspan(i, j - i))));
        i = j;
    }
    return words;
}

// Gathers the single characters of a route into runs, handing each run and each longer word on.
template <typename Run, typename Word>
void walk_route(std::span<const std::size_t> next, std::span<const internal::Scalar> block, Run run, Word word)
{
    std::size_t run_begin = 0;
    std::size_t run_length = 0;
    for (std::size_t x = 0; x < block.size();) {
        const std::size_t y = next[x];
        if (y - x == 1) {
            if (run_length == 0)
                run_begin = x;
            ++run_length;
        } else {
            if (run_length > 0)
                run(block.subspan(run_begin, run_length));
            run_length = 0;
            word(block.subspan(x, y - x));
        }
        x = y;
    }
    if (run_length > 0)
        run(block.subspan(run_begin, run_length));
}

} // namespace

std::vector<std::string_view> Segmenter::cut(std::string_view text) const
{
    CutState state;
    return walk_blocks<std::string_view>(
        text, in_dictionary_block,
        [&](Chars block, std::vector<std::string_view>& words) { cut_block(text, block, state, words); },
        [](std::string_view word) { return word; });
}

std::vector<std::string_view> Segmenter::cut_for_search(std::string_view text) const
{
    std::vector<std::string_view> out;
    for (const std::string_view word : cut(text)) {
        const std::vector<internal::Scalar> chars = internal::scalars(word);
        for (const std::size_t length : {std::size_t{2}, std::size_t{3}}) {
            if (chars.size() <= length)
                continue;
            for (std::size_t i = 0; i + length <= chars.size(); ++i) {
                const Chars gram = Chars(chars).subspan(i, length);
                if (frequency(word, gram).value_or(0) > 0)
                    out.push_back(span_text(word, gram));
            }
        }
        out.push_back(word);
    }
    return out;
}

std::vector<TaggedWord> Segmenter::tag(std::string_view text) const
{
    CutState state;
    return walk_blocks<TaggedWord>(
        text, in_tagging_block,
        [&](Chars block, std::vector<TaggedWord>& words) { tag_block(text, block, state, words); },
        [](std::string_view word) {
            return TaggedWord{word, untagged};
        });
}

std::vector<std::string_view> Segmenter::cut_without_model(std::string_view text) const
{
    CutState state;
    return walk_blocks<std::string_view>(
        text, in_dictionary_block,
        [&](Chars block, std::vector<std::string_view>& words) { cut_block_without_model(text, block, state, words); },
        [](std::string_view word) { return word; });
}

void Segmenter::cut_block(std::string_view text, Chars block, CutState& state,
                          std::vector<std::string_view>& words) const
{
    walk_route(
        route(block, state), block, [&](Chars run) { cut_unknown(text, run, state, words); },
        [&](Chars word) { words.push_back(span_text(text, word)); });
}

void Segmenter::cut_block_without_model(std::string_view text, Chars block, CutState& state,
                                        std::vector<std::string_view>& words) const
{
    // Single ASCII letters and digits of the route gather into one word.
    const std::span<const std::size_t> next = route(block, state);
    std::size_t run_begin = 0;
    std::size_t run_length = 0;
    const auto flush = [&] {
        if (run_length > 0)
            words.push_back(span_text(text, block.subspan(run_begin, run_length)));
        run_length = 0;
    };
    for (std::size_t x = 0; x < block.size();) {
        const std::size_t y = next[x];
        if (y - x == 1 && is_ascii_alnum(block[x].value)) {
            if (run_length == 0)
                run_begin = x;
            ++run_length;
        } else {
            flush();
            words.push_back(span_text(text, block.subspan(x, y - x)));
        }
        x = y;
    }
    flush();
}

void Segmenter::tag_block(std::string_view text, Chars block, CutState& state, std::vector<TaggedWord>& words) const
{
    walk_route(
        route(block, state), block, [&](Chars run) { tag_unknown(text, run, words); },
        [&](Chars word) {
            words.push_back({span_text(text, word), word_tag(text, word)});
        });
}

void Segmenter::cut_unknown(std::string_view text, Chars run, CutState& state,
                            std::vector<std::string_view>& words) const
{
    if (run.size() == 1) {
        words.push_back(span_text(text, run));
        return;
    }
    if (frequency(text, run).value_or(0) > 0) {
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
            cut_hmm(text, run.subspan(i, j - i), state, words);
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

void Segmenter::tag_unknown(std::string_view text, Chars run, std::vector<TaggedWord>& words) const
{
    const auto tagged = [&](Chars piece) { words.push_back({span_text(text, piece), word_tag(text, piece)}); };
    if (run.size() == 1)
        return tagged(run);
    if (frequency(text, run).value_or(0) > 0) {
        for (std::size_t i = 0; i < run.size(); ++i)
            tagged(run.subspan(i, 1));
        return;
    }
    // Chinese characters go to the tagging model; numbers (digits and points) are "m", runs of
    // letters and digits "eng", and whatever lies between them one "x".
    for (std::size_t i = 0; i < run.size();) {
        std::size_t j = i + 1;
        const char32_t c = run[i].value;
        if (is_han(c)) {
            while (j < run.size() && is_han(run[j].value))
                ++j;
            tag_hmm(text, run.subspan(i, j - i), words);
        } else if (is_ascii_digit(c) || c == U'.') {
            while (j < run.size() && (is_ascii_digit(run[j].value) || run[j].value == U'.'))
                ++j;
            words.push_back({span_text(text, run.subspan(i, j - i)), "m"});
        } else if (is_ascii_alnum(c)) {
            while (j < run.size() && is_ascii_alnum(run[j].value))
                ++j;
            words.push_back({span_text(text, run.subspan(i, j - i)), "eng"});
        } else {
            while (j < run.size() && !is_han(run[j].value) && !is_ascii_alnum(run[j].value) && run[j].value != U'.')
                ++j;
            words.push_back({span_text(text, run.subspan(i, j - i)), untagged});
        }
        i = j;
    }
}

void Segmenter::cut_hmm(std::string_view text, Chars run, CutState& state, std::vector<std::string_view>& words) const
{
    const SegmenterModels& t = *m_models;
    const std::size_t n = run.size();
    // Among equal probabilities the later state letter wins (B < E < M < S), as in the model's own code.
    constexpr char letter[StateCount] = {'B', 'M', 'E', 'S'};
    constexpr State previous[StateCount][2] = {{E, S}, {M, B}, {B, M}, {S, E}};
    constexpr std::array<double, StateCount> unseen = {min_float, min_float, min_float, min_float};
    std::vector<std::array<std::uint8_t, StateCount>>& from = state.from;
    from.resize(n);
    std::array<double, StateCount> value{};
    const std::array<double, StateCount> first = t.emission(run[0].value).value_or(unseen);
    for (int y = 0; y < StateCount; ++y)
        value[y] = t.start[y] + first[y];
    for (std::size_t i = 1; i < n; ++i) {
        const std::array<double, StateCount> emission = t.emission(run[i].value).value_or(unseen);
        std::array<double, StateCount> next{};
        for (int y = 0; y < StateCount; ++y) {
            const double em = emission[y];
            State best = previous[y][0];
            double best_value = value[best] + t.trans[best][y] + em;
            const State other = previous[y][1];
            const double other_value = value[other] + t.trans[other][y] + em;
            if (other_value > best_value || (other_value == best_value && letter[other] > letter[best])) {
                best = other;
                best_value = other_value;
            }
            next[y] = best_value;
            from[i][y] = static_cast<std::uint8_t>(best);
        }
        value = next;
    }
    int last = value[S] >= value[E] ? S : E;
    std::vector<std::uint8_t>& path = state.path;
    path.resize(n);
    for (std::size_t i = n; i-- > 0;) {
        path[i] = static_cast<std::uint8_t>(last);
        if (i > 0)
            last = from[i][last];
    }

    std::size_t begin = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (path[i]) {
        case B:
            begin = i;
            break;
        case E:
            words.push_back(span_text(text, run.subspan(begin, i + 1 - begin)));
            next = i + 1;
            break;
        case S:
            words.push_back(span_text(text, run.subspan(i, 1)));
            next = i + 1;
            break;
        default:
            break;
        }
    }
    if (next < n)
        words.push_back(span_text(text, run.subspan(next)));
}

void Segmenter::tag_hmm(std::string_view text, Chars run, std::vector<TaggedWord>& words) const
{
    const SegmenterModels& t = *m_models;
    const std::size_t n = run.size();
    if (t.state_count == 0) {
        for (std::size_t i = 0; i < n; ++i)
            words.push_back({span_text(text, run.subspan(i, 1)), untagged});
        return;
    }
    // Each position keeps the states it reached with the state each came from, in ascending order,
    // so a long run costs its reached states, not the whole state table, per character.
    struct Reached {
        std::uint8_t state;
        std::uint8_t from;
    };
    std::vector<Reached> reached;
    std::vector<std::size_t> reached_begin{0};
    std::array<double, max_states> value{};
    std::array<double, max_states> next_value{};
    std::array<double, max_states> emit{};
    std::vector<std::uint8_t> previous;

    t.tag_emissions(run[0].value, emit);
    const StateSet first = t.allowed_states(run[0].value);
    for (std::size_t y = 0; y < t.state_count; ++y) {
        if (first.test(y)) {
            value[y] = t.tag_start[y] + emit[y];
            reached.push_back({static_cast<std::uint8_t>(y), 0});
        }
    }
    reached_begin.push_back(reached.size());
    for (std::size_t i = 1; i < n; ++i) {
        t.tag_emissions(run[i].value, emit);
        previous.clear();
        StateSet expected;
        for (std::size_t r = reached_begin[i - 1]; r < reached_begin[i]; ++r) {
            const std::uint8_t x = reached[r].state;
            if (t.successors[x].any()) {
                previous.push_back(x);
                expected |= t.successors[x];
            }
        }
        StateSet candidates = t.allowed_states(run[i].value) & expected;
        if (candidates.none())
            candidates = expected.any() ? expected : t.all_states();
        for (std::size_t y = 0; y < t.state_count; ++y) {
            if (!candidates.test(y))
                continue;
            // The highest value wins, and among equals the later state.
            double best = -HUGE_VAL;
            std::uint8_t best_from = reached[reached_begin[i - 1]].state;
            if (previous.empty()) {
                // Nothing here leads on: the run starts afresh at this character.
                best = t.tag_start[y] + emit[y];
            }
            bool any = false;
            for (const std::uint8_t x : previous) {
                const double v = value[x] + t.tag_trans[x * t.state_count + y] + emit[y];
                if (!any || v >= best) {
                    best = v;
                    best_from = x;
                }
                any = true;
            }
            next_value[y] = best;
            reached.push_back({static_cast<std::uint8_t>(y), best_from});
        }
        reached_begin.push_back(reached.size());
        for (std::size_t r = reached_begin[i]; r < reached_begin[i + 1]; ++r)
            value[reached[r].state] = next_value[reached[r].state];
    }

    std::vector<std::uint8_t> path(n);
    {
        double best = -HUGE_VAL;
        bool any = false;
        for (std::size_t r = reached_begin[n - 1]; r < reached_begin[n]; ++r) {
            if (!any || value[reached[r].state] >= best) {
                best = value[reached[r].state];
                path[n - 1] = reached[r].state;
            }
            any = true;
        }
    }
    for (std::size_t i = n - 1; i > 0; --i) {
        const auto begin = reached.begin() + static_cast<std::ptrdiff_t>(reached_begin[i]);
        const auto end = reached.begin() + static_cast<std::ptrdiff_t>(reached_begin[i + 1]);
        const auto at =
            std::lower_bound(begin, end, path[i], [](const Reached& r, std::uint8_t s) { return r.state < s; });
        path[i - 1] = at->from;
    }

    std::size_t begin = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (t.letter[path[i]]) {
        case 'B':
            begin = i;
            break;
        case 'E':
            words.push_back({span_text(text, run.subspan(begin, i + 1 - begin)), t.state_tag[path[i]]});
            next = i + 1;
            break;
        case 'S':
            words.push_back({span_text(text, run.subspan(i, 1)), t.state_tag[path[i]]});
            next = i + 1;
            break;
        default:
            break;
        }
    }
    if (next < n)
        words.push_back({span_text(text, run.subspan(next)), t.state_tag[path[next]]});
}

} // namespace fendrel_tts::zh
