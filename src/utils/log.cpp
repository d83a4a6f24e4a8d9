#include "utils/log.h"

#include "utils/env.h"

#include <winpr/wlog.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

// WLog makes a logger on its first lookup and adds it to the root's list without a lock of its own: two threads
// whose first line comes at once (the workers of channels that start together) would corrupt that list. Every
// lookup of ours goes through this lock.
std::mutex g_lookupLock;

wLog* Lookup(const char* name)
{
    std::lock_guard<std::mutex> guard(g_lookupLock);
    return WLog_Get(name);
}

std::atomic<KytLogFacadeLogger> g_facadeLogger{nullptr};
std::atomic<int> g_facadeMaxLevel{KYT_LOG_FACADE_OFF};
// Set by the first KytLog_Init, which applies the configuration to the root logger.
std::atomic<bool> g_rootConfigured{false};

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendByteEscape(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// The length of the well-formed UTF-8 sequence at the front of `text` (no overlong form, no surrogate, at most
// U+10FFFF), 0 when it is not one; its code point in `point`.
size_t Utf8SequenceAt(std::string_view text, uint32_t* point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t value = 0;
    uint32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *point = value;
    return length;
}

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

// The appender types by the names WLOG_APPENDER takes; false for a name WLog does not know.
bool AppenderTypeOf(const char* name, DWORD* type)
{
    static const struct {
        const char* name;
        DWORD type;
    } kTypes[] = {{"CONSOLE", WLOG_APPENDER_CONSOLE},   {"FILE", WLOG_APPENDER_FILE},
                  {"BINARY", WLOG_APPENDER_BINARY},     {"SYSLOG", WLOG_APPENDER_SYSLOG},
                  {"JOURNALD", WLOG_APPENDER_JOURNALD}, {"UDP", WLOG_APPENDER_UDP}};
    for (const auto& t : kTypes)
        if (name && std::strcmp(name, t.name) == 0) {
            *type = t.type;
            return true;
        }
    return false;
}

struct EnvText {
    explicit EnvText(const char* name) : value(KytEnv_GetString(name)) {}
    ~EnvText() { std::free(value); }
    EnvText(const EnvText&) = delete;
    EnvText& operator=(const EnvText&) = delete;
    char* value;
};

// WLog reads its variables only when it makes its root logger, and whatever logs before the set-up (finding the
// folders, reading the settings) makes it with WLog's defaults: every line on standard output, a prefix without the
// date. So the variables are applied to the root as well: its level and filters, and a new appender of the named
// type, which reads the file variables and the prefix when it is made. A log file that cannot be opened leaves the
// lines on the console, with a line that says so.
void ConfigureRoot()
{
    wLog* root = WLog_GetRoot();
    if (!root)
        return;
    const EnvText level("WLOG_LEVEL");
    if (level.value)
        WLog_SetStringLogLevel(root, level.value);
    const EnvText filter("WLOG_FILTER");
    if (filter.value && *filter.value)
        WLog_AddStringLogFilters(filter.value);
    const EnvText appender("WLOG_APPENDER");
    DWORD type = WLOG_APPENDER_CONSOLE;
    bool fellBack = false;
    if (AppenderTypeOf(appender.value, &type) && WLog_SetLogAppenderType(root, type) && !WLog_OpenAppender(root) &&
        type != WLOG_APPENDER_CONSOLE) {
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CONSOLE);
        fellBack = true;
    }
    const EnvText prefix("WLOG_PREFIX");
    wLogLayout* layout = WLog_GetLogLayout(root);
    if (prefix.value && layout)
        WLog_Layout_SetPrefixFormat(root, layout, prefix.value);
    if (fellBack) {
        const EnvText folder("WLOG_FILEAPPENDER_OUTPUT_FILE_PATH");
        const EnvText name("WLOG_FILEAPPENDER_OUTPUT_FILE_NAME");
        try {
            const std::string text = std::string("the log file ") + (folder.value ? folder.value : "") + "/" +
                                     (name.value ? name.value : "") + " cannot be opened; logging to the console";
            KytLog_PrintMessage("KytLog", KYT_LOG_WARN, __LINE__, __FILE__, __func__, text.c_str());
        } catch (const std::bad_alloc&) {
        }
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
    return reinterpret_cast<KytLogger*>(Lookup(name));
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
    try {
        const std::string escaped = KytLog_EscapeText(text);
        WLog_PrintMessage(reinterpret_cast<wLog*>(logger), WLOG_MESSAGE_TEXT, static_cast<DWORD>(level),
                          static_cast<DWORD>(line), file, function, "%s", escaped.c_str());
    } catch (const std::bad_alloc&) {
    }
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
    {
        std::lock_guard<std::mutex> guard(g_lookupLock);
        WLog_GetRoot(); // WLog reads the variables when it creates the root logger
    }
    if (!g_rootConfigured.exchange(true))
        ConfigureRoot();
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
    wLog* logger = Lookup(name);
    if (!logger || static_cast<DWORD>(level) < WLog_GetLogLevel(logger))
        return;
    try {
        const std::string escaped = KytLog_EscapeText(text);
        WLog_PrintMessage(logger, WLOG_MESSAGE_TEXT, static_cast<DWORD>(level), static_cast<DWORD>(line), file,
                          function, "%s", escaped.c_str());
    } catch (const std::bad_alloc&) {
    }
}

std::string KytLog_EscapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        switch (byte) {
        case '\n':
            out += "\\n";
            ++at;
            continue;
        case '\r':
            out += "\\r";
            ++at;
            continue;
        case '\t': // lays out listings of the protocol traces; it neither ends the line nor steers a terminal
            out += '\t';
            ++at;
            continue;
        default:
            break;
        }
        uint32_t point = 0;
        const size_t length = byte >= 0x80 ? Utf8SequenceAt(text.substr(at), &point) : 0;
        if (length == 0) { // the other C0 controls, DEL, and a byte that is not part of well-formed UTF-8
            AppendByteEscape(out, byte);
            ++at;
            continue;
        }
        // The C1 controls and the line and paragraph separators would break or steer the line as well.
        if ((point >= 0x80 && point <= 0x9F) || point == 0x2028 || point == 0x2029) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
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
