// Console lines: "[tag] text", each written whole, and capturable by tests. Also str_cat, the
// small string builder we use in place of std::format, and the escaping of outside values.
#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace talvine::util {

enum class Stream { Out, Err };

// Writes "[" tag "] " text "\n" to stdout or stderr as one write, never interleaved with another
// line; the tag and the text are made printable first, so a line is always one line.
void log(std::string_view tag, Stream stream, std::string_view text);

inline void log_out(std::string_view tag, std::string_view text)
{
    log(tag, Stream::Out, text);
}

inline void log_err(std::string_view tag, std::string_view text)
{
    log(tag, Stream::Err, text);
}

// An outside value (an id, a name, a file name, a server's message) as it may stand in a console
// line: control characters and bytes that are not UTF-8 are written as escapes ("\n", "\x1b",
// "\u{9b}", "\xff"), so it can neither end the line nor drive the terminal. Printable text comes
// back unchanged, so escaping twice is escaping once. log() applies it to every line it writes.
[[nodiscard]] std::string printable(std::string_view text);

// A URL for a console line: without its query string and fragment (they may carry tokens or
// signatures), then made printable.
[[nodiscard]] std::string printable_url(std::string_view url);

struct LogLine {
    std::string tag;
    Stream stream;
    std::string text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// While alive, every line goes to this capture instead of the console. Thread-safe. A nested
// capture takes over until it ends, then the outer one resumes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The rendered lines ("[tag] text\n") of each stream, concatenated.
    std::string out() const;
    std::string err() const;
    // Blocks (in real time) until a rendered line contains needle; false on timeout.
    bool wait_for_line(std::string_view needle, std::chrono::milliseconds real_timeout) const;

private:
    friend void log(std::string_view, Stream, std::string_view);

    std::string rendered(Stream stream) const;
    bool has_line_with(std::string_view needle) const;

    // Guarded by the log's own mutex.
    LogCapture* m_previous;
    std::vector<LogLine> m_lines;
    mutable std::condition_variable m_line_added;
};

namespace internal {

inline void append_part(std::string& out, std::string_view part)
{
    out += part;
}

inline void append_part(std::string& out, char part)
{
    out += part;
}

// Integers in decimal; floating point in the shortest form that reads back to the same value.
template <class Number>
    requires(std::is_arithmetic_v<Number> && !std::same_as<Number, bool> && !std::same_as<Number, char>)
void append_part(std::string& out, Number part)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, part);
    out.append(buffer, result.ptr);
}

} // namespace internal

// Concatenates strings, string_views, chars and numbers.
template <class... Parts>
[[nodiscard]] std::string str_cat(const Parts&... parts)
{
    std::string out;
    (internal::append_part(out, parts), ...);
    return out;
}

} // namespace talvine::util
