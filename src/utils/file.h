// Files, paths and machine names. Paths are UTF-8 texts with "/" separators; a path that is not valid UTF-8 makes
// the X wrappers fail. The X wrappers keep the shape of the Windows calls they are named after; on failure errno
// stays as the failing system call left it (ERANGE stands for "more data"). KytPath joins path parts into caller
// buffers of at most 512 bytes and never writes past the size given.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t KYT_PATH_MAX_SIZE = 512;           // the largest buffer size any join accepts
constexpr int KYT_ERROR_MORE_DATA = ERANGE;         // errno value: the caller's buffer is too small
constexpr size_t KYT_COMPUTER_NAME_MAX_CHARS = 256; // the longest machine name reported
constexpr int KYT_FILE_LOAD_COUNT_NUL = 1;          // KytFile_Load flag: the size out counts the terminating NUL

// Name formats of GetComputerNameExX (the Windows numbering). NetBIOS is the upper-case host name without its
// domain, at most 15 characters; the DNS forms come from the host name (domain: what follows its first dot).
enum KytComputerNameFormat : int { // fixed type: any number is a value, so an unknown one can be refused
    KytComputerNameNetBIOS = 0,
    KytComputerNameDnsHostname = 1,
    KytComputerNameDnsDomain = 2,
    KytComputerNameDnsFullyQualified = 3,
    KytComputerNamePhysicalNetBIOS = 4,
    KytComputerNamePhysicalDnsHostname = 5,
    KytComputerNamePhysicalDnsDomain = 6,
    KytComputerNamePhysicalDnsFullyQualified = 7,
};

// Name formats of GetUserNameExX (the Windows numbering); SamCompatible is the login name, Display the account's
// full name (its login name when it has none).
enum KytUserNameFormat : int {
    KytNameSamCompatible = 2,
    KytNameDisplay = 3,
};

constexpr uint32_t KYT_FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t KYT_FILE_ATTRIBUTE_HIDDEN = 0x02; // the name starts with a dot
constexpr uint32_t KYT_FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t KYT_FILE_ATTRIBUTE_NORMAL = 0x80;

// A time in 100 ns units since 1601-01-01 (UTC), split into two 32-bit words.
struct KytFileTime {
    uint32_t low;
    uint32_t high;
};

// One directory entry, in the Windows find-data layout with UTF-8 names.
struct KytFindData {
    uint32_t attributes;
    KytFileTime creationTime; // the last status change: Linux keeps no creation time here
    KytFileTime lastAccessTime;
    KytFileTime lastWriteTime;
    uint32_t sizeHigh;
    uint32_t sizeLow;
    uint32_t reserved0;
    uint32_t reserved1;
    char fileName[260];
    char alternateFileName[14]; // always empty
};

struct KytFindHandle; // an open search; NULL stands for an invalid handle

// TRUE when the text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool KytFile_IsValidUtf8(const char* text);

bool DeleteFileX(const char* path);
bool RemoveDirectoryX(const char* path); // the folder must be empty
bool PathFileExistsX(const char* path);
// Creates the folder with all missing parents, each with the permission bits *mode (NULL: 0777 less the umask);
// FALSE also when the folder exists already.
bool PathMakePathX(const char* path, const uint32_t* mode);
// The pattern is a folder and a last part that may hold the wildcards "*" and "?"; the entries "." and ".." are
// reported like any other. NULL when the pattern is invalid or nothing matches.
KytFindHandle* FindFirstFileX(const char* pattern, KytFindData* findData);
bool FindNextFileX(KytFindHandle* handle, KytFindData* findData); // FALSE at the end (errno ENOENT)
bool FindCloseX(KytFindHandle* handle);                           // NULL ignored (FALSE)
// With a buffer: TRUE when the name and its NUL fit in *size bytes, *size then the bytes written including the NUL;
// FALSE with errno KYT_ERROR_MORE_DATA when it does not fit. Without a buffer: FALSE, errno KYT_ERROR_MORE_DATA
// and *size the bytes needed.
bool GetComputerNameExX(KytComputerNameFormat format, char* buffer, size_t* size);
bool GetUserNameExX(KytUserNameFormat format, char* buffer, size_t* size); // the same; a buffer is required

bool KytFile_Exists(const char* path); // a file or a folder
bool KytFile_Delete(const char* path);
bool KytFile_Move(const char* source, const char* target, bool replace);
// With skipExisting TRUE at once when the path exists; otherwise PathMakePathX with the default mode.
bool KytFile_MakePath(const char* path, void* reserved, bool skipExisting);
FILE* KytFile_Open(const char* path, const char* mode); // fopen modes ("rb", "wb" ...); NULL on failure
int KytFile_Seek(FILE* stream, int64_t offset, int origin);
int64_t KytFile_Tell(FILE* stream);
uint64_t KytFile_Size(const char* path); // 0 when it cannot be opened or is not a regular file
// The whole file followed by one NUL byte (free with free()); *size the file size (+1 with KYT_FILE_LOAD_COUNT_NUL).
// NULL and *size 0 when the file cannot be opened or read whole, or memory runs out.
uint8_t* KytFile_Load(const char* path, size_t* size, int flags);
bool KytFile_Save(const char* path, const void* data, size_t size); // creates or truncates; TRUE when all written
// Entries other than "." and ".."; 0 when the folder cannot be searched; -1 for NULL or a path too long to search.
int KytFile_Count(const char* folder);
bool KytFile_RemoveAfterReboot(const char* path); // always FALSE: not offered
// A pointer after the last "/"; the whole path when it has none or ends in one.
const char* KytFile_Base(const char* path);
// A new text before the last "/"; NULL when there is none or it is the last character.
char* KytFile_Dir(const char* path);
// A pointer to the last dot of the text (withDot) or after it (only when a character follows); NULL when the text has
// no dot. Separators are not looked at: "dir.d/file" gives ".d/file".
const char* KytFile_Extension(const char* path, bool withDot);
// A new text with each of <>:"/\|?*% replaced (replacement 0: '_') and trailing blanks and dots removed, the first
// character kept.
char* KytFile_SanitizeName(const char* name, char replacement);
// The HTTP client's write function for downloads into a stream: the count of elements written.
size_t KytFile_CurlWriteCallback(char* data, size_t size, size_t count, void* stream);

// Joins: FALSE with the buffer unchanged when an argument is NULL, the size is 0 or above 512, or the result with
// its NUL would not fit. Exactly one "/" goes between the buffer's path and the part; an empty buffer takes the
// part as it is.
bool KytPath_Append(char* buffer, size_t size, const char* part);
bool KytPath_Combine(char* buffer, size_t size, const char* base, const char* part); // part may be NULL
// The variable's value with the part appended; FALSE when it is unset or empty.
bool KytPath_CombineEnv(char* buffer, size_t size, const char* name, const char* part);

// Known folders of KytPath_CombineKnown.
enum KytKnownPath {
    KytKnownPathHome = 1,    // $HOME
    KytKnownPathTemp = 2,    // $TMPDIR, else /tmp
    KytKnownPathData = 3,    // $XDG_DATA_HOME, else ~/.local/share (the roaming application data)
    KytKnownPathConfig = 4,  // $XDG_CONFIG_HOME, else ~/.config
    KytKnownPathCache = 5,   // $XDG_CACHE_HOME, else ~/.cache
    KytKnownPathRuntime = 6, // $XDG_RUNTIME_DIR; no default
};

// FALSE for another id or when the folder cannot be determined.
bool KytPath_CombineKnown(char* buffer, size_t size, int id, const char* part);
