/*
 * Turns a shape into bracketed text for error messages: {128, 257} gives "[128, 257]", an empty
 * shape "[]".
 */
#include "osprine_asr/array.h"

namespace osprine_asr::internal {

std::string shape_text(const std::vector<std::size_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

} // namespace osprine_asr::internal
