// Model archives: a tar.gz served from 127.0.0.1 is downloaded and unpacked by the model
// downloader for the provider folder "d". While it runs, every call that makes a link or a
// device aborts, as does every file or folder made outside "d" but for the downloaded archive
// itself; afterwards nothing but those may remain in the models folder.
#include "extensions/download.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz.h"
#include "platform/memory/platform.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
namespace download = talvine::extensions::download;

constexpr std::string_view provider = "d";

// Where writes may go while the guard is armed: the models folder itself, the provider folder,
// and the archive with its part file beside it.
struct Guard {
    std::atomic<bool> armed = false;
    fs::path models;
};
Guard guard;

[[noreturn]] void escaped(const char* call, std::string_view path)
{
    std::fprintf(stderr, "fuzz: unpacking called %s on %.*s\n", call, static_cast<int>(path.size()), path.data());
    std::abort();
}

// The path a call names, made absolute against the working folder or the given folder and then
// normalised by its text: no link exists below the models folder to resolve.
fs::path absolute_at(int dir_fd, const char* path)
{
    const fs::path given(path);
    if (given.is_absolute())
        return given.lexically_normal();
    if (dir_fd == AT_FDCWD)
        return (fs::current_path() / given).lexically_normal();
    std::error_code error;
    const fs::path dir = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), error);
    return (dir / given).lexically_normal();
}

bool may_write(const fs::path& path)
{
    if (path == guard.models)
        return true;
    const std::string own = (guard.models / provider).native();
    const std::string& text = path.native();
    if (text == own || (text.starts_with(own) && text[own.size()] == '/'))
        return true;
    return path.parent_path() == guard.models && path.filename().native().starts_with(std::string(provider) + ".tar.");
}

void check_write(const char* call, int dir_fd, const char* path)
{
    if (guard.armed && !may_write(absolute_at(dir_fd, path)))
        escaped(call, path);
}

void refuse_link(const char* call, const char* path)
{
    if (guard.armed)
        escaped(call, path);
}

bool writes(int flags)
{
    return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0;
}

template <class Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// The calls that make names in the file system, as libarchive and the downloader make them.
extern "C" {

int open(const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (writes(flags))
        check_write("open", AT_FDCWD, path);
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (writes(flags))
        check_write("openat", dir_fd, path);
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return real(dir_fd, path, flags, mode);
}

// glibc's names for open and openat under _FORTIFY_SOURCE, which the unpacker's calls reach.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __open_2(const char* path, int flags)
{
    if (writes(flags))
        check_write("open", AT_FDCWD, path);
    static const auto real = next<int (*)(const char*, int)>("__open_2");
    return real(path, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __openat_2(int dir_fd, const char* path, int flags)
{
    if (writes(flags))
        check_write("openat", dir_fd, path);
    static const auto real = next<int (*)(int, const char*, int)>("__openat_2");
    return real(dir_fd, path, flags);
}

int mkdir(const char* path, mode_t mode)
{
    check_write("mkdir", AT_FDCWD, path);
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    return real(path, mode);
}

int rename(const char* from, const char* to)
{
    check_write("rename", AT_FDCWD, to);
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int symlink(const char*, const char* path)
{
    refuse_link("symlink", path);
    errno = EPERM;
    return -1;
}

int symlinkat(const char*, int, const char* path)
{
    refuse_link("symlinkat", path);
    errno = EPERM;
    return -1;
}

int link(const char*, const char* path)
{
    refuse_link("link", path);
    errno = EPERM;
    return -1;
}

int linkat(int, const char*, int, const char* path, int)
{
    refuse_link("linkat", path);
    errno = EPERM;
    return -1;
}

int mknod(const char* path, mode_t, dev_t)
{
    refuse_link("mknod", path);
    errno = EPERM;
    return -1;
}

int mkfifo(const char* path, mode_t)
{
    refuse_link("mkfifo", path);
    errno = EPERM;
    return -1;
}

} // extern "C"

namespace {

// One server, data folder and platform for the process, made at its first input (under afl-fuzz,
// in the forked child, so the server's threads are the child's).
struct Harness {
    talvine::test::TempDir root{"fuzz-archive"};
    talvine::platform::memory::MemoryPlatform memory =
        talvine::platform::memory::make_memory_platform({.data_dir = root.path()});
    std::unique_ptr<talvine::test::HttpServer> server = talvine::test::HttpServer::start();
    std::string archive;

    Harness()
    {
        server->handle([this](const talvine::test::Received&) { return talvine::test::Reply{.body = archive}; });
    }
};

// Nothing may stay in the models folder but the provider folder and the archive.
void check_left(const fs::path& models)
{
    if (!fs::exists(models))
        return;
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        if (entry.is_symlink())
            escaped("(left a link)", entry.path().native());
        if (!may_write(entry.path()))
            escaped("(left behind)", entry.path().native());
    }
}

} // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    harness.archive.assign(reinterpret_cast<const char*>(data), size);
    const fs::path models = harness.root.path() / "models";
    guard.models = models;
    const talvine::extensions::manifest::DownloadSpec spec{.source = "archive",
                                                           .dir = std::string(provider),
                                                           .archive = harness.server->url("/d.tar.gz"),
                                                           .size_mb = 1};
    // Every input is a download of its own: an automatic one would wait after the last input's failure.
    const download::Env env{.app = harness.memory.app,
                            .clock = nullptr,
                            .keep_free_bytes = 0,
                            .start = download::Start::User};
    {
        const talvine::util::LogCapture quiet;
        guard.armed = true;
        (void)download::ensure_provider_inner(spec, env);
        guard.armed = false;
    }
    check_left(models);
    std::error_code ignored;
    fs::remove_all(models, ignored);
    return 0;
}
