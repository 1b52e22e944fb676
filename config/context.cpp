// The built-in configuration: names, the two windows, the updater settings and the package
// information, assembled once at start on the context thread.
#include "config/context.h"

#include "config/build_settings.h"

namespace talvine::config {

namespace {

// Assembles the constant record that start-up runs from. run_inner fills one GeneratedContext,
// taking the window specs and the icon from the helpers here, the updater values from the build
// settings and the grant from builtin_permissions, and it takes over the page assets its caller
// passes in. The labels "main" and "overlay" are the strings the permission grants match, so
// renaming a window means changing its grants too.
WindowSpec main_window()
{
    WindowSpec w;
    w.label = "main";
    w.url = "index.html";
    w.width = 440;
    w.height = 600;
    w.min_width = 380;
    w.min_height = 480;
    w.max_width = 560;
    w.max_height = 800;
    w.resizable = false;
    w.title = "Talvine";
    w.focus = true;
    w.transparent = true;
    w.visible = false;
    w.decorations = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.shadow = true;
    return w;
}

// Unlike the main window it starts without focus or shadow and sets no size limits, so those
// optionals stay empty.
WindowSpec overlay_window()
{
    WindowSpec w;
    w.label = "overlay";
    w.url = "overlay.html";
    w.width = 480;
    w.height = 200;
    w.resizable = false;
    w.title = "";
    w.focus = false;
    w.transparent = true;
    w.visible = false;
    w.decorations = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.shadow = false;
    return w;
}

// A filled disc on a transparent square: the icon a window shows when nothing else is set.
RgbaImage default_icon()
{
    constexpr std::uint32_t side = 32;
    RgbaImage icon{side, side, std::vector<std::uint8_t>(side * side * 4, 0)};
    // The centre, 15.5, falls between two pixels, which keeps the disc symmetric. In row 15, x = 2
    // gives 182.25 + 0.25 = 182.5, within 196, and x = 1 gives 210.5, outside, so x = 2 to 29 is
    // filled.
    constexpr double centre = (side - 1) / 2.0;
    constexpr double radius = 14.0;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const double dx = x - centre;
            const double dy = y - centre;
            if (dx * dx + dy * dy > radius * radius)
                continue;
            // Rows follow each other at four bytes a pixel; the last pixel starts at (31 * 32 +
            // 31) * 4 = 4092 of 4096.
            auto* px = &icon.rgba[(y * side + x) * 4];
            px[0] = 0x2f;
            px[1] = 0x6f;
            px[2] = 0xeb;
            px[3] = 0xff;
        }
    }
    return icon;
}

} // namespace

GeneratedContext run_inner(AssetBundle assets)
{
    GeneratedContext ctx;
    Configuration& c = ctx.config;
    c.display_name = "Talvine";
    c.version = build::version;
    c.identifier = std::string(bundle_identifier);
    c.windows = {main_window(), overlay_window()};
    c.dev_server_url = "http://localhost:1420/";
    c.frontend_dir = "../dist";
    c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
    ctx.updater.endpoints = {build::update_endpoint};
    ctx.updater.pubkey = build::update_pubkey;
    // Copies the record filled just above, so the two forms agree only if this stays after those
    // assignments.
    c.plugins["updater"] = {{"endpoints", ctx.updater.endpoints}, {"pubkey", ctx.updater.pubkey}};

    ctx.package.name = c.display_name;
    ctx.package.version = SemVer{0, 0, 1, "", ""};
    ctx.package.authors = "";
    ctx.package.description = "Talvine desktop \u2014 read aloud + dictate anywhere";
    ctx.package.package_name = "talvine-desktop";

    ctx.permissions = builtin_permissions();
    ctx.default_window_icon = default_icon();
    // The parameter is this function's own copy, so moving it spares a second copy of the
    // compressed pages.
    ctx.assets = std::move(assets);
    return ctx;
}

} // namespace talvine::config
