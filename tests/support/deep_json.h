// Hostile JSON for the readers of outside input: a document nested far past any depth bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvine::test {

// `depth` arrays ("[[[...]]]") or objects ({"a":{"a":...}}) around `inner`.
enum class Nesting { Arrays, Objects };

inline std::string deep_json(Nesting nesting, std::size_t depth, std::string_view inner = "1")
{
    const std::string_view open = nesting == Nesting::Arrays ? "[" : "{\"a\":";
    const char close = nesting == Nesting::Arrays ? ']' : '}';
    std::string text;
    text.reserve(depth * (open.size() + 1) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    text.append(depth, close);
    return text;
}

} // namespace talvine::test
