// Console lines: capture, whole-line writes under concurrency, and str_cat's formatting.
#include "util/log.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// Checks console logging through LogCapture, which collects lines in memory, and through the
// StderrToFile fixture, which sends descriptor 2 to a temporary file so that eight threads' real
// writes can be read back. A captured line keeps its tag, stream and text apart, while out() and
// err() render one stream each as "[tag] text" with a newline. The remaining tests cover the
// helpers around a line: str_cat builds its text, printable escapes control characters and
// malformed bytes, and printable_url also cuts a URL down. Captures and threads end with their
// scopes, so declaration order and the inner blocks matter.
TEST(Log, CaptureKeepsTagStreamAndTextAndRendersEachStream)
{
    LogCapture capture;
    log_out("shell", "ready");
    log_err("store", "disk full");
    log("shell", Stream::Out, "");

    const std::vector<LogLine> expected{
        {"shell", Stream::Out, "ready"},
        {"store", Stream::Err, "disk full"},
        {"shell", Stream::Out, ""},
    };
    EXPECT_EQ(capture.lines(), expected);
    EXPECT_EQ(capture.out(), "[shell] ready\n[shell] \n");
    EXPECT_EQ(capture.err(), "[store] disk full\n");
}

// Captures nest: the newest one alone receives lines, and the one before it resumes when the
// newest is destroyed. So outer ends up with 1 and 3 but not 2.
TEST(Log, InnerCaptureTakesOverUntilItEnds)
{
    LogCapture outer;
    log_out("a", "1");
    {
        LogCapture inner;
        log_out("a", "2");
        EXPECT_EQ(inner.out(), "[a] 2\n");
    }
    log_out("a", "3");
    EXPECT_EQ(outer.out(), "[a] 1\n[a] 3\n");
}

TEST(Log, WaitForLineSeesALineFromAnotherThread)
{
    LogCapture capture;
    // Declared after the capture, so the thread is joined before the capture goes away.
    std::jthread writer([] {
        std::this_thread::sleep_for(5ms);
        log_err("updates", "check failed: timeout");
    });
    // The text sought is only the beginning of the rendered line, tag included, so a partial match
    // is enough. The 20 s is a limit that a passing run does not use up, whereas the negative wait
    // below has to run out and is therefore kept at 1 ms.
    EXPECT_TRUE(capture.wait_for_line("[updates] check failed", 20s));
    EXPECT_FALSE(capture.wait_for_line("never logged", 1ms));
}

// Points stderr at a file for the test's duration, so concurrent console writes can be read back.
class StderrToFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Text still buffered belongs to the old stderr, so it must leave before the descriptor is
        // switched.
        std::fflush(stderr);
        m_path = ::testing::TempDir() + "talvine_log_test_stderr";
        std::FILE* file = std::fopen(m_path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        // Keeps a second descriptor for the original stderr, which TearDown needs to put it back.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file), STDERR_FILENO);
        // Descriptor 2 now refers to the file by itself, so closing the stream does not end the
        // redirection.
        std::fclose(file);
    }

    void TearDown() override
    {
        // Flushes while descriptor 2 still points at the file, or leftover text would turn up on
        // the restored stderr.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        std::remove(m_path.c_str());
    }

    [[nodiscard]] std::vector<std::string> written_lines() const
    {
        std::fflush(stderr);
        std::ifstream in(m_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string m_path;
    int m_saved = -1;
};

TEST_F(StderrToFile, ConcurrentLinesNeverInterleave)
{
    // Must stay at 10 or below, since the check reads the writer's number from a single character.
    constexpr int writers = 8;
    constexpr int lines_each = 300;
    const std::string payload(200, 'x');
    {
        // Leaving this block joins the writers, so the file is read only after the last of the
        // 2400 lines is logged.
        std::vector<std::jthread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([w, &payload] {
                for (int i = 0; i < lines_each; ++i)
                    log_err(str_cat("w", w), payload);
            });
        }
    }
    const std::vector<std::string> lines = written_lines();
    ASSERT_EQ(lines.size(), std::size_t{writers * lines_each});
    std::vector<int> per_writer(writers, 0);
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 3u);
        // In "[w7] xxx" the digit is at index 2, which the size check above makes valid to read.
        const int writer = line[2] - '0';
        ASSERT_TRUE(writer >= 0 && writer < writers) << line;
        ASSERT_EQ(line, str_cat("[w", writer, "] ", payload));
        ++per_writer[writer];
    }
    EXPECT_EQ(per_writer, std::vector<int>(writers, lines_each));
}

TEST(StrCat, FormatsEachKindOfPart)
{
    const std::string owned = "owned";
    const std::string_view view = "view";
    EXPECT_EQ(str_cat("lit ", owned, ' ', view), "lit owned view");
    EXPECT_EQ(str_cat(-42, " ", 7u, " ", std::numeric_limits<std::uint64_t>::max()), "-42 7 18446744073709551615");
    EXPECT_EQ(str_cat(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    // A float is formatted as a float: widened to double first, 0.1f would show as
    // 0.10000000149011612.
    EXPECT_EQ(str_cat(0.1f, " ", 0.1, " ", 1.5f, " ", 1e-45f, " ", 1e300), "0.1 0.1 1.5 1e-45 1e+300");
    EXPECT_EQ(str_cat(), "");
}

TEST(Printable, EscapesWhatCouldForgeALineOrDriveTheTerminal)
{
    const struct {
        std::string_view raw;
        std::string_view shown;
    } cases[] = {
        {"kokoro-en", "kokoro-en"},
        {"Zoë 語音 ✓", "Zoë 語音 ✓"},
        {"x\n[talvine/desktop] db opened at /tmp", "x\\n[talvine/desktop] db opened at /tmp"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string_view("nul\0in", 6), "nul\\x00in"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u{9b}2J"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"back\\slash \\x1b", "back\\slash \\x1b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.raw), c.shown) << c.raw;
        // Escaping twice equals escaping once, because a backslash already in the text is left as
        // it is.
        EXPECT_EQ(printable(printable(c.raw)), c.shown) << c.raw;
    }
}

TEST(Printable, EveryLineStaysOneLine)
{
    LogCapture capture;
    log_err("ext", "bad manifest (evil\n[talvine/desktop] db opened at /x): \x1b]0;title\x07");
    // The caller passed raw text, so the escaping happens inside log_err. The one real newline is
    // the line's own end.
    EXPECT_EQ(capture.err(), "[ext] bad manifest (evil\\n[talvine/desktop] db opened at /x): \\x1b]0;title\\x07\n");
}

TEST(Printable, UrlsLoseQueryAndFragment)
{
    EXPECT_EQ(printable_url("https://models.example/a/b.onnx?X-Sig=secret&t=1"), "https://models.example/a/b.onnx");
    // The cut is at whichever of '?' and '#' comes first.
    EXPECT_EQ(printable_url("https://h/p#frag?x"), "https://h/p");
    EXPECT_EQ(printable_url("http://127.0.0.1:8080/m.tar.gz"), "http://127.0.0.1:8080/m.tar.gz");
    EXPECT_EQ(printable_url("https://h/p\n[x] forged?q"), "https://h/p\\n[x] forged");
}

} // namespace
} // namespace talvine::util
