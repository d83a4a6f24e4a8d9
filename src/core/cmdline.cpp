/*
 * Turns the program's argument list into changes on a settings object, through one option table
 * that WinPR's parser fills in. KytCmdline_Check judges the words and touches no settings,
 * KytCmdline_ReadPasswordFiles loads password files into a per-process cache, and
 * KytSettings_ParseCommandLineArguments runs the parser, then walks the table and applies what is
 * present. The password step belongs before the parse, because the parse skips an unreadable
 * password file without reporting it. The table and the cache are shared, so the entry points hold
 * gOptionsLock while they use either.
 */
#include "core/cmdline.h"

#include <winpr/cmdline.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/urlprotocol.h"
#include "utils/file.h"
#include "utils/string.h"

namespace {

// Because the parser passes over unknown keywords, a misspelled option shows up only in
// KytCmdline_Check, not in the status of the parse.
constexpr DWORD kParseFlags = COMMAND_LINE_SIGIL_NONE | COMMAND_LINE_SIGIL_DASH | COMMAND_LINE_SIGIL_DOUBLE_DASH |
                              COMMAND_LINE_SIGIL_ENABLE_DISABLE | COMMAND_LINE_SEPARATOR_SPACE |
                              COMMAND_LINE_IGN_UNKNOWN_KEYWORD;
static_assert(kParseFlags == 0x142D, "the parse flags of the option table");

// The kind decides how KytCmdline_Check steps: only kValue consumes the next argument, while kFlag
// and kBool stand alone.
constexpr DWORD kFlag = COMMAND_LINE_VALUE_FLAG;
constexpr DWORD kValue = COMMAND_LINE_VALUE_REQUIRED;
constexpr DWORD kBool = COMMAND_LINE_VALUE_BOOL;

// Indices of the option table below, in its order.
enum Option : size_t {
    // An option's number is both its row in gOptions and its turn in the apply walk, so moving one
    // can change which of two competing options wins.
    OptAuto,
    OptTargetId,
    OptTargetHost,
    OptTargetPort,
    OptTargetUser,
    OptTargetPass,
    OptTargetPassFile,
    OptInvitation,
    OptControlMode,
    OptQualityMode,
    OptAuthenticationType,
    OptVazUrl,
    OptSourceHost,
    OptSourcePort,
    OptSourceUser,
    OptSourcePass,
    OptSourcePassFile,
    OptLang,
    OptUdp,
    OptEncryption,
    OptElevation,
    OptVersion,
    OptHelp,
    OptVersionCheck,
    OptDisableWallpaper,
    OptDisableFullWindowDrag,
    OptDisableMenuAnimation,
    OptMaxFps,
    OptDesktopWidth,
    OptDesktopHeight,
    OptLoginSession,
    OptionCount
};

// Rewritten by every parse; guarded by gOptionsLock.
COMMAND_LINE_ARGUMENT_A gOptions[] = {
    {"auto", kFlag, nullptr, nullptr, nullptr, -1, nullptr, "automated mode"},
    {"target-id", kValue, "<target-id>", nullptr, nullptr, -1, nullptr, "target id"},
    {"target-host", kValue, "<hostname>[:port]", nullptr, nullptr, -1, nullptr, "target hostname"},
    {"target-port", kValue, "<port>", nullptr, nullptr, -1, nullptr, "target port"},
    {"target-user", kValue, "<username>", nullptr, nullptr, -1, nullptr, "target username"},
    {"target-pass", kValue, "<password>", nullptr, nullptr, -1, nullptr,
     "target password (other local accounts can read it in the process list; prefer --target-pass-file)"},
    {"target-pass-file", kValue, "<file>|-", nullptr, nullptr, -1, nullptr,
     "target password from the first line of a file (\"-\": standard input)"},
    {"invitation", kValue, "<id>|<url>", nullptr, nullptr, -1, nullptr, "invitation id or url"},
    {"control-mode", kValue, "<both|client|server>", nullptr, nullptr, -1, nullptr, "remote control mode"},
    {"quality-mode", kValue, "<low|medium|high>", nullptr, nullptr, -1, nullptr, "quality mode"},
    {"authentication-type", kValue, "<pfp|srp|srd>", nullptr, nullptr, -1, nullptr, "authentication type"},
    {"vaz-url", kValue, "[scheme://]<hostname>[:port]", nullptr, nullptr, -1, nullptr, "vaz url"},
    {"source-host", kValue, "<hostname>[:port]", nullptr, nullptr, -1, nullptr, "source hostname"},
    {"source-port", kValue, "<port>", nullptr, nullptr, -1, nullptr, "source port"},
    {"source-user", kValue, "<username>", nullptr, nullptr, -1, nullptr, "source username"},
    {"source-pass", kValue, "<password>", nullptr, nullptr, -1, nullptr,
     "source password (other local accounts can read it in the process list; prefer --source-pass-file)"},
    {"source-pass-file", kValue, "<file>|-", nullptr, nullptr, -1, nullptr,
     "source password from the first line of a file (\"-\": standard input)"},
    {"lang", kValue, "<language code>", nullptr, nullptr, -1, nullptr, "interface language (ISO 639 code)"},
    {"udp", kBool, nullptr, BoolValueFalse, nullptr, -1, nullptr, "enable udp transport"},
    {"encryption", kBool, nullptr, BoolValueTrue, nullptr, -1, nullptr, "enable encryption"},
    {"elevation", kBool, nullptr, BoolValueTrue, nullptr, -1, nullptr, "enable elevation"},
    {"version", COMMAND_LINE_PRINT_VERSION | kFlag, nullptr, nullptr, nullptr, -1, nullptr, "print version"},
    {"help", COMMAND_LINE_PRINT_HELP | kFlag, nullptr, nullptr, nullptr, -1, "?", "print help"},
    {"version-check", COMMAND_LINE_ADVANCED | kBool, nullptr, BoolValueTrue, nullptr, -1, nullptr, "version check"},
    {"disablewallpaper", kFlag, nullptr, nullptr, nullptr, -1, nullptr, "disable wallpaper"},
    {"disablefullwindowdrag", kFlag, nullptr, nullptr, nullptr, -1, nullptr, "disable full window drag"},
    {"disablemenuanimation", kFlag, nullptr, nullptr, nullptr, -1, nullptr, "disable menu animation"},
    {"max-fps", kValue, "<max fps>", nullptr, nullptr, -1, nullptr, "max fps"},
    {"desktop-width", kValue, "<desktop width>", nullptr, nullptr, -1, nullptr, "desktop width"},
    {"desktop-height", kValue, "<desktop height>", nullptr, nullptr, -1, nullptr, "desktop height"},
    {"login-session", kValue, "<automatic|physical|virtual>", nullptr, nullptr, -1, nullptr,
     "preferred login session type"},
    {nullptr, 0, nullptr, nullptr, nullptr, -1, nullptr, nullptr}};
// Catches a row added to only one of the two lists. Two rows in swapped order still pass, so a new
// option must go in the same place in both.
static_assert(std::size(gOptions) == OptionCount + 1, "31 options and the end record");

// Not recursive: code that holds it must not call another function that takes it, or the thread
// blocks itself.
std::mutex gOptionsLock;

// One accepted word and the number stored for it.
struct WordValue {
    const char* word;
    uint32_t value;
};

constexpr WordValue kControlModes[] = {{"both", 0}, {"client", 1}, {"server", 2}};
constexpr WordValue kQualityModes[] = {{"low", 1}, {"medium", 2}, {"high", 3}};
constexpr WordValue kAuthenticationTypes[] = {{"pfp", 1}, {"srp", 2}, {"srd", 8}};
// "automatic" has no row here. It reaches 0 through the fallback that ApplyOption passes, as does
// any other unlisted word.
constexpr WordValue kLoginSessions[] = {{"physical", 1}, {"virtual", 2}};

// Exact, case-sensitive match; the fallback for every other text.
template <size_t N> uint32_t WordToValue(const WordValue (&words)[N], const char* text, uint32_t fallback)
{
    for (const WordValue& word : words) {
        if (KytString_Equals(word.word, text))
            return word.value;
    }
    return fallback;
}

uint32_t DecimalValue(const char* text)
{
    // Starts at 0, so text from which the conversion stores nothing counts as 0.
    long value = 0;
    KytString_ConvertToLong(text, &value);
    // The cast keeps the low 32 bits: a long of 4294967297 becomes 1.
    return static_cast<uint32_t>(value);
}

// The path a password option's "-" stands for: standard input is read, not opened by this name.
constexpr const char* kStandardInput = "/dev/stdin";
// Counted in bytes before the newline: 4096 bytes and a newline pass, while a 4097th byte ends the
// read as too long.
constexpr size_t kMaxPasswordLine = 4096;

// Passwords read from files (and standard input, which can be read once only), by path; guarded by gOptionsLock.
std::map<std::string, std::string>& PasswordFiles()
{
    // Built on first use. Entries are added but not removed, so a password stays as first read
    // even if its file changes later.
    static std::map<std::string, std::string> files;
    return files;
}

// The first line of the file (standard input for kStandardInput), its line end stripped. A FIFO is waited on, as a
// shell's process substitution needs. FALSE with the reason when it cannot be read, is empty, too long or not UTF-8.
bool ReadPasswordLine(const std::string& path, std::string& password, std::string& why)
{
    // The comparison is by text, so a user who types this path gets the same treatment as one who
    // types "-".
    const bool standardInput = path == kStandardInput;
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
    // terminal given as the path from becoming the controlling one.
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    std::string line;
    bool ended = false;
    bool failed = false;
    // Byte by byte, so nothing after the first line is taken from a shared standard input.
    while (!ended && line.size() <= kMaxPasswordLine) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        // A signal that interrupts the read is no end of input; the bytes gathered so far are kept
        // and the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The reason is turned into text at once, because the close below may overwrite errno.
            why = std::strerror(errno);
            failed = true;
            break;
        }
        // End of file ends the line too, so a file without a final newline is accepted.
        if (n == 0 || c == '\n')
            ended = true;
        else
            line += c;
    }
    // Standard input belongs to the whole process and stays open; only a descriptor opened here is
    // closed here.
    if (!standardInput)
        ::close(fd);
    if (failed)
        return false;
    if (!ended) {
        why = "the first line is longer than " + std::to_string(kMaxPasswordLine) + " bytes";
        return false;
    }
    // A file with Windows line ends works: "abc\r\n" gives "abc". One carriage return is removed,
    // and a line holding nothing else falls into the empty case below.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        why = "the first line is empty";
        return false;
    }
    // The zero byte is looked for separately because c_str() would end the UTF-8 check at it, and
    // later users of the C string would see a shortened password.
    if (line.find('\0') != std::string::npos || !KytFile_IsValidUtf8(line.c_str())) {
        why = "the first line is not UTF-8 text";
        return false;
    }
    password = std::move(line);
    return true;
}

// The password of a password-file option, read on first use; NULL (and `why`) when it cannot be had.
const char* PasswordFromFile(const char* path, std::string* why = nullptr)
{
    if (!path)
        return nullptr;
    auto& files = PasswordFiles();
    // The key is the path as written, so "a" and "./a" are read and kept separately.
    auto it = files.find(path);
    if (it == files.end()) {
        std::string password, reason;
        if (!ReadPasswordLine(path, password, reason)) {
            if (why)
                *why = reason;
            // Nothing is cached on failure, so a later call reads the path again.
            return nullptr;
        }
        it = files.emplace(path, std::move(password)).first;
    }
    // Entries of a std::map do not move when others are added, so the pointer stays good after
    // further passwords are read.
    return it->second.c_str();
}

bool IsPasswordFileOption(const char* argument)
{
    if (!argument)
        return false;
    // At most one prefix is removed. "--source-pass-file", "-source-pass-file" and the bare word
    // all match, while three dashes leave "-source-pass-file" and do not.
    const char* word = argument;
    if (std::strncmp(word, "--", 2) == 0)
        word += 2;
    else if (*word == '-')
        word += 1;
    return std::strcmp(word, "source-pass-file") == 0 || std::strcmp(word, "target-pass-file") == 0;
}

// The arguments with a password-file option's "-" spelled as the path of standard input: the option parser takes
// no value that begins with "-".
std::vector<std::string> WithStandardInputNamed(int argc, const char* const* argv)
{
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        // Only a "-" directly after a password-file option is replaced. In any other place it
        // stays as it is and meets the parser's own rules.
        const bool standardInput = i > 0 && IsPasswordFileOption(argv[i - 1]) && argv[i] && std::strcmp(argv[i], "-") == 0;
        // A null argument becomes an empty string, which keeps the positions equal to those in
        // argv.
        words.emplace_back(standardInput ? kStandardInput : (argv[i] ? argv[i] : ""));
    }
    return words;
}

// Pre-filter for the parser: zero says that no argument was consumed here, so the parser handles
// each one itself.
int AcceptArgument(void*, int, int, LPSTR*)
{
    return 0;
}

// Post-filter for the parser: zero lets it go on, as the values are taken from the table after the
// parse.
int AcceptOption(void*, COMMAND_LINE_ARGUMENT_A*)
{
    return 0;
}

bool Present(Option option)
{
    // The parser sets this bit, so it describes the latest parse and has meaning only while the
    // caller still holds the lock of that parse.
    return (gOptions[option].Flags & COMMAND_LINE_ARGUMENT_PRESENT) != 0;
}

const char* ValueOf(Option option)
{
    return gOptions[option].Value;
}

bool BoolOf(Option option)
{
    // Compares addresses, not text: the parser stores WinPR's own BoolValueTrue or BoolValueFalse.
    // A value other than the latter counts as true.
    return gOptions[option].Value != BoolValueFalse;
}

void ApplyOption(KytSettings* settings, Option option)
{
    // Null for options without a value; the cases for plain flags do not use it.
    const char* value = ValueOf(option);
    switch (option) {
    case OptAuto:
        KytSettings_SetAutomatedMode(settings, true);
        break;
    case OptTargetId:
    case OptTargetHost:
        KytSettings_SetTargetHostname(settings, value);
        break;
    case OptTargetUser:
        KytSettings_SetTargetUsername(settings, value);
        break;
    case OptTargetPass:
        KytSettings_SetTargetPassword(settings, value);
        break;
    case OptInvitation:
        // An invitation also switches to automated mode, so "--invitation" does not need "--auto"
        // beside it.
        KytSettings_SetInvitationLink(settings, value);
        KytSettings_SetAutomatedMode(settings, true);
        break;
    case OptControlMode:
        KytSettings_SetControlMode(settings, WordToValue(kControlModes, value, 0));
        break;
    case OptQualityMode:
        // An unlisted word falls back to 2, the number of "medium": "--quality-mode best" and
        // "--quality-mode medium" store the same.
        KytSettings_SetQualityMode(settings, WordToValue(kQualityModes, value, 2));
        break;
    case OptAuthenticationType:
        KytSettings_SetAuthenticationType(settings, WordToValue(kAuthenticationTypes, value, 0));
        break;
    case OptVazUrl:
        KytSettings_SetVazUrl(settings, value);
        break;
    case OptSourceHost:
        KytSettings_SetSourceHostname(settings, value);
        break;
    case OptSourceUser:
        KytSettings_SetSourceUsername(settings, value);
        break;
    case OptSourcePass:
    case OptSourcePassFile: {
        // Both options share this case. OptSourcePassFile comes later in the table, so when both
        // are given and the file was read, its password replaces the one from the command line.
        const char* password = option == OptSourcePass ? value : PasswordFromFile(value);
        if (!password) // told by KytCmdline_ReadPasswordFiles at the start
            break;
        // A password on the command line is for this run: the settings file never gets it.
        for (const char* key : {"SourcePass", "PersonalPassword", "PersonalPasswordType"})
            KytSettings_KeepOutOfFile(settings, key);
        KytSettings_SetSourcePassword(settings, password);
        KytSettings_SetPersonalPassword(settings, password);
        KytSettings_SetPersonalPasswordType(settings, 1);
        break;
    }
    case OptTargetPassFile:
        // Runs after OptTargetPass, so a password from the file overrides "--target-pass", and a
        // file that cannot be read leaves that one in place.
        if (const char* password = PasswordFromFile(value))
            KytSettings_SetTargetPassword(settings, password);
        break;
    case OptLang:
        KytSettings_SetLanguage(settings, value);
        break;
    case OptUdp:
        KytSettings_SetUdpTransport(settings, BoolOf(option));
        break;
    case OptEncryption:
        KytSettings_SetEncryptionEnabled(settings, BoolOf(option));
        break;
    case OptElevation:
        KytSettings_SetElevationPrompt(settings, BoolOf(option));
        break;
    case OptVersionCheck:
        KytSettings_SetVersionCheck(settings, BoolOf(option));
        break;
    case OptDisableWallpaper:
        KytSettings_SetDisableWallpaper(settings, true);
        break;
    case OptDisableFullWindowDrag:
        KytSettings_SetDisableFullWindowDrag(settings, true);
        break;
    case OptDisableMenuAnimation:
        KytSettings_SetDisableMenuAnimations(settings, true);
        break;
    case OptMaxFps:
        KytSettings_SetMaxFrameRate(settings, DecimalValue(value));
        break;
    case OptDesktopWidth:
        KytSettings_SetDesktopWidth(settings, DecimalValue(value));
        break;
    case OptDesktopHeight:
        KytSettings_SetDesktopHeight(settings, DecimalValue(value));
        break;
    case OptLoginSession:
        KytSettings_SetPreferredLoginSessionType(settings, WordToValue(kLoginSessions, value, 0));
        break;
    default: // the ports are applied after the walk; help and version end the parse
        break;
    }
}

} // namespace

int KytSettings_ParseCommandLineArguments(KytSettings* settings, int argc, char** argv)
{
    if (!settings || argc < 0 || (argc > 0 && !argv))
        return COMMAND_LINE_ERROR;
    // Held to the end, because the walk below reads what the parser wrote into the shared table.
    const std::lock_guard<std::mutex> lock(gOptionsLock);
    std::vector<std::string> words;
    std::vector<char*> args;
    try {
        words = WithStandardInputNamed(argc, argv);
        // The pointers lead into the strings of `words`, so they are taken only once that vector
        // is complete, and it must stay unchanged until the walk is over.
        for (std::string& word : words)
            args.push_back(word.data());
        // The closing null mirrors the argv of main and is not counted in argc.
        args.push_back(nullptr);
    } catch (...) {
        return COMMAND_LINE_ERROR_MEMORY;
    }
    // Drops the marks and values of an earlier parse, which would otherwise be applied again.
    CommandLineClearArgumentsA(gOptions);
    const int status =
        CommandLineParseArgumentsA(argc, args.data(), gOptions, kParseFlags, nullptr, AcceptArgument, AcceptOption);
    // Help, version and errors all come back negative and leave here before any setting is
    // changed.
    if (status < 0)
        return status;
    // Every value of the command line is for this run only: what the settings file holds stays there.
    KytSettings* before = KytSettings_Clone(settings);
    // The copy is made before the walk, so running out of memory here still leaves the settings as
    // they were.
    if (!before)
        return COMMAND_LINE_ERROR_MEMORY;
    // Options apply in table order, not in the order typed: "--target-host a --target-id b" sets
    // the target host name to b and then to a, so a remains.
    for (size_t option = 0; option < OptionCount; ++option) {
        if (Present(static_cast<Option>(option)))
            ApplyOption(settings, static_cast<Option>(option));
    }
    // The ports last, so a target port rebuilds TargetId from the host of the walk in either order.
    if (Present(OptSourcePort))
        KytSettings_SetSourcePort(settings, DecimalValue(ValueOf(OptSourcePort)));
    if (Present(OptTargetPort))
        KytSettings_SetTargetPort(settings, DecimalValue(ValueOf(OptTargetPort)));
    KytSettings_KeepChangesOutOfFile(settings, before);
    KytSettings_Free(before);
    return status;
}

namespace {

// The option of the table named `word` (a boolean one also after "enable-" or "disable-"), or null.
const COMMAND_LINE_ARGUMENT_A* FindOption(const std::string& word)
{
    // Expects the word without its dashes and compares with case. The end record is left out
    // because its Name is null.
    for (size_t i = 0; i < OptionCount; ++i) {
        const COMMAND_LINE_ARGUMENT_A& option = gOptions[i];
        if (word == option.Name || (option.Alias && word == option.Alias))
            return &option;
        // For "disable-udp" the prefix takes 8 characters and the rest, "udp", equals the name.
        // Plain flags get no prefix, so "disable-lang" finds nothing, while "disablewallpaper"
        // matches above as a whole name.
        if ((option.Flags & kBool) != 0) {
            for (const char* prefix : {"enable-", "disable-"}) {
                const size_t n = std::strlen(prefix);
                if (word.compare(0, n, prefix) == 0 && word.compare(n, std::string::npos, option.Name) == 0)
                    return &option;
            }
        }
    }
    return nullptr;
}

bool IsConnectionUrl(const char* text)
{
    // No settings object is handed over, as only the verdict is wanted.
    return KytUrlProtocol_Parse(nullptr, text);
}

} // namespace

int KytCmdline_Check(int argc, const char* const* argv, std::string* problem)
{
    if (argc < 0 || (argc > 0 && !argv))
        return KYT_CMDLINE_BAD;
    const std::lock_guard<std::mutex> lock(gOptionsLock); // the names and flags are read only, under the same lock
    bool help = false;
    bool version = false;
    std::string first;
    // Keeps the first complaint only. The loop goes on after it, since a later help or version
    // option still decides the result.
    auto complain = [&](const std::string& text) {
        if (first.empty())
            first = text;
    };
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!argument) {
            complain("an empty argument");
            continue;
        }
        // Only the first argument may be a URL; in a later place it is judged as an option word.
        if (i == 1 && IsConnectionUrl(argument))
            continue;
        std::string word = argument;
        // Two dashes are tested before one, otherwise "--help" would be cut to "-help" and not be
        // found.
        size_t sigil = 0;
        if (word.compare(0, 2, "--") == 0)
            sigil = 2;
        else if (word.compare(0, 1, "-") == 0)
            sigil = 1;
        word.erase(0, sigil);
        // Needs a dash: a bare "h" goes on to the table lookup and is reported there.
        if (sigil > 0 && word == "h") { // the usual short form, beside the table's "?"
            help = true;
            continue;
        }
        const COMMAND_LINE_ARGUMENT_A* option = word.empty() ? nullptr : FindOption(word);
        if (!option) {
            // The wording follows the form of the word. A bare first word is called a command,
            // "--max-fps=30" earns the hint about separate values, and the rest are named as
            // unknown options or unexpected arguments.
            if (sigil == 0 && i == 1)
                complain("unknown command \"" + std::string(argument) + "\"");
            else if (word.find_first_of("=:") != std::string::npos && sigil > 0)
                complain("unknown option \"" + std::string(argument) + "\" (give the value as the next argument)");
            else
                complain(std::string(sigil > 0 ? "unknown option \"" : "unexpected argument \"") + argument + "\"");
            continue;
        }
        if ((option->Flags & COMMAND_LINE_PRINT_HELP) != 0)
            help = true;
        else if ((option->Flags & COMMAND_LINE_PRINT_VERSION) != 0)
            version = true;
        if ((option->Flags & kValue) == 0)
            continue;
        if (i + 1 >= argc || !argv[i + 1]) {
            // Appends Format without a null test, so every kValue row of the table must carry one.
            complain("the option \"" + std::string(argument) + "\" needs a value " + option->Format);
        } else if (argv[i + 1][0] == '-' && !(IsPasswordFileOption(argument) && std::strcmp(argv[i + 1], "-") == 0)) {
            complain("the value of \"" + std::string(argument) + "\" may not begin with \"-\": " + argv[i + 1]);
            // The refused value is stepped over and not judged as an option. For "--lang --help"
            // the result is therefore the complaint, not the help text.
            ++i;
        } else {
            ++i;
        }
    }
    // Help wins over version, and both win over a complaint: "--bogus --help" still returns
    // KYT_CMDLINE_HELP.
    if (help)
        return KYT_CMDLINE_HELP;
    if (version)
        return KYT_CMDLINE_VERSION;
    if (!first.empty()) {
        if (problem)
            *problem = first;
        return KYT_CMDLINE_BAD;
    }
    return KYT_CMDLINE_RUN;
}

std::string KytCmdline_OptionsHelp()
{
    const std::lock_guard<std::mutex> lock(gOptionsLock);
    std::string text;
    for (size_t i = 0; i < OptionCount; ++i) {
        const COMMAND_LINE_ARGUMENT_A& option = gOptions[i];
        std::string left = "  --";
        if ((option.Flags & kBool) != 0)
            left += "[enable-|disable-]";
        left += option.Name;
        if ((option.Flags & kValue) != 0 && option.Format)
            left += std::string(" ") + option.Format;
        if ((option.Flags & COMMAND_LINE_PRINT_HELP) != 0)
            left += ", -h, -?";
        // Help texts line up at column 44. "  --lang <language code>" has 24 characters and gets
        // 20 spaces; the 46 of "login-session" exceed the column and get two.
        if (left.size() < 44)
            left.append(44 - left.size(), ' ');
        else
            left += "  ";
        text += left + option.Text + "\n";
    }
    return text;
}

int KytCmdline_ReadPasswordFiles(int argc, const char* const* argv, std::string* problem)
{
    if (argc < 0 || (argc > 0 && !argv))
        return -1;
    const std::lock_guard<std::mutex> lock(gOptionsLock);
    // An option in the last place has no value and is passed over here; KytCmdline_Check is what
    // reports it.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!IsPasswordFileOption(argv[i]) || !argv[i + 1])
            continue;
        const bool standardInput = std::strcmp(argv[i + 1], "-") == 0;
        std::string why;
        // Uses the same path for "-" as WithStandardInputNamed, so the later parse finds the
        // cached line and does not read standard input again. Two options that both name "-" share
        // that one line.
        if (!PasswordFromFile(standardInput ? kStandardInput : argv[i + 1], &why)) {
            if (problem) {
                std::string text = "cannot read the password of \"";
                text.append(argv[i]).append("\" from ");
                if (standardInput)
                    text.append("standard input");
                else
                    text.append("\"").append(argv[i + 1]).append("\"");
                *problem = text.append(": ").append(why);
            }
            return -1;
        }
        // Steps over the value, so a file that is itself named like one of these options is not
        // taken for an option.
        ++i;
    }
    // Also returned when the command line names no password file.
    return 1;
}
