// Loading the registry: the built-in manifest texts, the user's extension folder, the
// replacement rule by manifest id, and the start-up summary lines.
#include "extensions/registry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "config/build_settings.h"
#include "util/log.h"
#include "util/utf8.h"

namespace talvine::extensions {

// Holds the registry that load publishes as its last step, after the built-in manifests are
// parsed, the user's are merged in and the summary is logged. load ignores the result of set and
// returns the registry it has just built, whatever set did.
util::OnceCell<std::shared_ptr<const Registry>>& REGISTRY =
    util::leak<util::OnceCell<std::shared_ptr<const Registry>>>();

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view tag = "ext";
// print_summary goes through these in this order. A provider of any other capability still loads,
// but gets no summary line.
constexpr std::array<std::string_view, 3> summarised_capabilities = {"stt", "tts", "embeddings"};
// A manifest is a few kilobytes; a larger file is refused before it is read.
constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;
// Used by both size checks in read_manifest_file. The wording repeats max_manifest_bytes, so
// change the two together.
constexpr std::string_view too_large = "larger than 1 MiB";

util::MutexCell<ModelSources>& sources_cell()
{
    // Never destroyed: download threads read it until the process ends.
    static auto& cell =
        util::leak<util::MutexCell<ModelSources>>(ModelSources{config::build::model_host, config::build::model_hub});
    return cell;
}

// Wraps one provider in the smallest manifest the built-ins need. The provider is taken by value
// and moved, so callers finish filling it in before they pass it on.
Json manifest_json(std::string_view id, std::string_view name, Json provider)
{
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["name"] = name;
    manifest["version"] = "1.0.0";
    // The nested braces build an object: nlohmann reads a list of pairs that start with a string
    // as keys and values. The result is {"providers": [provider]}.
    manifest["contributes"] = Json{{"providers", Json::array({std::move(provider)})}};
    return manifest;
}

// The display name, "privacy" and "needs_network" all follow from the one privacy argument, so
// they cannot disagree. "download", "params" and "default" are left for the caller to add where
// they apply.
Json provider_json(std::string_view capability, std::string_view id, std::string_view language,
                   std::string_view runtime, manifest::Privacy privacy)
{
    const bool cloud = privacy == manifest::Privacy::Cloud;
    Json provider = Json::object();
    provider["capability"] = capability;
    provider["id"] = id;
    provider["name"] = cloud ? "Cloud" : "On-device";
    provider["language"] = language;
    provider["runtime"] = runtime;
    provider["privacy"] = cloud ? "cloud" : "local";
    provider["needs_network"] = cloud;
    return provider;
}

// dir serves twice, as the last part of the URL and as the local folder name: "stt-en" gives
// host/stt-en to fetch from and stt-en to unpack into.
Json r2_download(std::string_view host, std::string_view dir, std::vector<std::string> files, std::uint32_t size_mb)
{
    Json download = Json::object();
    download["source"] = "r2";
    download["base_url"] = util::str_cat(host, "/", dir);
    download["dir"] = dir;
    download["files"] = std::move(files);
    download["size_mb"] = size_mb;
    return download;
}

Json transducer_params()
{
    return Json{{"chunk_samples", 8960}};
}

// The built-in manifests, in registry order; every rule that takes the first provider
// depends on it.
std::vector<std::string> builtin_manifest_texts()
{
    using manifest::Privacy;
    // The host is copied into the texts here, so a later set_model_sources_for_testing does not
    // change the manifests of a registry already loaded.
    const std::string host = model_sources().model_host;
    std::vector<Json> manifests;

    Json stt_cloud = provider_json("stt", "stt-cloud", "multilingual", "asr-cloud", Privacy::Cloud);
    // Among the built-ins one provider per capability carries this mark: stt-cloud, tts-cloud and
    // embed-local.
    stt_cloud["default"] = true;
    manifests.push_back(manifest_json("stt-cloud", "Cloud", std::move(stt_cloud)));

    Json stt_en = provider_json("stt", "stt-local-en", "english", "asr-transducer", Privacy::Local);
    stt_en["download"] = r2_download(host, "stt-en", {"encoder.onnx", "decoder_joint.onnx", "tokenizer.model"}, 850);
    stt_en["params"] = transducer_params();
    manifests.push_back(manifest_json("stt-local-en", "On-device", std::move(stt_en)));

    Json stt_multi = provider_json("stt", "stt-local-multi", "multilingual", "asr-transducer", Privacy::Local);
    stt_multi["download"] = r2_download(
        host, "stt-multi", {"encoder.onnx", "encoder.onnx.data", "decoder_joint.onnx", "tokenizer.model"}, 2480);
    stt_multi["params"] = transducer_params();
    manifests.push_back(manifest_json("stt-local-multi", "On-device", std::move(stt_multi)));

    Json tts_cloud = provider_json("tts", "tts-cloud", "multilingual", "tts-cloud", Privacy::Cloud);
    tts_cloud["default"] = true;
    manifests.push_back(manifest_json("tts-cloud", "Cloud", std::move(tts_cloud)));

    Json tts_multi = provider_json("tts", "tts-multi", "multilingual", "tts-neural", Privacy::Local);
    tts_multi["download"] = r2_download(host, "tts-multi", {"model.onnx", "voices.bin"}, 115);
    manifests.push_back(manifest_json("tts-multi", "On-device", std::move(tts_multi)));

    Json embed = provider_json("embeddings", "embed-local", "english", "embed-text", Privacy::Local);
    embed["download"] = r2_download(host, "embed-text", {"model.onnx", "tokenizer.json"}, 130);
    embed["default"] = true;
    manifests.push_back(manifest_json("embed-local", "On-device", std::move(embed)));

    // The built-ins are turned into text so that load can put them through the same parse, and so
    // the same strict reader, as a user's file.
    std::vector<std::string> texts;
    for (const Json& manifest : manifests)
        texts.push_back(manifest.dump(2));
    return texts;
}

// The whole file as text, or why it cannot be a manifest: not a readable regular file, larger
// than a manifest may be (told by its size before any byte is read, and by the bytes should it
// grow), or not valid UTF-8. Opened without blocking, so a FIFO of that name cannot stall start-up.
std::expected<std::string, std::string> read_manifest_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    struct stat info {};
    // Starts as an empty string, which counts as success. The checks below replace it with an
    // error, and then the read loop is never entered.
    std::expected<std::string, std::string> text;
    if (::fstat(fd, &info) != 0)
        text = std::unexpected(std::string(std::strerror(errno)));
    else if (!S_ISREG(info.st_mode))
        text = std::unexpected(std::string("not a regular file"));
    else if (static_cast<std::uint64_t>(info.st_size) > max_manifest_bytes)
        text = std::unexpected(std::string(too_large));
    while (text) {
        char buffer[16 * 1024];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has transferred nothing, so it is simply tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            text = std::unexpected(std::string(std::strerror(errno)));
        // Zero is the end of the file and leaves the text as the result; a negative count has
        // already stored its error above.
        if (got <= 0)
            break;
        // The text never grows past the limit, so the subtraction cannot wrap. With 1,048,000
        // bytes held, another 576 still fit and 577 are refused; a file of exactly 1 MiB passes.
        if (static_cast<std::size_t>(got) > max_manifest_bytes - text->size()) {
            text = std::unexpected(std::string(too_large));
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Checked on the whole text and not per read, because a multi-byte character may be split
    // between two buffers.
    if (text && !util::utf8::is_valid(*text))
        return std::unexpected(std::string("not UTF-8"));
    return text;
}

// A provider of the candidate whose download folder a provider of another manifest already uses,
// with that provider and its manifest. The manifests the candidate replaces by id do not count.
struct FolderTaken {
    // All three are references into the candidate and the manifest list, so a FolderTaken must be
    // used up before either is changed or moved from.
    const manifest::ProviderDef& mine;
    const manifest::ProviderDef& theirs;
    const manifest::Manifest& owner;
};

// Indexes the candidate's download folders first, then walks the known manifests in order and
// stops at the first clash.
std::optional<FolderTaken> folder_taken(const std::vector<manifest::Manifest>& manifests,
                                        const manifest::Manifest& candidate)
{
    // The keys are views of the candidate's own dir strings, which outlive this map. emplace keeps
    // the first entry, so a folder named twice in the candidate stands for its first provider.
    std::unordered_map<std::string_view, const manifest::ProviderDef*> wanted;
    for (const manifest::ProviderDef& mine : candidate.contributes.providers) {
        if (mine.download)
            wanted.emplace(mine.download->dir, &mine);
    }
    if (wanted.empty())
        return std::nullopt;
    for (const manifest::Manifest& known : manifests) {
        // A user manifest with the id stt-local-en may therefore keep the built-in's folder
        // stt-en, while one with a new id that names stt-en is refused.
        if (known.id == candidate.id)
            continue;
        for (const manifest::ProviderDef& theirs : known.contributes.providers) {
            if (!theirs.download)
                continue;
            if (const auto found = wanted.find(theirs.download->dir); found != wanted.end())
                return FolderTaken{*found->second, theirs, known};
        }
    }
    return std::nullopt;
}

// A manifest that cannot be read is one line and is skipped; the listing goes on.
void add_user_manifest(std::vector<manifest::Manifest>& manifests, const std::filesystem::path& entry)
{
    const std::filesystem::path candidate = entry / "manifest.json";
    std::error_code error;
    // The link itself is examined, not its target. A folder without a manifest is passed over
    // silently, while a dangling link goes on to fail in the open and is logged.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error)))
        return;
    // A path need not be valid UTF-8, so this converted copy is only for log lines; the file is
    // opened through the original path.
    const std::string source = util::utf8::lossy(candidate.native());
    const auto text = read_manifest_file(candidate);
    if (!text) {
        util::log_err(tag, util::str_cat("unreadable manifest (", source, "): ", text.error()));
        return;
    }
    // parse has already logged the reason when it returns nothing.
    std::optional<manifest::Manifest> parsed = parse(*text, source);
    if (!parsed)
        return;
    // Two providers in one folder would unpack over each other's files and share one marker.
    if (const auto taken = folder_taken(manifests, *parsed)) {
        util::log_err(tag, util::str_cat("refused manifest (", source, "): provider ", taken->mine.id,
                                         " uses the folder ", taken->mine.download->dir, " of provider ",
                                         taken->theirs.id, " (manifest ", taken->owner.id, ")"));
        return;
    }
    // The replacement goes to the end instead of taking the old place, which matters to rules that
    // take the first provider: replacing stt-cloud leaves stt-local-en as the first built-in for
    // "stt". Among user manifests with the same id, the last accepted one stays. The move must
    // come after the erase, which still reads parsed->id.
    std::erase_if(manifests, [&](const manifest::Manifest& known) { return known.id == parsed->id; });
    manifests.push_back(*std::move(parsed));
}

// Entries in the order the listing gives them; a listing that cannot be opened adds nothing.
void add_user_manifests(std::vector<manifest::Manifest>& manifests, const platform::AppHandle& app)
{
    if (!app || !app->shell)
        return;
    const auto data_dir = app->shell->app_data_dir();
    if (!data_dir)
        return;
    std::error_code error;
    // The error_code form does not throw when the folder is missing, which is the normal case for
    // a user without extensions.
    std::filesystem::directory_iterator entries(*data_dir / "extensions", error);
    if (error)
        return;
    // The loop advances by hand because a range-based for would use the throwing increment.
    // Manifests added before a failed step are kept.
    for (const std::filesystem::directory_iterator end; entries != end;) {
        add_user_manifest(manifests, entries->path());
        if (entries.increment(error); error) {
            util::log_err(tag, util::str_cat("extension listing stopped: ", error.message()));
            return;
        }
    }
}

// The first line counts manifests, not providers. With the built-ins alone the "stt" line lists
// "stt-cloud*, stt-local-en, stt-local-multi".
void print_summary(const Registry& registry)
{
    util::log_out(tag, util::str_cat("loaded ", registry.manifests.size(), " extension(s)"));
    for (const std::string_view capability : summarised_capabilities) {
        const std::vector<const manifest::ProviderDef*> providers = registry.providers(capability);
        if (providers.empty())
            continue;
        // The star goes to the first provider marked as default, or to the first in registry order
        // when none is marked. The empty check above is what makes front() valid.
        const auto marked = std::find_if(providers.begin(), providers.end(),
                                         [](const manifest::ProviderDef* provider) { return provider->is_default; });
        const std::string& marked_id = marked == providers.end() ? providers.front()->id : (*marked)->id;
        std::string ids;
        for (const manifest::ProviderDef* provider : providers) {
            if (!ids.empty())
                ids += ", ";
            ids += provider->id;
            if (provider->id == marked_id)
                ids += '*';
        }
        util::log_out(tag, util::str_cat("  ", capability, ": ", ids, "  (default *)"));
    }
}

} // namespace

// Returns a copy made inside the cell's with, so the caller holds no reference to a value that may
// be replaced meanwhile.
ModelSources model_sources()
{
    return sources_cell().with([](const ModelSources& sources) { return sources; });
}

void set_model_sources_for_testing(ModelSources sources)
{
    (void)sources_cell().replace(std::move(sources));
}

// Results keep manifest order, then the order inside each manifest. The pointers refer into this
// registry, so a caller must keep it alive while using them, or clone the provider.
std::vector<const manifest::ProviderDef*> Registry::providers(std::string_view capability) const
{
    std::vector<const manifest::ProviderDef*> found;
    for (const manifest::Manifest& manifest : manifests) {
        for (const manifest::ProviderDef& provider : manifest.contributes.providers) {
            if (provider.capability == capability)
                found.push_back(&provider);
        }
    }
    return found;
}

// Both capability and id must match exactly. If several providers match, the earliest in registry
// order is returned; if none does, the result is null.
const manifest::ProviderDef* Registry::provider(std::string_view capability, std::string_view id) const
{
    for (const manifest::ProviderDef* provider : providers(capability)) {
        if (provider->id == id)
            return provider;
    }
    return nullptr;
}

// Goes by the privacy field alone, so a local provider that sets needs_network is kept. The order
// is unchanged and the pointers are the ones passed in, none of which may be null.
std::vector<const manifest::ProviderDef*> keep_local(const std::vector<const manifest::ProviderDef*>& providers)
{
    std::vector<const manifest::ProviderDef*> local;
    for (const manifest::ProviderDef* provider : providers) {
        if (provider->privacy == manifest::Privacy::Local)
            local.push_back(provider);
    }
    return local;
}

// source only labels the log line: "builtin" from load, the file's path for a user manifest.
std::optional<manifest::Manifest> parse(std::string_view text, std::string_view source)
{
    auto read = manifest::read(text);
    if (read)
        return *std::move(read);
    util::log_err(tag, util::str_cat("bad manifest (", source, "): ", read.error()));
    return std::nullopt;
}

std::shared_ptr<const Registry> load(const platform::AppHandle& app)
{
    // Built-ins go in first, so that user manifests can replace them by id and are checked against
    // their folders. A text that fails to parse is logged and left out, and loading continues.
    std::vector<manifest::Manifest> manifests;
    for (const std::string& text : builtin_manifest_texts()) {
        if (auto parsed = parse(text, "builtin"))
            manifests.push_back(*std::move(parsed));
    }
    add_user_manifests(manifests, app);

    // Const from here on, so the provider pointers handed out stay valid for as long as the
    // registry is held.
    auto registry = std::make_shared<const Registry>(Registry{std::move(manifests)});
    print_summary(*registry);
    (void)REGISTRY.set(registry);
    return registry;
}

} // namespace talvine::extensions
