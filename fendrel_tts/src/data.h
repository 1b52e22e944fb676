// The built-in tables, converted at build time by the generators in data/ and embedded in the
// program, and the bounds-checked reader their loaders walk them with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fendrel_tts::data {

// The CMU Pronouncing Dictionary (make_cmudict.py).
[[nodiscard]] std::span<const unsigned char> cmudict();
// The character-to-pinyin table (make_pinyin.py).
[[nodiscard]] std::span<const unsigned char> pinyin();
// The segmenter's dictionary and hidden Markov models (make_jieba.py).
[[nodiscard]] std::span<const unsigned char> jieba();
// The segmenter's dictionary with the phrase list added (make_jieba_phrases.py).
[[nodiscard]] std::span<const unsigned char> jieba_phrases();
// The phrase readings of the newer model's Chinese path (make_phrases.py).
[[nodiscard]] std::span<const unsigned char> phrases();

// 64-bit FNV-1a, the hash of the tables' slots; fed piece by piece as a key grows.
inline constexpr std::uint64_t fnv_offset = 0xCBF29CE484222325ull;
[[nodiscard]] inline std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = fnv_offset)
{
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

template <typename T>
[[nodiscard]] T load_at(std::span<const unsigned char> records, std::size_t offset)
{
    T value{};
    std::memcpy(&value, records.data() + offset, sizeof(T));
    return value;
}

// Reads little-endian fields off a table; any read past the end fails the reader for good, so a
// loader checks ok() once at the end instead of after every field.
class Reader {
public:
    explicit Reader(std::span<const unsigned char> bytes)
        : m_bytes(bytes)
    {
    }

    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] std::size_t remaining() const { return m_ok ? m_bytes.size() - m_at : 0; }

    // The next n bytes; empty (and the reader failed) when fewer remain.
    [[nodiscard]] std::span<const unsigned char> bytes(std::size_t n)
    {
        if (!m_ok || n > m_bytes.size() - m_at) {
            m_ok = false;
            return {};
        }
        const auto out = m_bytes.subspan(m_at, n);
        m_at += n;
        return out;
    }

    template <typename T>
    [[nodiscard]] T number()
    {
        T value{};
        const auto raw = bytes(sizeof(T));
        if (!raw.empty())
            std::memcpy(&value, raw.data(), sizeof(T));
        return value;
    }

    [[nodiscard]] bool magic(std::string_view expected)
    {
        const auto raw = bytes(expected.size());
        return !raw.empty() && std::memcmp(raw.data(), expected.data(), expected.size()) == 0;
    }

    // A u32 count of texts, each a u8 length and its bytes.
    [[nodiscard]] std::vector<std::string_view> texts()
    {
        std::vector<std::string_view> out;
        const auto count = number<std::uint32_t>();
        if (count > remaining()) {
            m_ok = false;
            return out;
        }
        out.reserve(count);
        for (std::uint32_t i = 0; i < count && m_ok; ++i) {
            const auto raw = bytes(number<std::uint8_t>());
            out.emplace_back(reinterpret_cast<const char*>(raw.data()), raw.size());
        }
        return out;
    }

    // count fixed-size records; empty (and failed) when they do not fit.
    [[nodiscard]] std::span<const unsigned char> records(std::size_t count, std::size_t size)
    {
        if (size != 0 && count > remaining() / size) {
            m_ok = false;
            return {};
        }
        return bytes(count * size);
    }

    // u32 entry count, u32 slot count, the entries, the slots, u32 key byte count and the keys.
    [[nodiscard]] struct KeyTable key_table(std::size_t entry_size);

private:
    std::span<const unsigned char> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

// A table of keys hashed into slots by the generators: every entry begins with the u32 offset and
// the u8 length of its key in the key bytes, and a slot holds an entry's index + 1 (0 when free).
struct KeyTable {
    std::span<const unsigned char> entries;
    std::size_t entry_size = 0;
    std::size_t count = 0;
    std::span<const unsigned char> slots;
    std::string_view keys;

    // Checks what the look-ups rely on: a power-of-two slot count with at least one free slot.
    [[nodiscard]] bool well_formed() const
    {
        const std::size_t slot_count = slots.size() / 4;
        return slot_count != 0 && (slot_count & (slot_count - 1)) == 0 && slot_count > count;
    }

    // The offset of key's entry, with hash its fnv1a; none when the key is not in the table.
    [[nodiscard]] std::optional<std::size_t> find(std::string_view key, std::uint64_t hash) const
    {
        if (count == 0)
            return std::nullopt;
        const std::size_t mask = slots.size() / 4 - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const auto slot = load_at<std::uint32_t>(slots, at * 4);
            if (slot == 0 || slot > count)
                return std::nullopt;
            const std::size_t entry = (slot - 1) * entry_size;
            const std::size_t offset = load_at<std::uint32_t>(entries, entry);
            const std::size_t length = load_at<std::uint8_t>(entries, entry + 4);
            if (offset <= keys.size() && keys.substr(offset, length) == key)
                return entry;
        }
    }
};

inline KeyTable Reader::key_table(std::size_t entry_size)
{
    KeyTable table;
    table.entry_size = entry_size;
    table.count = number<std::uint32_t>();
    const std::size_t slot_count = number<std::uint32_t>();
    table.entries = records(table.count, entry_size);
    table.slots = records(slot_count, 4);
    const auto keys = bytes(number<std::uint32_t>());
    table.keys = {reinterpret_cast<const char*>(keys.data()), keys.size()};
    return table;
}

} // namespace fendrel_tts::data
