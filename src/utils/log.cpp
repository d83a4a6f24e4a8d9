#include "utils/log.h"

#include "utils/env.h"

#include <winpr/wlog.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

static_assert(KYT_LOG_TRACE == WLOG_TRACE && KYT_LOG_WARN == WLOG_WARN && KYT_LOG_OFF == WLOG_OFF);

const char* const KYT_LOG_LEVEL_NAMES[7] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};

struct KytPkiError {
    std::string description;
};

namespace {

// The bridge prints under the record's target but with its own source position.
constexpr int kBridgeLine = 32;
constexpr const char* kBridgeFile = "utils/log.cpp";
constexpr const char* kBridgeFunction = "KytLogBridge_Log";
// Logger of the program's utility module, under which the PKI failures are logged.
constexpr const char* kUtilityTarget = "kyt::utils";

std::atomic<KytLogFacadeLogger> g_facadeLogger{nullptr};
std::atomic<int> g_facadeMaxLevel{KYT_LOG_FACADE_OFF};

void SetIfUnset(const char* name, const char* value)
{
    if (value && !KytEnv_Exists(name))
        KytEnv_Set(name, value);
}

const char* LastComponent(const char* path)
{
    if (!path)
        return nullptr;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void BridgeLog(const KytLogFacadeRecord* record)
{
    if (!record || record->level <= KYT_LOG_FACADE_OFF || record->level > KytLogFacade_GetMaxLevel())
        return;
    if (record->target.find('\0') != std::string_view::npos || record->message.find('\0') != std::string_view::npos)
        return;
    try {
        const std::string target(record->target);
        const std::string message(record->message);
        KytLog_PrintMessage(target.c_str(), KYT_LOG_FACADE_TRACE - record->level, kBridgeLine, kBridgeFile,
                            kBridgeFunction, message.c_str());
    } catch (const std::bad_alloc&) {
    }
}

int FacadeLevelOf(int wlogLevel)
{
    switch (wlogLevel) {
    case KYT_LOG_TRACE:
        return KYT_LOG_FACADE_TRACE;
    case KYT_LOG_DEBUG:
        return KYT_LOG_FACADE_DEBUG;
    case KYT_LOG_INFO:
        return KYT_LOG_FACADE_INFO;
    case KYT_LOG_WARN:
        return KYT_LOG_FACADE_WARN;
    case KYT_LOG_ERROR:
    case KYT_LOG_FATAL:
        return KYT_LOG_FACADE_ERROR;
    default:
        return KYT_LOG_FACADE_OFF;
    }
}

int InstallBridge(int wlogLevel)
{
    const int maxLevel = FacadeLevelOf(wlogLevel);
    if (maxLevel == KYT_LOG_FACADE_OFF)
        return 1;
    if (!KytLogFacade_SetLogger(BridgeLog))
        return -1;
    KytLogFacade_SetMaxLevel(maxLevel);
    return 1;
}

int LogPkiError(const char* prefix, KytPkiError* error)
{
    try {
        std::string text(prefix);
        if (error)
            text += error->description;
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, kUtilityTarget, text);
    } catch (const std::bad_alloc&) {
    }
    KytPkiError_Free(error);
    return 1;
}

} // namespace

KytLogger* KytLog_Get(const char* name)
{
    return reinterpret_cast<KytLogger*>(WLog_Get(name));
}

bool KytLog_IsLevelActive(KytLogger* logger, int level)
{
    return logger && level >= 0 && WLog_IsLevelActive(reinterpret_cast<wLog*>(logger), static_cast<DWORD>(level));
}

void KytLog_PrintVA(KytLogger* logger, int level, const char* file, int line, const char* function, const char* format,
                    va_list args)
{
    if (!KytLog_IsLevelActive(logger, level))
        return;
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    WLog_PrintMessage(reinterpret_cast<wLog*>(logger), WLOG_MESSAGE_TEXT, static_cast<DWORD>(level),
                      static_cast<DWORD>(line), file, function, "%s", text);
}

void KytLog_Print(KytLogger* logger, int level, const char* file, int line, const char* function, const char* format,
                  ...)
{
    va_list args;
    va_start(args, format);
    KytLog_PrintVA(logger, level, file, line, function, format, args);
    va_end(args);
}

int KytLog_Init(int level, const char* filter, const char* logFolder, const char* logFile)
{
    if (level < KYT_LOG_TRACE || level > KYT_LOG_OFF)
        level = KYT_LOG_OFF;
    SetIfUnset("WLOG_LEVEL", KytLog_GetWLogLevel(level));
    SetIfUnset("WLOG_FILTER", filter);
    SetIfUnset("WLOG_PREFIX", KYT_LOG_PREFIX);
    SetIfUnset("WLOG_APPENDER", KYT_LOG_APPENDER);
    SetIfUnset("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH", logFolder);
    SetIfUnset("WLOG_FILEAPPENDER_OUTPUT_FILE_NAME", LastComponent(logFile));
    WLog_GetRoot(); // WLog reads the variables when it creates the root logger
    return InstallBridge(level);
}

const char* KytLog_GetWLogLevel(int level)
{
    if (level < KYT_LOG_TRACE || level > KYT_LOG_OFF)
        return KYT_LOG_LEVEL_NAMES[KYT_LOG_TRACE];
    return KYT_LOG_LEVEL_NAMES[level];
}

void KytLog_PrintMessage(const char* name, int level, int line, const char* file, const char* function,
                         const char* text)
{
    if (!name || !text || level < KYT_LOG_TRACE || level >= KYT_LOG_OFF)
        return;
    wLog* logger = WLog_Get(name);
    if (!logger || static_cast<DWORD>(level) < WLog_GetLogLevel(logger))
        return;
    WLog_PrintMessage(logger, WLOG_MESSAGE_TEXT, static_cast<DWORD>(level), static_cast<DWORD>(line), file, function,
                      "%s", text);
}

bool KytLogFacade_SetLogger(KytLogFacadeLogger logger)
{
    KytLogFacadeLogger expected = nullptr;
    return logger && g_facadeLogger.compare_exchange_strong(expected, logger);
}

void KytLogFacade_SetMaxLevel(int level)
{
    if (level < KYT_LOG_FACADE_OFF)
        level = KYT_LOG_FACADE_OFF;
    if (level > KYT_LOG_FACADE_TRACE)
        level = KYT_LOG_FACADE_TRACE;
    g_facadeMaxLevel.store(level);
}

int KytLogFacade_GetMaxLevel()
{
    return g_facadeMaxLevel.load();
}

void KytLogFacade_Log(int level, std::string_view target, std::string_view message)
{
    if (level <= KYT_LOG_FACADE_OFF || level > KytLogFacade_GetMaxLevel())
        return;
    KytLogFacadeLogger logger = g_facadeLogger.load();
    if (!logger)
        return;
    const KytLogFacadeRecord record{level, target, message};
    logger(&record);
}

void KytLogFacade_LogF(int level, std::string_view target, const char* format, ...)
{
    if (!format || level <= KYT_LOG_FACADE_OFF || level > KytLogFacade_GetMaxLevel())
        return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length >= 0) {
        try {
            std::string text(static_cast<size_t>(length) + 1, '\0');
            vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<size_t>(length));
            KytLogFacade_Log(level, target, text);
        } catch (const std::bad_alloc&) {
        }
    }
    va_end(args);
}

KytPkiError* KytPkiError_New(const char* description)
{
    KytPkiError* error = new (std::nothrow) KytPkiError;
    if (!error)
        return nullptr;
    try {
        error->description = description ? description : "";
    } catch (const std::bad_alloc&) {
        delete error;
        return nullptr;
    }
    return error;
}

void KytPkiError_Free(KytPkiError* error)
{
    delete error;
}

int KytLog_FromJwtError(KytPkiError* error)
{
    return LogPkiError("JWT error: ", error);
}

int KytLog_FromKeyError(KytPkiError* error)
{
    return LogPkiError("key error: ", error);
}

int KytLog_FromHttpSignatureError(KytPkiError* error)
{
    return LogPkiError("http signature error: ", error);
}

int KytLog_FromCsrError(KytPkiError* error)
{
    return LogPkiError("csr error: ", error);
}
