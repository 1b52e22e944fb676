// The active-provider rule over the registry order and the stored settings.
#include "extensions/capability.h"

#include <algorithm>

#include "util/log.h"

namespace talvine::extensions::capability {

namespace {

// Compared as exact text in active(), so "True" or "1" leaves the mode off.
constexpr std::string_view on_device_key = "privacy.on_device";
constexpr std::string_view default_language = "english";

// For "stt" this gives "pref.lang.stt"; language() and set_language() both build their key here,
// so a written choice is found again.
std::string language_key(std::string_view capability)
{
    return util::str_cat("pref.lang.", capability);
}

using Providers = std::vector<const manifest::ProviderDef*>;

// The earliest match in list order wins, and null means that none matched.
const manifest::ProviderDef* first_where(const Providers& providers, auto predicate)
{
    const auto found = std::find_if(providers.begin(), providers.end(), predicate);
    return found == providers.end() ? nullptr : *found;
}

} // namespace

std::optional<manifest::ProviderDef> Capability::active() const
{
    const Providers candidates = registry.providers(capability);
    // Past this check, front() on the last line always has an element to return.
    if (candidates.empty())
        return std::nullopt;

    if (store.get_setting(on_device_key) == "true") {
        // When this comes back empty, control falls through to the rules below, as if the switch
        // were off.
        const Providers local = keep_local(candidates);
        if (!local.empty()) {
            // Read once before the search, so every provider is compared with the same value.
            const std::string wanted = language();
            const manifest::ProviderDef* matching =
                first_where(local, [&](const manifest::ProviderDef* provider) { return provider->language == wanted; });
            return (matching ? matching : local.front())->clone();
        }
    }
    if (const auto* cloud = first_where(candidates, [](const manifest::ProviderDef* provider) {
            return provider->privacy == manifest::Privacy::Cloud;
        }))
        return cloud->clone();
    if (const auto* marked =
            first_where(candidates, [](const manifest::ProviderDef* provider) { return provider->is_default; }))
        return marked->clone();
    // Reached with, say, two local providers, neither marked default, while the switch is off: the
    // first is taken, whatever its language.
    return candidates.front()->clone();
}

std::string Capability::language() const
{
    // Only a missing value gets the default; a stored empty text is returned as it is.
    return store.get_setting(language_key(capability)).value_or(std::string(default_language));
}

std::expected<void, std::string> Capability::set_language(std::string_view language) const
{
    auto stored = store.set_setting(language_key(capability), language);
    if (!stored)
        return std::unexpected(stored.error().text());
    return {};
}

} // namespace talvine::extensions::capability
