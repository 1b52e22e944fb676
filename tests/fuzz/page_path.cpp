// The page protocol: any request path against the page files built into the program, through the
// resolver the shells serve with and the exact lookup the bridge script goes by.
#include "config/context.h"

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    static const talvine::config::AssetBundle assets = talvine::config::builtin_assets();
    const std::string_view path = talvine::fuzz::as_text(data, size);
    (void)talvine::config::get_asset(assets, path);
    (void)talvine::config::get_file(assets, path);
    return 0;
}
