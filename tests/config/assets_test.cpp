// The page protocol's lookup over Brotli-stored page files, and the bundle built from ui/.
#include "config/context.h"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace talvine::config {
namespace {

// Builds one complete Brotli stream, the form in which the bundle stores its entries. A failed
// compression is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, so the caller carries on.
std::vector<std::uint8_t> brotli(std::string_view text)
{
    // The size goes in as the room available in the buffer and comes back as the number of bytes
    // written. The buffer is cut to that length afterwards, or the entry would carry leftover zero
    // bytes behind its stream.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    const bool ok =
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

std::string text_of(const Asset& asset)
{
    return {asset.bytes.begin(), asset.bytes.end()};
}

// The eight-byte PNG signature plus filler: enough for a type judged by the first bytes, though
// not a whole image.
const std::string png_start = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

AssetBundle sample_bundle()
{
    AssetBundle bundle;
    // Takes plain text and stores it compressed. The two broken entries at the end bypass it,
    // because it would turn their bytes into a valid stream.
    auto add = [&](std::string path, std::string_view content) {
        bundle.entries.push_back({std::move(path), brotli(content)});
    };
    add("/index.html", "<main>index</main>");
    add("/overlay.html", "<main>overlay</main>");
    add("/docs/index.html", "<main>docs</main>");
    add("/assets/main.js", "export {}");
    add("/assets/main.mjs", "export {}");
    add("/assets/main.css", "body {}");
    add("/data.json", "{}");
    add("/picture.bin", png_start);
    add("/notes.txt", "plain");
    // Half of a stream: it never reaches its end.
    std::vector<std::uint8_t> cut = brotli(std::string(20000, 'x') + "tail");
    cut.resize(cut.size() / 2);
    bundle.entries.push_back({"/cut.js", cut});
    bundle.entries.push_back({"/garbage.js", {0xff, 0xff, 0xff, 0xff, 0x00, 0x13}});
    return bundle;
}

// Runs a table of request paths against one bundle. The rows show a percent escape being decoded,
// a trailing slash being dropped, "/overlay" being completed to "/overlay.html" and "/docs" to
// "/docs/index.html". "/notes.txt" shows the type given when neither content nor extension settles
// it.
TEST(Assets, RequestPathsFindTheirPages)
{
    const AssetBundle bundle = sample_bundle();
    struct Case {
        const char* request;
        const char* content;
        const char* mime;
    };
    const Case cases[] = {
        {"/", "<main>index</main>", "text/html"},
        {"", "<main>index</main>", "text/html"},
        {"/index.html", "<main>index</main>", "text/html"},
        {"/index%2Ehtml", "<main>index</main>", "text/html"},
        {"/overlay.html/", "<main>overlay</main>", "text/html"},
        {"/overlay", "<main>overlay</main>", "text/html"},
        {"/docs", "<main>docs</main>", "text/html"},
        {"/assets/main.js", "export {}", "text/javascript"},
        {"/assets/main.mjs", "export {}", "text/javascript"},
        {"/assets/main.css", "body {}", "text/css"},
        {"/data.json", "{}", "application/json"},
        {"/notes.txt", "plain", "application/octet-stream"},
        // Anything missing gets the main page, a script too.
        {"/assets/missing.js", "<main>index</main>", "text/html"},
        {"/%ff%fe", "<main>index</main>", "text/html"},
        // A stored stream that does not decode counts as missing.
        {"/cut.js", "<main>index</main>", "text/html"},
        {"/garbage.js", "<main>index</main>", "text/html"},
    };
    for (const Case& c : cases) {
        const auto asset = get_asset(bundle, c.request);
        // The sample bundle has a main page, so even a missing path yields a value. The content
        // comparison below is what tells a real hit from that fallback.
        ASSERT_TRUE(asset.has_value()) << c.request;
        EXPECT_EQ(text_of(*asset), c.content) << c.request;
        EXPECT_EQ(asset->mime_type, c.mime) << c.request;
    }
}

TEST(Assets, TheContentNamesItsTypeBeforeTheExtension)
{
    // The bundle is a temporary that is gone after this statement, so the checks below need an
    // asset that does not point into it.
    const auto asset = get_asset(sample_bundle(), "/picture.bin");
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(text_of(*asset), png_start);
    EXPECT_EQ(asset->mime_type, "image/png");
}

TEST(Assets, NothingIsFoundOnlyWithoutAMainPage)
{
    AssetBundle bundle;
    // With no "/index.html" stored there is nothing to fall back on: "/missing" yields nothing,
    // while "/overlay" is still found through its ".html" form.
    bundle.entries.push_back({"/overlay.html", brotli("overlay")});
    EXPECT_FALSE(get_asset(bundle, "/missing").has_value());
    EXPECT_TRUE(get_asset(bundle, "/overlay").has_value());
    EXPECT_FALSE(get_asset(AssetBundle{}, "/").has_value());
}

// A file the shell takes for itself (the desktop bridge) is that file or nothing: the main page
// standing in for it would run as a script in every page.
TEST(Assets, AFileIsFoundOnlyUnderItsOwnPath)
{
    const AssetBundle bundle = sample_bundle();
    const auto script = get_file(bundle, "/assets/main.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(text_of(*script), "export {}");
    EXPECT_EQ(script->mime_type, "text/javascript");
    // These paths go wrong in different ways: some name no entry, "/overlay" and "/docs" would
    // need completing, one lacks the leading slash, one would need its escape decoded, and the
    // last two are stored but do not decode. get_asset would answer "/overlay" with the overlay
    // page; get_file must not.
    for (const char* path : {"/assets/missing.js", "/overlay", "/docs", "/", "assets/main.js", "/assets/main%2Ejs",
                             "/cut.js", "/garbage.js"})
        EXPECT_FALSE(get_file(bundle, path).has_value()) << path;
}

TEST(Assets, TheBuiltInBundleHoldsBothPagesAndTheEventModule)
{
    const AssetBundle bundle = builtin_assets();
    for (const AssetBundle::Entry& entry : bundle.entries) {
        EXPECT_TRUE(entry.path.starts_with('/')) << entry.path;
        EXPECT_FALSE(entry.path.starts_with("/test/")) << entry.path;
    }
    const auto index = get_asset(bundle, "/");
    ASSERT_TRUE(index.has_value());
    // The title identifies the page. A missing overlay would be answered with the main page and
    // still have a value, so only its own title proves that it is stored.
    EXPECT_NE(text_of(*index).find("<title>Talvine</title>"), std::string::npos);
    const auto overlay = get_asset(bundle, "/overlay.html");
    ASSERT_TRUE(overlay.has_value());
    EXPECT_NE(text_of(*overlay).find("<title>Talvine dictation</title>"), std::string::npos);
    const auto module = get_asset(bundle, "/lib/event.js");
    ASSERT_TRUE(module.has_value());
    EXPECT_EQ(module->mime_type, "text/javascript");
    EXPECT_NE(text_of(*module).find("export async function listen"), std::string::npos);
}

TEST(Assets, TheBuiltInBundleHoldsTheDesktopBridgeAsAScript)
{
    // get_file is used because get_asset would hide a missing bridge behind the main page.
    const auto bridge = get_file(builtin_assets(), "/desktop-bridge.js");
    ASSERT_TRUE(bridge.has_value());
    EXPECT_EQ(bridge->mime_type, "text/javascript");
    EXPECT_NE(text_of(*bridge).find("__TALVINE_INTERNALS__"), std::string::npos);
}

// Every file a page or a module names by an absolute or relative path is in the bundle itself,
// served with the type the webview needs: a missing module would come back as the main page.
TEST(Assets, EveryPageAndModuleReferenceIsStoredWithItsType)
{
    const AssetBundle bundle = builtin_assets();
    // Picks up double-quoted src and href values that start with a slash. The pattern itself
    // contains a parenthesis followed by a quote, which would end a plain raw string, hence the
    // "re" delimiter.
    const std::regex html_reference(R"re((?:src|href)="(/[^"]+)")re");
    // Matches single-quoted paths starting with "./" or "../" after "from" or "import", including
    // the call form import('./x.js'). Bare module names are passed over.
    const std::regex module_import(R"re((?:from|import)\s*\(?\s*'(\.{1,2}/[^']+)')re");
    std::size_t checked = 0;
    for (const AssetBundle::Entry& entry : bundle.entries) {
        const auto file = get_asset(bundle, entry.path);
        ASSERT_TRUE(file.has_value()) << entry.path;
        const std::string text = text_of(*file);
        const std::filesystem::path dir = std::filesystem::path(entry.path).parent_path();
        std::vector<std::string> wanted;
        if (entry.path.ends_with(".html")) {
            // The iterator refers to both the text and the pattern, so both must be named objects
            // that outlive the loop.
            for (std::sregex_iterator it(text.begin(), text.end(), html_reference), end; it != end; ++it)
                wanted.push_back((*it)[1]);
        } else if (entry.path.ends_with(".js")) {
            // Imports are relative to the importing module: "../lib/event.js" named in "/a/b.js"
            // becomes "/a/../lib/event.js" and is normalised to "/lib/event.js", the form of a
            // stored path.
            for (std::sregex_iterator it(text.begin(), text.end(), module_import), end; it != end; ++it)
                wanted.push_back((dir / (*it)[1].str()).lexically_normal().string());
        }
        for (const std::string& path : wanted) {
            // Compares with the stored paths directly, since get_asset would answer a missing path
            // with the main page.
            const bool stored =
                std::ranges::any_of(bundle.entries, [&](const AssetBundle::Entry& e) { return e.path == path; });
            EXPECT_TRUE(stored) << entry.path << " names " << path;
            const auto served = get_asset(bundle, path);
            ASSERT_TRUE(served.has_value()) << path;
            const std::string expected = path.ends_with(".css")  ? "text/css"
                                         : path.ends_with(".js") ? "text/javascript"
                                                                 : "text/html";
            EXPECT_EQ(served->mime_type, expected) << path;
            ++checked;
        }
    }
    // Guards against patterns that match nothing, in which case the loops would pass without
    // checking a single reference.
    EXPECT_GT(checked, 20u);
}

} // namespace
} // namespace talvine::config
