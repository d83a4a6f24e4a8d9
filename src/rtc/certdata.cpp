/*
 * Keeps the four file paths and the current certificate of one peer identity, and moves PEM text
 * between those files, the network and the certificate functions. KytCertData_InitPaths comes
 * first: while a path is empty, the functions that need it fail. KytCertData_GetCsr writes key and
 * request, the save functions store the answer, and KytCertData_CertLoadSet checks the files
 * against the stored chain before it replaces the current certificate. Chains are compared as text
 * by SHA-256, so a changed line break counts as a different chain.
 */
#include "rtc/certdata.h"

#include "rtc/certstore.h"
#include "rtc/crypto.h"
#include "rtc/makecert.h"
#include "rtc/oauthutil.h"
#include "utils/file.h"
#include "utils/fileaccess.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr const char* TAG = "KytCertData";
constexpr size_t kPathSize = 512;
constexpr size_t kChainUrlSize = 1024;
constexpr size_t kReplyRoom = 2048;

// snprintf returns the length the whole path needs, so a result of 512 or more means it was cut;
// 511 characters is the longest path that passes.
bool SetPath(char* out, const char* folder, const char* name)
{
    int n = std::snprintf(out, kPathSize, "%s/%s", folder, name);
    return n > 0 && static_cast<size_t>(n) < kPathSize;
}

// The file's whole text, empty (and false) when it cannot be read.
bool LoadText(const char* path, std::string& text)
{
    if (!path || !*path)
        return false;
    size_t size = 0;
    uint8_t* data = KytFile_Load(path, &size, 0);
    if (!data)
        return false;
    text.assign(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return true;
}

bool Sha256(const void* data, size_t length, uint8_t out[32])
{
    return kyt_Digest(KYT_DIGEST_SHA256, data, length, out);
}

// Creates (or truncates) the file with owner-only permission bits, so that a private key written into it is never
// readable by others, not even for a moment.
bool PrepareOwnerOnlyFile(const char* path)
{
    // The mode given here applies only to a file that is created. O_NOFOLLOW refuses a symbolic
    // link as the last part of the path, so the key cannot land in the link's target.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A file that existed before keeps its old mode through open, so the mode is set again on the
    // descriptor.
    bool ok = ::fchmod(fd, 0600) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace

// Owns `current` and one store reference; an empty path means that file is not configured.
struct KytCertData {
    KytCert* current = nullptr;
    KytCertStore* store = nullptr;
    char certPath[kPathSize] = "";
    char keyPath[kPathSize] = "";
    char csrPath[kPathSize] = "";
    char chainPath[kPathSize] = "";
};

KytCertData* KytCertData_New()
{
    // The store normally exists already (made with the "known_hosts" file at start-up); a reference is all we need.
    KytCertStore* store = KytCertStore_Get(nullptr);
    if (!store)
        return nullptr;
    auto* set = new (std::nothrow) KytCertData;
    if (!set) {
        KytCertStore_Release();
        return nullptr;
    }
    set->store = store;
    return set;
}

void KytCertData_Free(KytCertData* set)
{
    if (!set)
        return;
    KytCert_Free(set->current);
    if (set->store)
        KytCertStore_Release();
    delete set;
}

// The paths are filled in order and the first that does not fit ends the call, so after false some
// may already be new. The longest suffix, "-ca-chain.pem", has 13 characters: with the slash,
// folder and base name may take 497 together.
bool KytCertData_InitPaths(KytCertData* set, const char* folder, const char* baseName)
{
    if (!set || !folder || !*folder || !baseName || !*baseName)
        return false;
    if (!KytFile_MakePath(folder, nullptr, true) && !KytFile_Exists(folder))
        return false;
    const std::string base(baseName);
    return SetPath(set->certPath, folder, (base + ".crt").c_str()) &&
           SetPath(set->keyPath, folder, (base + ".key").c_str()) &&
           SetPath(set->csrPath, folder, (base + ".csr").c_str()) &&
           SetPath(set->chainPath, folder, (base + "-ca-chain.pem").c_str());
}

const char* KytCertData_GetCertPath(const KytCertData* set)
{
    return set ? set->certPath : nullptr;
}

const char* KytCertData_GetKeyFilePath(const KytCertData* set)
{
    return set ? set->keyPath : nullptr;
}

const char* KytCertData_GetCsrPath(const KytCertData* set)
{
    return set ? set->csrPath : nullptr;
}

const char* KytCertData_GetCaChainPath(const KytCertData* set)
{
    return set ? set->chainPath : nullptr;
}

// The set keeps ownership, and the pointer dies when KytCertData_SetServerCert or
// KytCertData_CertLoadSet replaces the certificate.
KytCert* KytCertData_GetServerCertificate(const KytCertData* set)
{
    return set ? set->current : nullptr;
}

KytCert* KytCertData_SetServerCert(KytCertData* set, const KytCert* certificate)
{
    if (!set || !certificate)
        return nullptr;
    // Copying before freeing keeps the old certificate when the copy fails, and lets the caller
    // pass the set's own current one.
    KytCert* copy = KytCert_Clone(certificate);
    if (!copy)
        return nullptr;
    KytCert_Free(set->current);
    set->current = copy;
    return copy;
}

char* KytCertData_GetCsr(KytCertData* set, const char* name, bool restrict)
{
    if (!set || !name || !*name || !set->keyPath[0] || !set->csrPath[0])
        return nullptr;
    // argv needs writable characters, so the arguments are strings of this function, which outlive
    // the tool that is given pointers to them.
    std::string arguments[] = {"rovedizi", "create", "-live", "-csr", "-cn", name, "-years", "5"};
    char* argv[8];
    for (size_t i = 0; i < 8; ++i)
        argv[i] = arguments[i].data();
    KytMakeCert* tool = KytMakeCert_New(8, argv);
    if (!tool)
        return nullptr;
    // Each step runs only if the one before it succeeded. The key comes last, so a failed request
    // leaves an existing key file alone, and its file gets owner-only mode before the key is
    // written.
    bool ok = KytMakeCert_Process(tool) && KytMakeCert_SetOutputFileName(tool, name) &&
              KytMakeCert_WriteRequestFile(tool, set->csrPath) && PrepareOwnerOnlyFile(set->keyPath) &&
              KytMakeCert_WritePrivateKeyFile(tool, set->keyPath);
    KytMakeCert_Free(tool);
    if (!ok)
        return nullptr;
    if (restrict && KytFs_RestrictAccess(set->keyPath) != 1) {
        KYT_LOG_D(TAG, "Access restriction on private key failed");
        KytFile_Delete(set->keyPath);
        return nullptr;
    }
    std::string text;
    if (!LoadText(set->csrPath, text))
        return nullptr;
    return strdup(text.c_str());
}

bool KytCertData_SaveCrtFile(KytCertData* set, const char* pem)
{
    return set && pem && set->certPath[0] && KytFile_Save(set->certPath, pem, std::strlen(pem));
}

bool KytCertData_SaveChainFile(KytCertData* set, const char* pem)
{
    return set && pem && set->chainPath[0] && KytFile_Save(set->chainPath, pem, std::strlen(pem));
}

// The flags start as missing and keep that value unless both files load. The key pair is tested
// before the chain, so a mismatch is reported without any verification flags.
KytCert* KytCertData_CertificateLoad(KytCertData* set, const KytCert* trustChain, const char* name, bool fixStart,
                                     uint32_t* flags)
{
    uint32_t result = KYT_CERT_DATA_FLAG_MISSING;
    KytCert* certificate = nullptr;
    if (set && set->certPath[0] && set->keyPath[0] && KytFile_Exists(set->certPath) && KytFile_Exists(set->keyPath))
        certificate = KytCert_Load(set->certPath, set->keyPath, nullptr);
    if (certificate) {
        if (!KytCert_ValidKey(certificate)) {
            KYT_LOG_W(TAG, "failed to load certificate because key pair didn't match");
            result = KYT_CERT_DATA_FLAG_BAD_KEY;
        } else {
            // This has to precede the verification, which would otherwise flag a start of validity
            // that lies in the future.
            if (fixStart)
                KytCert_FixValidFromTime(certificate);
            result = KytCert_Verify(certificate, trustChain, nullptr, name);
            if (result != 0)
                KYT_LOG_W(TAG, "failed to load certificate because it could not be validated");
        }
        if (result != 0) {
            KytCert_Free(certificate);
            certificate = nullptr;
        }
    }
    if (flags)
        *flags = result;
    return certificate;
}

bool KytCertData_CertLoadSet(KytCertData* set, const char* name, bool fixStart)
{
    if (!set)
        return false;
    KytCert* chain = KytCertData_GetTrustCa(set);
    KytCert* loaded = KytCertData_CertificateLoad(set, chain, name, fixStart, nullptr);
    KytCert_Free(chain);
    if (!loaded)
        return false;
    KytCert* copy = KytCert_Clone(loaded);
    KytCert_Free(loaded);
    if (!copy)
        return false;
    if (fixStart)
        KytCert_FixValidFromTime(copy); // the copy is parsed afresh: it needs the same correction

    // The old certificate goes only now, so every failure above leaves it in place.
    KytCert_Free(set->current);
    set->current = copy;
    return true;
}

KytCert* KytCertData_GetTrustCa(const KytCertData* set)
{
    std::string text;
    if (!set || !LoadText(set->chainPath, text))
        return nullptr;
    return KytCert_LoadPemChain(text.c_str());
}

// After the call the chain belongs to the store and the caller must not free it; with a NULL set
// it stays with the caller.
void KytCertData_AddCaChainInCertStore(KytCertData* set, KytCert* chain)
{
    if (!set || !chain)
        return;
    KytCertStore_AddCaChain(set->store, chain);
}

// Failures count as different, so that KytCertData_GetVazCaChain writes a chain when none is
// stored or readable.
int KytCertData_CompareCaChain(const KytCertData* set, const char* pem)
{
    std::string stored;
    if (!set || !pem || !LoadText(set->chainPath, stored))
        return 1;
    uint8_t a[32], b[32];
    if (!Sha256(pem, std::strlen(pem), a) || !Sha256(stored.data(), stored.size(), b))
        return 1;
    return std::memcmp(a, b, sizeof(a)) == 0 ? 0 : 1;
}

bool KytCertData_GetChainHash(const KytCertData* set, char* out)
{
    std::string stored;
    uint8_t hash[32];
    if (!set || !out || !LoadText(set->chainPath, stored) || !Sha256(stored.data(), stored.size(), hash))
        return false;
    static const char digits[] = "0123456789abcdef";
    // The high half of each byte goes first: a second byte of 0xAF puts 'a' at index 2 and 'f' at
    // index 3.
    for (size_t i = 0; i < sizeof(hash); ++i) {
        out[2 * i] = digits[hash[i] >> 4];
        out[2 * i + 1] = digits[hash[i] & 0x0F];
    }
    out[64] = '\0';
    return true;
}

bool KytCertData_CopyChainFile(const KytCertData* from, KytCertData* to)
{
    std::string text;
    if (!from || !to || !to->chainPath[0] || !LoadText(from->chainPath, text))
        return false;
    return KytFile_Save(to->chainPath, text.data(), text.size());
}

int KytCertData_GetVazCaChain(KytCertData* set, const char* address, bool* changed)
{
    if (!set || !address || !*address || !changed)
        return -1;
    *changed = false;
    char url[kChainUrlSize];
    // "/chain" takes 6 characters and the zero one, so an address of up to 1017 characters fits.
    int n = std::snprintf(url, sizeof(url), "%s/%s", address, "chain");
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(url))
        return -1;
    uint8_t room[kReplyRoom];
    KytStream reply;
    if (!KytStream_Init(&reply, room, sizeof(room), false))
        return -1;
    int result = -1;
    CURL* handle = KytOAuthUtil_GetCurlRequest(url, &reply);
    if (handle) {
        CURLcode rc = KytCurl_Perform(handle, false, nullptr);
        static const long accepted[] = {200, 0};
        if (!KytOAuthUtil_CheckCurlError("GetCaChain", handle, rc, accepted, nullptr)) {
            std::string text(reinterpret_cast<const char*>(reply.buffer), KytStream_GetPosition(&reply));
            text = text.c_str(); // the text up to its first NUL, as a zero-terminated reply reads
            if (!text.empty()) {
                result = 1;
                if (KytCertData_CompareCaChain(set, text.c_str()) != 0) {
                    *changed = true;
                    if (!KytCertData_SaveChainFile(set, text.c_str()))
                        result = -1;
                }
            }
        }
        // The request was given the stream for its reply, so it is cleaned up before the stream.
        KytCurl_Cleanup(handle);
    }
    KytStream_Uninit(&reply);
    return result;
}

// The paths are the set's own arrays, so emptying one here disables it until KytCertData_InitPaths
// runs again. A file that is absent or cannot be deleted keeps its path, and the current
// certificate stays in memory.
int KytCertData_CertificateDelete(KytCertData* set)
{
    if (!set)
        return 1;
    for (char* path : {set->certPath, set->keyPath, set->csrPath, set->chainPath}) {
        if (path[0] && KytFile_Exists(path) && KytFile_Delete(path))
            path[0] = '\0';
    }
    return 1;
}
