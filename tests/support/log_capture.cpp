#include "support/log_capture.h"

#include <winpr/wlog.h>

#include <cstdio>
#include <mutex>

namespace kyt_test {
namespace {

std::mutex g_lock;
std::vector<LogRecord> g_records;
int g_captures = 0; // live captures; under g_lock
std::once_flag g_installed;

// The one appender for the whole run: swapping WLog's appender frees the old one under the threads that are logging
// through it, so it is installed once and only the capture flag changes.
BOOL OnMessage(const wLogMessage* msg)
{
    const char* text = msg->TextString ? msg->TextString : "";
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_captures > 0)
        g_records.push_back({static_cast<int>(msg->Level), text});
    else if (msg->Level >= WLOG_WARN)
        std::fprintf(stderr, "%s%s\n", msg->PrefixString ? msg->PrefixString : "", text);
    return TRUE;
}

void Install()
{
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogCallbacks callbacks{};
    callbacks.message = OnMessage;
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
    WLog_OpenAppender(root);
}

// Installed while the test binary loads, before any thread of a test can log.
[[maybe_unused]] const bool g_installedEarly = [] {
    std::call_once(g_installed, Install);
    return true;
}();

} // namespace

LogCapture::LogCapture()
{
    std::call_once(g_installed, Install);
    std::lock_guard<std::mutex> guard(g_lock);
    g_records.clear();
    if (g_captures++ == 0)
        WLog_SetLogLevel(WLog_GetRoot(), WLOG_TRACE);
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (--g_captures == 0)
        WLog_SetLogLevel(WLog_GetRoot(), WLOG_WARN);
}

std::vector<LogRecord> LogCapture::Records() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_records;
}

int LogCapture::Count(int level, const std::string& part) const
{
    std::lock_guard<std::mutex> guard(g_lock);
    int n = 0;
    for (const auto& r : g_records)
        if (r.level == level && r.text.find(part) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_records.clear();
}

} // namespace kyt_test
