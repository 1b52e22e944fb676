// The cloud stream's server events, read strictly with a SAX handler (a DOM would keep only one
// of two equal keys), and the transcript their turns build.
#include "stt/cloud.h"

#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "util/json.h"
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

void TranscriptState::update(NativeEvent event)
{
    if (!event.t)
        return;
    const std::uint64_t turn = event.turn.value_or(0);
    std::string text = std::move(event.text).value_or("");
    if (*event.t == "partial") {
        partials[turn] = std::move(text);
        return;
    }
    if (*event.t == "commit" || *event.t == "revise") {
        committed[turn] = std::move(text);
        partials.erase(turn);
    }
}

std::string TranscriptState::full_text() const
{
    std::map<std::uint64_t, std::string_view> turns(partials.begin(), partials.end());
    for (const auto& [turn, text] : committed)
        turns[turn] = text;
    std::string joined;
    bool first = true;
    for (const auto& [turn, text] : turns) {
        if (!first)
            joined += ' ';
        joined += text;
        first = false;
    }
    return util::utf8::trim(joined);
}

} // namespace talvine::stt::cloud
