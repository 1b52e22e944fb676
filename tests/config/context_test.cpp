// The built-in configuration as the shell receives it.
#include "config/context.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "util/base64.h"

namespace talvine::config {
namespace {

// Returns a reference into the given context, which must outlive it. An unknown label throws,
// which fails the running test.
const WindowSpec& window(const GeneratedContext& ctx, std::string_view label)
{
    for (const auto& w : ctx.config.windows)
        if (w.label == label)
            return w;
    throw std::runtime_error("no window " + std::string(label));
}

// Turns undecodable input into an empty string, so the callers notice it by their length checks.
// The util:: prefix keeps the call from resolving to this function itself.
std::string base64_decode(const std::string& text)
{
    const auto bytes = util::base64_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Both windows exist from the start, hidden until asked for, and load a page the program carries;
// the main window opens at a size its own limits allow.
TEST(Context, WindowsStartHiddenOnBuiltInPagesWithinTheirLimits)
{
    const AssetBundle assets = builtin_assets();
    // Window addresses are written without the leading slash that bundle paths have, so
    // "index.html" is looked up as "/index.html".
    const auto carried = [&](const std::string& url) {
        return std::ranges::any_of(assets.entries,
                                   [&](const AssetBundle::Entry& entry) { return entry.path == "/" + url; });
    };
    const auto ctx = run_inner(builtin_assets());
    ASSERT_EQ(ctx.config.windows.size(), 2u);
    for (const WindowSpec& w : ctx.config.windows) {
        SCOPED_TRACE(w.label);
        EXPECT_TRUE(w.create);
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(carried(w.url)) << w.url;
    }
    const auto& main = window(ctx, "main");
    // The limits are optional, so they must be known to be present before the comparisons below
    // dereference them.
    ASSERT_TRUE(main.min_width && main.min_height && main.max_width && main.max_height);
    EXPECT_LE(*main.min_width, main.width);
    EXPECT_LE(main.width, *main.max_width);
    EXPECT_LE(*main.min_height, main.height);
    EXPECT_LE(main.height, *main.max_height);
}

TEST(Context, UpdaterSettingsKeepPlaceholdersAndCarryAMinisignKey)
{
    const auto ctx = run_inner({});
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    const std::string& endpoint = ctx.updater.endpoints[0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    // The double-brace placeholders must come through literally, as they are filled in later than
    // this configuration is built.
    EXPECT_TRUE(endpoint.ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
    // The settings exist twice, as typed fields and in the plugin JSON, and the two must agree.
    EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"][0], endpoint);
    EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"], ctx.updater.pubkey);

    // The key is Base64 around a two-line text. 152 characters stand for 114 bytes, less one for
    // padding, giving 113: a 55-byte comment line, a line feed, 56 characters of key and a final
    // line feed. The key line is Base64 again, and its 56 characters decode to 42 bytes, 2 + 8 +
    // 32.
    ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
    const std::string file = base64_decode(ctx.updater.pubkey);
    ASSERT_EQ(file.size(), 113u);
    const auto first_lf = file.find('\n');
    ASSERT_EQ(first_lf, 55u);
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    EXPECT_EQ(file.back(), '\n');
    const std::string key_line = file.substr(56, 56);
    const std::string key = base64_decode(key_line);
    ASSERT_EQ(key.size(), 42u); // "Ed", key id, Ed25519 public key
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(Context, DefaultIconIsRawRgbaWithTransparentCorners)
{
    const auto ctx = run_inner({});
    const auto& icon = ctx.default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Four bytes per pixel with alpha last: the bottom right corner is pixel 1023, so its alpha is
    // byte 1023 * 4 + 3 = 4095, the last one. The size check above keeps these indexes in range.
    for (std::uint32_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
        EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << "corner pixel " << corner;
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 0xff);
}

TEST(Context, TakesTheAssetBundleOver)
{
    AssetBundle bundle;
    // The three bytes need not be a valid stream, as the entry is only handed through and not
    // decoded here.
    bundle.entries.push_back({"/index.html", {1, 2, 3}});
    const auto ctx = run_inner(std::move(bundle));
    ASSERT_EQ(ctx.assets.entries.size(), 1u);
    EXPECT_EQ(ctx.assets.entries[0].path, "/index.html");
}

} // namespace
} // namespace talvine::config
