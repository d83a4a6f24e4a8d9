// Module loggers over WinPR's WLog: one logger per module name, looked up once
// per call site; every record carries level, file, line and function.
#pragma once

#include <cstdarg>

enum KytLogLevel : int {
    KYT_LOG_TRACE = 0,
    KYT_LOG_DEBUG = 1,
    KYT_LOG_INFO = 2,
    KYT_LOG_WARN = 3,
    KYT_LOG_ERROR = 4,
    KYT_LOG_FATAL = 5,
    KYT_LOG_OFF = 6,
};

struct KytLogger;  // a WLog logger

KytLogger* KytLog_Get(const char* name);
bool KytLog_IsLevelActive(KytLogger* logger, int level);
void KytLog_Print(KytLogger* logger, int level, const char* file, int line, const char* function,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
void KytLog_PrintVA(KytLogger* logger, int level, const char* file, int line, const char* function,
                    const char* format, va_list args) __attribute__((format(printf, 6, 0)));

#define KYT_LOG(name, level, ...)                                                      \
    do {                                                                               \
        static KytLogger* const kyt_logger_ = KytLog_Get(name);                        \
        if (KytLog_IsLevelActive(kyt_logger_, level))                                  \
            KytLog_Print(kyt_logger_, level, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

#define KYT_LOG_T(name, ...) KYT_LOG(name, KYT_LOG_TRACE, __VA_ARGS__)
#define KYT_LOG_D(name, ...) KYT_LOG(name, KYT_LOG_DEBUG, __VA_ARGS__)
#define KYT_LOG_I(name, ...) KYT_LOG(name, KYT_LOG_INFO, __VA_ARGS__)
#define KYT_LOG_W(name, ...) KYT_LOG(name, KYT_LOG_WARN, __VA_ARGS__)
#define KYT_LOG_E(name, ...) KYT_LOG(name, KYT_LOG_ERROR, __VA_ARGS__)
#define KYT_LOG_F(name, ...) KYT_LOG(name, KYT_LOG_FATAL, __VA_ARGS__)
