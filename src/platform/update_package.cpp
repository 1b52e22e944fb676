// The update package's file: made with mkostemp and unlinked at once, so only its descriptor
// keeps it.
#include "platform/update_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/log.h"

namespace talvine::platform {

namespace {

// Stores a package behind an open descriptor: create() makes the file, append() writes at m_size
// and moves it on, and read_at() reads at the caller's offset. Both use positioned I/O, so reading
// does not disturb where the next append goes.
std::string errno_text(int error)
{
    return std::strerror(error);
}

} // namespace

std::string update_package_too_large()
{
    return util::str_cat("the update package is larger than ", max_update_package_bytes >> 20, " MiB");
}

UpdatePackage::UpdatePackage(int fd)
    : m_fd(fd)
{
}

// The -1 left in other stops its destructor from closing the descriptor this object now owns.
UpdatePackage::UpdatePackage(UpdatePackage&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_size(std::exchange(other.m_size, 0))
{
}

UpdatePackage::~UpdatePackage()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<UpdatePackage, std::string> UpdatePackage::create(const std::filesystem::path& folder)
{
    const auto cannot_store = [&](int error) {
        return std::unexpected(
            util::str_cat("cannot store the update package in ", folder.string(), ": ", errno_text(error)));
    };
    // mkostemp replaces the six X in place, so the string must be writable and afterwards holds
    // the path that unlink needs.
    std::string pattern = (folder / ".talvine-update-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return cannot_store(errno);
    if (::unlink(pattern.c_str()) != 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        ::close(fd);
        return cannot_store(error);
    }
    return UpdatePackage(fd);
}

std::expected<void, std::string> UpdatePackage::append(std::span<const std::uint8_t> bytes)
{
    // m_size stays within the limit, so the subtraction cannot wrap. With 10 bytes of room, 11 are
    // refused whole.
    if (bytes.size() > max_update_package_bytes - m_size)
        return std::unexpected(update_package_too_large());
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(m_size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return std::unexpected("cannot write the update package: " + errno_text(errno));
        // A write may take only part of the bytes; the loop goes on with the rest. If a later
        // write fails, those already written stay counted.
        m_size += static_cast<std::uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::size_t, std::string> UpdatePackage::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const
{
    for (;;) {
        const ssize_t read = ::pread(m_fd, into.data(), into.size(), static_cast<off_t>(offset));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return std::unexpected("cannot read the update package: " + errno_text(errno));
        return static_cast<std::size_t>(read);
    }
}

} // namespace talvine::platform
