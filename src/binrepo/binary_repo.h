// The binary package repository: helper programs fetched on demand from the download server, verified and kept in
// the user's profile folder. It knows one package, the system query tool "sondr" (id 1).
//
// `KytBinaryRepo` is process-wide and reference counted (the first Get creates it, the last Release frees it, with
// every package); its folder is "$HOME/.drex". A package lives in "<folder>/sondr/<major>.<minor>.<patch>-<build>"
// and is addressed at "<download base>/sondr/<version>/linux/<arch>" (arch "x86" or "x86_64"): "latest.txt" beside
// the version folders names the current version, "sondr.7z" holds the program, "sondr.sha256" its SHA-256 digest
// (64 lower-case hexadecimal digits first, as sha256sum writes it).
//
// Update brings a package to ready: a program left from an earlier run is checked against the published digest and,
// when it fails, fetched once more; a fresh one is downloaded as "sondr.7z.part" (renamed once complete), unpacked to
// "sondr.part", checked, and only then made executable and renamed to "sondr". A reply with an error status is a
// failure and never stored. Nothing is ever run that did not match the digest.
//
// Threads: any thread may call these. The map's lock covers lookup and creation; a package's semaphore lets one
// initialisation or update run at a time; an update waits for it, the repository's stop or the caller's cancel
// event (a transfer in progress ends when either is signalled). The reference count is locked; the last Release
// must not come while an update of the repository's packages runs.
#pragma once

#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct KytBinaryRepo;
struct KytBinaryPackage;

constexpr uint8_t KYT_BINARY_OS_WINDOWS = 1;
constexpr uint8_t KYT_BINARY_OS_MACOS = 2;
constexpr uint8_t KYT_BINARY_OS_LINUX = 4;
constexpr uint8_t KYT_BINARY_ARCH_X86 = 1;
constexpr uint8_t KYT_BINARY_ARCH_X86_64 = 2;

constexpr int32_t KYT_BINARY_STATUS_NEW = 0;
constexpr int32_t KYT_BINARY_STATUS_UPDATING = 1;
constexpr int32_t KYT_BINARY_STATUS_READY = 2;
constexpr int32_t KYT_BINARY_STATUS_FAILED = 3;

constexpr const char* KYT_BINARY_REPO_DEFAULT_BASE = "https://download.drexkyt.net";

struct KytBinaryPackageInfo {
    uint32_t id; // 0 ends the table
    const char* name;
    const char* archive;
    const char* binary;
    uint8_t os;
    uint8_t architecture;
};

// The package table, ended by a row of id 0.
const KytBinaryPackageInfo* KytBinaryRepo_GetPackageTable();
const char* KytBinaryRepo_OsName(uint8_t os);             // "windows", "macos", "linux", else "unknown"
const char* KytBinaryRepo_ArchitectureName(uint8_t arch); // "x86", "x86_64", else "unknown"

// The download base (scheme and host) of repositories created from now on; NULL restores the build's default.
void KytBinaryRepo_SetDownloadBase(const char* base);

// The repository, created on the first call; every call adds a reference, also when creation failed (NULL).
KytBinaryRepo* KytBinaryRepo_Get();
// Drops a reference (not below 0); at 0 frees every package and the repository. The new count.
int KytBinaryRepo_Release();
const char* KytBinaryRepo_GetFolder(const KytBinaryRepo* repo);
// Whether the table has the package for this system (what the exec channel tells its peer); makes nothing.
bool KytBinaryRepo_HasPackage(uint32_t id);
// The package of that id for this system (created on first use), initialised with waiting when asked; NULL for a
// NULL repository, an id without a row for this system, or when it cannot be created.
KytBinaryPackage* KytBinaryRepo_GetPackage(KytBinaryRepo* repo, uint32_t id, bool initialise);

// 1 when the package is initialised (its version known and its folder made), -1 otherwise.
int KytBinaryPackage_Init(KytBinaryPackage* package, bool wait);
// 1 when the package is ready, -1 otherwise; the cancel event (may be NULL) abandons it.
int KytBinaryPackage_Update(KytBinaryPackage* package, kyt_event cancel);
// When initialised: the program's path into the buffer, TRUE; else FALSE.
bool KytBinaryPackage_GetBinaryPath(KytBinaryPackage* package, char* buffer, size_t size);
int KytBinaryPackage_GetStatus(KytBinaryPackage* package);       // 1 ready, else -1
int32_t KytBinaryPackage_GetStatusCode(KytBinaryPackage* package); // 0 new ... 3 failed; -1 for NULL
