// Secrets planted in a whole run: a bearer token, the database key, a copied text and a dictated
// text. Start-up, a sign-in, a reading, a dictation, a failed model download and a 401 run on the
// memory platform against loopback servers; afterwards no console line, nothing else written to
// standard output or error, and no file the run wrote holds any of the secrets, as they are or in
// the forms a leak takes (hex digits, Base64).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "auth/auth.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "hotkeys/hotkeys.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/pulse_server.h"
#include "support/speech_endpoint.h"
#include "support/tone.h"
#include "support/ws_server.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/http.h"
#include "util/log.h"

namespace talvine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using test::eventually;

constexpr auto patience = 60s;

struct Secret {
    std::string name;
    std::string bytes;
};

std::span<const std::uint8_t> as_bytes(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "<secret> as <form>" for every form of every secret found in bytes.
std::vector<std::string> leaks_in(std::string_view bytes, const std::vector<Secret>& secrets)
{
    std::vector<std::string> found;
    for (const Secret& secret : secrets) {
        const std::string hex = util::hex(as_bytes(secret.bytes));
        const std::pair<const char*, std::string> forms[] = {
            {"bytes", secret.bytes},
            {"hex", hex},
            {"upper-case hex", upper(hex)},
            {"Base64", util::base64_encode(as_bytes(secret.bytes))},
        };
        for (const auto& [form, text] : forms) {
            if (bytes.find(text) != std::string_view::npos)
                found.push_back(secret.name + " as " + form);
        }
    }
    return found;
}

// "<file>: <secret> as <form>" for every regular file below each folder.
std::vector<std::string> leaks_in_files(const std::vector<fs::path>& folders, const std::vector<Secret>& secrets,
                                        std::size_t& files_read)
{
    std::vector<std::string> found;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(folder, error); entry != fs::recursive_directory_iterator();
             entry.increment(error)) {
            if (!entry->is_regular_file())
                continue;
            ++files_read;
            for (const std::string& leak : leaks_in(test::file_bytes(entry->path()), secrets))
                found.push_back(entry->path().string() + ": " + leak);
        }
    }
    return found;
}

// Sets an environment variable of this process for a scope, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Sends this process's standard output and error to a file until restore(): what a library
// writes there without util::log is read too. A failure's messages are shown once it is back.
class ConsoleToFile {
public:
    explicit ConsoleToFile(fs::path file)
        : m_file(std::move(file))
    {
        std::fflush(nullptr);
        m_out = ::dup(1);
        m_err = ::dup(2);
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~ConsoleToFile() { restore(); }
    ConsoleToFile(const ConsoleToFile&) = delete;
    ConsoleToFile& operator=(const ConsoleToFile&) = delete;

    void restore()
    {
        if (m_out < 0)
            return;
        std::fflush(nullptr);
        ::dup2(m_out, 1);
        ::dup2(m_err, 2);
        ::close(m_out);
        ::close(m_err);
        m_out = m_err = -1;
        if (::testing::Test::HasFailure())
            std::fputs(test::file_bytes(m_file).c_str(), stderr);
    }

private:
    fs::path m_file;
    int m_out = -1;
    int m_err = -1;
};

// Quits the run when the test returns: after a failed assertion the runner's join would otherwise
// wait for a run that never ends, and the console it took would never show the failure.
class QuitAtReturn {
public:
    explicit QuitAtReturn(platform::memory::MemoryShell& shell)
        : m_shell(shell)
    {
    }
    ~QuitAtReturn() { m_shell.exit(0); }
    QuitAtReturn(const QuitAtReturn&) = delete;
    QuitAtReturn& operator=(const QuitAtReturn&) = delete;

private:
    platform::memory::MemoryShell& m_shell;
};

platform::Shortcut chord(hotkeys::Action action)
{
    const hotkeys::Binding binding = hotkeys::default_binding(action);
    return hotkeys::to_shortcut(binding.modifiers, binding.code);
}

std::string tone_wav()
{
    const auto samples = test::sine(440, 24000, 1, 0.05);
    const auto wav = test::wav_file(test::WavShape{}, samples);
    return std::string(wav.begin(), wav.end());
}

const Secret bearer{"the bearer token", "tlv-bearer-Q7ZK2M9XW4RDF8HJ"};
// 32 bytes, as the keychain item holds the database key.
const Secret database_key{"the database key", "LeakProbe-database-key-0xC0FFEE!"};
// A plain sentence the clipboard's secret filter lets through.
const Secret copied{"the copied text", "Meet Ilsa by the old quay at nine and bring the violet ledger."};
const Secret dictated{"the dictated text", "Remember the orchid vault opens on Thursday after the heron sings."};

// One run in this process: start-up on the memory platform with the real store, a sign-in whose
// browser calls the loopback listener back with the token, a copied text, a reading of it from the
// speech endpoint, a dictation over the WebSocket server, a reading the endpoint refuses with 401,
// and the embedding model's download failing on the model host. Then a quit.
TEST(Secrets, NoConsoleLineAndNoFileOfAWholeRunHoldsOne)
{
    const test::TempDir home("leak");
    const fs::path data = home.path() / "data";
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(data);
    fs::create_directories(tmp);
    // Whatever the run puts in the temp folder is walked too.
    const ScopedEnv tmpdir("TMPDIR", tmp.string());

    auto model_host = test::HttpServer::start();
    ASSERT_NE(model_host, nullptr);
    model_host->handle(test::always(test::Reply{.status = 503, .body = "the model host is down"}));
    extensions::set_model_sources_for_testing({model_host->base(), model_host->base()});
    auto speech = test::start_speech_endpoint();
    ASSERT_NE(speech, nullptr);
    speech->route(copied.bytes, {test::Reply{.body = tone_wav()}});
    speech->route(dictated.bytes, {test::Reply{.status = 401, .body = R"({"error":"unauthorized"})"}});
    test::WsScript script;
    script.after_stop = {test::text_frame(R"({"t":"commit","turn":0,"text":")" + dictated.bytes + R"("})")};
    auto transcriber = test::WsServer::start(script);
    ASSERT_NE(transcriber, nullptr);
    auth::override_cloud_base(speech->base());

    auto memory = platform::memory::make_memory_platform({.data_dir = data});
    ASSERT_OK(memory.keychain->set(db::keychain_service, db::keychain_account,
                                   util::base64_encode(as_bytes(database_key.bytes))));
    // The browser opens the bridge and calls the listener back with the planted token.
    memory.browser->on_open([](const std::string& url) {
        constexpr std::string_view port_key = "?desktop_port=";
        constexpr std::string_view state_key = "&desktop_state=";
        const auto port = url.find(port_key);
        const auto state = url.find(state_key);
        if (port == std::string::npos || state == std::string::npos || state < port)
            return;
        util::http::Request callback;
        callback.url =
            util::str_cat("http://127.0.0.1:", url.substr(port + port_key.size(), state - port - port_key.size()),
                          "/callback?token=", bearer.bytes, "&state=", url.substr(state + state_key.size()));
        (void)util::http::perform(callback);
    });

    const fs::path console = home.path() / "console.txt";
    ConsoleToFile console_to_file(console);
    util::LogCapture log;
    int status = -1;
    std::jthread runner([&] { status = run(memory.app); });
    const QuitAtReturn quit(*memory.shell);
    ASSERT_TRUE(memory.shell->wait_until_running(patience));
    ASSERT_TRUE(log.wait_for_line("hotkey stop = ", patience)) << log.out();
    const auto state = memory.shell->state().get<AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->db_was_reset) << "the planted key was not the database's";

    const auto signed_in = memory.shell->invoke("main", "sign_in_start", nlohmann::json::object(), patience);
    ASSERT_TRUE(signed_in && *signed_in) << "sign_in_start was not answered";
    ASSERT_TRUE(log.wait_for_line("sign-in OK", patience)) << log.err();

    memory.pasteboard->copy_from_other_app(copied.bytes);
    ASSERT_TRUE(eventually([&] { return state->store->list_clips(-1).value_or(std::vector<db::Clip>{}).size() == 1; },
                           patience));

    memory.pasteboard->select_in_other_app(copied.bytes);
    ASSERT_TRUE(memory.shortcuts->press(chord(hotkeys::Action::Read)));
    ASSERT_TRUE(log.wait_for_line("\u23F9 done", patience)) << log.err();
    EXPECT_EQ(speech->hits(copied.bytes), 1u);

    auth::override_cloud_base(transcriber->base());
    ASSERT_TRUE(memory.shortcuts->press(chord(hotkeys::Action::Dictate)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(memory.shortcuts->release(chord(hotkeys::Action::Dictate)));
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience));
    ASSERT_TRUE(
        eventually([&] { return state->store->list_dictations(-1).value_or(std::vector<db::Dictation>{}).size() == 1; },
                   patience));

    auth::override_cloud_base(speech->base());
    memory.pasteboard->select_in_other_app(dictated.bytes);
    ASSERT_TRUE(memory.shortcuts->press(chord(hotkeys::Action::Read)));
    ASSERT_TRUE(log.wait_for_line("bearer rejected (401)", patience)) << log.err();
    EXPECT_EQ(auth::current_bearer(*memory.app), std::nullopt);

    // Three attempts, two and four seconds apart, then the backfill gives up on the model.
    ASSERT_TRUE(log.wait_for_line("failed after 3 attempts", patience)) << log.err();
    memory.shell->exit(0);
    runner.join();
    EXPECT_EQ(status, 0);
    auth::override_cloud_base(std::nullopt);
    console_to_file.restore();

    const std::vector<Secret> secrets = {bearer, database_key, copied, dictated};
    EXPECT_THAT(leaks_in(log.out(), secrets), IsEmpty()) << log.out();
    EXPECT_THAT(leaks_in(log.err(), secrets), IsEmpty()) << log.err();
    const std::string written = test::file_bytes(console);
    EXPECT_THAT(leaks_in(written, secrets), IsEmpty()) << written;
    // The database files are walked too: they hold the texts, but only encrypted.
    ASSERT_TRUE(fs::exists(data / "talvine.db"));
    std::size_t files_read = 0;
    EXPECT_THAT(leaks_in_files({data, tmp}, secrets, files_read), IsEmpty());
    EXPECT_GE(files_read, 1u);
}

} // namespace
} // namespace talvine
