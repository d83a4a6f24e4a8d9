// Module loggers over WinPR's WLog: one logger per module name, looked up once
// per call site; every record carries level, file, line and function.
// KytLog_Init configures WLog through its WLOG_* environment variables at
// start-up and installs the bridge that carries the records of the logging
// facade (used by the service modules) into WLog.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

enum KytLogLevel : int {
    KYT_LOG_TRACE = 0,
    KYT_LOG_DEBUG = 1,
    KYT_LOG_INFO = 2,
    KYT_LOG_WARN = 3,
    KYT_LOG_ERROR = 4,
    KYT_LOG_FATAL = 5,
    KYT_LOG_OFF = 6,
};

// The level names, indexed by KytLogLevel.
extern const char* const KYT_LOG_LEVEL_NAMES[7];

// The WLog variables that KytLog_Init fills when the environment does not hold them.
constexpr const char* KYT_LOG_PREFIX = "[%yr-%mo-%dy] [%hr:%mi:%se:%ml] [%pid:%tid] [%lv][%mn] - ";
constexpr const char* KYT_LOG_APPENDER = "FILE";

// Levels of the logging facade; the facade's maximum level is 0 (off) to 5.
enum KytLogFacadeLevel : int {
    KYT_LOG_FACADE_OFF = 0,
    KYT_LOG_FACADE_ERROR = 1,
    KYT_LOG_FACADE_WARN = 2,
    KYT_LOG_FACADE_INFO = 3,
    KYT_LOG_FACADE_DEBUG = 4,
    KYT_LOG_FACADE_TRACE = 5,
};

// One record of the facade: target is the module path of the code that logged.
struct KytLogFacadeRecord {
    int level;
    std::string_view target;
    std::string_view message;
};

using KytLogFacadeLogger = void (*)(const KytLogFacadeRecord* record);

struct KytLogger; // a WLog logger

KytLogger* KytLog_Get(const char* name);
bool KytLog_IsLevelActive(KytLogger* logger, int level);
void KytLog_Print(KytLogger* logger, int level, const char* file, int line, const char* function, const char* format,
                  ...) __attribute__((format(printf, 6, 7)));
void KytLog_PrintVA(KytLogger* logger, int level, const char* file, int line, const char* function, const char* format,
                    va_list args) __attribute__((format(printf, 6, 0)));

// The text as one log line shows it: newline and carriage return as \n and \r, the C0 controls but tab, DEL and
// every byte outside well-formed UTF-8 as \xHH, the C1 controls and U+2028/U+2029 as \uHHHH; printable
// ASCII and the rest of UTF-8 stay as they are. KytLog_Print and KytLog_PrintMessage escape every message so, so a
// text from a peer, a file or the command line cannot end its line and forge the next one. May throw bad_alloc.
std::string KytLog_EscapeText(std::string_view text);

// Sets the unset WLOG_* variables (level, filter when given, prefix, file appender in logFolder with the last
// component of logFile), creates WLog's root logger and installs the bridge at the same level; 1, or -1 when a
// facade logger was registered before. A level above 6, or below 0, counts as OFF. The first call also applies the
// variables to the root logger, which someone may have made (with WLog's defaults) by logging before it.
int KytLog_Init(int level, const char* filter, const char* logFolder, const char* logFile);
// The level's name; "TRACE" for an index outside 0 to 6.
const char* KytLog_GetWLogLevel(int level);
// Prints one finished text (never read as a format) under the named logger, when its level passes.
void KytLog_PrintMessage(const char* name, int level, int line, const char* file, const char* function,
                         const char* text);

// The facade: one logger registered once per process (false when one is registered already) and one atomic
// maximum level; KytLogFacade_Log drops records above it and hands the others to the registered logger.
bool KytLogFacade_SetLogger(KytLogFacadeLogger logger);
void KytLogFacade_SetMaxLevel(int level);
int KytLogFacade_GetMaxLevel();
void KytLogFacade_Log(int level, std::string_view target, std::string_view message);
void KytLogFacade_LogF(int level, std::string_view target, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// An error of the PKI package: a description owned by the error.
struct KytPkiError;
KytPkiError* KytPkiError_New(const char* description); // NULL when memory runs out
void KytPkiError_Free(KytPkiError* error);

// Log "<kind> error: <description>" at error level through the facade under the utility module's logger, free the
// error and return the entry points' error code 1.
int KytLog_FromJwtError(KytPkiError* error);
int KytLog_FromKeyError(KytPkiError* error);
int KytLog_FromHttpSignatureError(KytPkiError* error);
int KytLog_FromCsrError(KytPkiError* error);

#define KYT_LOG(name, level, ...)                                                                                      \
    do {                                                                                                               \
        static KytLogger* const kyt_logger_ = KytLog_Get(name);                                                        \
        if (KytLog_IsLevelActive(kyt_logger_, level))                                                                  \
            KytLog_Print(kyt_logger_, level, __FILE__, __LINE__, __func__, __VA_ARGS__);                               \
    } while (0)

#define KYT_LOG_T(name, ...) KYT_LOG(name, KYT_LOG_TRACE, __VA_ARGS__)
#define KYT_LOG_D(name, ...) KYT_LOG(name, KYT_LOG_DEBUG, __VA_ARGS__)
#define KYT_LOG_I(name, ...) KYT_LOG(name, KYT_LOG_INFO, __VA_ARGS__)
#define KYT_LOG_W(name, ...) KYT_LOG(name, KYT_LOG_WARN, __VA_ARGS__)
#define KYT_LOG_E(name, ...) KYT_LOG(name, KYT_LOG_ERROR, __VA_ARGS__)
#define KYT_LOG_F(name, ...) KYT_LOG(name, KYT_LOG_FATAL, __VA_ARGS__)
