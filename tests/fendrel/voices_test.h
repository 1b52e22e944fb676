// Writes voices files for the engine's tests: varints, texts and floats as the format has them.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace talvine::test {

class VoicesWriter {
public:
    // The shortest form unless a marker is asked for.
    VoicesWriter& varint(std::uint64_t value, int marker = 0)
    {
        if (marker == 0)
            marker = value <= 250 ? -1 : value <= 0xFFFF ? 251 : value <= 0xFFFFFFFF ? 252 : 253;
        if (marker == -1)
            return byte(static_cast<unsigned char>(value));
        byte(static_cast<unsigned char>(marker));
        const int width = marker == 251 ? 2 : marker == 252 ? 4 : 8;
        for (int i = 0; i < width; ++i)
            byte(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }

    VoicesWriter& text(std::string_view value)
    {
        varint(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }

    VoicesWriter& floats(const std::vector<float>& values)
    {
        varint(values.size());
        return raw(values);
    }

    // The floats without their count.
    VoicesWriter& raw(const std::vector<float>& values)
    {
        for (const float value : values) {
            unsigned char raw[4];
            std::memcpy(raw, &value, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        return *this;
    }

    // One voice whose row i holds the single vector rows[i].
    VoicesWriter& voice(std::string_view name, const std::vector<std::vector<float>>& rows)
    {
        text(name);
        varint(rows.size());
        for (const auto& row : rows) {
            varint(1);
            floats(row);
        }
        return *this;
    }

    VoicesWriter& byte(unsigned char value)
    {
        bytes.push_back(value);
        return *this;
    }

    void save(const std::filesystem::path& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<unsigned char> bytes;
};

// Row i of a test pack: {i + 0.5, -(i + 0.25)}, so the row that reached the model can be read back.
inline std::vector<std::vector<float>> numbered_rows(std::size_t count)
{
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < count; ++i)
        rows.push_back({static_cast<float>(i) + 0.5f, -(static_cast<float>(i) + 0.25f)});
    return rows;
}

} // namespace talvine::test
