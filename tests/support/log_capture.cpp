#include "support/log_capture.h"

#include <winpr/wlog.h>

#include <mutex>

namespace kyt_test {
namespace {

std::mutex g_lock;
std::vector<LogRecord> g_records;

BOOL OnMessage(const wLogMessage* msg)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_records.push_back({static_cast<int>(msg->Level), msg->TextString ? msg->TextString : ""});
    return TRUE;
}

} // namespace

LogCapture::LogCapture()
{
    Clear();
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogCallbacks callbacks{};
    callbacks.message = OnMessage;
    WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
    WLog_OpenAppender(root);
    WLog_SetLogLevel(root, WLOG_TRACE);
}

LogCapture::~LogCapture()
{
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
    WLog_SetLogLevel(root, WLOG_WARN);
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
