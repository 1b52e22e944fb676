// The active provider of one capability, chosen afresh at every question from the registry and
// two settings: the on-device switch and the capability's language.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "extensions/manifest.h"
#include "extensions/registry.h"

namespace talvine::extensions::capability {

// A borrowed view, built in place by each caller: Capability{"stt", registry, store}.
struct Capability {
    std::string_view capability;
    const Registry& registry;
    db::Store& store;

    // A copy of the active provider: with on-device mode on ("privacy.on_device" exactly "true")
    // and local providers present, the first local one whose language matches language(), else
    // the first local one; otherwise the first cloud provider, else the first marked default,
    // else the first. None when the capability has no provider.
    [[nodiscard]] std::optional<manifest::ProviderDef> active() const;

    // The setting "pref.lang.<capability>", or "english" when it is absent or unreadable.
    [[nodiscard]] std::string language() const;

    // Stores the text unchecked under "pref.lang.<capability>"; a store failure answers its text.
    [[nodiscard]] std::expected<void, std::string> set_language(std::string_view language) const;
};

} // namespace talvine::extensions::capability
