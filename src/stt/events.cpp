// The cloud stream's server events, read strictly with a SAX handler (a DOM would keep only one
// of two equal keys), and the transcript their turns build.
#include "stt/cloud.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace talvine::stt::cloud {
namespace {

enum class Field { T, Turn, Text, Message };
constexpr std::array<std::string_view, 4> field_names = {"t", "turn", "text", "message"};
constexpr std::size_t max_array_values = field_names.size();

// Accepts exactly one top-level object or array, nested at most util::max_json_depth deep. Inside
// an object, the fields take scalars of their own type or null, at most once each; any other
// key's value is skipped whatever it holds. Inside an array, the values stand for the fields in
// order.
class EventReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    NativeEvent event;

    bool null() override
    {
        return scalar([](Field) { return true; });
    }
    bool boolean(bool) override
    {
        return scalar([](Field) { return false; });
    }
    bool number_integer(number_integer_t) override
    {
        return scalar([](Field) { return false; });
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        return scalar([&](Field field) {
            if (field != Field::Turn)
                return false;
            event.turn = value;
            return true;
        });
    }
    bool number_float(number_float_t, const string_t&) override
    {
        return scalar([](Field) { return false; });
    }
    bool string(string_t& value) override
    {
        return scalar([&](Field field) {
            switch (field) {
            case Field::T:
                event.t = std::move(value);
                return true;
            case Field::Text:
                event.text = std::move(value);
                return true;
            case Field::Message:
                event.message = std::move(value);
                return true;
            case Field::Turn:
                return false;
            }
            return false;
        });
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override
    {
        if (m_depth != 1)
            return true;
        m_field.reset();
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (name != field_names[i])
                continue;
            if (m_seen[i])
                return false;
            m_seen[i] = true;
            m_field = static_cast<Field>(i);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Container { None, Object, Array };

    bool open(Container kind)
    {
        if (m_depth == util::max_json_depth)
            return false;
        if (m_depth == 0) {
            m_top = kind;
            ++m_depth;
            return true;
        }
        // Only an unknown key's value may be a container; a field's never is.
        if (m_depth == 1 && field_here())
            return false;
        ++m_depth;
        return true;
    }

    bool close()
    {
        --m_depth;
        if (m_depth == 1)
            after_value();
        return true;
    }

    // The field the next value at the top level is for, if it is one.
    [[nodiscard]] std::optional<Field> field_here() const
    {
        if (m_top == Container::Array) {
            if (m_position >= max_array_values)
                return Field::T; // refused below as a fifth value
            return static_cast<Field>(m_position);
        }
        return m_field;
    }

    template <class Assign>
    bool scalar(Assign&& assign)
    {
        if (m_depth == 0)
            return false; // a bare scalar is no event
        if (m_depth > 1)
            return true; // inside an unknown key's value
        if (m_top == Container::Array && m_position >= max_array_values)
            return false;
        const std::optional<Field> field = field_here();
        after_value();
        return !field || assign(*field);
    }

    void after_value()
    {
        if (m_top == Container::Array)
            ++m_position;
        m_field.reset();
    }

    std::size_t m_depth = 0;
    Container m_top = Container::None;
    std::optional<Field> m_field;
    std::array<bool, 4> m_seen{};
    std::size_t m_position = 0;
};

} // namespace

std::optional<NativeEvent> read_event(std::string_view frame)
{
    EventReader reader;
    try {
        if (!nlohmann::json::sax_parse(frame, &reader, nlohmann::json::input_format_t::json, true))
            return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return std::move(reader.event);
}

namespace {

// What a provisional text kept beside a final one holds beside its bytes: its key, its string and
// the links of its node.
constexpr std::size_t hidden_partial_bytes = sizeof(std::uint64_t) + sizeof(std::string) + 4 * sizeof(void*);

} // namespace

TranscriptState::Fold TranscriptState::update(NativeEvent event)
{
    if (m_dropping)
        return Fold::Dropped;
    if (!event.t)
        return Fold::Taken;
    const bool final = *event.t == "commit" || *event.t == "revise";
    if (!final && *event.t != "partial")
        return Fold::Taken;
    const std::uint64_t turn = event.turn.value_or(0);
    std::string text = std::move(event.text).value_or("");

    const Place place = place_of(turn);
    const bool known = holds(place, turn);
    const bool hidden = !final && known && m_blocks[place.block].turns[place.index].final;
    const auto held_hidden = m_hidden_partials.find(turn);
    const std::size_t hidden_held =
        held_hidden == m_hidden_partials.end() ? 0 : held_hidden->second.size() + hidden_partial_bytes;
    std::size_t less = hidden_held;
    std::size_t more = text.size();
    if (hidden)
        more += hidden_partial_bytes;
    else if (known)
        less += m_blocks[place.block].turns[place.index].length;
    else
        more += sizeof(Turn) + 1; // its record and the blank before it
    if (m_bytes + more > max_bytes + less) {
        m_dropping = true;
        util::log_err(
            tag, util::str_cat("the transcript reached ", max_bytes / (1024 * 1024), " MiB: later events are dropped"));
        return Fold::Dropped;
    }
    m_bytes = m_bytes + more - less;
    if (hidden) {
        m_hidden_partials.insert_or_assign(turn, std::move(text));
        return Fold::Taken;
    }
    if (held_hidden != m_hidden_partials.end())
        m_hidden_partials.erase(held_hidden);
    set_text(place, turn, text, final);
    return Fold::Taken;
}

// Built once into its own room, and trimmed there.
std::string TranscriptState::full_text() const
{
    std::string joined;
    joined.reserve(m_text_bytes + m_blocks.size());
    for (const Block& block : m_blocks) {
        if (&block != &m_blocks.front())
            joined += ' ';
        joined += block.text;
    }
    const std::string_view kept = util::utf8::trimmed(joined);
    const auto begin = static_cast<std::size_t>(kept.data() - joined.data());
    joined.erase(begin + kept.size());
    joined.erase(0, begin);
    return joined;
}

std::optional<std::string_view> TranscriptState::committed(std::uint64_t turn) const
{
    const Place place = place_of(turn);
    if (!holds(place, turn) || !m_blocks[place.block].turns[place.index].final)
        return std::nullopt;
    return text_of(place);
}

std::optional<std::string_view> TranscriptState::partial(std::uint64_t turn) const
{
    const Place place = place_of(turn);
    if (!holds(place, turn))
        return std::nullopt;
    if (!m_blocks[place.block].turns[place.index].final)
        return text_of(place);
    const auto hidden = m_hidden_partials.find(turn);
    if (hidden == m_hidden_partials.end())
        return std::nullopt;
    return hidden->second;
}

namespace {

// A block holds at most this many turns, and more than one turn only within this many bytes, so
// a change inside it moves little beside the turn's own text.
constexpr std::size_t block_turns = 128;
constexpr std::size_t block_bytes = 4096;

} // namespace

TranscriptState::Place TranscriptState::place_of(std::uint64_t turn) const
{
    if (m_blocks.empty())
        return {};
    const auto found = std::partition_point(m_blocks.begin(), m_blocks.end(),
                                            [&](const Block& block) { return block.turns.back().number < turn; });
    if (found == m_blocks.end())
        return {m_blocks.size() - 1, m_blocks.back().turns.size()};
    const auto at = std::partition_point(found->turns.begin(), found->turns.end(),
                                         [&](const Turn& held) { return held.number < turn; });
    return {static_cast<std::size_t>(found - m_blocks.begin()), static_cast<std::size_t>(at - found->turns.begin())};
}

bool TranscriptState::holds(Place place, std::uint64_t turn) const
{
    if (place.block >= m_blocks.size())
        return false;
    const std::vector<Turn>& turns = m_blocks[place.block].turns;
    return place.index < turns.size() && turns[place.index].number == turn;
}

std::size_t TranscriptState::offset_of(const Block& block, std::size_t index)
{
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index; ++i)
        offset += block.turns[i].length + 1;
    return offset;
}

std::string_view TranscriptState::text_of(Place place) const
{
    const Block& block = m_blocks[place.block];
    return std::string_view(block.text).substr(offset_of(block, place.index), block.turns[place.index].length);
}

void TranscriptState::set_text(Place place, std::uint64_t turn, std::string_view text, bool final)
{
    if (holds(place, turn)) {
        Block& block = m_blocks[place.block];
        Turn& held = block.turns[place.index];
        block.text.replace(offset_of(block, place.index), held.length, text);
        m_text_bytes = m_text_bytes - held.length + text.size();
        held.length = static_cast<std::uint32_t>(text.size());
        held.final = final;
        split_long(place.block);
        return;
    }
    if (m_blocks.empty())
        m_blocks.emplace_back();
    place = make_room(place, text.size());
    Block& block = m_blocks[place.block];
    if (block.turns.empty()) {
        block.text = text;
    } else if (place.index == block.turns.size()) {
        block.text += ' ';
        block.text += text;
        ++m_text_bytes;
    } else {
        std::string piece(text);
        piece += ' ';
        block.text.insert(offset_of(block, place.index), piece);
        ++m_text_bytes;
    }
    m_text_bytes += text.size();
    block.turns.insert(block.turns.begin() + static_cast<std::ptrdiff_t>(place.index),
                       Turn{turn, static_cast<std::uint32_t>(text.size()), final});
    split_long(place.block);
}

// A full block takes a turn at either end into a new block beside it, as a stream's turns come
// in order, and is left holding no more room than it uses; one inside it goes in by halving.
TranscriptState::Place TranscriptState::make_room(Place place, std::size_t bytes)
{
    Block& block = m_blocks[place.block];
    const std::size_t count = block.turns.size();
    if (count < block_turns && (count == 0 || block.text.size() + 1 + bytes <= block_bytes))
        return place;
    if (place.index == 0 || place.index == count)
        block.text.shrink_to_fit();
    if (place.index == count) {
        m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(place.block + 1), Block{});
        return {place.block + 1, 0};
    }
    if (place.index == 0) {
        m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(place.block), Block{});
        return {place.block, 0};
    }
    const std::size_t half = count / 2;
    split(place.block, half);
    if (place.index < half)
        return place;
    return {place.block + 1, place.index - half};
}

void TranscriptState::split_long(std::size_t block)
{
    const Block& held = m_blocks[block];
    if (held.text.size() <= block_bytes || held.turns.size() < 2)
        return;
    split(block, held.turns.size() / 2);
    split_long(block + 1);
    split_long(block);
}

void TranscriptState::split(std::size_t block, std::size_t at)
{
    Block later;
    {
        Block& earlier = m_blocks[block];
        const std::size_t offset = offset_of(earlier, at);
        later.turns.assign(earlier.turns.begin() + static_cast<std::ptrdiff_t>(at), earlier.turns.end());
        later.text.assign(earlier.text, offset);
        earlier.turns.resize(at);
        earlier.text.resize(offset - 1);
        m_text_bytes -= 1;
    }
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(block + 1), std::move(later));
}

} // namespace talvine::stt::cloud
