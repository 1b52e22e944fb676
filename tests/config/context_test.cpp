// The built-in configuration as the shell receives it.
#include "config/context.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace talvine::config {
namespace {

const WindowSpec& window(const GeneratedContext& ctx, std::string_view label)
{
    for (const auto& w : ctx.config.windows)
        if (w.label == label)
            return w;
    throw std::runtime_error("no window " + std::string(label));
}

std::string base64_decode(const std::string& text)
{
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    const auto padding = std::count(text.end() - 2, text.end(), '=');
    out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(padding));
    return out;
}

TEST(Context, NamesAndPackage)
{
    const auto ctx = run_inner({});
    EXPECT_EQ(ctx.config.display_name, "Talvine");
    EXPECT_EQ(ctx.config.version, "0.0.1");
    EXPECT_EQ(ctx.config.identifier, "com.talvine.desktop");
    EXPECT_EQ(ctx.config.dev_server_url, "http://localhost:1420/");
    EXPECT_EQ(ctx.config.frontend_dir, "../dist");
    EXPECT_EQ(ctx.config.icon_files.size(), 5u);
    EXPECT_EQ(ctx.package.name, "Talvine");
    EXPECT_EQ(ctx.package.version, (SemVer{0, 0, 1, "", ""}));
    EXPECT_EQ(ctx.package.authors, "");
    EXPECT_EQ(ctx.package.description.size(), 49u);
    EXPECT_EQ(ctx.package.package_name, "talvine-desktop");
}

TEST(Context, WindowsAreHiddenAndDifferOnlyWhereIntended)
{
    const auto ctx = run_inner({});
    ASSERT_EQ(ctx.config.windows.size(), 2u);
    EXPECT_EQ(ctx.config.windows[0].label, "main");
    EXPECT_EQ(ctx.config.windows[1].label, "overlay");

    const auto& main = window(ctx, "main");
    const auto& overlay = window(ctx, "overlay");
    struct Row {
        const char* what;
        bool main_value, overlay_value;
    };
    const Row rows[] = {
        {"create", main.create, overlay.create},
        {"visible", main.visible, overlay.visible},
        {"resizable", main.resizable, overlay.resizable},
        {"decorations", main.decorations, overlay.decorations},
        {"transparent", main.transparent, overlay.transparent},
        {"always_on_top", main.always_on_top, overlay.always_on_top},
        {"skip_taskbar", main.skip_taskbar, overlay.skip_taskbar},
        {"focusable", main.focusable, overlay.focusable},
        {"focus", main.focus, overlay.focus},
        {"shadow", main.shadow, overlay.shadow},
        {"center", main.center, overlay.center},
    };
    const std::pair<bool, bool> expected[] = {
        {true, true}, {false, false}, {false, false}, {false, false}, {true, true}, {true, true},
        {true, true}, {true, true},   {true, false},  {true, false},  {false, false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].main_value, expected[i].first) << "main " << rows[i].what;
        EXPECT_EQ(rows[i].overlay_value, expected[i].second) << "overlay " << rows[i].what;
    }

    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Talvine");
    EXPECT_EQ(main.width, 440);
    EXPECT_EQ(main.height, 600);
    EXPECT_EQ(main.min_width, 380);
    EXPECT_EQ(main.min_height, 480);
    EXPECT_EQ(main.max_width, 560);
    EXPECT_EQ(main.max_height, 800);

    EXPECT_EQ(overlay.url, "overlay.html");
    EXPECT_EQ(overlay.title, "");
    EXPECT_EQ(overlay.width, 480);
    EXPECT_EQ(overlay.height, 200);
    EXPECT_FALSE(overlay.min_width || overlay.min_height || overlay.max_width || overlay.max_height);
}

TEST(Context, UpdaterSettingsKeepPlaceholdersAndCarryAMinisignKey)
{
    const auto ctx = run_inner({});
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    const std::string& endpoint = ctx.updater.endpoints[0];
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/api/updates/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
    EXPECT_EQ(ctx.config.plugins["updater"]["endpoints"][0], endpoint);
    EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"], ctx.updater.pubkey);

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
    for (std::uint32_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u})
        EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << "corner pixel " << corner;
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 0xff);
}

TEST(Context, TakesTheAssetBundleOver)
{
    AssetBundle bundle;
    bundle.entries.push_back({"/index.html", {1, 2, 3}});
    const auto ctx = run_inner(std::move(bundle));
    ASSERT_EQ(ctx.assets.entries.size(), 1u);
    EXPECT_EQ(ctx.assets.entries[0].path, "/index.html");
}

} // namespace
} // namespace talvine::config
