/*
 * Turns a command line into one operation on a JSON settings document and runs it. KytConfig_New
 * parses the words once; KytConfig_Process then loads the chosen file into a Documents cache,
 * reads or edits the tree in memory and writes it back only when asked to save. A listening
 * command dials a pipe and passes its requests to KytConfig_HandleRequest, which parses each as a
 * fresh command but lends it the listener's Documents, so changes gather in memory until an empty
 * request saves them. ListenState, guarded by its lock, tells the waiting thread when the pipe
 * comes and goes.
 */
#include "services/config_command.h"

#include "core/settings.h"
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"
#include "services/ipc_channel.h"
#include "utils/app.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* TAG = "KytConfig";
constexpr int kUserFile = 0;
constexpr int kGlobalFile = 1;
constexpr uint64_t kMaxFileSize = 16u << 20; // as the settings loader
// ReadDocument refuses deeper nesting, which bounds the recursion of later work on the tree, such
// as dump.
constexpr int kMaxDepth = 64;
constexpr const char* kHidden = "********";
// The settings key whose value the service receives in its 64-byte password field.
constexpr const char* kPersonalPassword = "PersonalPassword";

// Counts as loaded only when the path is not empty and the document is set. After a failed load
// the path may be filled while the document stays unset, so the next command tries again and Save
// skips the entry.
struct SettingsFile {
    std::string path;
    std::optional<Json> document;
};

// Indexed by kUserFile and kGlobalFile, so the order of the two entries must match those
// constants.
struct Documents {
    SettingsFile files[2]; // user, machine
};

} // namespace

struct KytConfig {
    bool print = false;
    std::string message; // at most KYT_CONFIG_MESSAGE_SIZE - 1 bytes
    int operation = KYT_CONFIG_OPERATION_NONE;
    std::string name;
    // Unset means no value was given, which differs from an empty one: the first reads the key,
    // the second stores "" in it.
    std::optional<std::string> value;
    int type = KYT_CONFIG_TYPE_NONE;
    bool global = false;
    KytGuid pipe{};
    // A command run for a listener leaves this empty, because its docs pointer is redirected
    // before it is processed.
    Documents own;            // what this command loaded
    // The default points into this same object, so a copied KytConfig would still refer to the
    // documents of its source. Create it in place and do not copy it.
    Documents* docs = &own;   // a listener's request works on the listener's documents
    const std::atomic<bool>* stop = nullptr; // an in-process listener ends when it is set
};

namespace {

// Writes to standard output only for a command made with print set. The flush after each call
// makes a line reach a reader at once even when the output is a pipe or a file.
void Print(const KytConfig* config, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(const KytConfig* config, const char* format, ...)
{
    if (!config->print)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

// Cuts a text to at most `size` bytes without splitting a UTF-8 sequence.
std::string CutAtBoundary(std::string text, size_t size)
{
    if (text.size() <= size)
        return text;
    // text[end] is the first byte that would be dropped. While it is a continuation byte
    // (10xxxxxx) the cut lies inside a character, so it moves back to that character's lead byte.
    // With size 4 and "abc" followed by a two-byte character, byte 4 is a continuation, end
    // becomes 3 and "abc" remains.
    size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

// Records a failure's message (replacing an earlier one) and prints it with a line break.
void Fail(KytConfig* config, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Fail(KytConfig* config, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[4096];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Keeps at most 1026 bytes, so the message with its NUL fits KYT_CONFIG_MESSAGE_SIZE. The
    // message is stored even when nothing is printed, for KytConfig_GetMessage.
    config->message = CutAtBoundary(buffer, KYT_CONFIG_MESSAGE_SIZE - 1);
    if (config->print) {
        // Standard output goes first so that earlier output and this error keep their order when
        // both streams end in the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", config->message.c_str());
        std::fflush(stderr);
    }
}

// Accepts a null entry, which then ends the run of options in ParseArguments.
bool StartsWithDashes(const char* text)
{
    return text && text[0] == '-' && text[1] == '-';
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for negative values, which a plain
               // char can hold for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The value as messages and the listener's echo may show it.
const char* Shown(const KytConfig* config, const char* value)
{
    // Decides by the command's key name, so the name must be set before a value is formatted into
    // a message.
    return config_request::is_secret_key(config->name.c_str()) ? kHidden : value;
}

// ---- dotted paths ----

Json* FindDotted(Json& document, std::string_view name)
{
    Json* current = &document;
    while (true) {
        if (!current->is_object())
            return nullptr;
        const size_t dot = name.find('.');
        // Without a dot left, substr(0, npos) yields the whole rest of the name, so the last part
        // takes the same lookup.
        auto it = current->find(std::string(name.substr(0, dot)));
        if (it == current->end())
            return nullptr;
        if (dot == std::string_view::npos)
            return &*it;
        current = &*it;
        name.remove_prefix(dot + 1);
    }
}

// Stores the value, creating the objects on the way; false when a part of the path holds something else.
bool StoreDotted(Json& document, std::string_view name, Json value)
{
    Json* current = &document;
    while (true) {
        if (!current->is_object())
            return false;
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            (*current)[std::string(name)] = std::move(value);
            return true;
        }
        // For a missing key operator[] inserts null, so a new key and a stored null look alike
        // here and both become an empty object.
        Json& next = (*current)[std::string(name.substr(0, dot))];
        if (next.is_null())
            next = Json::object();
        current = &next;
        name.remove_prefix(dot + 1);
    }
}

bool RemoveDotted(Json& document, std::string_view name)
{
    Json* parent = &document;
    // Splits at the last dot: "a.b.c" finds the object "a.b" and erases "c" from it. A name
    // without a dot is erased from the root. The parent object stays even when this empties it.
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        parent = FindDotted(document, name.substr(0, dot));
        name.remove_prefix(dot + 1);
    }
    return parent && parent->is_object() && parent->erase(std::string(name)) == 1;
}

// ---- files ----

std::string Folder(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The parsed file; nullopt (with *problem) when it cannot be read, is not a regular file of at most 16 MiB, does
// not parse or is nested deeper than 64 levels.
std::optional<Json> ReadDocument(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the fstat check
    // below then turns away anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileSize;
    if (ok) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // A single read may return less than asked. An error or an early end of file stops the
        // loop, and the short count makes the whole load fail rather than parse a partial text.
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ok = done == text.size();
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    // The parser reports depth only through the callback, and a rejected value is dropped rather
    // than reported as an error. The flag is what tells a document cut for depth from a good one.
    bool tooDeep = false;
    Json::parser_callback_t depthCheck = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth)
            tooDeep = true;
        return !tooDeep;
    };
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    // An existing but empty file is such an error and does not load as an empty object.
    Json document = Json::parse(text, depthCheck, false);
    if (tooDeep || document.is_discarded())
        return std::nullopt;
    return document;
}

// Replaces the file in one step: the text goes to a temporary file beside it, which is then
// renamed over the target. Until the rename succeeds the old file is untouched, so a failure at an
// earlier step loses only the new text.
bool WriteDocument(const std::string& path, const Json& document, mode_t mode)
{
    const std::string folder = Folder(path);
    if (!folder.empty() && !KytFile_MakePath(folder.c_str(), nullptr, true))
        return false;
    std::string text;
    try {
        text = document.dump(4) + "\n";
    } catch (...) {
        return false; // a text that is not UTF-8 cannot be written as JSON
    }
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkstemp replaces the six X characters in place, so this string afterwards holds the real
    // name.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file for its owner only; the wanted mode is set on the descriptor, which
    // the umask does not affect, before the file takes its final name.
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so that after a crash the final name should
    // not point at a file whose contents were never written.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is closed even after an earlier failure; its own
    // result still counts.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

// Loads the file the command works on; false after recording the failure.
bool LoadFile(KytConfig* config, SettingsFile** out)
{
    SettingsFile& file = config->docs->files[config->global ? kGlobalFile : kUserFile];
    *out = &file;
    // Reuses what an earlier command loaded. A listener depends on this: reading the file again
    // would discard changes that its earlier requests made but have not saved.
    if (!file.path.empty() && file.document)
        return true;
    KytApp* app = KytApp_Get();
    const char* path = KytApp_GetConfigFileEx(app, config->global ? kGlobalFile : kUserFile);
    // The path is copied before KytApp_Release, and the returned pointer is not used after it.
    file.path = path ? path : "";
    KytApp_Release();
    if (file.path.empty() || file.path.size() >= KYT_APP_PATH_SIZE) {
        Fail(config, "Json file \"%s\" can't be loaded", file.path.c_str());
        return false;
    }
    if (KytFile_Exists(file.path.c_str())) {
        file.document = ReadDocument(file.path);
        if (!file.document) {
            Fail(config, "Json file \"%s\" can't be loaded", file.path.c_str());
            return false;
        }
        return true;
    }
    // A missing file starts as an empty object; its folder is made for a change (a read needs none).
    const std::string folder = Folder(file.path);
    if (config->operation != KYT_CONFIG_OPERATION_GET && !folder.empty() &&
        !KytFile_MakePath(folder.c_str(), nullptr, true)) {
        Fail(config, "The folder \"%s\" can't be created", folder.c_str());
        return false;
    }
    file.document = Json::object();
    return true;
}

// Writes every loaded document: 1, or -1 after recording the failure.
int Save(KytConfig* config)
{
    // Writes all that was loaded, including a document that was only read. The user's file goes
    // first; if the machine's then fails, the user's file has already been replaced. With nothing
    // loaded the result is 1.
    for (int which : {kUserFile, kGlobalFile}) {
        SettingsFile& file = config->docs->files[which];
        if (file.path.empty() || !file.document)
            continue;
        if (!WriteDocument(file.path, *file.document, which == kUserFile ? 0600 : 0644)) {
            Fail(config, "The file \"%s\" can't be saved", file.path.c_str());
            return -1;
        }
    }
    return 1;
}

// ---- operations ----

void PrintUsage(const KytConfig* config)
{
    Print(config, "Usage: DrexKyt config [options] propertyName [propertyValue]\n");
    Print(config, "%-15s\t%s\n", "propertyName:", "Property name");
    Print(config, "%-15s\t%s\n", "propertyValue:",
          "Property value. If a value is specified, the property will be set to that value (SET). If no value is "
          "specified, the current value will be printed (GET). Can't be used with --unset");
    Print(config, "options:\n");
    Print(config, "\t%-15s\t%s\n", "--global", "Use global config file rather than user config file.");
    Print(config, "\t%-15s\t%s\n", "--type <TYPE>", "Property value type : int, bool or str are supported.");
    Print(config, "\t%-15s\t%s\n", "--unset", "Remove the property name from the config file.");
    Print(config, "\t%-15s\t%s\n", "--listen <NAMED_PIPE_NAME>", "Open the named pipe and read on it.");
    Print(config, "\t%-15s\t%s\n", "--help", "Print help.");
    Print(config, "\n");
}

// Prints the value and returns 0, or -1 on failure. Only the bool type treats a missing or wrongly
// typed value as a failure: int prints 0 and text prints nothing, both with success.
int Get(KytConfig* config, Json& document)
{
    Json* value = FindDotted(document, config->name);
    switch (config->type) {
    case KYT_CONFIG_TYPE_BOOL:
        if (!value || !value->is_boolean()) {
            Fail(config, "The get operation failed. (optionName=%s)", config->name.c_str());
            return -1;
        }
        Print(config, "%s\n", value->get<bool>() ? "true" : "false");
        return 0;
    case KYT_CONFIG_TYPE_INT: {
        int number = 0;
        if (value && value->is_number_integer()) {
            // is_number_integer also holds for unsigned numbers, which need their own read because
            // a value above the int64_t maximum would turn negative. Both forms are then clamped
            // to int: 3000000000 prints as 2147483647.
            const auto wide = value->is_number_unsigned() ? static_cast<long double>(value->get<uint64_t>())
                                                          : static_cast<long double>(value->get<int64_t>());
            number = static_cast<int>(std::clamp<long double>(wide, INT_MIN, INT_MAX));
        } else if (value && value->is_number()) {
            const double d = value->get<double>();
            // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The clamp comes
            // before the cast because converting an out-of-range double to int is undefined.
            number = std::isnan(d) ? 0 : static_cast<int>(std::clamp<double>(std::trunc(d), INT_MIN, INT_MAX));
        }
        Print(config, "%d\n", number);
        return 0;
    }
    default:
        if (value && value->is_string())
            Print(config, "%s\n", value->get_ref<const std::string&>().c_str());
        return 0;
    }
}

// Needs a value; ParseArguments picks the set operation only when one was given. The text is
// checked fully before StoreDotted runs, so a refused value leaves the document alone. The change
// is in memory only, and an existing value under the name is replaced whatever its type.
int Set(KytConfig* config, Json& document)
{
    const std::string& text = *config->value;
    Json stored;
    switch (config->type) {
    case KYT_CONFIG_TYPE_BOOL:
        if (EqualsNoCase(text, "true")) {
            stored = true;
        } else if (EqualsNoCase(text, "false")) {
            stored = false;
        } else {
            Fail(config, "Invalid bool value: %s. It has to be true or false", Shown(config, text.c_str()));
            return -1;
        }
        break;
    case KYT_CONFIG_TYPE_INT: {
        long number = 0;
        // Empty text and leading white space are turned away before the conversion is tried.
        if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) ||
            !KytString_ConvertToLong(text.c_str(), &number)) {
            Fail(config, "Invalid int value : %s", Shown(config, text.c_str()));
            return -1;
        }
        stored = static_cast<int64_t>(number);
        break;
    }
    // Covers str and also keys for which no type is known; their values are stored as JSON
    // strings, so 5 becomes "5".
    default:
        if (config->name == kPersonalPassword && text.size() > KYT_IPC_TEXT_64) {
            Fail(config, "The value of %s is longer than %zu bytes. It can't be stored.", config->name.c_str(),
                 KYT_IPC_TEXT_64);
            return -1;
        }
        // dump throws on text that is not UTF-8, so one such value in the document would make
        // every later save of that file fail, along with the other keys in it.
        if (!KytFile_IsValidUtf8(text.c_str())) {
            Fail(config, "The set operation failed. (optionName = %s)", config->name.c_str());
            return -1;
        }
        stored = text;
        break;
    }
    if (!StoreDotted(document, config->name, std::move(stored))) {
        Fail(config, "The set operation failed. (optionName = %s)", config->name.c_str());
        return -1;
    }
    return 0;
}

// A key that is not there counts as a failure, so removing the same name twice fails the second
// time.
int Unset(KytConfig* config, Json& document)
{
    if (!RemoveDotted(document, config->name)) {
        Fail(config, "The unset operation failed. (optionName=%s).", config->name.c_str());
        return -1;
    }
    return 0;
}

// ---- the listener ----

struct ListenState {
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool disconnected = false;
};

void OnListenerPipeConnected(KytNngConnectionContext*, void* context)
{
    auto* state = static_cast<ListenState*>(context);
    std::lock_guard<std::mutex> lock(state->lock);
    state->connected = true;
    state->changed.notify_all();
}

void OnListenerPipeDisconnected(KytNngConnectionContext*, void* context)
{
    auto* state = static_cast<ListenState*>(context);
    std::lock_guard<std::mutex> lock(state->lock);
    state->disconnected = true;
    state->changed.notify_all();
}

KytNngMessage* Reply(bool ok)
{
    const char* text = ok ? "OK" : "ERR";
    // The terminating NUL is part of the reply: "OK" takes 3 bytes and "ERR" takes 4.
    const size_t length = std::strlen(text) + 1;
    KytNngMessage* reply = KytNngMessage_New();
    if (!reply || KytNngMessage_SetLength(reply, static_cast<uint32_t>(length)) != 1) {
        KytNngMessage_Free(reply);
        return nullptr;
    }
    std::memcpy(KytNngMessage_GetData(reply), text, length);
    return reply;
}

KytNngMessage* OnListenerRequest(KytNngMessage* request, void* context)
{
    // The context is the listening command itself, so the requests of one listener work on the
    // same documents.
    auto* listener = static_cast<KytConfig*>(context);
    return Reply(KytConfig_HandleRequest(listener, KytNngMessage_GetData(request), KytNngMessage_GetLength(request)));
}

// The URL the listener dials: the pipe of the user who asked for the elevation when pkexec made this process root,
// else this user's own.
int ListenerUrl(const char* name, char* url, size_t size)
{
    if (::geteuid() == 0) {
        if (const char* text = std::getenv("PKEXEC_UID")) {
            char* end = nullptr;
            // strtoul reports an overflow only through errno, which must therefore be cleared
            // first. The text must be a whole number above 0 and below UINT32_MAX; otherwise the
            // code falls back to this user's own pipe.
            errno = 0;
            const unsigned long uid = std::strtoul(text, &end, 10);
            if (errno == 0 && end != text && *end == '\0' && uid > 0 && uid < UINT32_MAX)
                return KytNngTransport_FormatUrlForUser(url, size, KYT_NNG_TRANSPORT_IPC, name,
                                                        static_cast<uint32_t>(uid));
        }
    }
    return KytNngTransport_FormatUrl(url, size, KYT_NNG_TRANSPORT_IPC, name);
}

// Returns 1 when the server connected at some point, even though the pipe has closed since, and -1
// otherwise. It blocks the calling thread; the requests are served through the registered callback
// meanwhile.
int Listen(KytConfig* config)
{
    char name[KYT_GUID_STRING_LENGTH + 1];
    char url[KYT_NNG_URL_SIZE];
    if (!KytGuid_BinToStr(&config->pipe, name, KYT_STRING_HEX_UPPERCASE) || ListenerUrl(name, url, sizeof(url)) < 0) {
        KYT_LOG_E(TAG, "no URL for the pipe %s", name);
        return -1;
    }
    KytNngSocket* socket = KytNngSocket_Connect(url);
    if (!socket)
        return -1;
    KytNngSocket_SetNonBlocking(socket, true);
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        // The socket is freed directly only here, where no channel was made. Later exits free the
        // channel alone.
        KytNngSocket_Free(socket);
        return -1;
    }
    ListenState state;
    // All three callbacks are in place before the channel starts, so an early connection or
    // request is not missed.
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_REQUEST, KytNngChannelRequestFn(OnListenerRequest),
                                   config);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_CONNECTED,
                                   KytNngChannelPipeFn(OnListenerPipeConnected), &state);
    KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_DISCONNECTED,
                                   KytNngChannelPipeFn(OnListenerPipeDisconnected), &state);
    if (KytNngChannel_Start(channel) != 1) {
        KytNngChannel_Free(channel);
        return -1;
    }
    // Until the server closes the pipe; a server that never comes (or an in-process stop) ends the wait too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KYT_CONFIG_LISTEN_CONNECT_MS);
    bool connected = false;
    {
        std::unique_lock<std::mutex> lock(state.lock);
        while (!state.disconnected && !(config->stop && config->stop->load())) {
            // The deadline counts only until the first connection; a connected listener waits
            // without a limit.
            if (!state.connected && std::chrono::steady_clock::now() >= deadline)
                break;
            // Nobody signals the condition variable when the stop flag is set or the deadline
            // passes, so the wait wakes every 100 ms to look at both.
            state.changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        connected = state.connected;
    }
    // The callbacks hold the address of the local state, so the channel is freed before that goes
    // out of scope.
    KytNngChannel_Free(channel);
    if (!connected)
        KYT_LOG_W(TAG, "no server on the pipe %s", name);
    return connected ? 1 : -1;
}

// ---- parsing ----

bool ParseArguments(KytConfig* config, int argc, const char* const* argv, int first)
{
    int i = first < 0 ? 0 : first;
    for (; i < argc && StartsWithDashes(argv[i]); ++i) {
        const std::string_view option = argv[i];
        if (option == "--global") {
            config->global = true;
        } else if (option == "--unset") {
            config->operation = KYT_CONFIG_OPERATION_UNSET;
        } else if (option == "--help" || option == "--?") {
            config->operation = KYT_CONFIG_OPERATION_HELP;
        } else if (option == "--type") {
            if (i + 1 >= argc || !argv[i + 1]) {
                Fail(config, "Invalid command line. Type is missing. int, bool or str are supported.");
                return false;
            }
            // Advances past the option's argument, which the loop would otherwise read as the
            // property name. For "--type int Port 80" the loop ends at index 2, giving the name
            // "Port" and the value "80".
            const char* type = argv[++i];
            if (EqualsNoCase(type, "int")) {
                config->type = KYT_CONFIG_TYPE_INT;
            } else if (EqualsNoCase(type, "bool")) {
                config->type = KYT_CONFIG_TYPE_BOOL;
            } else if (EqualsNoCase(type, "str")) {
                config->type = KYT_CONFIG_TYPE_STR;
            } else {
                Fail(config, "Invalid type: %s. Only int, bool and str are supported", type);
                return false;
            }
        } else if (option == "--listen") {
            if (i + 1 >= argc || !argv[i + 1]) {
                Fail(config, "Invalid command line. The pipe name is missing.");
                return false;
            }
            if (!KytGuid_StrToBin(argv[++i], &config->pipe)) {
                Fail(config, "Invalid command line. Invalid pipe name.");
                return false;
            }
            config->operation = KYT_CONFIG_OPERATION_LISTEN;
        }
        // Any other option is ignored.
    }
    if (config->operation == KYT_CONFIG_OPERATION_LISTEN || config->operation == KYT_CONFIG_OPERATION_HELP)
        return true;
    const bool haveName = i < argc && argv[i];
    if (haveName) {
        config->name = argv[i];
        if (i + 1 < argc && argv[i + 1])
            config->value = argv[i + 1];
        // For a key in the settings table, the table's spelling and type replace what was typed,
        // so --type matters only for other keys.
        if (const char* known = KytSettings_GetOptionNameSensitive(config->name.c_str())) {
            config->name = known;
            config->type = KytSettings_GetOptionType(known);
        }
    }
    if (config->operation == KYT_CONFIG_OPERATION_NONE) {
        if (!haveName) {
            Fail(config, "Invalid command line. No operation has to be processed.");
            return false;
        }
        // An empty value still counts as a value: a name alone reads the key, while a name
        // followed by "" sets it to an empty text.
        config->operation = config->value ? KYT_CONFIG_OPERATION_SET : KYT_CONFIG_OPERATION_GET;
    } else if (config->operation == KYT_CONFIG_OPERATION_UNSET && (!haveName || config->value)) {
        Fail(config, "Invalid command line. A property name has to be specified and the property value can't be "
                     "specified.");
        return false;
    }
    return true;
}

} // namespace

// ---- request texts ----

namespace config_request {

// After a false result the list may hold the words read so far. A text of spaces alone succeeds
// with no words.
bool split(std::string_view text, std::vector<std::string>* words)
{
    words->clear();
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    while (i < text.size()) {
        std::string word;
        if (text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash escapes only a quote or another backslash; before any other
                // character it is kept. Thus "a\"b" in quotes gives a"b, while "a\n" keeps both
                // the backslash and the n.
                if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\'))
                    word += text[i++];
                else
                    word += c;
            }
            // A closing quote must be followed by a space or the end, so "a"b is refused instead
            // of being read as one or two words.
            if (!closed || (i < text.size() && text[i] != ' '))
                return false;
        } else {
            // Quotes and backslashes inside an unquoted word are ordinary characters.
            while (i < text.size() && text[i] != ' ')
                word += text[i++];
        }
        if (words->size() == KYT_CONFIG_MAX_REQUEST_WORDS)
            return false;
        words->push_back(std::move(word));
        const size_t spaces = i;
        while (i < text.size() && text[i] == ' ')
            ++i;
        // This lets a request set an empty value: the text "Name " splits into "Name" and "",
        // which ParseArguments reads as a set. The extra word counts toward the limit too.
        if (i == text.size() && i > spaces) { // a trailing space: one empty last word
            if (words->size() == KYT_CONFIG_MAX_REQUEST_WORDS)
                return false;
            words->emplace_back();
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty())
            text += ' ';
        // An empty word needs its quotes, since bare it would vanish among the spaces. A word with
        // a space, quote or backslash is quoted as well, so a"b is written as "a\"b".
        const bool plain = !word.empty() && word.find_first_of(" \"\\") == std::string::npos;
        if (plain) {
            text += word;
            continue;
        }
        text += '"';
        for (char c : word) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text;
}

bool is_secret_key(const char* name)
{
    if (!name)
        return false;
    // The table's type is checked before the name, so a bool or int key is not masked even when
    // its name holds one of the words.
    const int type = KytSettings_GetOptionType(name);
    if (type == KYT_SETTINGS_TYPE_BOOL || type == KYT_SETTINGS_TYPE_INT)
        return false;
    std::string lower(name);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* part : {"pass", "secret", "token"}) {
        if (lower.find(part) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace config_request

// ---- the command ----

KytConfig* KytConfig_New(bool print, int argc, const char* const* argv, int first)
{
    auto* config = new (std::nothrow) KytConfig;
    if (!config)
        return nullptr;
    config->print = print;
    // A null argument array is treated as an empty command line, so the parser does not index into
    // it.
    if (!argv && argc > 0)
        argc = 0;
    // The object is deleted on a mistake, so its stored message goes with it; the caller learns
    // the reason only from the printed line.
    if (!ParseArguments(config, argc, argv, first)) {
        delete config;
        return nullptr;
    }
    return config;
}

// Help and listen finish before a file is loaded. With save false a set or unset changes only the
// documents in memory and returns 0; with save true it returns 1 once they are written.
int KytConfig_Process(KytConfig* config, bool save)
{
    if (!config)
        return -1;
    config->message.clear();
    if (config->operation == KYT_CONFIG_OPERATION_HELP) {
        PrintUsage(config);
        return 1;
    }
    if (config->operation == KYT_CONFIG_OPERATION_LISTEN)
        return Listen(config);
    SettingsFile* file = nullptr;
    if (!LoadFile(config, &file))
        return -1;
    // A file can be valid JSON with an array or a plain value at its root, which has no keys to
    // look up or store.
    if (!file->document->is_object()) {
        Fail(config, "Can't get the root object in the JSON file.");
        return -1;
    }
    int rc = -1;
    switch (config->operation) {
    case KYT_CONFIG_OPERATION_GET:
        return Get(config, *file->document);
    case KYT_CONFIG_OPERATION_SET:
        rc = Set(config, *file->document);
        break;
    case KYT_CONFIG_OPERATION_UNSET:
        rc = Unset(config, *file->document);
        break;
    default:
        Fail(config, "Invalid command line. No operation has to be processed.");
        return -1;
    }
    if (rc < 0 || !save)
        return rc;
    return Save(config) == 1 ? 1 : -1;
}

void KytConfig_Free(KytConfig* config)
{
    delete config;
}

int KytConfig_GetOperation(const KytConfig* config)
{
    return config ? config->operation : KYT_CONFIG_OPERATION_NONE;
}

int KytConfig_GetType(const KytConfig* config)
{
    return config ? config->type : KYT_CONFIG_TYPE_NONE;
}

bool KytConfig_IsGlobal(const KytConfig* config)
{
    return config && config->global;
}

// Text returned by this and the next two getters belongs to the command and must not be used after
// KytConfig_Free. The name is "" for help and listen, which take none.
const char* KytConfig_GetName(const KytConfig* config)
{
    return config ? config->name.c_str() : nullptr;
}

const char* KytConfig_GetValue(const KytConfig* config)
{
    return config && config->value ? config->value->c_str() : nullptr;
}

// The text can change with the next KytConfig_Process, which clears it first, so copy it if it is
// needed longer.
const char* KytConfig_GetMessage(const KytConfig* config)
{
    return config ? config->message.c_str() : nullptr;
}

bool KytConfig_HandleRequest(KytConfig* listener, const uint8_t* data, size_t length)
{
    if (!listener)
        return false;
    // An empty request is the only one that writes files. Changes that no such request follows are
    // lost when the listener ends.
    if (length == 0) {
        const bool saved = Save(listener) == 1;
        if (saved)
            KYT_LOG_I(TAG, "settings saved");
        return saved;
    }
    // The last byte is the terminator; the text ends at the first NUL.
    std::string text(reinterpret_cast<const char*>(data), length - 1);
    // For the 8 bytes of "Port 80" with its NUL, 7 characters are kept. A request of one byte
    // gives no words and is refused below as an invalid command line.
    text.resize(std::strlen(text.c_str()));
    std::vector<std::string> words;
    if (!config_request::split(text, &words)) {
        Print(listener, "received: (a request that does not read)\n");
        return false;
    }
    std::vector<const char*> argv;
    // These pointers refer into words, which must stay unchanged until KytConfig_New has copied
    // the texts into the command.
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    KytConfig* command = KytConfig_New(listener->print, static_cast<int>(argv.size()), argv.data(), 0);
    if (!command) {
        Print(listener, "received: (an invalid command line)\n");
        return false;
    }
    if (command->value && config_request::is_secret_key(command->name.c_str())) {
        std::vector<std::string> shown = words;
        for (std::string& w : shown) {
            // Words are compared by content with the parsed value, so a request "PersonalPassword
            // abc" is echoed with abc replaced by the mask. The replacement happens in a copy used
            // only for the echo.
            if (w == *command->value)
                w = kHidden;
        }
        Print(listener, "received: %s\n", config_request::join(shown).c_str());
    } else {
        Print(listener, "received: %s\n", text.c_str());
    }
    int rc = -1;
    if (command->operation == KYT_CONFIG_OPERATION_LISTEN) {
        Fail(command, "A listener can't listen again.");
    } else {
        // Must come before processing: with its own documents the command would load the file
        // afresh, and its change would be freed with it instead of reaching the later save.
        command->docs = listener->docs;
        rc = KytConfig_Process(command, false);
    }
    KytConfig_Free(command);
    // A successful get returns 0 and so counts as success; its value goes to standard output, not
    // into the reply.
    return rc >= 0;
}

// ---- the in-process listener of the server ----

int KytConfig_ListenInProcess(const KytGuid* pipe, const std::atomic<bool>* stop)
{
    KytConfig listener;
    listener.operation = KYT_CONFIG_OPERATION_LISTEN;
    listener.pipe = *pipe;
    listener.stop = stop;
    return Listen(&listener);
}
