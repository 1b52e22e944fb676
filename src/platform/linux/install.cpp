// The program of an update package unpacked with libarchive, a block at a time, into a file beside
// the running program that is then renamed over it.
#include "platform/linux/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view program_name = "talvine";
// Far above any build of the program; a package that unpacks to more is not one.
constexpr std::uint64_t max_program_bytes = 1ull << 30;

// Folders whose files belong to the system's package manager (or a read-only image), which an
// update must not overwrite behind its back.
constexpr std::string_view managed_prefixes[] = {"/usr/",   "/bin/",  "/sbin/",     "/lib/",
                                                 "/lib64/", "/snap/", "/nix/store/"};

bool package_managed(const fs::path& program)
{
    const std::string path = program.string();
    if (path.starts_with("/usr/local/"))
        return false;
    for (const std::string_view prefix : managed_prefixes) {
        if (path.starts_with(prefix))
            return true;
    }
    return false;
}

std::string errno_text(int error)
{
    return std::strerror(error);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::unexpected<std::string> bad_package(std::string_view why)
{
    return std::unexpected(util::str_cat("update package: ", why));
}

// A file made by mkostemp, removed again unless it was renamed into place.
class NewFile {
public:
    static std::expected<NewFile, int> create(const fs::path& folder)
    {
        std::string pattern = (folder / ".talvine-update-XXXXXX").string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(errno);
        return NewFile(fd, std::move(pattern));
    }

    NewFile(NewFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_path(std::move(other.m_path))
    {
    }
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    // Writes everything; errno on failure.
    std::expected<void, int> write(std::span<const std::uint8_t> bytes)
    {
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return std::unexpected(errno);
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Gives the file the mode, syncs and closes it; errno on failure.
    std::expected<void, int> finish(mode_t mode)
    {
        if (::fchmod(m_fd, mode) != 0 || ::fsync(m_fd) != 0)
            return std::unexpected(errno);
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0)
            return std::unexpected(errno);
        return {};
    }

    std::expected<void, int> rename_to(const fs::path& target)
    {
        if (::rename(m_path.c_str(), target.c_str()) != 0)
            return std::unexpected(errno);
        m_path.clear();
        return {};
    }

private:
    NewFile(int fd, std::string path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }

    int m_fd;
    std::string m_path;
};

std::unexpected<std::string> cannot_replace(const fs::path& program, std::string_view why)
{
    return std::unexpected(util::str_cat("cannot replace ", program.string(), ": ", why));
}

// Writes the data of the entry being read into file, a block at a time: however far the entry
// inflates, no more than a block of it is held.
std::expected<void, std::string> copy_entry(archive* a, archive_entry* entry, NewFile& file, const fs::path& program)
{
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(max_program_bytes))
        return bad_package("`talvine` is too large");
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::uint64_t copied = 0;
    for (;;) {
        const la_ssize_t read = archive_read_data(a, buffer.data(), buffer.size());
        if (read < 0)
            return bad_package(util::str_cat("damaged: ", archive_error_string(a)));
        if (read == 0)
            return {};
        copied += static_cast<std::uint64_t>(read);
        if (copied > max_program_bytes)
            return bad_package("`talvine` is too large");
        if (auto written = file.write(std::span(buffer).first(static_cast<std::size_t>(read))); !written)
            return cannot_replace(program, errno_text(written.error()));
    }
}

// libarchive's reader of the package file, a block at a time.
struct PackageSource {
    const platform::UpdatePackage& package;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(64 * 1024);
};

la_ssize_t read_block(archive* a, void* data, const void** block)
{
    auto& source = *static_cast<PackageSource*>(data);
    const auto read = source.package.read_at(source.offset, source.block);
    if (!read) {
        archive_set_error(a, EIO, "%s", read.error().c_str());
        return -1;
    }
    source.offset += *read;
    *block = source.block.data();
    return static_cast<la_ssize_t>(*read);
}

// Writes the one regular file `talvine` (or `./talvine`) into file; nothing else is read.
std::expected<void, std::string> unpack_program(const platform::UpdatePackage& package, NewFile& file,
                                                const fs::path& program)
{
    PackageSource source{.package = package};
    const std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a)
        return bad_package("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &source, nullptr, read_block, nullptr) != ARCHIVE_OK)
        return bad_package(util::str_cat("not a tar.gz: ", archive_error_string(a.get())));
    bool found = false;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return bad_package(util::str_cat("damaged: ", archive_error_string(a.get())));
        std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        if (name.starts_with("./"))
            name.remove_prefix(2);
        if (name != program_name)
            continue;
        if (archive_entry_filetype(entry) != AE_IFREG)
            return bad_package("`talvine` is not a regular file");
        if (found)
            return bad_package("`talvine` is there twice");
        found = true;
        TRY(copy_entry(a.get(), entry, file, program));
    }
    if (!found)
        return bad_package("it holds no `talvine` program");
    return {};
}

// The rename is only durable once the folder's entry is on disk.
void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

bool unwritable(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

} // namespace

const fs::path& running_program()
{
    static const fs::path path = [] {
        std::error_code error;
        fs::path found = fs::read_symlink("/proc/self/exe", error);
        return error ? fs::path("/proc/self/exe") : found;
    }();
    return path;
}

std::expected<void, std::string> install_program(const platform::UpdatePackage& package, const fs::path& program)
{
    if (package_managed(program))
        return cannot_replace(program, "it belongs to the system's package manager; update Talvine through it");
    struct stat current {};
    if (::lstat(program.c_str(), &current) != 0)
        return cannot_replace(program, errno_text(errno));
    if (!S_ISREG(current.st_mode))
        return cannot_replace(program, "it is not a regular file");
    const fs::path folder = program.parent_path();
    auto file = NewFile::create(folder);
    if (!file && unwritable(file.error()))
        return cannot_replace(program, util::str_cat("its folder is not writable (", errno_text(file.error()), ")"));
    if (!file)
        return cannot_replace(program, errno_text(file.error()));
    TRY(unpack_program(package, *file, program));
    if (auto finished = file->finish(current.st_mode & 07777); !finished)
        return cannot_replace(program, errno_text(finished.error()));
    if (auto renamed = file->rename_to(program); !renamed)
        return cannot_replace(program, errno_text(renamed.error()));
    sync_folder(folder);
    return {};
}

} // namespace talvine::platform::linux_desktop
