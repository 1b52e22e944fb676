// install_update through the dispatcher with the real updater against an update server on
// 127.0.0.1 and a minisign key pair made here, installing over a copy of a program in a folder of
// the test's own: no update, a bad signature, a failed download, a folder that cannot be written,
// packages that hold no program, and the replacement followed by the restart; and a program far
// larger than its package, unpacked without being held. Whatever the end, nothing of the downloaded
// package is left in the download folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fendrel/allocation_probe.h"
#include "harness.h"
#include "platform/linux/install.h"
#include "platform/linux/updater.h"
#include "support/descriptors.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "updates/minisign_signer.h"
#include "updates/updates.h"

namespace talvine::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One member of a test package. With 64 KiB of content and a repeat of 1024, tar_gz writes a 64
// MiB member while only the 64 KiB are held here.
struct Entry {
    std::string name;
    std::string content;
    // Empty for a regular file; else the link's target.
    std::string symlink_to = {};
    // How many times content follows itself.
    std::size_t repeat = 1;
};

// A tar.gz in memory, written with libarchive.
std::vector<std::uint8_t> tar_gz(const std::vector<Entry>& entries)
{
    // libarchive writes into this fixed 1 MiB and can't grow it, so a package must compress to
    // less than that; a larger one fails the expectations below.
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.symlink_to.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // The tar header carries the size and goes out before the data, so the repeats are
            // multiplied in up front. It has to equal the bytes the loop below writes.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size() * e.repeat));
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.symlink_to.c_str());
        }
        // Deliberately not the 0751 that SetUp gives the installed program, so a test can tell
        // which of the two modes the replaced program ends up with.
        archive_entry_set_perm(entry, 0755);
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        // A link has no data, so the loop doesn't run for one.
        for (std::size_t i = 0; e.symlink_to.empty() && i < e.repeat; ++i) {
            EXPECT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                      static_cast<la_ssize_t>(e.content.size()));
        }
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream and the end of the archive into the buffer. Only then is the
    // byte count final, so the resize has to come after it.
    archive_write_close(a);
    archive_write_free(a);
    buffer.resize(used);
    return buffer;
}

// Built from the iterators, so zero bytes inside a gzip stream are kept and don't end the text.
std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Names directly in the folder, hidden ones too, so a leftover temporary file shows up. Sorted
// because a directory iterator promises no order.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// A folder nobody may write to, root included: immutable where the file system allows it.
bool make_read_only(const fs::path& folder, bool read_only)
{
    // Permission bits are enough for an ordinary user, but root passes over them, so root needs
    // the immutable flag set below.
    if (::geteuid() != 0) {
        fs::permissions(folder, read_only ? fs::perms(0555) : fs::perms(0755));
        return true;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes. If reading fails,
    // the set is skipped by the short circuit, and the zeroed flags are never written back over
    // the folder's own.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = read_only ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    // False when the folder can't be opened or its file system refuses the flag; the caller then
    // skips its test.
    return done;
}

// Runs install_update from the dispatcher down to the file on disk. A test first tells the server
// what to offer, then calls install(), then checks the answer and both folders. The updater's
// callback keeps a pointer to the fixture, so the harness is declared last and destroyed first,
// while program, folders and server still exist.
class InstallUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write_file(program, "the old program");
        // An unusual mode, so that keeping it through a replacement can't be mistaken for a
        // default.
        fs::permissions(program, fs::perms(0751));
        // The installed version is 0.1.0, so the 0.2.0 of the manifests counts as newer. The key
        // is the signer's public half, so only what this fixture signs passes the check.
        auto updater = platform::linux_desktop::HttpUpdater::create(
            config::UpdaterSettings{{server->url("/api/updates/{{target}}/{{arch}}/{{current_version}}")},
                                    signer.public_key_base64()},
            updates::minisign_check, "0.1.0", downloads.path(), [this](const platform::UpdatePackage& package) {
                // The real installer, pointed at the copy in the test's folder and not at the
                // running test binary.
                return platform::linux_desktop::install_program(package, program);
            });
        ASSERT_OK(updater);
        harness = std::make_unique<Harness>(HarnessOptions{.updater = *updater});
        harness->start();
    }

    // The platform key is made from the running machine, for instance linux-x86_64, so that the
    // updater finds its entry on whatever host runs the tests. The signature goes in as given,
    // matching or not.
    [[nodiscard]] std::string manifest_for(const std::string& signature) const
    {
        return nlohmann::json{
            {"version", "0.2.0"},
            {"notes", "Better"},
            {"platforms",
             {{"linux-" + machine(), {{"url", server->url("/talvine.tar.gz")}, {"signature", signature}}}}}}
            .dump();
    }

    // The endpoint offers 0.2.0 with this package and signature; the package answers status.
    void offer(std::vector<std::uint8_t> package, std::string signature, int status = 200)
    {
        // The handler holds its own copies, since it answers after this call has returned. Any
        // path outside the update endpoint gets the package.
        server->handle(
            [manifest = manifest_for(signature), package = as_text(package), status](const test::Received& request) {
                if (request.target.starts_with("/api/updates/"))
                    return test::Reply{200, manifest};
                return test::Reply{status, package};
            });
    }

    // The endpoint offers 0.2.0; the package's answer is reply.
    void offer_reply(test::Reply reply)
    {
        // The signature here is a fixed text that the signer did not make, so this suits only
        // answers refused before the signature matters.
        server->handle([manifest = manifest_for("c2ln"), reply](const test::Received& request) {
            if (request.target.starts_with("/api/updates/"))
                return test::Reply{200, manifest};
            return reply;
        });
    }

    // Signs exactly the bytes served, so a failure after this comes from something other than the
    // signature.
    void offer_signed(const std::vector<std::uint8_t>& package, int status = 200)
    {
        offer(package, signer.sign(package), status);
    }

    static std::string machine()
    {
        utsname host{};
        ::uname(&host);
        return host.machine;
    }

    // The answer; none when the call was never answered.
    std::optional<platform::Answer> install()
    {
        return harness->memory.shell->invoke("main", "install_update", nlohmann::json::object(), patience);
    }

    // What must hold after every refused install: the old bytes, no second file beside the
    // program, no package left and the shell still running.
    void expect_untouched()
    {
        EXPECT_EQ(test::file_bytes(program), "the old program");
        EXPECT_EQ(listing(folder.path()), std::vector<std::string>{"talvine"});
        expect_no_package_left();
        EXPECT_EQ(harness->memory.shell->wait_until_running(0ms), true) << "the application must run on";
    }

    // A file without a name can still be held open and a listing would not show it, so this
    // process's own descriptors are looked at too.
    void expect_no_package_left()
    {
        EXPECT_EQ(listing(downloads.path()), std::vector<std::string>{});
        EXPECT_EQ(test::open_files_in(::getpid(), downloads.path()), std::vector<fs::path>{});
    }

    test::MinisignSigner signer;
    std::unique_ptr<test::HttpServer> server = test::HttpServer::start();
    test::TempDir folder{"program"};
    // Built from folder, so it has to be declared after it.
    const fs::path program = folder.path() / "talvine";
    test::TempDir downloads{"downloads"};
    std::unique_ptr<Harness> harness;
};

TEST_F(InstallUpdate, NoNewerVersionIsNoUpdate)
{
    server->handle(test::always({204, ""}));
    const auto answer = install();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer), "no update available");
    expect_untouched();
}

TEST_F(InstallUpdate, ABadSignatureWritesNothingBesideTheProgram)
{
    const auto package = tar_gz({{"talvine", "the new program"}});
    // A genuine signature by the right key, but over other bytes: what fails is the match with the
    // package, not the key.
    offer(package, signer.sign(tar_gz({{"talvine", "another program"}})));
    const util::LogCapture log;
    const auto answer = install();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer), "update signature does not match the package");
    EXPECT_EQ(log.err(), "[updates] install failed: update signature does not match the package\n");
    expect_untouched();
}

// The server's own text reaches the page as it came and the console escaped, on one line.
TEST_F(InstallUpdate, AFailureFromTheServersWordsIsOneEscapedConsoleLine)
{
    // The JSON parser turns the two escapes into a real line break and a real escape character.
    // The rejection is expected with those characters, the log with them spelled out as \n and
    // \x1b.
    server->handle(test::always({200, R"({"version":"9\n[updates] installed\u001b[2J","platforms":{}})"}));
    const util::LogCapture log;
    const auto answer = install();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer), "update manifest has an invalid version '9\n[updates] installed\x1b[2J'");
    EXPECT_EQ(log.err(), "[updates] install failed: update manifest has an invalid version "
                         "'9\\n[updates] installed\\x1b[2J'\n");
    expect_untouched();
}

TEST_F(InstallUpdate, ADownloadStatusOutside200To299IsTheAnswer)
{
    // Correctly signed, so the status alone can be the reason for the refusal.
    offer_signed(tar_gz({{"talvine", "the new program"}}), 404);
    const auto answer = install();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer), "update download answered HTTP 404");
    expect_untouched();
}

TEST_F(InstallUpdate, APackageAnnouncedPastTheLimitIsRefused)
{
    // The body is a single byte and only the announced length is past the limit, by one, so the
    // refusal has to come from the announcement.
    offer_reply({.status = 200, .body = "x", .claimed_length = platform::max_update_package_bytes + 1});
    const auto answer = install();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(rejection(*answer), "the update package is larger than 256 MiB");
    expect_untouched();
}

TEST_F(InstallUpdate, PackagesWithoutAProgramAreRefused)
{
    struct Case {
        std::vector<Entry> entries;
        std::string expected;
    };
    // The second case is a symbolic link, the third field being its target. In the third,
    // "./talvine" and "talvine" count as the same name, which makes the program appear twice.
    const std::vector<Case> cases = {
        {{{"README", "read me"}}, "update package: it holds no `talvine` program"},
        {{{"talvine", "", "/bin/sh"}}, "update package: `talvine` is not a regular file"},
        {{{"./talvine", "one"}, {"talvine", "two"}}, "update package: `talvine` is there twice"},
    };
    for (const Case& c : cases) {
        offer_signed(tar_gz(c.entries));
        const auto answer = install();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(rejection(*answer), c.expected);
        expect_untouched();
    }
    // Signed like the others, so it gets as far as unpacking. Only the start of the message is
    // checked, as the rest is not fixed here.
    const std::vector<std::uint8_t> not_an_archive = {'n', 'o', 't', ' ', 'g', 'z'};
    offer_signed(not_an_archive);
    EXPECT_THAT(rejection(install().value()), StartsWith("update package: "));
    expect_untouched();
}

TEST_F(InstallUpdate, AProgramInAFolderThatCannotBeWrittenIsLeftAsItWas)
{
    offer_signed(tar_gz({{"talvine", "the new program"}}));
    if (!make_read_only(folder.path(), true))
        GTEST_SKIP() << "this file system cannot make a folder read-only for root";
    const auto answer = install();
    // Undone before anything else is asserted: a failed assertion returns at once, and a folder
    // left read-only could not be cleaned up.
    ASSERT_TRUE(make_read_only(folder.path(), false));
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(rejection(*answer),
                StartsWith("cannot replace " + program.string() + ": its folder is not writable ("));
    expect_untouched();
}

TEST_F(InstallUpdate, SuccessReplacesTheProgramAndRestarts)
{
    // The leading "./" is accepted as the program's name, and the other member must not land in
    // the folder, which the listing below confirms.
    offer_signed(tar_gz({{"./talvine", "the new program"}, {"README", "ignored"}}));
    const auto answer = install();
    EXPECT_FALSE(answer.has_value()) << "a successful install is never answered";
    EXPECT_EQ(test::file_bytes(program), "the new program");
    // The old program's mode, not the 0755 that the package's entry carries.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0751));
    EXPECT_EQ(listing(folder.path()), std::vector<std::string>{"talvine"});
    expect_no_package_left();
    // The restart ended the shell's loop, with the status the memory shell gives a restart.
    const auto status = harness->wait_for_end();
    ASSERT_OK(status);
    EXPECT_EQ(*status, platform::memory::MemoryShell::restart_status);
}

// Files the system's package manager owns are never overwritten, and nothing is looked at there.
TEST(InstallProgram, APackageManagedLocationIsRefused)
{
    const test::TempDir downloads{"downloads"};
    auto package = platform::UpdatePackage::create(downloads.path());
    ASSERT_OK(package);
    ASSERT_OK(package->append(tar_gz({{"talvine", "new"}})));
    // The path doesn't exist, yet the error names the package manager and not a missing file, so
    // the location is judged by its path.
    const auto installed = platform::linux_desktop::install_program(*package, "/usr/bin/talvine-not-there");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              "cannot replace /usr/bin/talvine-not-there: it belongs to the system's package manager; update Talvine "
              "through it");
}

// A program that inflates to 1,000 times its package is written a block at a time, never held
// whole; a package that ends inside it leaves nothing beside the program. libarchive's own buffers
// are of a fixed size: what the package could grow is the program's copy.
TEST(InstallProgram, AProgramIsUnpackedWithoutHoldingIt)
{
    constexpr std::size_t program_bytes = 64ull << 20;
    // 64 KiB of zeros 1024 times is exactly the 64 MiB of program_bytes, and zeros compress well
    // enough to fit tar_gz's buffer.
    const auto package_bytes = tar_gz({{.name = "talvine", .content = std::string(64 * 1024, '\0'), .repeat = 1024}});
    // Under 134,218 bytes. Without so small a package, the memory limit below would say little
    // about the unpacked copy.
    ASSERT_LT(package_bytes.size(), program_bytes / 500);
    struct Case {
        std::size_t package_size;
        std::string expected_error;
    };
    // The whole package installs; its first half breaks off inside the program's data, after
    // unpacking has begun.
    const std::vector<Case> cases = {
        {package_bytes.size(), ""},
        {package_bytes.size() / 2, "update package: damaged: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package_size);
        const test::TempDir downloads{"downloads"};
        const test::TempDir folder{"program"};
        const fs::path program = folder.path() / "talvine";
        test::write_file(program, "the old program");
        auto package = platform::UpdatePackage::create(downloads.path());
        ASSERT_OK(package);
        ASSERT_OK(package->append(std::span(package_bytes).first(c.package_size)));
        std::expected<void, std::string> installed;
        // Only the installation is measured; the package bytes were allocated before and don't
        // count.
        const std::size_t peak = test::peak_allocated_during(
            [&] { installed = platform::linux_desktop::install_program(*package, program); });
        // 4 MiB is a sixteenth of the program, so holding it whole, or even a tenth of it, would
        // fail here.
        EXPECT_LT(peak, 4u << 20);
        if (c.expected_error.empty()) {
            ASSERT_OK(installed);
            EXPECT_EQ(fs::file_size(program), program_bytes);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_THAT(installed.error(), StartsWith(c.expected_error));
            EXPECT_EQ(test::file_bytes(program), "the old program");
        }
        // Checked after success and failure alike: neither a partly written copy nor an open
        // descriptor may stay in the program's folder.
        EXPECT_EQ(listing(folder.path()), std::vector<std::string>{"talvine"});
        EXPECT_EQ(test::open_files_in(::getpid(), folder.path()), std::vector<fs::path>{});
    }
}

} // namespace
} // namespace talvine::test
