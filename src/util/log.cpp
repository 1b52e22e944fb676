// Console lines and their capture.
#include "util/log.h"

#include <cstdio>
#include <mutex>

#include "util/hex.h"
#include "util/utf8.h"

namespace talvine::util {

namespace {

// Constant-initialised and never destroyed, so a line logged during start-up or exit is safe.
constinit std::mutex g_mutex;
// Innermost live capture, or null when lines go to the console. Outer captures hang off it through
// m_previous, and g_mutex guards the whole chain.
constinit LogCapture* g_capture = nullptr;

std::string render(std::string_view tag, std::string_view text)
{
    return str_cat("[", tag, "] ", text, "\n");
}

std::FILE* file_of(Stream stream)
{
    switch (stream) {
    case Stream::Out:
        return stdout;
    case Stream::Err:
        return stderr;
    }
    return stderr;
}

void append_hex(std::string& out, unsigned value, int digits)
{
    // Highest nibble first: 0x1b with 2 digits shifts by 4, then 0, giving "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += hex_digits[(value >> shift) & 0xf];
}

// Escapes one scalar value that must not reach the terminal as it is: C0, DEL and C1.
bool append_escaped_control(std::string& out, char32_t c)
{
    switch (c) {
    case U'\n':
        out += "\\n";
        return true;
    case U'\r':
        out += "\\r";
        return true;
    case U'\t':
        out += "\\t";
        return true;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        append_hex(out, static_cast<unsigned>(c), 2);
        return true;
    }
    if (c >= 0x80 && c <= 0x9f) {
        out += "\\u{";
        append_hex(out, static_cast<unsigned>(c), 2);
        out += '}';
        return true;
    }
    return false;
}

} // namespace

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // decode_next moves text past what it read, so the size difference between rest and text
        // is the number of bytes consumed, whether or not they decoded.
        const std::string_view rest = text;
        const std::optional<char32_t> c = utf8::decode_next(text);
        if (!c) {
            // Each byte of an ill-formed sequence on its own, so nothing of it reaches the terminal raw.
            for (const char byte : rest.substr(0, rest.size() - text.size())) {
                out += "\\x";
                append_hex(out, static_cast<unsigned char>(byte), 2);
            }
            continue;
        }
        if (!append_escaped_control(out, *c))
            out += rest.substr(0, rest.size() - text.size());
    }
    return out;
}

std::string printable_url(std::string_view url)
{
    return printable(url.substr(0, url.find_first_of("?#")));
}

void log(std::string_view raw_tag, Stream stream, std::string_view raw_text)
{
    // Escaping and rendering need no shared state, so they are done before the lock is taken. A
    // capture stores the escaped strings, the same ones the console would show.
    std::string tag = printable(raw_tag);
    std::string text = printable(raw_text);
    const std::string line = render(tag, text);
    std::lock_guard guard(g_mutex);
    if (g_capture) {
        g_capture->m_lines.push_back(LogLine{std::move(tag), stream, std::move(text)});
        // Wakes every waiter, since each may be looking for a different needle.
        g_capture->m_line_added.notify_all();
        return;
    }
    std::FILE* file = file_of(stream);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

LogCapture::LogCapture()
{
    std::lock_guard guard(g_mutex);
    m_previous = g_capture;
    g_capture = this;
}

LogCapture::~LogCapture()
{
    // Captures must end in reverse order of construction, because this puts back the pointer saved
    // at construction without checking that this capture is still the innermost.
    std::lock_guard guard(g_mutex);
    g_capture = m_previous;
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard guard(g_mutex);
    return m_lines;
}

std::string LogCapture::out() const
{
    return rendered(Stream::Out);
}

std::string LogCapture::err() const
{
    return rendered(Stream::Err);
}

std::string LogCapture::rendered(Stream stream) const
{
    std::lock_guard guard(g_mutex);
    std::string text;
    for (const LogLine& line : m_lines) {
        if (line.stream == stream)
            text += render(line.tag, line.text);
    }
    return text;
}

// The caller must already hold g_mutex; it is not recursive, so locking here would deadlock
// wait_for_line. The needle is matched against the whole rendered line, so it may span the tag and
// the text.
bool LogCapture::has_line_with(std::string_view needle) const
{
    for (const LogLine& line : m_lines) {
        if (render(line.tag, line.text).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool LogCapture::wait_for_line(std::string_view needle, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(g_mutex);
    // The predicate runs before the first wait, so a line captured earlier returns true at once.
    // Waiting releases g_mutex, which lets log() add lines, and the predicate runs again at the
    // timeout.
    return m_line_added.wait_for(lock, real_timeout, [&] { return has_line_with(needle); });
}

} // namespace talvine::util
