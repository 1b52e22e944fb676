// The page protocol's lookup: request paths to the built-in page files, decoded from Brotli on
// every request, with the MIME type a webview needs to run them.
#include "config/context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/hex.h"
#include "util/utf8.h"

namespace talvine::config {

namespace {

// Turns a request path into a page file's bytes and MIME type. get_asset normalises the path and
// builds a fixed list of keys; get_file answers one key by finding its entry, decompressing it and
// choosing the type. A missing entry and a failed decode look the same to get_asset, which then
// tries its next key. No state is kept between calls: the bundle is only read, and the returned
// Asset owns its bytes and its type.
constexpr std::size_t window_size = 4096;
constexpr std::string_view fallback_mime = "application/octet-stream";

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so i + 2 has to be a valid index: "%41" passes at
        // i = 0 and gives 4 * 16 + 1 = 65, "A", while a closing "%4" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = util::hex_value(text[i + 1]);
            const int low = util::hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Together with the loop's own step this passes the whole escape, so its result is
                // not decoded again: "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    // Runs on the whole result because one character can span several escapes, as "%C3%A9" does.
    return util::utf8::lossy(out);
}

// Scans for an exact match. The pointer leads into the bundle and holds only while its entries are
// unchanged; of duplicate paths the first wins.
const AssetBundle::Entry* find_entry(const AssetBundle& bundle, std::string_view key)
{
    const auto found =
        std::ranges::find(bundle.entries, key, [](const AssetBundle::Entry& e) { return std::string_view(e.path); });
    return found == bundle.entries.end() ? nullptr : &*found;
}

struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Feeds the stored bytes in pieces and collects the output window by window, so the decoded size
// need not be known. Empty input gives none, because the decoder asks for bytes that are not
// there.
std::optional<std::vector<std::uint8_t>> decompress(const std::vector<std::uint8_t>& stored)
{
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::array<std::uint8_t, window_size> window;
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = nullptr;
    for (;;) {
        // The decoder advances next_in and lowers available_in itself, and may stop on a full
        // window with input left, so a new piece is taken only at zero. 10000 stored bytes go in
        // as 4096, 4096 and 1808.
        if (available_in == 0 && offset < stored.size()) {
            available_in = std::min(window_size, stored.size() - offset);
            next_in = stored.data() + offset;
            offset += available_in;
        }
        std::size_t available_out = window.size();
        std::uint8_t* next_out = window.data();
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // next_out now points just past the last byte written, which may be short of the window's
        // end.
        out.insert(out.end(), window.data(), next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        if (result == BROTLI_DECODER_RESULT_ERROR)
            return std::nullopt;
        // A stream cut short wants more input than there is.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 && offset >= stored.size())
            return std::nullopt;
    }
}

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view magic, std::size_t at = 0)
{
    // The size test comes first so that the comparison stays inside the bytes: "WEBP" at 8 needs
    // at least 12.
    return bytes.size() >= at + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The binary formats a file announces by its first bytes; text announces nothing.
std::optional<std::string_view> mime_from_content(const std::vector<std::uint8_t>& bytes)
{
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with(bytes, "\xff\xd8\xff"sv))
        return "image/jpeg";
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv))
        return "image/gif";
    if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8))
        return "image/webp";
    if (starts_with(bytes, "wOF2"sv))
        return "font/woff2";
    if (starts_with(bytes, "wOFF"sv))
        return "font/woff";
    // The sv suffix keeps the leading zero byte. As a plain C string this would have length 0 and
    // match every file.
    if (starts_with(bytes, "\0asm"sv))
        return "application/wasm";
    return std::nullopt;
}

std::string_view mime_from_extension(std::string_view path)
{
    // Directories are cut off first so that a dot in one is not taken for an extension:
    // "/v1.2/readme" has none.
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return fallback_mime;
    const std::string_view extension = name.substr(dot + 1);
    if (extension == "css")
        return "text/css";
    if (extension == "html")
        return "text/html";
    if (extension == "js" || extension == "mjs")
        return "text/javascript";
    if (extension == "json")
        return "application/json";
    return fallback_mime;
}

} // namespace

std::optional<Asset> get_asset(const AssetBundle& bundle, std::string_view request_path)
{
    // One closing slash goes before decoding, the leading one after it, so an encoded slash at the
    // end stays while one at the front is dropped.
    std::string_view trimmed = request_path;
    if (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    if (path.starts_with('/'))
        path.erase(0, 1);
    if (path.empty())
        path = "index.html";

    // "/settings/" gives "/settings", "/settings.html", "/settings/index.html" and "/index.html",
    // tried in that order.
    const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                   "/index.html"};
    for (const std::string& key : candidates) {
        if (auto asset = get_file(bundle, key))
            return asset;
    }
    return std::nullopt;
}

std::optional<Asset> get_file(const AssetBundle& bundle, std::string_view path)
{
    const AssetBundle::Entry* entry = find_entry(bundle, path);
    if (!entry)
        return std::nullopt;
    auto bytes = decompress(entry->brotli);
    if (!bytes)
        return std::nullopt;
    // The path here is the key that matched, so a request for "/settings" answered by
    // "/settings.html" still gets "text/html".
    const std::string_view mime = mime_from_content(*bytes).value_or(mime_from_extension(path));
    return Asset{std::move(*bytes), std::string(mime)};
}

} // namespace talvine::config
