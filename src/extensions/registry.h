// The provider registry: the built-in manifests and the user's extension manifests, loaded once
// at start-up, immutable afterwards, and published for code without an application handle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/manifest.h"
#include "platform/platform.h"
#include "util/cell.h"

namespace talvine::extensions {

// The hosts the built-in sources download from: the model host behind the built-in manifests'
// "base_url" and the public model hub of "hf" sources. Built-in settings by default.
struct ModelSources {
    std::string model_host;
    std::string model_hub;
};

[[nodiscard]] ModelSources model_sources();
// For tests only: points the built-in sources at a server of the test's own.
void set_model_sources_for_testing(ModelSources sources);

struct Registry {
    // Built-in manifests first, in their order, then the user's, as load() left them.
    std::vector<manifest::Manifest> manifests;

    // The providers whose capability is exactly this id, in registry order.
    [[nodiscard]] std::vector<const manifest::ProviderDef*> providers(std::string_view capability) const;
    // The first provider in registry order with this capability and id; nullptr when none.
    [[nodiscard]] const manifest::ProviderDef* provider(std::string_view capability, std::string_view id) const;
};

// The providers of the list whose privacy is local, in the same order.
[[nodiscard]] std::vector<const manifest::ProviderDef*> keep_local(
    const std::vector<const manifest::ProviderDef*>& providers);

// Set by the first load() and never replaced; empty before it.
extern util::OnceCell<std::shared_ptr<const Registry>>& REGISTRY;

// Reads a manifest; on failure prints "[ext] bad manifest (<source>): <error>" and answers none.
[[nodiscard]] std::optional<manifest::Manifest> parse(std::string_view text, std::string_view source);

// Loads the built-in manifests and every "extensions/<entry>/manifest.json" under the platform's
// data directory (only read, never written), prints the summary lines, fills REGISTRY when it is
// still empty, and answers the new registry. Never fails; a bad user manifest is only skipped.
[[nodiscard]] std::shared_ptr<const Registry> load(const platform::AppHandle& app);

} // namespace talvine::extensions
