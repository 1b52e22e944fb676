// An update package on its way from the download to the installer: a file in the data directory
// that has no name, so nothing of it is left behind, whatever ends the download or the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace talvine::platform {

// Far above any package of the program; anything larger is refused before it fills the disk.
inline constexpr std::uint64_t max_update_package_bytes = 256ull << 20;

// Move-only. Its file and the space it takes go with the last object that holds it.
class UpdatePackage {
public:
    // A new, empty package in `folder`.
    [[nodiscard]] static std::expected<UpdatePackage, std::string> create(const std::filesystem::path& folder);

    UpdatePackage(UpdatePackage&& other) noexcept;
    UpdatePackage& operator=(UpdatePackage&&) = delete;
    ~UpdatePackage();

    // Adds bytes at the end. Bytes that would take the package past max_update_package_bytes are
    // refused, and nothing of them is written.
    [[nodiscard]] std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);

    // Reads up to into.size() bytes from `offset` and answers how many; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> into) const;

    [[nodiscard]] std::uint64_t size() const { return m_size; }

private:
    explicit UpdatePackage(int fd);

    int m_fd;
    std::uint64_t m_size = 0;
};

// The error of a package past max_update_package_bytes.
[[nodiscard]] std::string update_package_too_large();

// Checks a package against its signature, the Base64 text of the update manifest, with the key it
// was made for.
using SignatureCheck =
    std::function<std::expected<void, std::string>(const UpdatePackage& package, std::string_view signature)>;

// Makes the check for a public key as the configuration gives it (Base64 text), or says why that
// is no key. The OS layer has no signature scheme of its own: the application gives its own.
using SignatureKeyReader = std::function<std::expected<SignatureCheck, std::string>(std::string_view public_key)>;

} // namespace talvine::platform
