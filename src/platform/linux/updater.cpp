// The update manifest, its versions and the package's way from the endpoint to the installer.
#include "platform/linux/updater.h"

#include <algorithm>
#include <cctype>
#include <compare>
#include <sys/utsname.h>
#include <utility>

#include "util/http.h"
#include "util/json.h"
#include "util/log.h"
#include "util/number.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t max_manifest_bytes = 1024 * 1024;
// Fills the {{target}} placeholder and forms the first half of the key looked up in the manifest's
// platforms.
constexpr std::string_view target_os = "linux";
constexpr std::string_view tag = "updates";

// --- addresses ---

// https everywhere; plain http only to this machine, where the tests serve. Answers the scheme.
std::expected<std::string, std::string> checked_url(std::string_view url, std::string_view what)
{
    // Tested apart from the https rule so that an address without a scheme gets its own message
    // instead of being told to use https.
    if (url.find("://") == std::string_view::npos)
        return std::unexpected(util::str_cat("invalid ", what, " address: ", util::printable_url(url)));
    if (!util::http::is_https_or_loopback(url))
        return std::unexpected(util::str_cat(what, " address must use https: ", util::printable_url(url)));
    const bool https = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
                           return std::tolower(static_cast<unsigned char>(a)) == b;
                       });
    return https ? "https" : "http";
}

// Plain http is never left for another host or scheme by a redirect.
void restrict_to(util::http::Request& request, const std::string& scheme)
{
    // With https the request may follow redirects, but the single allowed scheme keeps it from
    // dropping to http. With http it follows none, since the loopback check covered the first
    // address and says nothing about where a redirect leads.
    request.allowed_schemes = {scheme};
    request.follow_redirects = scheme == "https";
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    // The search resumes behind the inserted text, so a value that itself contains the placeholder
    // is not expanded again and the loop ends. `from` must not be empty.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string host_arch()
{
    // The machine name, such as "x86_64", is used as the kernel gives it, so manifest keys must
    // spell it the same way. If uname fails, the key becomes "linux-unknown", and a manifest
    // without that entry offers no update.
    utsname host{};
    if (::uname(&host) != 0)
        return "unknown";
    return host.machine;
}

// --- semantic versions (semver.org 2.0.0) ---

bool is_digits(std::string_view text)
{
    // Compares with '0' and '9' directly, so the locale plays no part. Empty text is not a number.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_leading_zero(std::string_view digits)
{
    // A lone "0" is fine; "00" and "01" are not.
    return digits.size() > 1 && digits.front() == '0';
}

std::optional<std::uint64_t> version_number(std::string_view text)
{
    // The digit test keeps signs and spaces away from the parser: "10" gives 10, while "+1", "01"
    // and "" give nothing.
    if (!is_digits(text) || has_leading_zero(text))
        return std::nullopt;
    return util::parse_whole<std::uint64_t>(text);
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric one has no
// leading zero.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    while (true) {
        const auto dot = text.find('.');
        // Without a dot the count is npos, and substr then takes all that is left.
        const std::string_view id = text.substr(0, dot);
        const bool chars_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        // In a pre-release "rc.01" is refused, but "rc.0a" passes because it is not all digits.
        // Build metadata may hold "001".
        if (!chars_ok || (numeric_without_leading_zero && is_digits(id) && has_leading_zero(id)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        // After a trailing dot the rest is empty, so "rc." goes round once more and fails as an
        // empty identifier.
        text.remove_prefix(dot + 1);
    }
}

std::optional<config::SemVer> parse_semver(std::string_view text)
{
    config::SemVer version;
    // The build part has to be cut off first because it may contain hyphens: in "1.0.0+a-b" the
    // hyphen belongs to the build, and looking for it first would find a pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // The first hyphen starts the pre-release, and later ones are part of it: "1.0.0-rc-1" has the
    // pre-release "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (!valid_identifiers(version.pre_release, true))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        const auto number = version_number(text.substr(0, dot));
        if (!number)
            return std::nullopt;
        *parts[i] = *number;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

// Expects identifiers that parse_semver has accepted: they are non-empty, and numeric ones have no
// leading zero, which the comparison by length relies on.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b)
{
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros the longer number is the larger.
        if (const auto by_length = a.size() <=> b.size(); by_length != 0)
            return by_length;
        // Equal lengths make text order the same as numeric order. Comparing digits as text also
        // means a number too long for an integer cannot overflow.
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (a_numeric != b_numeric)
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // Plain ASCII order, in which capitals come before small letters: "RC" is less than "beta".
    return a.compare(b) <=> 0;
}

// Build metadata does not count; a pre-release comes before its release.
std::strong_ordering compare_versions(const config::SemVer& a, const config::SemVer& b)
{
    if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // An empty pre-release means a full release, and true orders above false: 1.2.0-rc.1 against
    // 1.2.0 compares false with true and is less. Two releases compare equal.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    std::string_view x = a.pre_release;
    std::string_view y = b.pre_release;
    // Walks both lists in step until a pair differs. For "beta.2" and "beta.11" the first pair is
    // equal, then "2" is shorter than "11", so beta.2 is the older one.
    while (!x.empty() && !y.empty()) {
        const auto x_dot = x.find('.');
        const auto y_dot = y.find('.');
        if (const auto c = compare_identifier(x.substr(0, x_dot), y.substr(0, y_dot)); c != 0)
            return c;
        x = x_dot == std::string_view::npos ? std::string_view() : x.substr(x_dot + 1);
        y = y_dot == std::string_view::npos ? std::string_view() : y.substr(y_dot + 1);
    }
    // Everything shared was equal, so the list with identifiers left over is the later one:
    // "alpha" comes before "alpha.1".
    return !x.empty() <=> !y.empty();
}

// --- the manifest ---

struct Manifest {
    // The version as the manifest spells it, kept beside the parsed form for messages and for the
    // release handed to the caller.
    std::string version_text;
    config::SemVer version;
    std::optional<std::string> notes;
    // Left unchecked beyond being an object. The entry for this machine is examined when it is
    // needed, so a faulty entry for another platform does not spoil the update here.
    nlohmann::json platforms;
};

std::unexpected<std::string> malformed(std::string_view why)
{
    return std::unexpected(util::str_cat("malformed update manifest: ", why));
}

std::expected<Manifest, std::string> parse_manifest(std::string_view body)
{
    auto parsed_document = util::parse_json(body);
    if (!parsed_document)
        return malformed(parsed_document.error());
    nlohmann::json& doc = *parsed_document;
    if (!doc.is_object())
        return malformed("not a JSON object");
    Manifest manifest;
    const auto version = doc.find("version");
    if (version == doc.end() || !version->is_string())
        return malformed("\"version\" must be a string");
    manifest.version_text = version->get<std::string>();
    const auto parsed = parse_semver(manifest.version_text);
    if (!parsed)
        return std::unexpected(util::str_cat("update manifest has an invalid version '", manifest.version_text, "'"));
    manifest.version = *parsed;
    // Absent and null both leave the notes unset; an empty string is kept as notes.
    if (const auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
        if (!notes->is_string())
            return malformed("\"notes\" must be a string or null");
        manifest.notes = notes->get<std::string>();
    }
    const auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return malformed("\"platforms\" must be an object");
    // Moved, not copied: a copy recurses once per level of whatever the value holds.
    manifest.platforms = std::move(*platforms);
    return manifest;
}

struct Package {
    std::string url;
    std::string signature;
};

// The manifest's entry for this machine, `key` in its platforms.
std::expected<Package, std::string> package_of(nlohmann::json::const_iterator entry, const std::string& key)
{
    if (!entry->is_object())
        return malformed(util::str_cat("\"", key, "\" must be an object"));
    const auto url = entry->find("url");
    const auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string())
        return malformed(util::str_cat("\"url\" of ", key, " must be a string"));
    // An empty signature is refused here, before anything is downloaded. get_ref looks at the
    // string without copying it.
    if (signature == entry->end() || !signature->is_string() || signature->get_ref<const std::string&>().empty())
        return malformed(util::str_cat("\"signature\" of ", key, " must be a non-empty string"));
    Package package{url->get<std::string>(), signature->get<std::string>()};
    // Turns down a bad package address during the check, so that no release is offered that
    // download would refuse.
    TRY(checked_url(package.url, "update package"));
    return package;
}

struct Fetched {
    long status = 0;
    std::string body;
};

// Answers whatever status the server sent, since check_endpoint gives 204 and 200 different
// meanings. An error here means the address was refused, the request failed or the body was too
// large.
std::expected<Fetched, std::string> fetch_manifest(const std::string& url)
{
    // Checked again although create has done so, because the placeholders have been filled in
    // since.
    const std::string scheme = TRY(checked_url(url, "update endpoint"));
    util::http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    restrict_to(request, scheme);
    request.max_body_bytes = max_manifest_bytes;
    auto response = util::http::perform(request);
    // Must come before the general failure below, which would otherwise report the size limit as a
    // failed request.
    if (!response && response.error().kind == util::http::HttpError::Kind::TooLarge)
        return std::unexpected(std::string("update manifest is too large"));
    if (!response)
        return std::unexpected("update request failed: " + response.error().message);
    return Fetched{response->status, std::move(response->body)};
}

} // namespace

HttpUpdater::HttpUpdater(std::vector<std::string> endpoints, platform::SignatureCheck check_signature,
                         std::string current_version, config::SemVer current, std::filesystem::path download_dir,
                         Installer installer)
    : m_endpoints(std::move(endpoints))
    , m_check_signature(std::move(check_signature))
    , m_current_text(std::move(current_version))
    , m_current(std::move(current))
    , m_target(target_os)
    , m_arch(host_arch())
    , m_download_dir(std::move(download_dir))
    , m_installer(std::move(installer))
{
}

std::expected<std::shared_ptr<HttpUpdater>, std::string> HttpUpdater::create(
    const config::UpdaterSettings& settings, const platform::SignatureKeyReader& read_key, std::string current_version,
    std::filesystem::path download_dir, Installer installer)
{
    // Without this, check would have nothing to ask and would fail with an empty message.
    if (settings.endpoints.empty())
        return std::unexpected(std::string("no update endpoint configured"));
    // One bad endpoint refuses the whole configuration, even if others are usable. Placeholders
    // are still in the text at this point.
    for (const std::string& endpoint : settings.endpoints)
        TRY(checked_url(endpoint, "update endpoint"));
    platform::SignatureCheck check_signature = TRY(read_key(settings.pubkey));
    auto current = parse_semver(current_version);
    if (!current)
        return std::unexpected(util::str_cat("invalid current version '", current_version, "'"));
    // The constructor is private, which std::make_shared could not reach.
    return std::shared_ptr<HttpUpdater>(new HttpUpdater(settings.endpoints, std::move(check_signature),
                                                        std::move(current_version), std::move(*current),
                                                        std::move(download_dir), std::move(installer)));
}

// Asks the endpoints in their configured order and stops at the first that gives a valid answer.
// "No update" is such an answer, so later endpoints serve as fallbacks for failures and are not
// searched for a newer version. If all fail, the last error is reported.
std::expected<std::optional<platform::Release>, std::string> HttpUpdater::check()
{
    std::string last_error;
    // A copy, so that the configured text keeps its placeholders for the next check.
    for (std::string url : m_endpoints) {
        replace_all(url, "{{target}}", m_target);
        replace_all(url, "{{arch}}", m_arch);
        replace_all(url, "{{current_version}}", m_current_text);
        auto answer = check_endpoint(url);
        if (answer)
            return answer;
        last_error = std::move(answer.error());
    }
    return std::unexpected(std::move(last_error));
}

// 204 means no update; 200 carries the manifest; anything else is an error.
std::expected<std::optional<platform::Release>, std::string> HttpUpdater::check_endpoint(const std::string& url)
{
    const Fetched fetched = TRY(fetch_manifest(url));
    if (fetched.status == 204)
        return std::nullopt;
    if (fetched.status != 200)
        return std::unexpected(util::str_cat("update endpoint answered HTTP ", fetched.status));
    Manifest manifest = TRY(parse_manifest(fetched.body));
    // The same or an older version is no update. Versions that differ in build metadata alone are
    // equal, so 1.2.0+5 is not offered to a running 1.2.0.
    if (compare_versions(manifest.version, m_current) <= 0)
        return std::nullopt;
    const std::string key = util::str_cat(m_target, "-", m_arch);
    // The const view yields the const_iterator that package_of takes and that is compared with
    // cend below.
    const auto entry = std::as_const(manifest.platforms).find(key);
    // A version built for other machines only is no update here.
    if (entry == manifest.platforms.cend()) {
        tell_once_without_package(manifest.version_text, key);
        return std::nullopt;
    }
    Package package = TRY(package_of(entry, key));
    return platform::Release{
        .version = std::move(manifest.version_text),
        .notes = std::move(manifest.notes),
        .download_url = std::move(package.url),
        .signature = std::move(package.signature),
        .headers = {},
    };
}

void HttpUpdater::tell_once_without_package(const std::string& version, const std::string& key)
{
    {
        std::lock_guard lock(m_mutex);
        // insert tells whether the version was new to the set, which makes the test and the record
        // one step under the lock. The lock is released before the line is logged.
        if (!m_told_without_package.insert(version).second)
            return;
    }
    util::log_out(tag,
                  util::str_cat("version ", version, " has no package for ", key, "; there is nothing to install"));
}

std::expected<platform::UpdatePackage, std::string> HttpUpdater::download(const platform::Release& release)
{
    // The release comes from the caller, so its address is checked here as well, and the scheme is
    // needed for the redirect rule.
    const std::string scheme = TRY(checked_url(release.download_url, "update package"));
    platform::UpdatePackage package = TRY(platform::UpdatePackage::create(m_download_dir));
    // Why the transfer was stopped from here: a package too large, or a write that failed.
    std::optional<std::string> stopped;
    util::http::Request request;
    request.url = release.download_url;
    for (const auto& [name, value] : release.headers)
        request.headers.push_back({name, value});
    restrict_to(request, scheme);
    request.on_response = [&](long, const std::vector<util::http::Header>&, std::optional<std::uint64_t> length) {
        // A declared length over the limit ends the download before any of the body is written.
        // The length may be absent, in which case the failure of an append is what stops it.
        if (length && *length > platform::max_update_package_bytes)
            stopped = platform::update_package_too_large();
        return !stopped;
    };
    request.on_body = [&](std::string_view chunk) {
        auto appended = package.append({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        if (!appended)
            stopped = std::move(appended.error());
        return !stopped;
    };
    const auto response = util::http::perform(request);
    // Looked at before the response, because the reason recorded by the callbacks says more than
    // the error of a transfer they cut short.
    if (stopped)
        return std::unexpected(std::move(*stopped));
    if (!response)
        return std::unexpected("update download failed: " + response.error().message);
    // The status is judged after the body has been streamed, so the body of an error answer may
    // have been appended too; that package is dropped on return.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(util::str_cat("update download answered HTTP ", response->status));
    return package;
}

std::expected<void, std::string> HttpUpdater::verify(const platform::UpdatePackage& package,
                                                     const std::string& signature)
{
    // Works on the downloaded package with the check that create obtained for the configured
    // public key.
    return m_check_signature(package, signature);
}

std::expected<void, std::string> HttpUpdater::install(const platform::UpdatePackage& package)
{
    // Does not check the signature itself, so the caller must have had verify succeed on this same
    // package first. An empty installer is allowed by create and is reported here; calling it
    // would throw.
    if (!m_installer)
        return std::unexpected(std::string("installing updates is not supported on this platform"));
    return m_installer(package);
}

} // namespace talvine::platform::linux_desktop
