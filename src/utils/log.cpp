#include "utils/log.h"

#include <winpr/wlog.h>

static_assert(KYT_LOG_TRACE == WLOG_TRACE && KYT_LOG_WARN == WLOG_WARN && KYT_LOG_OFF == WLOG_OFF);

KytLogger* KytLog_Get(const char* name)
{
    return reinterpret_cast<KytLogger*>(WLog_Get(name));
}

bool KytLog_IsLevelActive(KytLogger* logger, int level)
{
    return logger && level >= 0 && WLog_IsLevelActive(reinterpret_cast<wLog*>(logger), static_cast<DWORD>(level));
}

void KytLog_PrintVA(KytLogger* logger, int level, const char* file, int line, const char* function,
                    const char* format, va_list args)
{
    if (!KytLog_IsLevelActive(logger, level))
        return;
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    WLog_PrintMessage(reinterpret_cast<wLog*>(logger), WLOG_MESSAGE_TEXT, static_cast<DWORD>(level),
                      static_cast<DWORD>(line), file, function, "%s", text);
}

void KytLog_Print(KytLogger* logger, int level, const char* file, int line, const char* function,
                  const char* format, ...)
{
    va_list args;
    va_start(args, format);
    KytLog_PrintVA(logger, level, file, line, function, format, args);
    va_end(args);
}
