// Console lines and their capture.
#include "util/log.h"

#include <cstdio>
#include <mutex>

namespace talvine::util {

namespace {

// Constant-initialised and never destroyed, so a line logged during start-up or exit is safe.
constinit std::mutex g_mutex;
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

}  // namespace

void log(std::string_view tag, Stream stream, std::string_view text)
{
    const std::string line = render(tag, text);
    std::lock_guard guard(g_mutex);
    if (g_capture) {
        g_capture->m_lines.push_back(LogLine{std::string(tag), stream, std::string(text)});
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
    return m_line_added.wait_for(lock, real_timeout, [&] { return has_line_with(needle); });
}

}  // namespace talvine::util
