// tokenizer.json: the reader over the input up to its first NUL byte, then the tokenizer it
// made encoding the text after that byte (a fixed mixed-script text when there is none), once
// truncated and once not.
#include "embed/tokenizer.h"

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = talvine::fuzz::as_text(data, size);
    const std::size_t split = input.find('\0');
    const std::string_view json = input.substr(0, split);
    const std::string_view text = split == std::string_view::npos
                                      ? "Hello, W\u00f6rld! \u4f60\u597d [MASK] don't  caf\u00e9\u0301"
                                      : input.substr(split + 1);
    auto tokenizer = talvine::embed::internal::Tokenizer::from_json(json);
    if (!tokenizer)
        return 0;
    (void)tokenizer->encode(text);
    if (tokenizer->set_truncation(8))
        (void)tokenizer->encode(text);
    return 0;
}
