// The model downloader: marker checks, one run at a time under DOWNLOAD_LOCK, files streamed to
// disk through one 256 KiB buffer under a ".part" name, three attempts with growing pauses on the
// injected clock, one bound on the bytes of a provider's whole run and a free-space reserve on the
// disk, tar.gz archives unpacked by libarchive with every entry checked and charged first, and the
// wait of automatic runs after a provider's failed run, shared by every caller of that provider.
#include "extensions/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <ranges>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "extensions/registry.h"
#include "platform/events.h"
#include "state/state.h"
#include "util/cell.h"
#include "util/http.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/try.h"

namespace talvine::extensions::download {

// The download lock, the claims and the runs are never destroyed (util::leak): detached downloads
// use them until the process ends, and a condition variable destroyed under a waiter holds the
// exit for ever.
std::mutex& DOWNLOAD_LOCK = util::leak<std::mutex>();

namespace {

// The folders claimed now; a claim's end wakes the runs that wait for one.
std::mutex& claims_lock = util::leak<std::mutex>();
std::condition_variable& claim_ended = util::leak<std::condition_variable>();
std::set<std::string, std::less<>>& claimed = util::leak<std::set<std::string, std::less<>>>();

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// After a failed run, automatic runs of that provider wait this long, twice as long after each
// further failure in a row, up to the longest wait.
constexpr util::Nanos first_wait = 10min;
constexpr util::Nanos longest_wait = 6h;

constexpr std::string_view tag = "stt";
constexpr std::size_t buffer_bytes = 256 * 1024;
constexpr int attempts = 3;
constexpr long connect_timeout_s = 30;
// No cap on the total time, so a large model on a slow link can finish; a transfer that stalls
// below 1 KB/s for a minute is abandoned instead.
constexpr long stall_bytes_per_s = 1024;
constexpr long stall_window_s = 60;
constexpr std::string_view marker_name = ".complete";
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// A download may bring four times what its manifest announces, and never less than this.
constexpr std::uint64_t least_download_bytes = 64 * mib;

// An archive entry costs this much for itself and for each folder above it, which unpacking may
// have to make (a folder or an empty file still takes an inode and a block), beside its name and
// data; and no archive may hold more entries than this.
constexpr std::uint64_t entry_cost_bytes = 4096;
constexpr std::uint64_t most_archive_entries = 10'000;

std::uint64_t four_times(std::uint32_t size_mb)
{
    return std::uint64_t{4} * size_mb * mib;
}

// What a provider's run may download, over all its files together, so that many files bring no
// more than one may.
class DownloadBudget {
public:
    explicit DownloadBudget(std::uint32_t size_mb)
        : m_bound(std::max(four_times(size_mb), least_download_bytes))
    {
    }

    [[nodiscard]] std::uint64_t left() const { return m_bound - m_used; }
    void spend(std::uint64_t bytes) { m_used += std::min(bytes, left()); }

    [[nodiscard]] std::string passed_text() const
    {
        return util::str_cat("the provider's files pass ", m_bound / mib, " MiB (4 × size_mb, at least ",
                             least_download_bytes / mib, " MiB)");
    }

private:
    const std::uint64_t m_bound;
    std::uint64_t m_used = 0;
};

// An open file descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }

    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

std::string errno_text(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

util::Clock& clock_of(const Env& env)
{
    return env.clock ? *env.clock : util::system_clock();
}

bool exists_at(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Nothing at base/relative or at a folder on the way there may be a symbolic link: a link left in
// the models folder must not send a download or an archive's entry elsewhere. Base itself (the
// models folder, which the user may have moved with a link) is not looked at.
std::expected<void, std::string> no_link_below(const fs::path& base, const fs::path& relative)
{
    fs::path path = base;
    for (const fs::path& part : relative) {
        path /= part;
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            return std::unexpected(util::str_cat("refused: ", path.string(), " is a symbolic link"));
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return std::unexpected(errno_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// Whether writing bytes more on the disk of `on` leaves it at least keep_free bytes free. A disk
// that cannot be asked is let be.
std::expected<void, std::string> keeps_free(const fs::path& on, std::uint64_t bytes, std::uint64_t keep_free)
{
    struct statvfs disk {};
    if (::statvfs(on.c_str(), &disk) != 0)
        return {};
    const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (available < bytes || available - bytes < keep_free)
        return std::unexpected(util::str_cat("the disk would keep less than ", keep_free / mib, " MiB free"));
    return {};
}

// The destination with its last extension replaced by "part": encoder.onnx.data downloads as
// encoder.onnx.part, tokenizer as tokenizer.part.
fs::path part_path(const fs::path& dest)
{
    fs::path part = dest;
    part.replace_extension("part");
    return part;
}

std::string status_text(long status)
{
    namespace http = boost::beast::http;
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown)
        return util::str_cat("HTTP ", status);
    const auto reason = http::obsolete_reason(known);
    return util::str_cat("HTTP ", status, " ", std::string_view(reason.data(), reason.size()));
}

// One attempt of download_to: the file streams through one buffer into the ".part" file, which
// becomes the destination only when the whole declared body has arrived. A body declared or
// grown past what the budget has left, or one the disk's reserve has no room for, ends the
// attempt and takes its ".part" file with it.
class Attempt {
public:
    Attempt(std::string_view url, const fs::path& dest, const ProgressContext& context, const DownloadBudget& budget,
            const Env& env)
        : m_url(url)
        , m_dest(dest)
        , m_part(part_path(dest))
        , m_context(context)
        , m_budget(budget)
        , m_env(env)
    {
        m_buffer.reserve(buffer_bytes);
    }

    std::expected<void, std::string> run()
    {
        util::http::Request request;
        request.url = m_url;
        request.connect_timeout_s = connect_timeout_s;
        request.low_speed_limit_bytes = stall_bytes_per_s;
        request.low_speed_time_s = stall_window_s;
        request.reach = util::http::Reach::Download;
        request.on_response = [this](long status, const std::vector<util::http::Header>&,
                                     std::optional<std::uint64_t> length) { return respond(status, length); };
        request.on_body = [this](std::string_view chunk) { return take(chunk); };
        request.max_body_bytes = m_budget.left();

        auto response = util::http::perform(request);
        if (m_refused)
            return refuse(m_failure);
        if (!m_failure.empty())
            return std::unexpected(m_failure);
        if (!response && response.error().kind == util::http::HttpError::Kind::TooLarge)
            return refuse(m_budget.passed_text());
        if (!response)
            return std::unexpected(transport_failure(response.error()));
        return finish();
    }

    // True when the attempt ended on a bound, which another would meet the same way.
    [[nodiscard]] bool refused() const { return m_refused; }

    [[nodiscard]] std::uint64_t received() const { return m_received; }

private:
    bool respond(long status, std::optional<std::uint64_t> length)
    {
        m_responded = true;
        if (status < 200 || status > 299)
            return fail(status_text(status));
        m_length = length;
        m_file = Fd(::open(m_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (m_file.get() < 0)
            return fail(util::str_cat("create: ", errno_text(errno)));
        return true;
    }

    bool take(std::string_view chunk)
    {
        m_received += chunk.size();
        while (!chunk.empty()) {
            const std::size_t room = buffer_bytes - m_buffer.size();
            const std::size_t step = std::min(room, chunk.size());
            m_buffer.append(chunk.substr(0, step));
            chunk.remove_prefix(step);
            if (m_buffer.size() == buffer_bytes && !write_buffer())
                return false;
        }
        return true;
    }

    bool write_buffer()
    {
        if (auto room = keeps_free(m_part.parent_path(), m_buffer.size(), m_env.keep_free_bytes); !room) {
            m_refused = true;
            return fail(std::move(room.error()));
        }
        if (auto wrote = write_all(m_file.get(), m_buffer); !wrote)
            return fail(util::str_cat("write: ", wrote.error()));
        m_written += m_buffer.size();
        m_buffer.clear();
        report_progress();
        return true;
    }

    void report_progress()
    {
        const double pct = m_length ? static_cast<double>(m_written) /
                                          static_cast<double>(std::max<std::uint64_t>(*m_length, 1)) * 100.0
                                    : 0.0;
        const auto whole = static_cast<std::int64_t>(std::trunc(pct));
        if (whole == m_last_whole_pct)
            return;
        m_last_whole_pct = whole;
        if (!m_env.app)
            return;
        const Progress progress{
            .dir = m_context.dir,
            .file = m_context.file,
            .downloaded = m_written,
            .total = m_length,
            .pct = pct,
            .file_index = m_context.file_index,
            .file_count = m_context.file_count,
        };
        emit(platform::events::model_progress, to_json(progress), m_env);
    }

    bool fail(std::string failure)
    {
        m_failure = std::move(failure);
        return false;
    }

    std::unexpected<std::string> refuse(std::string why)
    {
        m_refused = true;
        m_file = Fd();
        std::error_code ignored;
        fs::remove(m_part, ignored);
        return std::unexpected(std::move(why));
    }

    // A transfer that broke off before the declared length is a size mismatch; any other
    // failure once the body had begun is a read failure, and before that a request failure.
    [[nodiscard]] std::string transport_failure(const util::http::HttpError& error) const
    {
        if (!m_responded)
            return util::str_cat("request: ", error.message);
        if (error.kind == util::http::HttpError::Kind::Protocol && m_length && m_received < *m_length)
            return util::str_cat("size mismatch: got ", m_received, " of ", *m_length);
        return util::str_cat("read body: ", error.message);
    }

    std::expected<void, std::string> finish()
    {
        if (!m_buffer.empty() && !write_buffer())
            return m_refused ? refuse(m_failure) : std::unexpected(m_failure);
        if (m_received == 0)
            return std::unexpected(std::string("empty response"));
        if (m_length && *m_length != m_received)
            return std::unexpected(util::str_cat("size mismatch: got ", m_received, " of ", *m_length));
        // A marker must never vouch for a file that a power cut could still lose.
        (void)::fdatasync(m_file.get());
        m_file = Fd();
        std::error_code error;
        fs::rename(m_part, m_dest, error);
        if (error)
            return std::unexpected(util::str_cat("finalize: ", error.message()));
        return {};
    }

    const std::string m_url;
    const fs::path m_dest;
    const fs::path m_part;
    const ProgressContext& m_context;
    const DownloadBudget& m_budget;
    const Env& m_env;

    Fd m_file;
    std::string m_buffer;
    std::optional<std::uint64_t> m_length;
    std::uint64_t m_received = 0;
    std::uint64_t m_written = 0;
    std::int64_t m_last_whole_pct = -1;
    bool m_responded = false;
    bool m_refused = false;
    std::string m_failure;
};

// Makes the folders dest goes in. Below the data directory they are made one at a time and the
// data directory itself never is: a download still running when a headless run's directory is
// removed at exit must not bring that directory back.
std::expected<void, std::string> make_folders_for(const fs::path& dest, const Env& env)
{
    std::error_code error;
    const auto models = env.app ? models_dir(env) : std::unexpected(std::string("no data dir"));
    const fs::path data = models ? models->parent_path() : fs::path();
    const fs::path below = dest.parent_path().lexically_relative(data);
    if (!models || below.empty() || *below.begin() == "..") {
        fs::create_directories(dest.parent_path(), error);
        if (error)
            return std::unexpected(util::str_cat("mkdir: ", error.message()));
        return {};
    }
    if (!fs::is_directory(data, error))
        return std::unexpected(util::str_cat("the data directory is gone: ", data.string()));
    fs::path folder = data;
    for (const fs::path& part : below) {
        folder /= part;
        fs::create_directory(folder, error);
        if (error)
            return std::unexpected(util::str_cat("mkdir: ", error.message()));
    }
    return {};
}

// download_to within a run's budget, which the file's bytes are taken from once it is complete.
// The part file of a failed last attempt goes: no run takes it up again.
std::expected<void, std::string> download_within(std::string_view url, const fs::path& dest,
                                                 const ProgressContext& context, DownloadBudget& budget, const Env& env)
{
    // URLs in these texts lose their query strings: a signed download URL carries its token there,
    // and the texts reach the console and the pages.
    const std::string shown_url = util::printable_url(url);
    if (!util::http::is_https_or_loopback(url))
        return std::unexpected(util::str_cat("refused url (https only): ", shown_url));
    TRY(make_folders_for(dest, env));

    std::string last_failure;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        Attempt one(url, dest, context, budget, env);
        auto done = one.run();
        if (done) {
            budget.spend(one.received());
            return {};
        }
        if (one.refused())
            return std::unexpected(util::str_cat("download ", shown_url, " refused: ", done.error()));
        last_failure = std::move(done.error());
        util::log_err(tag,
                      util::str_cat("download ", shown_url, " attempt ", attempt, "/", attempts, ": ", last_failure));
        clock_of(env).sleep_for(2s * attempt);
    }
    std::error_code error;
    fs::remove(part_path(dest), error);
    return std::unexpected(
        util::str_cat("download ", shown_url, " failed after ", attempts, " attempts: ", last_failure));
}

// Archives.

struct ReadArchiveDeleter {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};

std::string archive_text(archive* handle)
{
    const char* text = archive_error_string(handle);
    return text ? text : "unknown archive error";
}

// What tar writes for "tar -C dir .": every name begins with "./", and the first entry is "./".
std::string_view without_dot_slash(std::string_view path)
{
    while (path.starts_with("./"))
        path.remove_prefix(2);
    return path;
}

// Why an entry may not be unpacked, or none when it may: only regular files and directories,
// by a relative path of normal components inside the provider's own folder.
std::optional<std::string_view> refusal(archive_entry* entry, std::string_view dir, std::string& path)
{
    if (archive_entry_hardlink(entry))
        return "hard link";
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK)
        return "symbolic link";
    if (type == AE_IFCHR || type == AE_IFBLK)
        return "device";
    if (type == AE_IFIFO)
        return "FIFO";
    if (type != AE_IFREG && type != AE_IFDIR)
        return "not a regular file or directory";
    if (type == AE_IFDIR && path.size() > 1 && path.ends_with('/'))
        path.pop_back();
    if (!manifest::is_plain_relative_path(path))
        return "unsafe path";
    const bool is_own_folder = path == dir;
    const bool is_inside = path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/';
    if (!is_inside && !(is_own_folder && type == AE_IFDIR))
        return "outside the provider folder";
    return std::nullopt;
}

// The bytes an archive may unpack: at most 4 × its size_mb MiB in all, and never so many that the
// disk of the models folder keeps less than its reserve free, so a small download cannot fill the
// disk. Every entry counts, data or not: 4 KiB for itself and for each folder above it, its name
// and its data; and an archive holds at most 10,000 entries.
class UnpackBudget {
public:
    // What unpacking an entry may make: itself and each folder above it. One entry deep down would
    // otherwise make a folder for each of its thousands of components.
    static std::uint64_t made_at_most(std::string_view path)
    {
        std::uint64_t parts = 0;
        for (const auto part : std::views::split(path, '/'))
            parts += part.empty() ? 0 : 1;
        return std::max<std::uint64_t>(parts, 1);
    }

    UnpackBudget(const fs::path& models, std::uint32_t size_mb, std::uint64_t keep_free)
        : m_models(models)
        , m_size_mb(size_mb)
        , m_max(four_times(size_mb))
        , m_keep_free(keep_free)
    {
    }

    // True once a take was refused.
    [[nodiscard]] bool exceeded() const { return m_exceeded; }

    std::expected<void, std::string> take(std::uint64_t bytes)
    {
        if (bytes > m_max - m_used)
            return refuse(util::str_cat("unpacked size passes 4 × size_mb (", m_size_mb, " MB)"));
        if (auto room = keeps_free(m_models, bytes, m_keep_free); !room)
            return refuse(std::move(room.error()));
        m_used += bytes;
        return {};
    }

    // The entry's name as the archive gives it, and its path without leading "./".
    std::expected<void, std::string> take_entry(std::string_view name, std::string_view path)
    {
        if (++m_entries > most_archive_entries)
            return refuse(util::str_cat("the archive holds more than ", most_archive_entries, " entries"));
        return take(entry_cost_bytes * made_at_most(path) + name.size());
    }

private:
    const fs::path m_models;
    const std::uint32_t m_size_mb;
    const std::uint64_t m_max;
    const std::uint64_t m_keep_free;
    std::uint64_t m_used = 0;
    std::uint64_t m_entries = 0;
    bool m_exceeded = false;

    std::unexpected<std::string> refuse(std::string why)
    {
        m_exceeded = true;
        return std::unexpected(std::move(why));
    }
};

// Every byte of the file's extent counts, holes of a sparse entry included.
std::expected<void, std::string> copy_data(archive* reader, archive* writer, UnpackBudget& budget)
{
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t end = 0;
    while (true) {
        const int got = archive_read_data_block(reader, &block, &size, &offset);
        if (got == ARCHIVE_EOF)
            return {};
        if (got < ARCHIVE_WARN)
            return std::unexpected(archive_text(reader));
        const std::uint64_t block_end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
        if (block_end > end) {
            TRY(budget.take(block_end - end));
            end = block_end;
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
            return std::unexpected(archive_text(writer));
    }
}

std::expected<void, std::string> unpack_entries(archive* reader, const fs::path& models, std::string_view dir,
                                                UnpackBudget& budget)
{
    const std::unique_ptr<archive, WriteArchiveDeleter> writer(archive_write_disk_new());
    if (!writer)
        return std::unexpected(std::string("out of memory"));
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME);
    while (true) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader, &entry);
        if (next == ARCHIVE_EOF)
            return {};
        if (next < ARCHIVE_WARN)
            return std::unexpected(archive_text(reader));
        const char* raw = archive_entry_pathname(entry);
        std::string path(without_dot_slash(raw ? raw : ""));
        TRY(budget.take_entry(raw ? raw : "", path));
        if ((path.empty() || path == ".") && archive_entry_filetype(entry) == AE_IFDIR)
            continue; // the archive's own top, "./"
        if (const auto refused = refusal(entry, dir, path))
            return std::unexpected(util::str_cat("refused entry '", raw ? raw : "", "' (", *refused, ")"));
        TRY(no_link_below(models, path));
        const fs::path target = models / path;
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(archive_text(writer.get()));
        if (archive_entry_filetype(entry) == AE_IFREG)
            TRY(copy_data(reader, writer.get(), budget));
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return std::unexpected(archive_text(writer.get()));
    }
}

// Unpacks into the models directory itself: the archive holds the provider folder at its top.
std::expected<void, std::string> unpack(const fs::path& archive_path, const fs::path& models, std::string_view dir,
                                        UnpackBudget& budget)
{
    const Fd file(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(util::str_cat("open archive: ", errno_text(errno)));
    const std::unique_ptr<archive, ReadArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return std::unexpected(std::string("untar: out of memory"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_fd(reader.get(), file.get(), buffer_bytes) != ARCHIVE_OK)
        return std::unexpected(util::str_cat("untar: ", archive_text(reader.get())));
    TRY_CONTEXT(unpack_entries(reader.get(), models, dir, budget), "untar: ");
    return {};
}

// The first file the manifest lists that the unpacked folder lacks, as a regular file.
std::optional<std::string> first_missing(const manifest::DownloadSpec& spec, const fs::path& provider_dir)
{
    for (const std::string& name : spec.files) {
        struct stat status {};
        if (!manifest::is_plain_relative_path(name) || ::lstat((provider_dir / name).c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode))
            return name;
    }
    return std::nullopt;
}

std::expected<void, std::string> fetch_archive(const manifest::DownloadSpec& spec, const fs::path& models,
                                               const Env& env)
{
    if (!spec.archive)
        return std::unexpected(std::string("archive source missing 'archive' url"));
    util::log_out(tag, util::str_cat("downloading ", spec.dir, " (archive, ~", spec.size_mb, " MB)\u2026"));
    const std::string archive_name = spec.dir + ".tar.gz";
    const fs::path archive_path = models / archive_name;
    TRY(no_link_below(models, archive_name));
    TRY(no_link_below(models, part_path(archive_name)));
    TRY(download_to(*spec.archive, archive_path, ProgressContext{spec.dir, "archive", 0, 1}, spec.size_mb, env));
    UnpackBudget budget(models, spec.size_mb, env.keep_free_bytes);
    auto unpacked = unpack(archive_path, models, spec.dir, budget);
    // The archive stays only after a failed unpack; one that unpacks too much, or lacks a listed
    // file, would do the same again, so it goes like an unpacked one. What it unpacked before its
    // bound stopped it goes too: that is the disk the bound keeps.
    std::error_code ignored;
    if (budget.exceeded())
        fs::remove_all(models / spec.dir, ignored);
    if (unpacked || budget.exceeded())
        fs::remove(archive_path, ignored);
    if (!unpacked)
        return std::unexpected(unpacked.error());
    if (const auto missing = first_missing(spec, models / spec.dir))
        return std::unexpected(util::str_cat("untar: the archive holds no ", *missing));
    return {};
}

// Files.

std::string without_trailing_slashes(std::string text)
{
    while (text.ends_with('/'))
        text.pop_back();
    return text;
}

std::expected<std::string, std::string> file_url(const manifest::DownloadSpec& spec, std::string_view file)
{
    if (spec.source == "r2" || spec.source == "url") {
        if (!spec.base_url)
            return std::unexpected(std::string("r2/url source missing 'base_url'"));
        return util::str_cat(without_trailing_slashes(*spec.base_url), "/", file);
    }
    if (spec.source == "hf") {
        if (!spec.repo)
            return std::unexpected(std::string("hf source missing 'repo'"));
        const std::string hub = without_trailing_slashes(model_sources().model_hub);
        const std::string revision = spec.revision.value_or("main");
        if (spec.subdir && !spec.subdir->empty())
            return util::str_cat(hub, "/", *spec.repo, "/resolve/", revision, "/", *spec.subdir, "/", file);
        return util::str_cat(hub, "/", *spec.repo, "/resolve/", revision, "/", file);
    }
    return std::unexpected(util::str_cat("unknown download source: ", spec.source));
}

std::expected<void, std::string> fetch_files(const manifest::DownloadSpec& spec, const fs::path& provider_dir,
                                             const Env& env)
{
    util::log_out(tag, util::str_cat("downloading ", spec.dir, " (", spec.source, ", ~", spec.size_mb, " MB)\u2026"));
    DownloadBudget budget(spec.size_mb);
    for (std::size_t index = 0; index < spec.files.size(); ++index) {
        const std::string& name = spec.files[index];
        if (!manifest::is_plain_relative_path(name))
            return std::unexpected(util::str_cat("unsafe file name: ", name));
        const fs::path dest = provider_dir / name;
        TRY(no_link_below(provider_dir.parent_path(), fs::path(spec.dir) / name));
        if (exists_at(dest))
            continue;
        TRY(no_link_below(provider_dir.parent_path(), part_path(fs::path(spec.dir) / name)));
        const std::string url = TRY(file_url(spec, name));
        TRY(download_within(url, dest, ProgressContext{spec.dir, name, index, spec.files.size()}, budget, env));
    }
    return {};
}

std::expected<void, std::string> mark_complete(const fs::path& provider_dir)
{
    const Fd marker(
        ::open((provider_dir / marker_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (marker.get() < 0)
        return std::unexpected(util::str_cat("mark complete: ", errno_text(errno)));
    TRY_CONTEXT(write_all(marker.get(), "ok"), "mark complete: ");
    return {};
}

// One run: the files or the archive, the marker, the ready line and model:done.
std::expected<void, std::string> fetch(const manifest::DownloadSpec& spec, const fs::path& folder, const Env& env)
{
    if (spec.source == "archive")
        TRY(fetch_archive(spec, folder.parent_path(), env));
    else
        TRY(fetch_files(spec, folder, env));
    TRY(mark_complete(folder));
    util::log_out(tag, util::str_cat(spec.dir, " ready"));
    emit(platform::events::model_done, nlohmann::json{{"dir", spec.dir}}, env);
    return {};
}

// What is known of one provider folder's downloads: the callers inside ensure_provider for it, how
// many runs have ended, and the failures in a row with the wait they impose on automatic runs.
struct ProviderRuns {
    std::size_t callers = 0;
    std::uint64_t ended = 0;
    int failures = 0;
    util::Nanos retry_at{0};
    // The error of the last run, while it failed.
    std::optional<std::string> last_failure;
};

// By provider folder path, so two data directories (two tests) never share a wait.
std::mutex& runs_lock = util::leak<std::mutex>();
std::map<std::string, ProviderRuns, std::less<>>& runs = util::leak<std::map<std::string, ProviderRuns, std::less<>>>();

util::Nanos wait_after(int failures)
{
    util::Nanos wait = first_wait;
    for (int failure = 1; failure < failures && wait < longest_wait; ++failure)
        wait *= 2;
    return std::min(wait, longest_wait);
}

// The answer of an automatic run while the folder's wait runs; none once it may go.
std::optional<std::string> waiting_text(const ProviderRuns& known, util::Clock& clock)
{
    if (known.failures == 0 || !known.last_failure)
        return std::nullopt;
    const util::Nanos left = known.retry_at - clock.monotonic();
    if (left <= util::Nanos::zero())
        return std::nullopt;
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(left).count();
    return util::str_cat(*known.last_failure, " (next automatic download in ", minutes, " min)");
}

// A caller inside ensure_provider for one folder, counted while it lives. A folder with no caller
// and no failure to remember is forgotten.
class Caller {
public:
    explicit Caller(std::string folder)
        : m_folder(std::move(folder))
    {
        const std::lock_guard lock(runs_lock);
        ++runs[m_folder].callers;
    }
    ~Caller()
    {
        const std::lock_guard lock(runs_lock);
        const auto known = runs.find(m_folder);
        if (--known->second.callers == 0 && known->second.failures == 0)
            runs.erase(known);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    [[nodiscard]] std::optional<std::string> waiting(util::Clock& clock) const
    {
        const std::lock_guard lock(runs_lock);
        return waiting_text(runs.at(m_folder), clock);
    }

    [[nodiscard]] std::uint64_t runs_ended() const
    {
        const std::lock_guard lock(runs_lock);
        return runs.at(m_folder).ended;
    }

    // The error of a run that ended after `seen` runs had, when the last one failed.
    [[nodiscard]] std::optional<std::string> failed_since(std::uint64_t seen) const
    {
        const std::lock_guard lock(runs_lock);
        const ProviderRuns& known = runs.at(m_folder);
        return known.ended != seen ? known.last_failure : std::nullopt;
    }

    void ended(const std::expected<void, std::string>& run, util::Clock& clock)
    {
        const std::lock_guard lock(runs_lock);
        ProviderRuns& known = runs.at(m_folder);
        ++known.ended;
        if (run) {
            known.failures = 0;
            known.last_failure.reset();
            return;
        }
        ++known.failures;
        known.retry_at = clock.monotonic() + wait_after(known.failures);
        known.last_failure = run.error();
    }

private:
    const std::string m_folder;
};

// What one call of ensure_provider answers, and whether a failure was already announced: by the
// run this caller waited through, or by the run whose wait keeps this one from trying.
struct Outcome {
    std::expected<fs::path, std::string> folder;
    bool announced = false;
};

Outcome run_or_share(const manifest::DownloadSpec& spec, const Env& env)
{
    auto folder = provider_dir(spec, env);
    if (!folder)
        return {std::unexpected(folder.error())};
    if (exists_at(*folder / marker_name))
        return {*folder};
    util::Clock& clock = clock_of(env);
    Caller caller(folder->string());
    // The user's runs go at once; automatic ones wait after a failure.
    const auto held_back = [&]() -> std::optional<std::string> {
        return env.start == Start::Automatic ? caller.waiting(clock) : std::nullopt;
    };
    if (auto waiting = held_back())
        return {std::unexpected(std::move(*waiting)), true};
    const std::uint64_t seen = caller.runs_ended();
    const std::lock_guard lock(DOWNLOAD_LOCK);
    // Taken after the download lock, so only the provider that downloads now holds its folder:
    // the folders of providers waiting for their turn can still be deleted.
    const FolderClaim claim = FolderClaim::wait(spec.dir);
    // Another run may have completed this provider while this one waited, or failed: then its
    // error is this caller's too, and no second run follows at once.
    if (exists_at(*folder / marker_name))
        return {*folder};
    if (auto failed = caller.failed_since(seen))
        return {std::unexpected(std::move(*failed)), true};
    // A run that failed between the first look and `seen` holds this one back all the same.
    if (auto waiting = held_back())
        return {std::unexpected(std::move(*waiting)), true};
    auto run = fetch(spec, *folder, env);
    caller.ended(run, clock);
    if (!run)
        return {std::unexpected(std::move(run.error()))};
    return {*folder};
}

} // namespace

FolderClaim::FolderClaim(std::string dir)
    : m_dir(std::move(dir))
{
}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept
    : m_dir(std::exchange(other.m_dir, std::nullopt))
{
}

FolderClaim::~FolderClaim()
{
    if (!m_dir)
        return;
    {
        const std::lock_guard lock(claims_lock);
        claimed.erase(*m_dir);
    }
    claim_ended.notify_all();
}

FolderClaim FolderClaim::wait(std::string dir)
{
    std::unique_lock lock(claims_lock);
    claim_ended.wait(lock, [&] { return !claimed.contains(dir); });
    claimed.insert(dir);
    return FolderClaim(std::move(dir));
}

std::optional<FolderClaim> FolderClaim::try_take(std::string dir)
{
    const std::lock_guard lock(claims_lock);
    if (!claimed.insert(dir).second)
        return std::nullopt;
    return FolderClaim(std::move(dir));
}

std::expected<fs::path, std::string> provider_dir(const manifest::DownloadSpec& spec, const Env& env)
{
    const fs::path models = TRY(models_dir(env));
    if (!manifest::is_plain_name(spec.dir))
        return std::unexpected(util::str_cat("unsafe download dir: ", spec.dir));
    return models / spec.dir;
}

nlohmann::json to_json(const Progress& progress)
{
    nlohmann::json json = nlohmann::json::object();
    json["dir"] = progress.dir;
    json["file"] = progress.file;
    json["downloaded"] = progress.downloaded;
    json["total"] = progress.total ? nlohmann::json(*progress.total) : nlohmann::json(nullptr);
    json["pct"] = progress.pct;
    json["file_index"] = progress.file_index;
    json["file_count"] = progress.file_count;
    return json;
}

Env app_env()
{
    const std::optional<platform::AppHandle> app = APP_HANDLE.get();
    if (!app || !*app)
        return Env{nullptr, &util::system_clock()};
    return Env{*app, &(*app)->clock_or_system()};
}

std::expected<fs::path, std::string> models_dir(const Env& env)
{
    if (!env.app || !env.app->shell)
        return std::unexpected(std::string("no data dir"));
    auto data_dir = env.app->shell->app_data_dir();
    if (!data_dir)
        return std::unexpected(std::string("no data dir"));
    return *data_dir / "models";
}

bool provider_ready(const manifest::DownloadSpec& spec, const Env& env)
{
    const auto folder = provider_dir(spec, env);
    return folder && exists_at(*folder / marker_name);
}

std::expected<fs::path, std::string> ensure_provider_inner(const manifest::DownloadSpec& spec, const Env& env)
{
    return run_or_share(spec, env).folder;
}

std::expected<fs::path, std::string> ensure_provider(const manifest::DownloadSpec& spec, const Env& env)
{
    Outcome outcome = run_or_share(spec, env);
    if (!outcome.folder && !outcome.announced)
        emit(platform::events::model_error, nlohmann::json{{"dir", spec.dir}, {"error", outcome.folder.error()}}, env);
    return std::move(outcome.folder);
}

void ensure_provider_bg(manifest::DownloadSpec spec, Start start)
{
    const std::string dir = spec.dir;
    const auto started = util::spawn_detached([spec = std::move(spec), start] {
        Env env = app_env();
        env.start = start;
        auto ready = ensure_provider(spec, env);
        if (!ready)
            util::log_err(tag, util::str_cat("background download ", spec.dir, ": ", ready.error()));
    });
    if (!started)
        util::log_err(tag, util::str_cat("background download ", dir, ": ", started.error()));
}

std::optional<std::string> waiting_after_failure(const manifest::DownloadSpec& spec, const Env& env)
{
    const auto folder = provider_dir(spec, env);
    if (!folder)
        return std::nullopt;
    const std::lock_guard lock(runs_lock);
    const auto known = runs.find(folder->string());
    if (known == runs.end())
        return std::nullopt;
    return waiting_text(known->second, clock_of(env));
}

bool downloading(const manifest::DownloadSpec& spec, const Env& env)
{
    const auto folder = provider_dir(spec, env);
    if (!folder)
        return false;
    const std::lock_guard lock(runs_lock);
    const auto known = runs.find(folder->string());
    return known != runs.end() && known->second.callers > 0;
}

std::expected<void, std::string> download_to(std::string_view url, const fs::path& dest, const ProgressContext& context,
                                             std::uint32_t size_mb, const Env& env)
{
    DownloadBudget budget(size_mb);
    return download_within(url, dest, context, budget, env);
}

void emit(std::string_view event, const nlohmann::json& payload, const Env& env)
{
    if (env.app && env.app->shell)
        (void)env.app->shell->emit(event, payload);
}

} // namespace talvine::extensions::download
