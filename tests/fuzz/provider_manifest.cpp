// Provider manifests: the strict reader, then a deep copy of each provider as a registry lookup
// makes it, which must equal its source.
#include "extensions/manifest.h"

#include <cstdlib>

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    namespace manifest = talvine::extensions::manifest;
    const auto read = manifest::read(talvine::fuzz::as_text(data, size));
    if (!read)
        return 0;
    for (const manifest::ProviderDef& provider : read->contributes.providers) {
        if (!(provider.clone() == provider))
            std::abort();
        if (!provider.download)
            continue;
        if (!manifest::is_plain_name(provider.download->dir))
            std::abort();
        for (const std::string& file : provider.download->files)
            if (!manifest::is_plain_relative_path(file))
                std::abort();
    }
    return 0;
}
