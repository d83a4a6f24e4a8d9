/*
 * Keeps settings as one JSON document in insertion order, reads and writes them through a table of
 * typed keys, and stores them in a private file. A table getter goes through ReadKey, which asks
 * the chained objects, then the own document, then the default; a table setter goes through
 * WriteKey and changes memory, not the file. Loading, chaining, refreshing and
 * KytSettings_WriteFile are the calls that touch the file, and writing first swaps the file's own
 * values back in for run-only keys. Nothing here locks, and returned texts point into the object,
 * so copy them before the next change.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cmdline.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLogTag = "KytSettings";

} // namespace

// The chain holds raw pointers that the destructor does not free, so an object has to end in
// KytSettings_Free and be duplicated with KytSettings_Clone; a plain copy would leave two owners
// of the same chained objects.
struct KytSettings {
    std::string filePath;
    Json document = Json::object(); // key operations work on it only while its top level is an object
    // The values from here to `changed` live in memory: the writer prints `document` and nothing
    // else. An unset optional reads back as NULL, which differs from an empty text.
    std::optional<std::string> invitationLink;
    std::optional<std::string> uniqueLink;
    std::optional<std::string> targetPassword;
    uint32_t authenticationType = 0;
    KytGuid bookmark{};
    bool automatedMode = false;
    // Raised by NotifyKey and KytSettings_SetLanguageId, lowered by KytSettings_EditEnter. Plain
    // setters leave it alone.
    bool changed = false;
    std::vector<KytSettings*> chain; // owned; index 0 is searched first
    // Keys whose value is for this run only (a password given on the command line), with what the file holds there
    // (nothing: the file has no such member). Writes put the file's value back in place of the run's.
    struct RunOnly {
        std::string name;
        std::optional<Json> fileValue;
    };
    // Names are unique: both functions that add an entry look for the name first, so the value
    // captured first stays.
    std::vector<RunOnly> runOnly;
    // Why the last load refused a file that is there (not a regular file, too large, nested too deep); empty when
    // it loaded, was missing or merely did not parse.
    std::string loadProblem;
};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Key table

struct KeyRow {
    int type; // KYT_SETTINGS_TYPE_*, 0 ends the table
    const char* name;
    bool chainable;
    int32_t min;
    int32_t max; // 0: never clamped
    // BOOL and INT rows keep their default here and leave defaultText NULL; STRING rows keep it in
    // defaultText and have 0 here.
    uint32_t defaultNumber;
    const char* defaultText;
};

// KYT_SETTINGS_KEYS calls the macro it is given once per key. The type word of the entry is pasted
// onto these names, so BOOL, INT or STR picks both the type constant and the way the default fills
// the last two KeyRow members: a BOOL default of true becomes `1u, nullptr`.
#define KYT_SK_TYPEID_BOOL KYT_SETTINGS_TYPE_BOOL
#define KYT_SK_TYPEID_INT KYT_SETTINGS_TYPE_INT
#define KYT_SK_TYPEID_STR KYT_SETTINGS_TYPE_STRING
#define KYT_SK_DEFAULT_BOOL(d) (d) ? 1u : 0u, nullptr
#define KYT_SK_DEFAULT_INT(d) static_cast<uint32_t>(d), nullptr
#define KYT_SK_DEFAULT_STR(d) 0u, d
#define KYT_SK_ROW(access, type, accessor, name, chainable, min, max, def)                                             \
    {KYT_SK_TYPEID_##type, name, chainable, min, max, KYT_SK_DEFAULT_##type(def)},
// This table and KeyIndex below expand the same list in the same order, which is what makes
// kKeys[Key_X] the row of X. The added row of type 0 stops the loops that walk the table by
// pointer.
constexpr KeyRow kKeys[] = {KYT_SETTINGS_KEYS(KYT_SK_ROW){0, nullptr, false, 0, 0, 0, nullptr}};
static_assert(std::size(kKeys) == 89, "88 keys and the end row");

#define KYT_SK_INDEX(access, type, accessor, name, chainable, min, max, def) Key_##accessor,
enum KeyIndex : size_t { KYT_SETTINGS_KEYS(KYT_SK_INDEX) KeyCount };

// Ignores case, while lookups in the document compare names exactly. A name typed loosely
// therefore has to be turned into the table's spelling before it is used on the document.
const KeyRow* FindRow(const char* name)
{
    if (!name)
        return nullptr;
    for (const KeyRow* row = kKeys; row->type != 0; ++row) {
        if (KytString_IEquals(row->name, name))
            return row;
    }
    return nullptr;
}

// The reset list of a file whose SchemaVersion is 0, in its order.
constexpr KeyIndex kSchemaResetKeys[] = {Key_SchemaVersion,
                                         Key_SourcePort,
                                         Key_SourceHostname,
                                         Key_SourceUsername,
                                         Key_SourcePassword,
                                         Key_TargetPort,
                                         Key_TargetHostname,
                                         Key_TargetId,
                                         Key_TargetUsername,
                                         Key_VazEnabled,
                                         Key_VazOnDemand,
                                         Key_VazUrl,
                                         Key_VazId,
                                         Key_VazToken,
                                         Key_ElevationPrompt,
                                         Key_EncryptionEnabled,
                                         Key_FriendlyName,
                                         Key_AutoLaunchOnUserLogon,
                                         Key_ShowMainWindowOnLaunch,
                                         Key_MinimizeToNotificationArea,
                                         Key_LanguageAuto,
                                         Key_Language,
                                         Key_GeneratedPasswordCharSet,
                                         Key_GeneratedPasswordLength,
                                         Key_GeneratedPasswordReuse,
                                         Key_GeneratedPasswordAutoReset,
                                         Key_PersonalPassword,
                                         Key_PersonalPasswordType,
                                         Key_AllowPersonalPassword,
                                         Key_AllowNoPassword,
                                         Key_AllowSystemAuth,
                                         Key_QualityMode,
                                         Key_MaxFrameRate,
                                         Key_DesktopWidth,
                                         Key_DesktopHeight,
                                         Key_LoggingLevel,
                                         Key_FileDownloadPath,
                                         Key_ChatLogEnabled,
                                         Key_ChatLogPath,
                                         Key_VersionCheck,
                                         Key_AccessControlViewing,
                                         Key_AccessControlInteract,
                                         Key_AccessControlClipboard,
                                         Key_AccessControlFileTransfer,
                                         Key_AccessControlExec,
                                         Key_AccessControlChat,
                                         Key_AnalyticsEnabled,
                                         Key_AutomationEnabled,
                                         Key_ForceRelay,
                                         Key_UdpTransport,
                                         Key_PreferRelay};

struct LanguageName {
    int id;
    const char* code;
};
// Entry 0 is also the fallback in both directions: an unknown code gives id 1 and an unknown id
// gives "en". Moving another language to the front changes both.
constexpr LanguageName kLanguages[] = {{1, "en"}, {2, "fr"},    {3, "de"},   {4, "it"},
                                       {5, "pl"}, {6, "zh-CN"}, {7, "zh-TW"}};

// ---------------------------------------------------------------------------------------------------------------
// Dotted names over the document

const Json* Member(const Json& object, std::string_view key)
{
    // A value that is not an object has no members, so a path running through a number or a text
    // ends as "not found" instead of throwing.
    if (!object.is_object())
        return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == key)
            return &it.value();
    }
    return nullptr;
}

// Goes down one object per dot: "a.b" takes member "a" of the document, then member "b" of that. A
// member holding JSON null is found; NULL is returned when a part is absent or a middle part is
// not an object. The pointer lies inside the document and must not be kept across a change to it.
const Json* FindDotted(const Json& document, std::string_view name)
{
    const Json* current = &document;
    for (;;) {
        const size_t dot = name.find('.');
        // On the last part `dot` is npos, and substr then takes the whole rest of the name.
        current = Member(*current, name.substr(0, dot));
        if (!current || dot == std::string_view::npos)
            return current;
        name.remove_prefix(dot + 1);
    }
}

// Stores the value under the dotted name, creating intermediate objects; FALSE when a part of the path is there
// but not an object. May throw std::bad_alloc.
bool StoreDotted(Json& document, std::string_view name, Json value)
{
    Json* current = &document;
    for (;;) {
        // A refusal leaves the document as it was. Whatever lies below a newly created object is
        // new too, so a value that blocks the path can be met only before anything has been
        // created.
        if (!current->is_object())
            return false;
        const size_t dot = name.find('.');
        // operator[] adds a missing member as null, which the check below turns into an object
        // when more parts follow. A null already stored in the middle of a path is replaced in the
        // same way.
        Json& slot = (*current)[std::string(name.substr(0, dot))];
        if (dot == std::string_view::npos) {
            slot = std::move(value);
            return true;
        }
        if (slot.is_null())
            slot = Json::object();
        current = &slot;
        name.remove_prefix(dot + 1);
    }
}

// Removes the member under the dotted name when it is there.
void RemoveDotted(Json& document, std::string_view name)
{
    Json* current = &document;
    for (;;) {
        if (!current->is_object())
            return;
        const size_t dot = name.find('.');
        const std::string key(name.substr(0, dot));
        auto it = current->find(key);
        if (it == current->end())
            return;
        if (dot == std::string_view::npos) {
            // Parent objects stay, even when this leaves them empty.
            current->erase(it);
            return;
        }
        current = &it.value();
        name.remove_prefix(dot + 1);
    }
}

// An empty optional means there is no such member, which is not the same as a member holding null;
// RestoreDotted relies on the difference to choose between storing and removing.
std::optional<Json> CopyDotted(const Json& document, std::string_view name)
{
    const Json* value = FindDotted(document, name);
    return value ? std::optional<Json>(*value) : std::nullopt;
}

// Puts the value (or its absence) under the dotted name.
void RestoreDotted(Json& document, std::string_view name, const std::optional<Json>& value)
{
    if (value)
        StoreDotted(document, name, *value);
    else
        RemoveDotted(document, name);
}

// ---------------------------------------------------------------------------------------------------------------
// Typed reads and writes

// The stored member when it has the row's JSON type.
const Json* Held(const KytSettings* settings, const KeyRow& row)
{
    const Json* value = FindDotted(settings->document, row.name);
    // A member of another type is treated as if it were absent, so a text stored under an int key
    // reads as the default.
    if (!value)
        return nullptr;
    switch (row.type) {
    case KYT_SETTINGS_TYPE_BOOL:
        return value->is_boolean() ? value : nullptr;
    case KYT_SETTINGS_TYPE_INT:
        // Fractions count as well: 2.9 stored under an int key is held here and read as 2.
        return value->is_number() ? value : nullptr;
    case KYT_SETTINGS_TYPE_STRING:
        return value->is_string() ? value : nullptr;
    default:
        return nullptr;
    }
}

// A JSON number truncated toward zero to 64 bits; its low 32 bits.
uint32_t NumberLow32(const Json& value)
{
    // The unsigned test comes first because is_number_integer is also true for unsigned numbers,
    // and those above INT64_MAX do not fit an int64_t. By this rule a stored -1 reads as
    // 4294967295 and 4294967296 reads as 0.
    if (value.is_number_unsigned())
        return static_cast<uint32_t>(value.get<uint64_t>());
    if (value.is_number_integer())
        return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
    const double number = value.get<double>();
    int64_t truncated = 0;
    // Converting NaN or an out-of-range double to int64_t is undefined, so these cases get a value
    // first. Numbers past a limit take that limit, whose low 32 bits are 4294967295 at the top and
    // 0 at the bottom.
    if (std::isnan(number))
        truncated = 0;
    else if (number >= 9223372036854775807.0)
        truncated = INT64_MAX;
    else if (number <= -9223372036854775808.0)
        truncated = INT64_MIN;
    else
        truncated = static_cast<int64_t>(number);
    return static_cast<uint32_t>(static_cast<uint64_t>(truncated));
}

// Has no general body, so the types specialised below are the ones that can be read. The JSON type
// must have been checked with Held before: nlohmann's get throws on a mismatch.
template <typename T> T FromJson(const Json& value);
template <> bool FromJson<bool>(const Json& value)
{
    return value.get<bool>();
}
template <> uint32_t FromJson<uint32_t>(const Json& value)
{
    return NumberLow32(value);
}
template <> const char* FromJson<const char*>(const Json& value)
{
    // Taken by reference, because get<std::string>() would return a temporary and leave the
    // pointer dangling. The text belongs to the document and lasts until the member is replaced or
    // the file is loaded again.
    return value.get_ref<const std::string&>().c_str();
}

template <typename T> T DefaultOf(const KeyRow& row);
template <> bool DefaultOf<bool>(const KeyRow& row)
{
    return row.defaultNumber != 0;
}
template <> uint32_t DefaultOf<uint32_t>(const KeyRow& row)
{
    return row.defaultNumber;
}
template <> const char* DefaultOf<const char*>(const KeyRow& row)
{
    return row.defaultText;
}

// Clamping of int keys, as unsigned numbers, only when the maximum is above 0.
template <typename T> T Clamp(const KeyRow&, T value)
{
    return value;
}
// Comparing unsigned means a stored -1 arrives as 4294967295 and is cut to the maximum, not raised
// to the minimum. With min 1 and max 60, 0 becomes 1, 61 becomes 60 and -1 becomes 60.
template <> uint32_t Clamp<uint32_t>(const KeyRow& row, uint32_t value)
{
    if (row.max > 0) {
        if (value > static_cast<uint32_t>(row.max))
            return static_cast<uint32_t>(row.max);
        if (value < static_cast<uint32_t>(row.min))
            return static_cast<uint32_t>(row.min);
    }
    return value;
}

// Equality of the write rule: texts must both be there.
template <typename T> bool Equal(T a, T b)
{
    return a == b;
}
// The general version would compare addresses. NULL equals nothing here, so WriteKey never takes a
// text for a NULL default and skips storing it.
template <> bool Equal<const char*>(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

// Difference of the chain rule: NULL differs from any text but not from NULL.
template <typename T> bool Differs(T a, T b)
{
    return a != b;
}
template <> bool Differs<const char*>(const char* a, const char* b)
{
    // With at least one side NULL the pointers themselves give the answer: two NULLs are the same,
    // a NULL and a text are not.
    if (!a || !b)
        return a != b;
    return std::strcmp(a, b) != 0;
}

// Gives the effective value. For a chainable key the chained objects are asked in order, each
// through this same function, so its own chain counts too; then comes the own document, then the
// default. Take a default of 30 and an own value of 60: a chained object without the key answers
// 30 and is passed over, while one that holds 30 explicitly wins over the 60. NULL settings give
// the default.
template <typename T> T ReadKey(const KytSettings* settings, const KeyRow& row)
{
    // Clamped like a chained answer, so that the comparison below sees a difference in value and
    // not one made by clamping.
    const T fallback = Clamp<T>(row, DefaultOf<T>(row));
    if (!settings)
        return fallback;
    if (row.chainable) {
        for (const KytSettings* chained : settings->chain) {
            const T value = ReadKey<T>(chained, row);
            // Held recognises a chained object that spells out the default. Differs recognises a
            // value that came from that object's own chain, where Held on the object itself finds
            // nothing.
            if (Held(chained, row) || Differs<T>(value, fallback))
                return value;
        }
    }
    // Limits are applied on reading, since WriteKey stores numbers as given. The document may
    // therefore hold a number outside the row's range.
    if (const Json* stored = Held(settings, row))
        return Clamp<T>(row, FromJson<T>(*stored));
    return fallback;
}

template <typename T> Json ToJson(T value)
{
    return Json(value);
}
template <> Json ToJson<uint32_t>(uint32_t value)
{
    return Json(static_cast<uint64_t>(value));
}

// Changes the own document and returns 0 for success, unlike the functions that work by name,
// which return 1. The chain is not touched, so a chained object that holds a chainable key still
// wins on the next read.
template <typename T> int WriteKey(KytSettings* settings, const KeyRow& row, T value)
{
    if (!settings || !settings->document.is_object())
        return -1;
    if constexpr (std::is_same_v<T, const char*>) {
        // The writer copies bytes from 0x80 up unchanged and the parser rejects invalid UTF-8, so
        // a single bad text would make the whole file unreadable on the next load.
        if (!value || !KytFile_IsValidUtf8(value))
            return -1;
    }
    // A default is not added where the document does not hold the key, so untouched keys stay out
    // of the file. Once the key is held, its default is stored like any other value: with a
    // default of 30, writing 30 to an empty document does nothing, but writing 60 and then 30
    // leaves 30 stored.
    if (!Held(settings, row) && Equal<T>(value, DefaultOf<T>(row)))
        return 0;
    try {
        return StoreDotted(settings->document, row.name, ToJson<T>(value)) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// Compares with the effective value, chain included, so setting a key to what it already reads as
// neither writes nor raises `changed`. This is what lets KytSettings_EditLeave report whether an
// edit altered anything.
template <typename T> int NotifyKey(KytSettings* settings, const KeyRow& row, T value)
{
    if (!settings)
        return -1;
    if (!Differs<T>(ReadKey<T>(settings, row), value))
        return 0;
    const int result = WriteKey<T>(settings, row, value);
    settings->changed = true;
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Files

enum class ReadStatus { Ok, Missing, Failed };

// Far more than any settings file holds; a larger one is refused rather than read into memory.
constexpr size_t kMaxFileSize = 16u * 1024u * 1024u;
// The settings nest a few levels; a document nested deeper is refused (copying or writing it would recurse that
// deep).
constexpr int kMaxDepth = 64;

// Reads a regular file whole. Opened without blocking, so a FIFO, device or socket in the file's place is refused
// instead of hanging or reading without end; `why` says what was wrong when the read failed.
ReadStatus ReadWholeFile(const char* path, std::string& out, std::string* why = nullptr)
{
    // Stores the reason when the caller asked for one and yields Failed, so each error path is a
    // single expression.
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return ReadStatus::Failed;
    };
    // O_NOCTTY keeps a terminal found at this path from becoming the controlling terminal of the
    // process.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Absence alone is Missing, which MayReplace takes as leave to create the file. Other
        // errors, such as a denied permission, are Failed and keep the file from being replaced.
        if (errno == ENOENT)
            return ReadStatus::Missing;
        return fail(std::strerror(errno));
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the checks hold for the very file that is
    // read, even if another one takes over the name meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd);
        return fail(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(st.st_mode) ? "it is a folder, not a file" : "it is not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return fail("it is larger than " + std::to_string(kMaxFileSize / (1024 * 1024)) + " MiB");
    }
    ReadStatus status = ReadStatus::Ok;
    try {
        out.clear();
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            // A signal interrupted the read before any data came; this is no error, so it is tried
            // again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                status = fail(std::strerror(errno));
                break;
            }
            if (n == 0)
                break;
            if (out.size() + static_cast<size_t>(n) > kMaxFileSize) { // grew while being read
                status = fail("it is larger than " + std::to_string(kMaxFileSize / (1024 * 1024)) + " MiB");
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    } catch (...) {
        // Caught here and not passed on, so that the descriptor is still closed below.
        status = fail("out of memory");
    }
    ::close(fd);
    return status;
}

// write may take less than it is given, so the loop goes on from `done`: if 4096 of 10000 bytes
// were taken, the next call offers the remaining 5904. A call that takes nothing counts as
// failure, as repeating it could loop forever.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// "a/b.json" gives "a" and "b.json" gives ".". "/b.json" needs its own case, because the text
// before its slash is empty; it gives "/".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a 0600 temporary file next to the target, syncs it and renames it into place, so the target is always
// either the old or the whole new text.
bool ReplaceFile(const std::string& path, const std::string& data)
{
    // mkostemp fills in the X's in place, so afterwards this string holds the real name for the
    // rename or the unlink. The shared folder matters because rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data has to reach the disk before the rename makes it visible; in the other order a
    // crash could leave the target's name on an empty or partial file. The first step that fails
    // skips the rest and leaves its errno.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed step. Its own
    // failure counts too, since some file systems report a failed write only then.
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved before unlink can change it. A write that takes zero bytes fails without setting
        // errno; as KytSettings_WriteFile clears errno beforehand, EIO is reported in that case.
        const int error = errno ? errno : EIO; // the caller reports why
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // Syncing the folder makes the rename itself survive a crash. A failure here is not reported,
    // because the new text is already in place.
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

// Whether the text nests arrays and objects deeper than kMaxDepth, told by one pass that stops at the first level
// too many: brackets inside strings and comments do not count. For a text that is valid JSON with comments the
// answer is exact; any other text is refused by the parser anyway.
bool NestsTooDeep(const std::string& text)
{
    int depth = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            // Stops on the closing quote, which the outer loop then steps over. A backslash skips
            // the character after it, so an escaped quote does not end the string.
            for (++i; i < n && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            // close + 1 is the slash of the closing mark, and the outer loop moves past it. A
            // comment that is never closed ends the scan.
            i = close == std::string::npos ? n : close + 1;
        } else if (c == '[' || c == '{') {
            // Level 64 still passes; opening level 65 gives true.
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Reads with comments allowed; a discarded value when the text does not parse or nests deeper than kMaxDepth
// (`tooDeep` then tells): such a document is never built, since copying, comparing or writing it would recurse that
// deep.
Json ParseDocument(const std::string& text, bool* tooDeep = nullptr)
{
    const bool deep = NestsTooDeep(text);
    if (tooDeep)
        *tooDeep = deep;
    if (deep)
        return Json(Json::value_t::discarded);
    // The false turns exceptions off, so bad text yields a discarded value, and the true permits
    // comments. Comments do not become part of the document, so the next write drops them from the
    // file.
    return Json::parse(text, nullptr, false, true);
}

bool IsBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A file that is there but holds text that does not parse (or cannot be read) is kept: overwriting it would lose
// every setting the user has. A missing or empty file may be replaced.
bool MayReplace(const std::string& path)
{
    std::string text;
    switch (ReadWholeFile(path.c_str(), text)) {
    case ReadStatus::Missing:
        return true;
    case ReadStatus::Failed:
        return false;
    case ReadStatus::Ok:
        break;
    }
    // An empty text is not valid JSON, so blankness is tested on its own. Any text that parses may
    // be replaced, whatever its top level is.
    return IsBlank(text) || !ParseDocument(text).is_discarded();
}

// ---------------------------------------------------------------------------------------------------------------
// Writer: members in insertion order, one per line, four spaces per level, "name": value.

void AppendIndent(std::string& out, int depth)
{
    out.append(static_cast<size_t>(depth) * 4, ' ');
}

// Escapes the quote, the backslash and control characters; everything else, UTF-8 sequences
// included, goes out byte for byte.
void AppendQuoted(std::string& out, const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and
        // pass the test below for control characters.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Integers that fit a signed 32-bit number as such, every other number in the six-decimal fixed form; always with a
// point, whatever the locale.
void AppendNumber(std::string& out, const Json& value)
{
    // The largest double has 309 digits before the point; with a sign, the point and six decimals
    // that makes 317 characters.
    char buffer[400];
    std::to_chars_result result{};
    // Tested first because is_number_integer is true for unsigned numbers as well.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        result = std::to_chars(buffer, buffer + sizeof(buffer), number);
        out.append(buffer, result.ptr);
        // 3000000000 is written as 3000000000.000000. It comes back from the file as a
        // floating-point number, and NumberLow32 turns it into 3000000000 again.
        if (number > INT32_MAX)
            out += ".000000";
        return;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        result = std::to_chars(buffer, buffer + sizeof(buffer), number);
        out.append(buffer, result.ptr);
        if (number > INT32_MAX || number < INT32_MIN)
            out += ".000000";
        return;
    }
    const double number = value.get<double>();
    // JSON has no form for NaN or infinity, and to_chars would print words that the parser
    // rejects.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // The range is checked before the conversion because casting a double outside it to int32_t is
    // undefined. 5.0 is written as 5, 2.5 as 2.500000.
    if (number >= INT32_MIN && number <= INT32_MAX && number == std::trunc(number))
        result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<int32_t>(number));
    else
        result = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed, 6);
    if (result.ec == std::errc())
        out.append(buffer, result.ptr);
    else
        out += "0";
}

// Recurses once per level, so the nesting limit that ParseDocument sets for loaded files also
// bounds the stack used here. The caller has already written the indent and the name; this adds
// the value and no line break after it.
void AppendValue(std::string& out, const Json& value, int depth)
{
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool object = value.is_object();
        // Handled apart, as the general path would put a line break and an indent between the two
        // brackets.
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        // Counts down to the last element, which must not be followed by a comma.
        size_t left = value.size();
        for (auto it = value.begin(); it != value.end(); ++it) {
            AppendIndent(out, depth + 1);
            if (object) {
                AppendQuoted(out, it.key());
                out += ": ";
            }
            AppendValue(out, it.value(), depth + 1);
            out += --left ? ",\n" : "\n";
        }
        AppendIndent(out, depth);
        out += object ? '}' : ']';
        return;
    }
    case Json::value_t::string:
        AppendQuoted(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        AppendNumber(out, value);
        return;
    default:
        out += "null";
        return;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Loading

void ApplyFixUps(KytSettings* settings)
{
    // Rebuilds a missing id by setting the hostname once more: the setter splits "pc1:5000" into
    // host "pc1" and port 5000 and stores the id "pc1:5000", provided 5000 is not the default
    // port.
    if (!KytSettings_GetTargetId(settings)) {
        if (const char* host = KytSettings_GetTargetHostname(settings)) {
            const std::string copy(host); // the setter replaces the member the text lives in
            KytSettings_SetTargetHostname(settings, copy.c_str());
        }
    }
    // Hands the setting on through the process environment, where it outlives this object. A
    // variable that is already there wins, whatever its value, and nothing here removes one again
    // when the key is later turned off.
    if (ReadKey<bool>(settings, kKeys[Key_ForceRelay]) && !KytEnv_Exists("FORCE_RELAY"))
        KytEnv_Set("FORCE_RELAY", "1");
    if (KytSettings_GetClientDebugMode(settings) && !KytEnv_Exists("KYT_CLIENT_DEBUG"))
        KytEnv_Set("KYT_CLIENT_DEBUG", "1");
}

// The settings file holds passwords: a file that others may read or write is made private to its owner.
void TightenFile(const char* path)
{
    // One descriptor serves both the check and the change, so they concern the same file even if
    // the path is given to another one in between. Reading rights are enough, as fchmod depends on
    // who owns the file.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return;
    struct stat st {};
    // Any group or other bit counts: mode 0644 has 0044 left under this mask and is tightened,
    // 0600 has nothing left and passes.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
        // A failed change is logged and nothing more; loading goes on.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0)
            KYT_LOG_W(kLogTag, "%s was open to other users (mode %04o): tightened to 0600", path, mode);
        else
            KYT_LOG_W(kLogTag, "%s is open to other users (mode %04o) and cannot be tightened: %s", path, mode,
                      std::strerror(errno));
    }
    ::close(fd);
}

// Parses the file and takes its document: 1, or -1 (the previous document kept when the file does not parse).
// Keys for this run only keep the run's value; what the new file holds there is what later writes keep.
int LoadDocument(KytSettings* settings, const char* path)
{
    TightenFile(path);
    std::string text;
    std::string why;
    switch (ReadWholeFile(path, text, &why)) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::Missing:
        settings->loadProblem.clear();
        return -1;
    case ReadStatus::Failed:
        settings->loadProblem = std::string(path) + " cannot be read: " + why;
        KYT_LOG_E(kLogTag, "%s", settings->loadProblem.c_str());
        return -1;
    }
    bool tooDeep = false;
    // Parsed into a local, so a failure below leaves the settings in memory untouched.
    Json document = ParseDocument(text, &tooDeep);
    if (document.is_discarded()) {
        if (tooDeep) {
            settings->loadProblem = std::string(path) + " is refused: it nests values deeper than " +
                                    std::to_string(kMaxDepth) + " levels";
            KYT_LOG_E(kLogTag, "%s", settings->loadProblem.c_str());
        } else {
            settings->loadProblem.clear();
        }
        return -1;
    }
    settings->loadProblem.clear();
    // Both copies must be made before the document is replaced, since the run's value lives in the
    // old one. Say the file held "a" and the run set "b": if a reload finds "c", fileValue becomes
    // "c", readers still get "b", and the next write puts "c" back into the file.
    for (KytSettings::RunOnly& held : settings->runOnly) {
        std::optional<Json> runValue = CopyDotted(settings->document, held.name);
        held.fileValue = document.is_object() ? CopyDotted(document, held.name) : std::nullopt;
        if (runValue && document.is_object())
            StoreDotted(document, held.name, std::move(*runValue));
    }
    settings->document = std::move(document);
    // A top level that is not an object is taken over all the same, yet reported as failure. Typed
    // reads then find nothing and give defaults, and WriteKey refuses to store.
    if (!settings->document.is_object())
        return -1;
    // Comes last, because the fix-ups read the new document and may write to it.
    ApplyFixUps(settings);
    return 1;
}

// Goes through WriteKey, so a listed key that the file does not hold stays absent instead of being
// added with its default. Keys outside the list are left alone.
void SchemaReset(KytSettings* settings)
{
    for (const KeyIndex index : kSchemaResetKeys) {
        const KeyRow& row = kKeys[index];
        switch (row.type) {
        case KYT_SETTINGS_TYPE_BOOL:
            WriteKey<bool>(settings, row, DefaultOf<bool>(row));
            break;
        case KYT_SETTINGS_TYPE_INT:
            WriteKey<uint32_t>(settings, row, DefaultOf<uint32_t>(row));
            break;
        default:
            WriteKey<const char*>(settings, row, DefaultOf<const char*>(row));
            break;
        }
    }
    // Lives outside the document, so the loop does not reach it.
    settings->automatedMode = false;
}

// KytSettings_Free comes back here for each link, so nested chains are released too.
void FreeChain(KytSettings* settings)
{
    for (KytSettings* chained : settings->chain)
        KytSettings_Free(chained);
    settings->chain.clear();
}

// NULL removes the value, while an empty text is a value of its own. Gives 1, or -1 when copying
// the text runs out of memory.
int SetOptionalText(std::optional<std::string>& field, const char* text)
{
    try {
        if (text)
            field = text;
        else
            field.reset();
        return 1;
    } catch (...) {
        return -1;
    }
}

// The pointer is into the field and is valid until the field is set again.
const char* OptionalText(const std::optional<std::string>& field)
{
    return field ? field->c_str() : nullptr;
}

// Leading decimal number (0 when there is none), low 32 bits.
uint32_t DecimalValue(const char* text)
{
    long value = 0;
    KytString_ConvertToLong(text, &value);
    return static_cast<uint32_t>(value);
}

} // namespace

// -------------------------------------------------------------------------------------------------------------------
// Object

KytSettings* KytSettings_New(int argc, char** argv)
{
    KytSettings* settings = nullptr;
    try {
        // nothrow covers the allocation of the object itself; building its members, such as the
        // empty JSON object, allocates too and may still throw, hence the try.
        settings = new (std::nothrow) KytSettings();
    } catch (...) {
        settings = nullptr;
    }
    // The result is dropped on purpose, so an object is returned even when the arguments are not
    // accepted.
    if (settings && argc > 0 && argv)
        (void)KytSettings_ParseCommandLineArguments(settings, argc, argv);
    return settings;
}

void KytSettings_Free(KytSettings* settings)
{
    if (!settings)
        return;
    FreeChain(settings);
    delete settings;
}

// Copies the whole chain as well, so the two objects share nothing and each is freed on its own. A
// copy made before a group of changes can serve as `before` in KytSettings_KeepChangesOutOfFile.
KytSettings* KytSettings_Clone(const KytSettings* settings)
{
    if (!settings)
        return nullptr;
    KytSettings* copy = KytSettings_New(0, nullptr);
    if (!copy)
        return nullptr;
    try {
        copy->filePath = settings->filePath;
        copy->document = settings->document;
        copy->invitationLink = settings->invitationLink;
        copy->uniqueLink = settings->uniqueLink;
        copy->targetPassword = settings->targetPassword;
        copy->authenticationType = settings->authenticationType;
        copy->bookmark = settings->bookmark;
        copy->automatedMode = settings->automatedMode;
        copy->changed = settings->changed;
        copy->runOnly = settings->runOnly;
        copy->loadProblem = settings->loadProblem;
        for (const KytSettings* chained : settings->chain) {
            KytSettings* chainedCopy = KytSettings_Clone(chained);
            // Thrown for the handler below, whose KytSettings_Free also releases the links copied
            // so far.
            if (!chainedCopy)
                throw std::bad_alloc();
            copy->chain.push_back(chainedCopy);
        }
        return copy;
    } catch (...) {
        KytSettings_Free(copy);
        return nullptr;
    }
}

int KytSettings_LoadFile(KytSettings* settings, const char* path)
{
    if (!settings || !path)
        return -1;
    try {
        // Remembered before loading, so a later KytSettings_Refresh tries the same path again even
        // when this load fails.
        settings->filePath = path;
        if (LoadDocument(settings, path) != 1)
            return -1;
        // Version 0 leads to a reset that is written back at once. In that case the result is that
        // of the write, so -1 can also mean that the file loaded but could not be rewritten.
        if (KytSettings_GetSchemaVersion(settings) != 0)
            return 1;
        SchemaReset(settings);
        // KytSettings_WriteFile assigns its argument to filePath; the copy keeps that argument
        // from pointing into the very member being assigned.
        const std::string target = settings->filePath;
        return KytSettings_WriteFile(settings, target.c_str());
    } catch (...) {
        return -1;
    }
}

// Puts the new file in front, so the one chained last is searched first: chaining A and then B
// gives the order B, A and returns 2. A full chain is refused with -1.
int KytSettings_ChainFile(KytSettings* settings, const char* path)
{
    if (!settings || !path || settings->chain.size() >= KYT_SETTINGS_MAX_CHAIN)
        return -1;
    KytSettings* chained = KytSettings_New(0, nullptr);
    if (!chained)
        return -1;
    (void)KytSettings_LoadFile(chained, path); // a missing or failed file is chained as an empty object
    try {
        settings->chain.insert(settings->chain.begin(), chained);
    } catch (...) {
        KytSettings_Free(chained);
        return -1;
    }
    return static_cast<int>(settings->chain.size());
}

// The object stays owned by the chain. Each later KytSettings_ChainFile moves the existing entries
// up by one index.
KytSettings* KytSettings_GetChainedSettings(const KytSettings* settings, int index)
{
    if (!settings || index < 0 || static_cast<size_t>(index) >= settings->chain.size())
        return nullptr;
    return settings->chain[static_cast<size_t>(index)];
}

// Returns 1 whatever happens; KytSettings_GetLoadProblem tells whether the object's own file was
// refused. A file that is gone or does not parse leaves its previous document in use.
int KytSettings_Refresh(KytSettings* settings)
{
    if (!settings)
        return 1;
    try {
        if (!settings->filePath.empty())
            (void)LoadDocument(settings, settings->filePath.c_str());
        // Uses LoadDocument and not KytSettings_LoadFile, so a refresh does not start a schema
        // reset or write a file on account of one. A chained file that was missing at first is
        // picked up here once it exists, because its path was kept.
        for (KytSettings* chained : settings->chain) {
            if (!chained->filePath.empty())
                (void)LoadDocument(chained, chained->filePath.c_str());
        }
    } catch (...) {
    }
    return 1;
}

int KytSettings_WriteFile(KytSettings* settings, const char* path)
{
    if (!settings || !path || !*path)
        return -1;
    try {
        // The path becomes the object's file from now on, even when the write below fails.
        settings->filePath = path;
        std::string text;
        // The document is copied when there are run-only keys, because the file's values are put
        // back in the copy while readers of this object go on seeing the run's.
        if (settings->runOnly.empty()) {
            AppendValue(text, settings->document, 0);
        } else {
            // The file keeps its own values of the keys that are for this run only.
            Json written = settings->document;
            if (written.is_object()) {
                for (const KytSettings::RunOnly& held : settings->runOnly)
                    RestoreDotted(written, held.name, held.fileValue);
            }
            AppendValue(text, written, 0);
        }
        if (!MayReplace(settings->filePath)) {
            KYT_LOG_W(kLogTag, "%s exists but does not parse; it is not overwritten", path);
            errno = 0; // not a system error: the caller says the file does not parse
            return -1;
        }
        // Cleared so that ReplaceFile can tell a failure that set no errno from an old value left
        // behind.
        errno = 0;
        if (!ReplaceFile(settings->filePath, text)) {
            // Saved because logging may change errno.
            const int error = errno;
            KYT_LOG_E(kLogTag, "cannot write %s: %s", path, std::strerror(error));
            errno = error; // left for the caller's report
            return -1;
        }
        return 1;
    } catch (...) {
        return -1;
    }
}

// Call this before setting the run's value, since what the document holds now is captured as the
// file's. With "a" stored, calling this and then setting "b" makes reads of the own document give
// "b" while writes keep "a". A second call for the same name changes nothing.
int KytSettings_KeepOutOfFile(KytSettings* settings, const char* name)
{
    if (!settings || !name || !*name)
        return -1;
    try {
        for (const KytSettings::RunOnly& held : settings->runOnly) {
            if (held.name == name)
                return 1;
        }
        settings->runOnly.push_back({name, CopyDotted(settings->document, name)});
        return 1;
    } catch (...) {
        return -1;
    }
}

// Serves when the run's changes have already been made: `before` holds the state ahead of them.
// Table keys whose members differ become run-only, with the old member as the file's value; a key
// that was absent then is left out of written files. Names outside the table are not compared.
int KytSettings_KeepChangesOutOfFile(KytSettings* settings, const KytSettings* before)
{
    if (!settings || !before)
        return -1;
    try {
        for (const KeyRow* row = kKeys; row->type != 0; ++row) {
            const Json* now = FindDotted(settings->document, row->name);
            const Json* was = FindDotted(before->document, row->name);
            if ((!now && !was) || (now && was && *now == *was))
                continue;
            bool held = false;
            // An entry already there is kept, because `before` may itself hold a value of this run
            // while the entry has the file's.
            for (const KytSettings::RunOnly& entry : settings->runOnly)
                held = held || entry.name == row->name;
            if (!held)
                settings->runOnly.push_back({row->name, was ? std::optional<Json>(*was) : std::nullopt});
        }
        return 1;
    } catch (...) {
        return -1;
    }
}

// The text belongs to the object and changes with the next load.
const char* KytSettings_GetLoadProblem(const KytSettings* settings)
{
    return settings && !settings->loadProblem.empty() ? settings->loadProblem.c_str() : nullptr;
}

// -------------------------------------------------------------------------------------------------------------------
// Values by name

bool KytSettings_HasValue(const KytSettings* settings, const char* name)
{
    // True for a member of any JSON type, null included. Neither the chain nor a default counts.
    return settings && name && FindDotted(settings->document, name);
}

// Looks at the own document without chain or default, unlike the typed getters, and leaves *value
// alone on failure.
int KytSettings_GetStrValue(const KytSettings* settings, const char* name, const char** value)
{
    if (!settings || !name || !value)
        return -1;
    const Json* stored = FindDotted(settings->document, name);
    if (!stored || !stored->is_string())
        return -1;
    *value = stored->get_ref<const std::string&>().c_str();
    return 1;
}

// The name is not checked against the key table, and a member of another type is replaced by the
// text. Unlike WriteKey this stores a text even when it equals the key's default, and `changed`
// stays as it is.
int KytSettings_SetStrValue(KytSettings* settings, const char* name, const char* value)
{
    if (!settings || !name || !value || !KytFile_IsValidUtf8(value))
        return -1;
    try {
        return StoreDotted(settings->document, name, Json(value)) ? 1 : -1;
    } catch (...) {
        return -1;
    }
}

int KytSettings_RemoveValue(KytSettings* settings, const char* name)
{
    if (!settings || !name || !settings->document.is_object())
        return -1;
    auto it = settings->document.find(std::string(name));
    if (it == settings->document.end())
        return -1;
    settings->document.erase(it);
    return 1;
}

int KytSettings_GetOptionType(const char* name)
{
    const KeyRow* row = FindRow(name);
    return row ? row->type : KYT_SETTINGS_TYPE_NONE;
}

const char* KytSettings_GetOptionNameSensitive(const char* name)
{
    const KeyRow* row = FindRow(name);
    return row ? row->name : nullptr;
}

// A maximum of 0 says that the key is not clamped, so callers must not take it for a limit.
bool KytSettings_GetOptionMinMaxValues(const char* name, int32_t* min, int32_t* max)
{
    const KeyRow* row = FindRow(name);
    if (!row || row->type != KYT_SETTINGS_TYPE_INT)
        return false;
    if (min)
        *min = row->min;
    if (max)
        *max = row->max;
    return true;
}

// Opens an edit that KytSettings_EditLeave closes by telling whether `changed` was raised since.
// There is one flag per object, so edits cannot be nested.
void KytSettings_EditEnter(KytSettings* settings)
{
    if (settings)
        settings->changed = false;
}

bool KytSettings_EditLeave(const KytSettings* settings)
{
    return settings && settings->changed;
}

// -------------------------------------------------------------------------------------------------------------------
// Memory-only values

bool KytSettings_GetAutomatedMode(const KytSettings* settings)
{
    return settings && settings->automatedMode;
}

void KytSettings_SetAutomatedMode(KytSettings* settings, bool automated)
{
    if (settings)
        settings->automatedMode = automated;
}

uint32_t KytSettings_GetAuthenticationType(const KytSettings* settings)
{
    return settings ? settings->authenticationType : 0;
}

void KytSettings_SetAuthenticationType(KytSettings* settings, uint32_t type)
{
    if (settings)
        settings->authenticationType = type;
}

const char* KytSettings_GetTargetPassword(const KytSettings* settings)
{
    return settings ? OptionalText(settings->targetPassword) : nullptr;
}

int KytSettings_SetTargetPassword(KytSettings* settings, const char* password)
{
    return settings ? SetOptionalText(settings->targetPassword, password) : -1;
}

const char* KytSettings_GetInvitationLink(const KytSettings* settings)
{
    return settings ? OptionalText(settings->invitationLink) : nullptr;
}

int KytSettings_SetInvitationLink(KytSettings* settings, const char* link)
{
    return settings ? SetOptionalText(settings->invitationLink, link) : -1;
}

const char* KytSettings_GetUniqueLink(const KytSettings* settings)
{
    return settings ? OptionalText(settings->uniqueLink) : nullptr;
}

int KytSettings_SetUniqueLink(KytSettings* settings, const char* link)
{
    return settings ? SetOptionalText(settings->uniqueLink, link) : -1;
}

bool KytSettings_GetBookmark(const KytSettings* settings, KytGuid* bookmark)
{
    // The nil GUID stands for "no bookmark"; the caller's variable is then left untouched.
    if (!settings || !bookmark || KytGuid_IsNil(&settings->bookmark))
        return false;
    return KytGuid_Copy(bookmark, &settings->bookmark);
}

void KytSettings_SetBookmark(KytSettings* settings, const KytGuid* bookmark)
{
    if (!settings)
        return;
    // Set to nil first, so passing NULL clears the bookmark.
    KytGuid_SetNil(&settings->bookmark);
    if (bookmark)
        KytGuid_Copy(&settings->bookmark, bookmark);
}

// -------------------------------------------------------------------------------------------------------------------
// Host names

bool KytSettings_MakeHostname(char** hostname, const char* host, uint32_t port, uint32_t defaultPort)
{
    // On success the caller owns the text and releases it with free. Port 0 and the default port
    // are left out: "pc1" with port 5000 gives "pc1:5000", but "pc1" when 5000 is the default.
    if (!hostname || !host)
        return false;
    char* text = nullptr;
    if (port == 0 || port == defaultPort) {
        text = KytString_Strndup(host, std::strlen(host));
    } else {
        // The first call measures without writing: "pc1:5000" needs 8 characters, so 9 bytes are
        // allocated to leave room for the terminating zero.
        const int length = std::snprintf(nullptr, 0, "%s:%d", host, static_cast<int>(port));
        text = length >= 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1)) : nullptr;
        if (text)
            std::snprintf(text, static_cast<size_t>(length) + 1, "%s:%d", host, static_cast<int>(port));
    }
    *hostname = text;
    return text != nullptr;
}

bool KytSettings_ParseHostname(const char* hostname, char** host, uint32_t* port, uint32_t defaultPort)
{
    if (!hostname || !host || !port)
        return false;
    // Splits at the last colon, so "pc1:5000" gives "pc1" and 5000, while "pc1" gives the default
    // port. The outputs are set once the copy has succeeded, and the caller frees the host.
    const char* colon = std::strrchr(hostname, ':');
    const size_t hostLength = colon ? static_cast<size_t>(colon - hostname) : std::strlen(hostname);
    char* copy = KytString_Strndup(hostname, hostLength);
    if (!copy)
        return false;
    *host = copy;
    *port = colon ? DecimalValue(colon + 1) : defaultPort;
    return true;
}

// Port, id and host are separate keys that have to agree, so one text sets all three. NULL puts
// the port back to its default and leaves host and id as they are.
int KytSettings_SetTargetHostname(KytSettings* settings, const char* hostname)
{
    if (!settings)
        return -1;
    if (!hostname)
        return WriteKey<uint32_t>(settings, kKeys[Key_TargetPort], KYT_SETTINGS_DEFAULT_PORT);
    char* host = nullptr;
    char* id = nullptr;
    uint32_t port = 0;
    int result = -1;
    if (KytSettings_ParseHostname(hostname, &host, &port, KYT_SETTINGS_DEFAULT_PORT) &&
        KytSettings_MakeHostname(&id, host, port, KYT_SETTINGS_DEFAULT_PORT)) {
        // Each result is 0 or -1, so OR-ing them gives -1 as soon as one failed, and all three
        // writes are still tried.
        result = WriteKey<uint32_t>(settings, kKeys[Key_TargetPort], port);
        result |= WriteKey<const char*>(settings, kKeys[Key_TargetId], id);
        result |= WriteKey<const char*>(settings, kKeys[Key_TargetHostname], host);
    }
    // free accepts NULL, which covers a failure before either text was made. The document keeps
    // its own copies.
    std::free(host);
    std::free(id);
    return result;
}

// An id has the same host:port form, so setting it renews host and port too.
int KytSettings_SetTargetId(KytSettings* settings, const char* hostname)
{
    return KytSettings_SetTargetHostname(settings, hostname);
}

int KytSettings_SetTargetPort(KytSettings* settings, uint32_t port)
{
    int result = WriteKey<uint32_t>(settings, kKeys[Key_TargetPort], port);
    // The id contains the port and must be rebuilt with it: for host "pc1" a change to 5000 makes
    // it "pc1:5000", and going back to the default port makes it "pc1". Without a host there is
    // nothing to build, and the result of the port write stands.
    const char* host = KytSettings_GetTargetHostname(settings);
    if (result != 0 || !host)
        return result;
    char* id = nullptr;
    if (!KytSettings_MakeHostname(&id, host, port, KYT_SETTINGS_DEFAULT_PORT))
        return -1;
    result = WriteKey<const char*>(settings, kKeys[Key_TargetId], id);
    std::free(id);
    return result;
}

// Works like the target's setter, except that there is no id to keep in step.
int KytSettings_SetSourceHostname(KytSettings* settings, const char* hostname)
{
    if (!settings)
        return -1;
    if (!hostname)
        return WriteKey<uint32_t>(settings, kKeys[Key_SourcePort], KYT_SETTINGS_DEFAULT_PORT);
    char* host = nullptr;
    uint32_t port = 0;
    if (!KytSettings_ParseHostname(hostname, &host, &port, KYT_SETTINGS_DEFAULT_PORT))
        return -1;
    int result = WriteKey<const char*>(settings, kKeys[Key_SourceHostname], host);
    result |= WriteKey<uint32_t>(settings, kKeys[Key_SourcePort], port);
    std::free(host);
    return result;
}

// -------------------------------------------------------------------------------------------------------------------
// Roles and languages

bool KytSettings_GetSharerEnabled(const KytSettings* settings)
{
    const uint32_t mode = KytSettings_GetControlMode(settings);
    // Mode 0 turns on both roles, 2 this one alone and 1 the sharee alone; any other mode turns on
    // neither.
    return mode == 0 || mode == 2;
}

bool KytSettings_GetShareeEnabled(const KytSettings* settings)
{
    const uint32_t mode = KytSettings_GetControlMode(settings);
    return mode == 0 || mode == 1;
}

int KytSettings_GetLanguageIdFromName(const char* name)
{
    if (name) {
        for (const LanguageName& language : kLanguages) {
            if (std::strcmp(language.code, name) == 0)
                return language.id;
        }
    }
    return kLanguages[0].id;
}

const char* KytSettings_GetLanguageNameFromId(int id)
{
    for (const LanguageName& language : kLanguages) {
        if (language.id == id)
            return language.code;
    }
    return kLanguages[0].code;
}

int KytSettings_GetLanguageId(const KytSettings* settings)
{
    return KytSettings_GetLanguageIdFromName(KytSettings_GetLanguage(settings));
}

void KytSettings_SetLanguageId(KytSettings* settings, int id)
{
    // Compares ids, not names: a stored language that is not in the table counts as id 1, so
    // setting id 1 then leaves it in place. An unknown id differs from the current one and ends up
    // as "en".
    if (!settings || id == KytSettings_GetLanguageId(settings))
        return;
    WriteKey<const char*>(settings, kKeys[Key_Language], KytSettings_GetLanguageNameFromId(id));
    settings->changed = true;
}

// The answer is fixed and does not depend on the AutomationEnabled key;
// KytSettings_GetAutomationSwitch reads that key.
bool KytSettings_GetAutomationEnabled()
{
    return false;
}

bool KytSettings_GetAutomationSwitch(const KytSettings* settings)
{
    return settings && ReadKey<bool>(settings, kKeys[Key_AutomationEnabled]);
}

// -------------------------------------------------------------------------------------------------------------------
// The typed accessors of the key table

#define KYT_SK_GET_PLAIN(T, A)                                                                                         \
    KYT_SETTINGS_CTYPE_##T KytSettings_Get##A(const KytSettings* settings)                                             \
    {                                                                                                                  \
        return ReadKey<KYT_SETTINGS_CTYPE_##T>(settings, kKeys[Key_##A]);                                              \
    }
// The access word of a key picks its getter and setter. PLAIN reads with ReadKey and writes with
// WriteKey, and NOTIFY writes with NotifyKey. GETONLY and OWNSET produce no setter, OWNGET no
// getter and NONE neither, which leaves those names free for a function written by hand.
#define KYT_SK_GET_NOTIFY KYT_SK_GET_PLAIN
#define KYT_SK_GET_GETONLY KYT_SK_GET_PLAIN
#define KYT_SK_GET_OWNSET KYT_SK_GET_PLAIN
#define KYT_SK_GET_OWNGET(T, A)
#define KYT_SK_GET_NONE(T, A)
#define KYT_SK_SET_PLAIN(T, A)                                                                                         \
    int KytSettings_Set##A(KytSettings* settings, KYT_SETTINGS_CTYPE_##T value)                                        \
    {                                                                                                                  \
        return WriteKey<KYT_SETTINGS_CTYPE_##T>(settings, kKeys[Key_##A], value);                                      \
    }
#define KYT_SK_SET_NOTIFY(T, A)                                                                                        \
    int KytSettings_Set##A(KytSettings* settings, KYT_SETTINGS_CTYPE_##T value)                                        \
    {                                                                                                                  \
        return NotifyKey<KYT_SETTINGS_CTYPE_##T>(settings, kKeys[Key_##A], value);                                     \
    }
#define KYT_SK_SET_OWNGET KYT_SK_SET_PLAIN
#define KYT_SK_SET_GETONLY(T, A)
#define KYT_SK_SET_OWNSET(T, A)
#define KYT_SK_SET_NONE(T, A)
#define KYT_SK_DEFINE(access, type, accessor, name, chainable, min, max, def)                                          \
    KYT_SK_GET_##access(type, accessor) KYT_SK_SET_##access(type, accessor)
// Defines the accessors of the whole table in one go, so a new key needs no code here unless its
// access word leaves a function out. No semicolon follows, as each piece is a complete function
// definition.
KYT_SETTINGS_KEYS(KYT_SK_DEFINE)
