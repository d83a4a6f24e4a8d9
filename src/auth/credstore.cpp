/*
 * Keeps login credentials per host in a JSON vault file whose passwords are sealed under a random
 * data key, itself encrypted with a key derived from a master password. Loading builds a linked
 * list of entries without needing that password. Saving, storing or reading a password first
 * obtains it through callbacks, by default from a key file, verifies it and unlocks the data key.
 * Setters change memory; KytCredStore_Save or a change of the master password writes the vault. A
 * recursive lock guards each store, and a separate one guards the shared reference-counted
 * instance.
 */
#include "auth/credstore.h"

#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha1.h>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/app.h"
#include "core/settings.h"
#include "utils/log.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* TAG = "KytCredStore";
// A host given with this port and the same host given without one lead to the same entry;
// ReduceHost does the matching.
constexpr uint32_t DEFAULT_PORT = 4489;
// PutLE32 stores it low byte first, so a key file starts with the bytes 55 4B 45 59.
constexpr uint32_t KEY_FILE_MAGIC = 0x59454B55; // "UKEY"
// Four AES blocks. A master password may fill them completely, because the reader adds a NUL of
// its own.
constexpr size_t KEY_FILE_PASSWORD_SIZE = 64;
// One byte less than the padded buffer, so that a sealed password always ends in a NUL;
// OpenPassword insists on it.
constexpr size_t MAX_PASSWORD_LENGTH = KYT_CREDSTORE_PASSWORD_SIZE - 1;
constexpr size_t MAX_USERNAME_LENGTH = KYT_CREDSTORE_USERNAME_SIZE - 1;
constexpr char MASTER_ALPHABET[] = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM0123456789-*/+!@#$%^&()=_~;:";
constexpr size_t MASTER_ALPHABET_SIZE = sizeof(MASTER_ALPHABET) - 1;
constexpr char PERSONALISATION[] = "DrexKyt vault random";
// Changing this label, or either context text below, makes the passwords already sealed in
// existing vaults unreadable.
constexpr char SEAL_KEY_LABEL[] = "DrexKyt vault seal key";
constexpr char ENTRY_CONTEXT[] = "DrexKyt vault entry";
constexpr char SHARED_CONTEXT[] = "DrexKyt vault shared entry";
// SealPassword and OpenPassword compute their offsets from these sizes, so a mismatch with the
// library has to stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == KYT_CREDSTORE_NONCE_SIZE, "nonce size");
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == KYT_CREDSTORE_TAG_SIZE, "tag size");
static_assert(MASTER_ALPHABET_SIZE == 80, "the master-password alphabet has 80 characters");
static_assert(sizeof(PERSONALISATION) - 1 == 20, "the generator's personalisation text has 20 bytes");

// The values are positions in CALLBACKS and must follow its order; CheckMaster and
// KytCredStore_ChangeMasterPassword pick their callbacks by them.
enum CallbackIndex { CB_GET_MASTER_PASSWORD, CB_SET_MASTER_PASSWORD };
// The row of nulls ends the table, which is why the store reserves three slots for two callbacks.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytCredStoreGetMasterPasswordFn>("GetMasterPassword"),
    KytCallback_Declare<KytCredStoreSetMasterPasswordFn>("SetMasterPassword"),
    {nullptr, nullptr, nullptr},
};

// Guards g_store and g_references together, so that creation, counting and destruction cannot
// interleave.
std::mutex g_singletonLock;
KytCredStore* g_store = nullptr;
int g_references = 0;

} // namespace

// The vault in memory. The verifier and the encrypted key are what the file holds, while dataKey
// is filled by CheckMaster and wiped again when the check fails. The entries form an owning list
// in the order they were added.
struct KytCredStore {
    // Recursive because locked code calls functions that lock again: KytCredStore_LoadData reaches
    // KytCredStore_AddEntry, and KytCredStore_GetLoginForHost calls
    // KytCredStoreEntry_HasAutoLogin.
    std::recursive_mutex lock;
    KytCallback callbacks[3];
    KytGuid identifier{};
    // The identifier encrypted under the key derived from the master password; CheckMaster
    // recomputes it to recognise a wrong password.
    uint8_t verifier[16] = {};
    KytCredStoreEntry* entries = nullptr;
    uint8_t dataKey[16] = {};
    uint8_t encryptedKey[16] = {};
    std::string vaultPath;
    std::string keyFilePath;
    std::string masterPassword;
    // Kept apart from the text because a registered getter may return an empty password, which
    // still counts as obtained.
    bool haveMasterPassword = false;
    // True once identifier, verifier and encrypted key exist, whether read from a document or
    // newly made by CheckMaster.
    bool loaded = false;
    bool blocked = false; // the vault file exists but could not be read or moved aside: never overwrite it
    // Set by KytCredStore_Get; KytCredStore_Release then also gives back the application reference
    // taken there.
    bool ownsApp = false;
    bool legacy = false; // read from a vault of the earlier form: its passwords are sealed once the data key is known
    std::string keyFileKey = KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY;
    Json sharedEntries = Json::object();
    std::vector<Json> kept; // password fields that did not read, written back as they were (FORM_KEPT, 1-based)

    ~KytCredStore()
    {
        while (entries) {
            // The link is read first, because freeing an entry wipes it.
            KytCredStoreEntry* next = entries->next;
            KytCredStoreEntry_Free(entries);
            entries = next;
        }
        // The destructor is the last point at which the data key and the master password can be
        // wiped before their memory is reused.
        mbedtls_platform_zeroize(dataKey, sizeof(dataKey));
        if (!masterPassword.empty())
            mbedtls_platform_zeroize(&masterPassword[0], masterPassword.size());
    }
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// --- bytes, hex and GUID texts

void PutLE32(uint8_t* out, uint32_t value)
{
    // Shifting instead of copying memory makes the byte order independent of the machine.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLE32(const uint8_t* in)
{
    // Each byte is widened before it is shifted; otherwise a top byte of 0x80 or more would shift
    // into the sign bit of an int.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// The GUID's 16 bytes as held in memory: Data1, Data2 and Data3 little-endian, then Data4.
void GuidToBytes(const KytGuid& guid, uint8_t* out)
{
    // This byte order feeds the key derivation, the verifier and the sealing identities, so
    // changing it would make existing vaults unreadable.
    PutLE32(out, guid.Data1);
    out[4] = static_cast<uint8_t>(guid.Data2);
    out[5] = static_cast<uint8_t>(guid.Data2 >> 8);
    out[6] = static_cast<uint8_t>(guid.Data3);
    out[7] = static_cast<uint8_t>(guid.Data3 >> 8);
    std::memcpy(out + 8, guid.Data4, 8);
}

KytGuid GuidFromBytes(const uint8_t* in)
{
    // The reverse of GuidToBytes. It lets Document write the 16 verifier bytes as a GUID text,
    // which LoadDocument turns back into bytes.
    KytGuid guid{};
    guid.Data1 = GetLE32(in);
    guid.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    guid.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    std::memcpy(guid.Data4, in + 8, 8);
    return guid;
}

std::string GuidText(const KytGuid& guid)
{
    // This text is also the key under which shared entries are stored, so
    // KytCredStore_SetSharedEntry and FindShared both have to build it here.
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&guid, text, 0);
    return text;
}

std::string Hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 15]);
    }
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0; // a non-hex digit counts as 0
}

// Fills out (size bytes, zeroed first) from the text's hex digits; a short text leaves the rest zero.
void FromHex(const std::string& text, uint8_t* out, size_t size)
{
    std::memset(out, 0, size);
    // The bound drops an odd last digit: "abc" gives 0xab and leaves the rest zero.
    for (size_t i = 0; i < size && 2 * i + 1 < text.size(); ++i)
        out[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
}

// The bytes of a text of exactly 2 * size hex digits; false (out untouched) for any other text.
bool FromExactHex(const std::string& text, uint8_t* out, size_t size)
{
    // The exact length tells the two password forms apart: 64 bytes take 128 digits, while the
    // sealed 24 + 64 + 16 = 104 bytes take 208.
    if (text.size() != 2 * size)
        return false;
    // All digits are checked before anything is written, since HexDigit would quietly read a wrong
    // character as 0. The cast matters because isxdigit is undefined for negative values.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    FromHex(text, out, size);
    return true;
}

bool IsZero(const uint8_t* data, size_t length)
{
    // The bytes are combined without an early exit, so the time taken does not depend on where a
    // non-zero byte sits. An empty range counts as zero.
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i)
        any |= data[i];
    return any == 0;
}

// --- cryptography

bool Aes(const uint8_t* key, unsigned bits, bool encrypt, const uint8_t* in, uint8_t* out, size_t blocks)
{
    // Each 16-byte block is processed on its own, without chaining. The first error stops the
    // loop, so out may be partly filled when false is returned.
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = encrypt ? mbedtls_aes_setkey_enc(&aes, key, bits) : mbedtls_aes_setkey_dec(&aes, key, bits);
    for (size_t i = 0; rc == 0 && i < blocks; ++i)
        rc =
            mbedtls_aes_crypt_ecb(&aes, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in + 16 * i, out + 16 * i);
    // Freeing the context also clears the expanded key, and it has to happen after a failure too.
    mbedtls_aes_free(&aes);
    return rc == 0;
}

// The first 16 bytes of SHA-1 over the identifier's bytes, the master password and its NUL.
bool DeriveKey(const KytGuid& identifier, const std::string& password, uint8_t* key)
{
    uint8_t id[16];
    // The identifier acts as a salt: the same master password gives different keys in different
    // vaults.
    GuidToBytes(identifier, id);
    uint8_t digest[20];
    mbedtls_sha1_context sha;
    mbedtls_sha1_init(&sha);
    // The terminating NUL is hashed as well: with the password "abc" the digest covers 16 + 4 = 20
    // bytes. Leaving it out would change the derived key and lock existing vaults.
    const bool ok =
        mbedtls_sha1_starts_ret(&sha) == 0 && mbedtls_sha1_update_ret(&sha, id, sizeof(id)) == 0 &&
        mbedtls_sha1_update_ret(&sha, reinterpret_cast<const uint8_t*>(password.c_str()), password.size() + 1) == 0 &&
        mbedtls_sha1_finish_ret(&sha, digest) == 0;
    mbedtls_sha1_free(&sha);
    if (ok)
        std::memcpy(key, digest, 16);
    // The first 16 bytes of the digest are the key itself, so they must not stay on the stack.
    mbedtls_platform_zeroize(digest, sizeof(digest));
    return ok;
}

bool RandomBytes(uint8_t* out, size_t length)
{
    // A generator is seeded for each call and dropped afterwards, so threads share no generator
    // state and need no lock here.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    const int rc =
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                              reinterpret_cast<const unsigned char*>(PERSONALISATION), sizeof(PERSONALISATION) - 1);
    bool ok = rc == 0;
    if (!ok)
        KYT_LOG_W(TAG, "mbedtls_ctr_drbg_seed failed (%d)", rc);
    else
        ok = mbedtls_ctr_drbg_random(&drbg, out, length) == 0;
    // The generator refers to the entropy context, so it goes first.
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
}

bool SodiumReady()
{
    // A static local is initialised once even with several threads. sodium_init returns 1 when the
    // library was already set up, hence >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The sealing key: a keyed BLAKE2b of a label under the data key.
bool SealKey(const KytCredStore* store, uint8_t* key)
{
    // The data key must be unlocked before this call. Deriving a separate key keeps the one used
    // for sealing distinct from the one OpenLegacyPassword gives to AES.
    return crypto_generichash(key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES,
                              reinterpret_cast<const uint8_t*>(SEAL_KEY_LABEL), sizeof(SEAL_KEY_LABEL) - 1,
                              store->dataKey, sizeof(store->dataKey)) == 0;
}

// The host as entries are matched: without a port of 4489, ASCII letters in lower case.
std::string HostIdentity(const char* host);

// What a password is bound to: the vault, the host and the kind, and for SRD the credential's id and user name.
std::string EntryIdentity(const KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType kind,
                          const KytCredStoreSrdCredential* srd)
{
    uint8_t id[16];
    std::string identity(ENTRY_CONTEXT, sizeof(ENTRY_CONTEXT)); // with its NUL
    GuidToBytes(store->identifier, id);
    identity.append(reinterpret_cast<const char*>(id), sizeof(id));
    // With the kind included, a sealed SRP password moved into an SRD field of the same host does
    // not open.
    identity.push_back(static_cast<char>(kind));
    char host[KYT_CREDSTORE_HOST_SIZE];
    // The host is copied and ended by force, so that even a completely filled field cannot be read
    // past its end.
    std::memcpy(host, entry->host, sizeof(host));
    host[sizeof(host) - 1] = '\0';
    // The reduced, lower-case form is bound, so "Host:4489" and "host" give the same identity and
    // a sealed password survives such a change of spelling.
    identity += HostIdentity(host);
    // Texts of varying length end with a NUL and the other parts have a fixed size, so that
    // neighbouring parts cannot run into each other.
    identity.push_back('\0');
    if (srd) {
        // Two credentials of one host differ at least in their id, so their sealed passwords
        // cannot be exchanged. SealPassword and OpenPassword need the same id and user name, and a
        // rename requires sealing again.
        GuidToBytes(srd->id, id);
        identity.append(reinterpret_cast<const char*>(id), sizeof(id));
        identity.append(srd->username, strnlen(srd->username, sizeof(srd->username)));
        identity.push_back('\0');
    }
    return identity;
}

// What a shared entry's password is bound to: the vault, the entry's id, its type and its user name.
std::string SharedIdentity(const KytCredStore* store, const KytGuid& guid, KytCredStoreType type,
                           const std::string& username)
{
    uint8_t id[16];
    std::string identity(SHARED_CONTEXT, sizeof(SHARED_CONTEXT));
    GuidToBytes(store->identifier, id);
    identity.append(reinterpret_cast<const char*>(id), sizeof(id));
    GuidToBytes(guid, id);
    identity.append(reinterpret_cast<const char*>(id), sizeof(id));
    identity.push_back(static_cast<char>(type));
    // Editing the type or the user name of a shared entry in the file makes its password fail to
    // authenticate, because both belong to the identity.
    identity += username;
    identity.push_back('\0');
    return identity;
}

// The password (1 to 63 bytes) zero-padded to 64 bytes, sealed with the identity: nonce, cipher text, tag.
bool SealPassword(const KytCredStore* store, const char* password, const std::string& identity, uint8_t* out)
{
    // Empty passwords are refused here because OpenPassword takes an empty plain text for a
    // failure.
    const size_t length = std::strlen(password);
    if (length == 0 || length > MAX_PASSWORD_LENGTH || !SodiumReady())
        return false;
    // Padding to 64 bytes gives sealed passwords one common size, so the length of a password
    // cannot be told from the file.
    uint8_t plain[KYT_CREDSTORE_PASSWORD_SIZE] = {};
    std::memcpy(plain, password, length);
    uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    bool ok = SealKey(store, key);
    if (ok) {
        // A fresh nonce is drawn for each sealing, since repeating one under the same key would
        // break the cipher. At 24 bytes random choice is enough to avoid repeats.
        randombytes_buf(out, KYT_CREDSTORE_NONCE_SIZE);
        // In out, bytes 0 to 23 hold the nonce, 24 to 87 the cipher text and 88 to 103 the tag.
        // The identity is authenticated but not stored.
        ok = crypto_aead_xchacha20poly1305_ietf_encrypt(out + KYT_CREDSTORE_NONCE_SIZE, nullptr, plain, sizeof(plain),
                                                        reinterpret_cast<const uint8_t*>(identity.data()),
                                                        identity.size(), nullptr, out, key) == 0;
    }
    sodium_memzero(key, sizeof(key));
    sodium_memzero(plain, sizeof(plain));
    return ok;
}

// A new 64-byte buffer with the password when the sealed bytes authenticate with the identity, else NULL.
char* OpenPassword(const KytCredStore* store, const uint8_t* sealed, const std::string& identity)
{
    if (!SodiumReady())
        return nullptr;
    // The buffer passes to the caller, who has to free it.
    auto* plain = static_cast<char*>(std::calloc(1, KYT_CREDSTORE_PASSWORD_SIZE));
    if (!plain)
        return nullptr;
    uint8_t key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    unsigned long long length = 0;
    // Beyond the tag, the plain text must be non-empty and end in a NUL, so callers can use the
    // result as a C string without checking it.
    const bool ok = SealKey(store, key) &&
                    crypto_aead_xchacha20poly1305_ietf_decrypt(
                        reinterpret_cast<uint8_t*>(plain), &length, nullptr, sealed + KYT_CREDSTORE_NONCE_SIZE,
                        KYT_CREDSTORE_SEALED_SIZE - KYT_CREDSTORE_NONCE_SIZE,
                        reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), sealed, key) == 0 &&
                    length == KYT_CREDSTORE_PASSWORD_SIZE && plain[0] != '\0' &&
                    plain[KYT_CREDSTORE_PASSWORD_SIZE - 1] == '\0';
    sodium_memzero(key, sizeof(key));
    if (!ok) {
        sodium_memzero(plain, KYT_CREDSTORE_PASSWORD_SIZE);
        std::free(plain);
        return nullptr;
    }
    return plain;
}

// A password of the earlier form (AES-128-ECB of the password, its NUL and zero padding to whole blocks; the other
// blocks zero), when what the data key gives has that shape: that form carries no check, so a changed data key or
// field is caught only by its padding and its text. A new 64-byte buffer, or NULL.
char* OpenLegacyPassword(const KytCredStore* store, const uint8_t* encrypted)
{
    // Counts the blocks in use by dropping zero blocks from the end. A password of 20 characters
    // with its NUL takes 21 bytes, so two blocks are used and the last two are skipped.
    size_t blocks = KYT_CREDSTORE_PASSWORD_SIZE / 16;
    while (blocks > 0 && IsZero(encrypted + 16 * (blocks - 1), 16))
        --blocks;
    if (blocks == 0)
        return nullptr;
    auto* plain = static_cast<char*>(std::calloc(1, KYT_CREDSTORE_PASSWORD_SIZE));
    if (!plain)
        return nullptr;
    bool ok = Aes(store->dataKey, 128, false, encrypted, reinterpret_cast<uint8_t*>(plain), blocks);
    const size_t length = ok ? strnlen(plain, KYT_CREDSTORE_PASSWORD_SIZE) : 0;
    // The text with its NUL has to reach into the last used block: with two blocks its length must
    // be at least 16, as 16 + 1 > 16. A shorter text would have needed one block, so it points to
    // a wrong key. What follows the text must be zero.
    ok = ok && length > 0 && length <= MAX_PASSWORD_LENGTH && length + 1 > 16 * (blocks - 1) &&
         IsZero(reinterpret_cast<uint8_t*>(plain) + length, 16 * blocks - length);
    for (size_t i = 0; ok && i < length; ++i) {
        const auto c = static_cast<unsigned char>(plain[i]);
        // Control characters are taken as a sign of a wrong key, while bytes from 0x80 up pass,
        // since they occur in UTF-8 text.
        ok = c >= 0x20 && c != 0x7f;
    }
    if (!ok) {
        mbedtls_platform_zeroize(plain, KYT_CREDSTORE_PASSWORD_SIZE);
        std::free(plain);
        return nullptr;
    }
    return plain;
}

// A text of the file for a log line: control characters and bytes past ASCII as \\xHH.
std::string LogText(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        // A line break becomes \x0a, so a name from the file cannot start a log line of its own.
        // The backslash is escaped too, so text that already looks like an escape stays
        // distinguishable.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// --- files

// Replaces the file with the bytes through a 0600 temporary file in the same folder, synced before the rename.
bool WriteAtomically(const std::string& path, const void* data, size_t size)
{
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return false;
    // The mode is set before any content is written.
    bool ok = fchmod(fd, 0600) == 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a result of 0 counts as failure instead of looping
    // forever.
    while (ok && written < size) {
        const ssize_t n = write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    // Without this sync a crash after the rename could leave the final name pointing at incomplete
    // content.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier error; its own error counts as well.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Up to the rename the old file has not been touched, so a failure only has the temporary
        // one to remove.
        unlink(temporary.c_str());
        return false;
    }
    const size_t slash = path.find_last_of('/');
    // "vault" gives ".", "/vault" gives "/" and "/a/vault" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        // Syncing the folder makes the rename itself durable. The result is ignored because the
        // new file is already in place.
        fsync(dir);
        close(dir);
    }
    return true;
}

// Missing is separate from Failed because a missing vault may be created, whereas one that exists
// but cannot be read must not be replaced.
enum class ReadResult { Read, Missing, Failed };

ReadResult ReadFile(const std::string& path, std::string* content, size_t limit)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat info {};
    // The checks run on the open file, so they apply to the very file that is read. Folders and
    // devices are refused, and a size equal to the limit is still accepted.
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > limit) {
        std::fclose(file);
        return ReadResult::Failed;
    }
    content->assign(static_cast<size_t>(info.st_size), '\0');
    const size_t got = content->empty() ? 0 : std::fread(&(*content)[0], 1, content->size(), file);
    // A file that shrinks during reading yields fewer bytes than expected and counts as failed.
    const bool ok = got == content->size() && !std::ferror(file);
    std::fclose(file);
    return ok ? ReadResult::Read : ReadResult::Failed;
}

// Moves a file that cannot be used out of the way under "<path>.damaged-<UTC time>"; the new name, or empty.
std::string KeepAside(const std::string& path)
{
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    // The plain stamped name comes first, then "-1" to "-99" for files moved aside within the same
    // second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string aside = path + ".damaged-" + stamp;
        if (attempt > 0)
            aside.append("-").append(std::to_string(attempt));
        // rename would silently replace an existing file, so names already taken are skipped.
        if (access(aside.c_str(), F_OK) == 0)
            continue;
        if (rename(path.c_str(), aside.c_str()) == 0)
            return aside;
        // A failed rename ends the search, since further names only help when one is taken.
        // Callers read the empty result as a ban on writing.
        return {};
    }
    return {};
}

// --- host keys and entries

// The key without a port of 4489: the text before the first ':' when all that follows it is that number.
std::string ReduceHost(const char* host)
{
    // "host:4489" and "host:04489" both give "host", because numbers are compared. "host:22" stays
    // whole, and so does "::1", where a non-digit follows the first colon.
    const char* colon = std::strchr(host, ':');
    if (!colon)
        return host;
    const char* digits = colon + 1;
    // Nine digits give at most 999999999, which fits 32 bits, so the sum below cannot overflow and
    // wrap round to 4489.
    if (!*digits || std::strlen(digits) > 9)
        return host;
    uint32_t port = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9')
            return host;
        port = port * 10 + static_cast<uint32_t>(*p - '0');
    }
    return port == DEFAULT_PORT ? std::string(host, static_cast<size_t>(colon - host)) : std::string(host);
}

std::string HostIdentity(const char* host)
{
    std::string key = ReduceHost(host);
    // Lower-casing by hand keeps the result independent of the locale; these bytes enter the
    // sealing identity and must come out the same on each run.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

KytCredStoreEntry* FindEntry(KytCredStore* store, const char* host)
{
    // Both sides are reduced before comparing, so either spelling finds the entry. The list is
    // walked without taking the lock, which the callers hold.
    const std::string wanted = ReduceHost(host);
    for (KytCredStoreEntry* entry = store->entries; entry; entry = entry->next) {
        if (strcasecmp(ReduceHost(entry->host).c_str(), wanted.c_str()) == 0)
            return entry;
    }
    return nullptr;
}

KytCredStoreSrdCredential* FindSrd(KytCredStoreEntry* entry, const KytGuid* id)
{
    if (!id)
        return nullptr;
    // The count is also held against the array size, so a wrong count cannot lead past the end of
    // the array.
    for (uint64_t i = 0; i < entry->srdCount && i < KYT_CREDSTORE_MAX_SRD; ++i) {
        if (KytGuid_IsEqual(&entry->srd[i].id, id))
            return &entry->srd[i];
    }
    return nullptr;
}

const KytCredStoreSrdCredential* FindSrd(const KytCredStoreEntry* entry, const KytGuid* id)
{
    // The cast lets both versions share one search; nothing is modified and the result is const
    // again.
    return FindSrd(const_cast<KytCredStoreEntry*>(entry), id);
}

// Copies at most size - 1 bytes, cut back to a whole UTF-8 character.
void CopyName(char* out, size_t size, const std::string& text)
{
    // size must be at least 1, or size - 1 would wrap round.
    size_t length = std::min(text.size(), size - 1);
    if (length < text.size()) {
        // With room for 4 bytes, "abcé" (5 bytes) would be cut between the two bytes of "é". The
        // byte at position 4 continues a character, so the length drops to 3 and "abc" is copied.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

char* CopyText(const char* text)
{
    return text ? strdup(text) : nullptr;
}

// --- loading and saving

const Json* Member(const Json& object, const char* name)
{
    // A text that failed to parse is not an object either, so LoadDocument finds no members in it
    // and needs no separate test. The pointer returned belongs to the object passed in.
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string StringMember(const Json& object, const char* name)
{
    const Json* value = Member(object, name);
    // A member of another type reads like a missing one, so get cannot throw for a type mismatch.
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

KytGuid GuidMember(const Json& object, const char* name)
{
    KytGuid guid{};
    const std::string text = StringMember(object, name);
    // A missing or malformed text gives the nil GUID, whatever the failed conversion may have left
    // behind.
    if (!KytGuid_StrToBin(text.c_str(), &guid))
        KytGuid_SetNil(&guid);
    return guid;
}

// A password field as read: none, sealed or earlier-form bytes, or kept as it stands when it does not read.
void ReadPasswordField(KytCredStore* store, const Json* field, uint8_t* password, KytCredStoreForm* form,
                       uint32_t* kept)
{
    *form = KYT_CREDSTORE_FORM_NONE;
    *kept = 0;
    // A missing field and an empty string both mean that no password is stored, which is not worth
    // a warning.
    if (!field || (field->is_string() && field->get_ref<const std::string&>().empty()))
        return;
    if (field->is_string()) {
        const std::string& text = field->get_ref<const std::string&>();
        // The form of the whole file decides what is accepted: 128 hex digits in the earlier one,
        // 208 in the current one. A field with the other length falls through and is kept.
        if (store->legacy && FromExactHex(text, password, KYT_CREDSTORE_PASSWORD_SIZE)) {
            // An all-zero field of the earlier form stands for no password, so the form stays at
            // none.
            if (!IsZero(password, KYT_CREDSTORE_PASSWORD_SIZE))
                *form = KYT_CREDSTORE_FORM_LEGACY;
            return;
        }
        if (!store->legacy && FromExactHex(text, password, KYT_CREDSTORE_SEALED_SIZE)) {
            *form = KYT_CREDSTORE_FORM_SEALED;
            return;
        }
    }
    std::memset(password, 0, KYT_CREDSTORE_SEALED_SIZE);
    // The raw JSON value is stored, even if it is no string, and its position is noted from 1 so
    // that 0 can mean none. PasswordField uses the number to write the same value back.
    store->kept.push_back(*field);
    *form = KYT_CREDSTORE_FORM_KEPT;
    *kept = static_cast<uint32_t>(store->kept.size());
    KYT_LOG_W(TAG, "a password field of the credential store does not read; it is kept as it is and not used");
}

void ReadEntry(KytCredStore* store, const std::string& name, const Json& value)
{
    // Names that reduce to the same host, such as "host" and "HOST:4489", lead to one entry, and
    // the later object overrides the parts it contains. An empty or overlong name gives no entry
    // and is skipped.
    KytCredStoreEntry* entry = KytCredStore_AddEntry(store, name.c_str());
    if (!entry || !value.is_object())
        return;
    const Json* autoType = Member(value, "autoType");
    // Larger numbers would be cut by the cast and could turn into a valid type, so they leave the
    // value as it was.
    if (autoType && autoType->is_number_unsigned() && autoType->get<uint64_t>() <= 255)
        entry->autoType = static_cast<KytCredStoreType>(autoType->get<uint64_t>());
    if (Member(value, "autoId"))
        entry->autoId = GuidMember(value, "autoId");
    if (const Json* srp = Member(value, "srp"))
        ReadPasswordField(store, Member(*srp, "password"), entry->srp.password, &entry->srp.form, &entry->srp.kept);
    const Json* srd = Member(value, "srd");
    if (!srd || !srd->is_array())
        return;
    if (srd->size() > KYT_CREDSTORE_MAX_SRD)
        KYT_LOG_W(TAG, "entry exceeds max srd length (%d)", static_cast<int>(std::min<size_t>(srd->size(), 1 << 30)));
    // The entry may already hold credentials from an earlier object for the same host; this list
    // replaces them.
    entry->srdCount = 0;
    for (const Json& element : *srd) {
        if (entry->srdCount >= KYT_CREDSTORE_MAX_SRD)
            break;
        KytCredStoreSrdCredential& credential = entry->srd[entry->srdCount];
        // Clears whatever an earlier list left in the slot, since a password field without content
        // does not overwrite the bytes.
        credential = KytCredStoreSrdCredential{};
        const std::string username = StringMember(element, "username");
        if (username.size() > MAX_USERNAME_LENGTH)
            KYT_LOG_W(TAG, "srd user name of %zu bytes cut to %zu", username.size(), MAX_USERNAME_LENGTH);
        CopyName(credential.username, sizeof(credential.username), username);
        credential.id = GuidMember(element, "id");
        ReadPasswordField(store, Member(element, "password"), credential.password, &credential.form, &credential.kept);
        // Counted only after the slot is complete.
        ++entry->srdCount;
    }
}

// 1 when the document is a vault (identifier, verifier and key read), else 0; shared entries are taken either way.
int LoadDocument(KytCredStore* store, const char* data, size_t length)
{
    // The last argument turns exceptions off, so malformed text gives a discarded value and ends
    // in the return of 0 below.
    const Json root = Json::parse(data, data + length, nullptr, false);
    const Json* shared = Member(root, "sharedEntries");
    store->sharedEntries = shared && shared->is_object() ? *shared : Json::object();
    const Json* identifier = Member(root, "identifier");
    const Json* verifier = Member(root, "verifier");
    const Json* key = Member(root, "key");
    // Without these three texts the document is not taken for a vault, and LoadVault then moves
    // the file aside.
    if (!identifier || !identifier->is_string() || !verifier || !verifier->is_string() || !key || !key->is_string())
        return 0;
    const Json* version = Member(root, "version");
    // A missing version is accepted, as it marks the earlier form; any other value than the
    // current number is refused.
    if (version && !(version->is_number_unsigned() && version->get<uint64_t>() == KYT_CREDSTORE_VERSION)) {
        KYT_LOG_E(TAG,
                  "credential store %s is of a form this program does not read; it is left as it is and not "
                  "written",
                  LogText(store->vaultPath).c_str());
        // Blocking keeps WriteVault away from the file, and the 1 returned next keeps LoadVault
        // from moving it aside as damaged.
        store->blocked = true;
        return 1;
    }
    // Has to be set before the entries are read, because ReadPasswordField chooses the expected
    // form by it.
    store->legacy = version == nullptr;
    store->identifier = GuidMember(root, "identifier");
    const KytGuid verifierGuid = GuidMember(root, "verifier");
    GuidToBytes(verifierGuid, store->verifier);
    FromHex(key->get<std::string>(), store->encryptedKey, sizeof(store->encryptedKey));
    if (const Json* entries = Member(root, "entries"); entries && entries->is_object()) {
        for (const auto& item : entries->items())
            ReadEntry(store, item.key(), item.value());
    }
    store->loaded = true;
    return 1;
}

void LoadVault(KytCredStore* store)
{
    std::string content;
    // The limit is 64 MiB; a larger file counts as failed, which blocks writing instead of
    // starting a new vault.
    const ReadResult read = ReadFile(store->vaultPath, &content, 64u << 20);
    // The normal first start: loaded stays false, and CheckMaster later creates the identifier and
    // keys.
    if (read == ReadResult::Missing)
        return;
    if (read == ReadResult::Failed) {
        KYT_LOG_E(TAG, "credential store %s cannot be read; it is left as it is and not written",
                  store->vaultPath.c_str());
        store->blocked = true;
        return;
    }
    // An empty file also gives 0 here and is moved aside.
    if (LoadDocument(store, content.data(), content.size()) == 1)
        return;
    // A damaged vault is kept aside before a new one replaces it.
    const std::string aside = KeepAside(store->vaultPath);
    if (aside.empty()) {
        KYT_LOG_E(TAG, "credential store %s is damaged and cannot be moved aside; it is not written",
                  store->vaultPath.c_str());
        store->blocked = true;
        return;
    }
    KYT_LOG_W(TAG, "credential store %s is damaged; kept as %s, a new one is started", store->vaultPath.c_str(),
              aside.c_str());
}

// A password field as written: sealed bytes in hex, a field that did not read as it was read, else empty.
Json PasswordField(const KytCredStore* store, const uint8_t* password, KytCredStoreForm form, uint32_t kept)
{
    switch (form) {
    case KYT_CREDSTORE_FORM_SEALED:
        return Hex(password, KYT_CREDSTORE_SEALED_SIZE);
    case KYT_CREDSTORE_FORM_LEGACY: // not sealed (no data key yet): what was read
        return Hex(password, KYT_CREDSTORE_PASSWORD_SIZE);
    case KYT_CREDSTORE_FORM_KEPT:
        // The number counts from 1, so 1 stands for the first kept value. A number out of range is
        // written as an empty password.
        if (kept >= 1 && kept <= store->kept.size())
            return store->kept[kept - 1];
        return std::string();
    default:
        return std::string();
    }
}

Json EntryObject(const KytCredStore* store, const KytCredStoreEntry* entry)
{
    Json object = Json::object();
    object["autoType"] = entry->autoType;
    // A nil id is left out; on loading, an entry without the member keeps its zeroed id.
    if (!KytGuid_IsNil(&entry->autoId))
        object["autoId"] = GuidText(entry->autoId);
    // The part is omitted without a password, whereas a kept field counts as present and is
    // written.
    if (entry->srp.form != KYT_CREDSTORE_FORM_NONE)
        object["srp"] = Json{{"password", PasswordField(store, entry->srp.password, entry->srp.form, entry->srp.kept)}};
    if (entry->srdCount > 0) {
        Json list = Json::array();
        for (uint64_t i = 0; i < entry->srdCount && i < KYT_CREDSTORE_MAX_SRD; ++i) {
            const KytCredStoreSrdCredential& credential = entry->srd[i];
            Json item = Json::object();
            item["username"] = std::string(credential.username);
            item["id"] = GuidText(credential.id);
            item["password"] = PasswordField(store, credential.password, credential.form, credential.kept);
            list.push_back(std::move(item));
        }
        object["srd"] = std::move(list);
    }
    return object;
}

std::string Document(const KytCredStore* store, const uint8_t* encryptedKey)
{
    // The ordered JSON type writes members as they are added here, so the layout of the file stays
    // stable between saves.
    Json root = Json::object();
    root["version"] = KYT_CREDSTORE_VERSION;
    root["identifier"] = GuidText(store->identifier);
    root["verifier"] = GuidText(GuidFromBytes(store->verifier));
    root["key"] = Hex(encryptedKey, 16);
    Json entries = Json::object();
    for (const KytCredStoreEntry* entry = store->entries; entry; entry = entry->next) {
        // The name comes back in reduced form, so an entry added as "host:4489" is saved as
        // "host". An entry whose name cannot be allocated is left out of the document.
        char* name = KytCredStoreEntry_GetHostname(entry);
        if (name)
            entries[name] = EntryObject(store, entry);
        std::free(name);
    }
    root["entries"] = std::move(entries);
    // Shared entries are held as JSON and written as they stand, including those whose passwords
    // did not open.
    root["sharedEntries"] = store->sharedEntries;
    // User or host names may contain invalid UTF-8; the replace handler substitutes such bytes
    // where the default would throw and prevent the save.
    return root.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Identifier, verifier and encrypted data key under the master password, from the data key.
bool SealKeys(KytCredStore* store, const std::string& password)
{
    uint8_t kek[16];
    uint8_t id[16];
    GuidToBytes(store->identifier, id);
    // The data key itself does not change, so a new master password needs no re-sealing of the
    // stored passwords. A late failure can leave the verifier already changed, which is why
    // KytCredStore_ChangeMasterPassword keeps copies.
    const bool ok = DeriveKey(store->identifier, password, kek) && Aes(kek, 128, true, id, store->verifier, 1) &&
                    Aes(kek, 128, true, store->dataKey, store->encryptedKey, 1);
    // Whoever holds this key can decrypt the data key, so it is wiped as soon as both blocks are
    // written.
    mbedtls_platform_zeroize(kek, sizeof(kek));
    return ok;
}

bool WriteVault(KytCredStore* store)
{
    if (store->blocked) {
        KYT_LOG_E(TAG, "failed to save credential store in %s", store->vaultPath.c_str());
        return false;
    }
    bool ok = false;
    // Building the document allocates and may throw; that turns into an ordinary failure, and the
    // file on disk keeps its old content.
    try {
        const std::string text = Document(store, store->encryptedKey);
        ok = WriteAtomically(store->vaultPath, text.data(), text.size());
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        KYT_LOG_E(TAG, "failed to save credential store in %s", store->vaultPath.c_str());
    return ok;
}

// --- the default master-password callbacks: the key file

char* ReadKeyFile(void*, KytCredStore* store)
{
    std::string path;
    std::string key;
    {
        // Only the copying happens under the lock; the file access below runs without it. The
        // inner block ends the lock's life.
        Lock lock(store->lock);
        path = store->keyFilePath;
        key = store->keyFileKey;
    }
    std::string content;
    // A missing file and an unreadable one look the same here; CheckMaster decides from the state
    // of the store whether a new password may be made.
    if (ReadFile(path, &content, 4096) != ReadResult::Read)
        return nullptr;
    char* password =
        KytCredStore_ReadKeyData(key.c_str(), reinterpret_cast<const uint8_t*>(content.data()), content.size());
    mbedtls_platform_zeroize(&content[0], content.size());
    return password;
}

bool WriteKeyFile(void*, KytCredStore* store, const char* password)
{
    std::string path;
    std::string key;
    {
        Lock lock(store->lock);
        path = store->keyFilePath;
        key = store->keyFileKey;
    }
    uint8_t record[KYT_CREDSTORE_KEY_FILE_SIZE];
    // Built before the existing file is looked at, so an unsuitable key or password fails without
    // moving or writing anything.
    if (!KytCredStore_MakeKeyData(key.c_str(), password, record))
        return false;
    // A key file that does not read may still be the only way into a vault: it is moved aside, never overwritten.
    std::string content;
    const ReadResult existing = ReadFile(path, &content, 4096);
    if (existing != ReadResult::Missing) {
        // The old content matters only as proof that the file reads under the present key; such a
        // file may be replaced. The decrypted text is wiped at once.
        char* current = existing == ReadResult::Read
                            ? KytCredStore_ReadKeyData(key.c_str(), reinterpret_cast<const uint8_t*>(content.data()),
                                                       content.size())
                            : nullptr;
        if (current) {
            mbedtls_platform_zeroize(current, std::strlen(current));
            std::free(current);
        } else {
            const std::string aside = KeepAside(path);
            if (aside.empty()) {
                KYT_LOG_E(TAG, "key file %s does not read and cannot be moved aside", path.c_str());
                // Returning false makes the callers drop the new master password, so no vault ends
                // up depending on a password that was not stored.
                return false;
            }
            KYT_LOG_W(TAG, "key file %s does not read; kept as %s", path.c_str(), aside.c_str());
        }
    }
    const bool ok = WriteAtomically(path, record, sizeof(record));
    mbedtls_platform_zeroize(record, sizeof(record));
    return ok;
}

bool IsKeyFileKey(const char* key)
{
    // The 32 characters are used directly as the 32 bytes of an AES-256 key, so the length must
    // match exactly.
    if (!key || std::strlen(key) != 32)
        return false;
    for (const char* p = key; *p; ++p) {
        const char c = *p;
        // The ranges are written out because isalnum may accept further characters, depending on
        // the locale.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

bool GenerateMasterPassword(std::string* password)
{
    uint8_t bytes[KYT_CREDSTORE_MASTER_PASSWORD_LENGTH];
    if (!RandomBytes(bytes, sizeof(bytes)))
        return false;
    password->clear();
    for (uint8_t byte : bytes)
        password->push_back(MASTER_ALPHABET[byte % MASTER_ALPHABET_SIZE]);
    mbedtls_platform_zeroize(bytes, sizeof(bytes));
    return true;
}

void Forget(std::string* secret)
{
    // clear only resets the length and would leave the characters in the buffer, so they are
    // overwritten first.
    if (!secret->empty())
        mbedtls_platform_zeroize(&(*secret)[0], secret->size());
    secret->clear();
}

// Seals what was read in the earlier form, now that the data key is known: a password of that form's shape is sealed
// with its identity; one that is not is kept as read and refused. Called with the lock held.
void SealLegacy(KytCredStore* store)
{
    // Works on one field in place, and fields in another form are left alone, so SRP and SRD
    // passwords can share it.
    auto convert = [store](uint8_t* password, KytCredStoreForm* form, uint32_t* kept, const std::string& identity,
                           const std::string& what) {
        if (*form != KYT_CREDSTORE_FORM_LEGACY)
            return;
        char* plain = OpenLegacyPassword(store, password);
        uint8_t sealed[KYT_CREDSTORE_SEALED_SIZE];
        if (plain && SealPassword(store, plain, identity, sealed)) {
            // Copied over only after sealing has succeeded; the 64 old bytes are replaced by 104
            // new ones in the same field.
            std::memcpy(password, sealed, sizeof(sealed));
            *form = KYT_CREDSTORE_FORM_SEALED;
        } else {
            // The same 64 bytes go back to hex text, so the next save writes the value as it was
            // read, with lower-case digits.
            store->kept.push_back(Hex(password, KYT_CREDSTORE_PASSWORD_SIZE));
            std::memset(password, 0, KYT_CREDSTORE_SEALED_SIZE);
            *form = KYT_CREDSTORE_FORM_KEPT;
            *kept = static_cast<uint32_t>(store->kept.size());
            KYT_LOG_W(TAG, "%s does not read under the vault's key; it is kept as it is and not used", what.c_str());
        }
        if (plain) {
            mbedtls_platform_zeroize(plain, KYT_CREDSTORE_PASSWORD_SIZE);
            std::free(plain);
        }
        sodium_memzero(sealed, sizeof(sealed));
    };
    for (KytCredStoreEntry* entry = store->entries; entry; entry = entry->next) {
        const std::string host = LogText(entry->host);
        convert(entry->srp.password, &entry->srp.form, &entry->srp.kept,
                EntryIdentity(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr), "the SRP password of " + host);
        for (uint64_t i = 0; i < entry->srdCount && i < KYT_CREDSTORE_MAX_SRD; ++i) {
            KytCredStoreSrdCredential& srd = entry->srd[i];
            convert(srd.password, &srd.form, &srd.kept, EntryIdentity(store, entry, KYT_CREDSTORE_TYPE_SRD, &srd),
                    "an SRD password of " + host);
        }
    }
    // Shared entries exist only as JSON, so their conversion replaces the password text inside the
    // object and leaves the other members alone.
    if (store->sharedEntries.is_object()) {
        for (auto& item : store->sharedEntries.items()) {
            Json& shared = item.value();
            KytGuid id{};
            const Json* type = Member(shared, "type");
            const std::string hex = StringMember(shared, "password");
            uint8_t encrypted[KYT_CREDSTORE_PASSWORD_SIZE];
            // An entry is converted only with a GUID as its name, a type from 0 to 255 and a
            // password of exactly 128 hex digits. Anything else stays as it is.
            if (!KytGuid_StrToBin(item.key().c_str(), &id) || !type || !type->is_number_unsigned() ||
                type->get<uint64_t>() > 255 || !FromExactHex(hex, encrypted, sizeof(encrypted)))
                continue; // refused when read
            char* plain = OpenLegacyPassword(store, encrypted);
            uint8_t sealed[KYT_CREDSTORE_SEALED_SIZE];
            // Type and user name come from the same members that ReadShared uses later; any
            // difference would keep the new sealed password from opening.
            const std::string identity = SharedIdentity(store, id, static_cast<KytCredStoreType>(type->get<uint64_t>()),
                                                        StringMember(shared, "username"));
            if (plain && SealPassword(store, plain, identity, sealed))
                shared["password"] = Hex(sealed, sizeof(sealed));
            else
                KYT_LOG_W(TAG,
                          "the shared entry %s does not read under the vault's key; it is kept as it is and not "
                          "used",
                          LogText(item.key()).c_str());
            if (plain) {
                mbedtls_platform_zeroize(plain, KYT_CREDSTORE_PASSWORD_SIZE);
                std::free(plain);
            }
            sodium_memzero(sealed, sizeof(sealed));
        }
    }
    // Prevents a second conversion on the next check. The result exists in memory only, and the
    // file keeps its earlier form until the vault is saved.
    store->legacy = false;
}

// Obtains the master password (without holding the lock across the callbacks) and verifies it.
bool CheckMaster(KytCredStore* store)
{
    // Callers must not hold the lock themselves: the mutex is recursive, so an outer hold would
    // survive the unlock below and the callbacks would run under it.
    std::unique_lock<std::recursive_mutex> lock(store->lock);
    if (!store->haveMasterPassword) {
        // Copied under the lock, because another callback may be registered while the lock is
        // released.
        const KytCallback getter = store->callbacks[CB_GET_MASTER_PASSWORD];
        const KytCallback setter = store->callbacks[CB_SET_MASTER_PASSWORD];
        lock.unlock();
        std::string password;
        // The returned text passes to this function and is released with free(), so a getter has
        // to allocate it accordingly.
        char* got = KytCallback_Call<KytCredStoreGetMasterPasswordFn>(getter, nullptr, store);
        if (got) {
            password = got;
            mbedtls_platform_zeroize(got, std::strlen(got));
            std::free(got);
        }
        lock.lock();
        // Another thread may have obtained the password while the lock was open. Its result
        // stands, and this copy is wiped.
        if (store->haveMasterPassword) {
            Forget(&password);
        } else if (got) {
            store->masterPassword = std::move(password);
            store->haveMasterPassword = true;
        } else if (store->loaded || store->blocked) {
            // Replacing the master password of an existing vault would lock its entries away for good.
            KYT_LOG_E(TAG, "the master password of credential store %s cannot be read; no new one is made",
                      store->vaultPath.c_str());
            return false;
        } else {
            // Reached only without a vault and without a readable password, which is the first
            // use.
            KYT_LOG_D(TAG, "a new master password will be generated");
            if (!GenerateMasterPassword(&password))
                return false;
            lock.unlock();
            // The password goes to the setter before any key is derived from it. If it cannot be
            // stored, it is dropped, since a vault sealed with it could not be opened in a later
            // run.
            const bool kept = KytCallback_Call<KytCredStoreSetMasterPasswordFn>(setter, false, store, password.c_str());
            lock.lock();
            if (!kept) {
                KYT_LOG_W(TAG, "the master password could not be stored");
                Forget(&password);
                return false;
            }
            // The lock was open again during the setter, so the same race as above has to be ruled
            // out a second time.
            if (store->haveMasterPassword) {
                Forget(&password);
            } else {
                store->masterPassword = std::move(password);
                store->haveMasterPassword = true;
            }
        }
    }
    if (!store->loaded) {
        // A new vault gets a random identifier and data key, and SealKeys fills in the verifier
        // and the encrypted key. Nothing is written to disk here.
        if (!KytGuid_Generate(&store->identifier) || !RandomBytes(store->dataKey, sizeof(store->dataKey)) ||
            !SealKeys(store, store->masterPassword))
            return false;
        store->loaded = true;
        store->legacy = false;
    }
    uint8_t kek[16];
    uint8_t id[16];
    uint8_t check[16];
    GuidToBytes(store->identifier, id);
    // The data key is decrypted anew on each call, straight after creation as well, so both cases
    // share one path. The identifier is encrypted again for the comparison.
    bool ok = DeriveKey(store->identifier, store->masterPassword, kek) &&
              Aes(kek, 128, false, store->encryptedKey, store->dataKey, 1) && Aes(kek, 128, true, id, check, 1);
    mbedtls_platform_zeroize(kek, sizeof(kek));
    // A wrong master password gives another derived key, and with it a different encrypted
    // identifier.
    if (ok && std::memcmp(check, store->verifier, sizeof(check)) != 0) {
        KYT_LOG_W(TAG, "verification uuid mismatch");
        ok = false;
    }
    // The data key was overwritten before the comparison, so after a mismatch it holds useless
    // bytes and is cleared. Fields of the earlier form are converted only once the key has proved
    // right.
    if (!ok)
        mbedtls_platform_zeroize(store->dataKey, sizeof(store->dataKey));
    else if (store->legacy)
        SealLegacy(store);
    return ok;
}

} // namespace

// --- the store

KytCredStore* KytCredStore_New(const char* vaultPath, const char* keyFilePath)
{
    if (!vaultPath || !keyFilePath)
        return nullptr;
    KytCredStore* store = nullptr;
    try {
        store = new KytCredStore();
        KytCallback_Init(store->callbacks, CALLBACKS);
        store->vaultPath = vaultPath;
        store->keyFilePath = keyFilePath;
        // These defaults work without a context, because they take path and key from the store.
        // KytCredStore_RegisterCallback can put others in their place before the first check.
        KytCallback_Register(store->callbacks, "GetMasterPassword", ReadKeyFile, nullptr);
        KytCallback_Register(store->callbacks, "SetMasterPassword", WriteKeyFile, nullptr);
        // No lock is needed, as nobody else knows the store yet. Loading asks for no master
        // password, so a store can be opened and listed while its passwords stay sealed.
        LoadVault(store);
    } catch (const std::exception&) {
        // Also covers a failed new, where the pointer is still NULL and delete does nothing.
        delete store;
        return nullptr;
    }
    return store;
}

void KytCredStore_Free(KytCredStore* store)
{
    delete store;
}

KytCredStore* KytCredStore_Get()
{
    // Held during creation too, so two threads calling for the first time cannot make two stores.
    std::lock_guard<std::mutex> guard(g_singletonLock);
    if (!g_store) {
        KytApp* app = KytApp_Get();
        if (!app) {
            KytApp_Release();
            return nullptr;
        }
        g_store = KytCredStore_New(KytApp_GetVaultFile(app), KytApp_GetVaultKeyFile(app));
        if (!g_store) {
            KytApp_Release();
            return nullptr;
        }
        // The application reference taken above is kept for the lifetime of the store.
        g_store->ownsApp = true;
    }
    // Counted only after success, so a call that returned NULL needs no matching release.
    ++g_references;
    return g_store;
}

int KytCredStore_Release()
{
    std::lock_guard<std::mutex> guard(g_singletonLock);
    // A release too many stays at 0 instead of going negative, which would throw off later counts.
    if (g_references > 0)
        --g_references;
    if (g_references == 0 && g_store) {
        // Read before the store is freed, because the flag lives inside it.
        const bool ownsApp = g_store->ownsApp;
        KytCredStore_Free(g_store);
        g_store = nullptr;
        if (ownsApp)
            KytApp_Release();
    }
    return g_references;
}

bool KytCredStore_RegisterCallback(KytCredStore* store, const char* name, KytCallbackFunction function, void* context)
{
    if (!store)
        return false;
    Lock lock(store->lock);
    return KytCallback_Register(store->callbacks, name, function, context);
}

bool KytCredStore_SetKeyFileKey(KytCredStore* store, const char* key)
{
    if (!store || !IsKeyFileKey(key)) {
        KYT_LOG_W(TAG, "a key-file key must be 32 ASCII letters and digits");
        return false;
    }
    // The new key applies to later reads and writes of the key file. A master password already in
    // memory stays in use, and an existing key file is not encrypted again.
    Lock lock(store->lock);
    store->keyFileKey = key;
    return true;
}

bool KytCredStore_ApplySettings(KytCredStore* store, const KytSettings* settings)
{
    if (!store || !settings)
        return false;
    const char* key = nullptr;
    // Any result but 1 selects the default key, replacing a key set earlier. A configured value of
    // the wrong shape is refused and leaves the present key.
    if (KytSettings_GetStrValue(settings, "VaultKeyFileKey", &key) != 1)
        key = KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY;
    return KytCredStore_SetKeyFileKey(store, key);
}

bool KytCredStore_CheckMasterPassword(KytCredStore* store)
{
    if (!store)
        return false;
    // Allocation and JSON errors end here as false, so no exception reaches the caller.
    try {
        return CheckMaster(store);
    } catch (const std::exception&) {
        return false;
    }
}

bool KytCredStore_Save(KytCredStore* store)
{
    // The check must come first: for a new vault it creates the identifier and keys that are about
    // to be written, and for one of the earlier form it seals the passwords.
    if (!store || !KytCredStore_CheckMasterPassword(store))
        return false;
    Lock lock(store->lock);
    return WriteVault(store);
}

bool KytCredStore_ChangeMasterPassword(KytCredStore* store, const char* password)
{
    // The limit is the room in the key file. The present password must verify first, because
    // SealKeys encrypts the data key that the check unlocks.
    if (!store || !password || !*password || std::strlen(password) > KEY_FILE_PASSWORD_SIZE ||
        !KytCredStore_CheckMasterPassword(store))
        return false;
    std::unique_lock<std::recursive_mutex> lock(store->lock);
    std::string old = store->masterPassword;
    uint8_t oldVerifier[16];
    uint8_t oldKey[16];
    // Verifier and encrypted key are the parts of the vault that depend on the master password, so
    // these copies are enough to undo the change.
    std::memcpy(oldVerifier, store->verifier, 16);
    std::memcpy(oldKey, store->encryptedKey, 16);
    auto restore = [&] {
        std::memcpy(store->verifier, oldVerifier, 16);
        std::memcpy(store->encryptedKey, oldKey, 16);
    };
    // The vault is written before the new password is handed to the callback. If either step
    // fails, the old pair goes back into memory.
    if (!SealKeys(store, password) || !WriteVault(store)) {
        restore();
        Forget(&old);
        return false;
    }
    const KytCallback setter = store->callbacks[CB_SET_MASTER_PASSWORD];
    // The callback runs without the lock, as in CheckMaster; WriteKeyFile takes it on its own.
    lock.unlock();
    const bool kept = KytCallback_Call<KytCredStoreSetMasterPasswordFn>(setter, false, store, password);
    lock.lock();
    if (!kept) {
        KYT_LOG_W(TAG, "the master password could not be stored; the vault keeps the old one");
        restore();
        // Writes the old verifier and key once more, because the callback has not taken over the
        // new password.
        WriteVault(store);
        Forget(&old);
        return false;
    }
    // The old characters are wiped first, since assigning a longer text may move to a new buffer
    // and release the old one as it is.
    Forget(&store->masterPassword);
    store->masterPassword = password;
    store->haveMasterPassword = true;
    Forget(&old);
    return true;
}

int KytCredStore_LoadData(KytCredStore* store, const char* data, size_t length)
{
    // NULL is accepted with length 0; it is read as an empty text and gives 0.
    if (!store || (!data && length > 0))
        return 0;
    try {
        Lock lock(store->lock);
        // Entries join those already in the store, matched by host, whereas the shared entries are
        // replaced even when the document turns out to be no vault.
        return LoadDocument(store, data ? data : "", length);
    } catch (const std::exception&) {
        return 0;
    }
}

char* KytCredStore_ReadKeyData(const char* key, const uint8_t* data, size_t length)
{
    // The record holds the magic number in bytes 0 to 3, the password length in 4 to 7, four
    // encrypted blocks in 8 to 71 and a zero word in 72 to 75.
    if (!IsKeyFileKey(key) || !data || length != KYT_CREDSTORE_KEY_FILE_SIZE)
        return nullptr;
    // The length field is only held against its maximum; the end of the password is found by its
    // NUL after decryption.
    if (GetLE32(data) != KEY_FILE_MAGIC || GetLE32(data + 4) > KEY_FILE_PASSWORD_SIZE || GetLE32(data + 72) != 0)
        return nullptr;
    // One byte more than the four blocks, so a password of the full 64 characters still ends in a
    // NUL.
    uint8_t plain[KEY_FILE_PASSWORD_SIZE + 1] = {};
    if (!Aes(reinterpret_cast<const uint8_t*>(key), 256, false, data + 8, plain, 4)) {
        return nullptr;
    }
    char* password = strndup(reinterpret_cast<const char*>(plain), KEY_FILE_PASSWORD_SIZE);
    mbedtls_platform_zeroize(plain, sizeof(plain));
    // An empty result counts as unreadable, so callers get either a usable password or NULL.
    if (password && !*password) {
        std::free(password);
        return nullptr;
    }
    return password;
}

bool KytCredStore_MakeKeyData(const char* key, const char* password, uint8_t* record)
{
    if (!IsKeyFileKey(key) || !password || !record)
        return false;
    const size_t length = std::strlen(password);
    if (length > KEY_FILE_PASSWORD_SIZE)
        return false;
    // Zero padding ends shorter passwords: "abc" takes 3 bytes, followed by 61 zeros, and the
    // length field holds 3.
    uint8_t plain[KEY_FILE_PASSWORD_SIZE] = {};
    std::memcpy(plain, password, length);
    PutLE32(record, KEY_FILE_MAGIC);
    PutLE32(record + 4, static_cast<uint32_t>(length));
    const bool ok = Aes(reinterpret_cast<const uint8_t*>(key), 256, true, plain, record + 8, 4);
    // The four blocks end at 8 + 64 = 72; KytCredStore_ReadKeyData refuses a record whose word
    // there is not zero.
    PutLE32(record + 72, 0);
    mbedtls_platform_zeroize(plain, sizeof(plain));
    return ok;
}

// --- entries of the store

KytCredStoreEntry* KytCredStore_GetEntries(KytCredStore* store)
{
    if (!store)
        return nullptr;
    Lock lock(store->lock);
    // The list still belongs to the store, and the lock is gone once this returns, so the pointer
    // is good only until the entries are freed.
    return store->entries;
}

int KytCredStore_GetElementCount(const KytCredStoreEntry* entry)
{
    // Counts from the given entry to the end of the list, so the head gives the total and NULL
    // gives 0.
    int count = 0;
    for (; entry; entry = entry->next)
        ++count;
    return count;
}

KytCredStoreEntry* KytCredStore_GetEntry(KytCredStore* store, const char* host)
{
    if (!store || !host)
        return nullptr;
    Lock lock(store->lock);
    return FindEntry(store, host);
}

KytCredStoreEntry* KytCredStore_AddEntry(KytCredStore* store, const char* host)
{
    if (!store || !host)
        return nullptr;
    const size_t length = std::strlen(host);
    // The longest name is one byte shorter than the field, which leaves room for the NUL.
    if (length == 0 || length >= KYT_CREDSTORE_HOST_SIZE)
        return nullptr;
    Lock lock(store->lock);
    // Adding is idempotent: "HOST:4489" returns an existing "host" entry, which keeps its first
    // spelling.
    if (KytCredStoreEntry* found = FindEntry(store, host))
        return found;
    // The zeroed memory supplies the NUL behind the host, the empty link and a credential count of
    // 0.
    auto* entry = static_cast<KytCredStoreEntry*>(std::calloc(1, sizeof(KytCredStoreEntry)));
    if (!entry)
        return nullptr;
    std::memcpy(entry->host, host, length);
    // Walking the links instead of the entries lets the same assignment serve an empty list and a
    // filled one.
    KytCredStoreEntry** tail = &store->entries;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
    return entry;
}

KytCredStoreEntry* KytCredStore_RemoveEntry(KytCredStore* store, KytCredStoreEntry* entry)
{
    if (!store || !entry)
        return nullptr;
    Lock lock(store->lock);
    // The entry is taken out of the list but not freed; it passes to the caller, who can give it
    // to KytCredStoreEntry_Free.
    KytCredStoreEntry* previous = nullptr;
    for (KytCredStoreEntry* current = store->entries; current; previous = current, current = current->next) {
        if (current != entry)
            continue;
        if (previous)
            previous->next = entry->next;
        else
            store->entries = entry->next;
        entry->next = nullptr;
        // With A, B and C in the list, removing B returns A, and removing A returns A itself. NULL
        // means that the entry was not in the list.
        return previous ? previous : entry;
    }
    return nullptr;
}

void KytCredStore_FreeEntries(KytCredStore* store)
{
    if (!store)
        return;
    Lock lock(store->lock);
    while (store->entries) {
        // The next link is saved before the entry is wiped and freed, and the head moves on at
        // once.
        KytCredStoreEntry* next = store->entries->next;
        KytCredStoreEntry_Free(store->entries);
        store->entries = next;
    }
}

bool KytCredStore_GetLoginForHost(KytCredStore* store, const char* host, KytCredStoreType* type, char** username,
                                  char** password)
{
    // The outs get defined values before any check, so they can be examined and freed whatever the
    // result.
    if (type)
        *type = KYT_CREDSTORE_TYPE_INVALID;
    if (username)
        *username = nullptr;
    if (password)
        *password = nullptr;
    if (!store || !host || !type || !username || !password)
        return false;
    const KytCredStoreEntry* entry = nullptr;
    KytGuid* id = nullptr;
    {
        // The lock ends with this block because KytCredStoreEntry_GetPassword may run the
        // master-password callbacks, which must not happen under it.
        Lock lock(store->lock);
        entry = FindEntry(store, host);
        if (!entry)
            return false;
        *type = KytCredStoreEntry_HasAutoLogin(store, entry, &id);
        // Only SRD credentials carry a user name here; for SRP the name stays NULL.
        if (*type == KYT_CREDSTORE_TYPE_SRD && id) {
            const KytCredStoreSrdCredential* credential = FindSrd(entry, id);
            *username = credential ? CopyText(credential->username) : nullptr;
        }
    }
    // If no automatic login is set, the type matches no stored password and this returns false
    // without asking for the master password.
    const bool ok = KytCredStoreEntry_GetPassword(store, entry, *type, id, password);
    std::free(id);
    // The user name is taken back, while the type stays as found, so the caller can still tell
    // which kind of login was chosen.
    if (!ok) {
        std::free(*username);
        *username = nullptr;
    }
    return ok;
}

namespace {

const Json* FindShared(KytCredStore* store, const KytGuid* id)
{
    return Member(store->sharedEntries, GuidText(*id).c_str());
}

// The shared entry's type, user name and decrypted password; FALSE when absent or not decryptable.
bool SharedHasPassword(KytCredStore* store, const KytGuid* id)
{
    // Tells the callers whether a master password is needed at all, so entries without a password
    // can be read without running the callbacks.
    Lock lock(store->lock);
    const Json* shared = FindShared(store, id);
    return shared && !StringMember(*shared, "password").empty();
}

// Called with the lock held; verified tells whether the master-password check passed just before.
bool ReadShared(KytCredStore* store, const KytGuid* id, bool verified, KytCredStoreType* type, std::string* username,
                char** password)
{
    *password = nullptr;
    const Json* shared = FindShared(store, id);
    // A missing or malformed entry is refused before the type and user name are written.
    if (!shared || !shared->is_object())
        return false;
    const Json* typeValue = Member(*shared, "type");
    if (!typeValue || !typeValue->is_number_unsigned() || typeValue->get<uint64_t>() > 255)
        return false;
    *type = static_cast<KytCredStoreType>(typeValue->get<uint64_t>());
    *username = StringMember(*shared, "username");
    const std::string hex = StringMember(*shared, "password");
    // An entry without a password is valid: the result is true and the password stays NULL.
    if (hex.empty())
        return true;
    // Without a verified master password the data key is not usable, so the entry is refused
    // before any attempt to open it.
    if (!verified)
        return false;
    uint8_t sealed[KYT_CREDSTORE_SEALED_SIZE];
    // Only the sealed form is read. A shared password that SealLegacy could not convert has the
    // wrong length and ends in the refusal below.
    if (FromExactHex(hex, sealed, sizeof(sealed)))
        *password = OpenPassword(store, sealed, SharedIdentity(store, *id, *type, *username));
    if (!*password) {
        KYT_LOG_W(TAG, "the password of the shared entry %s does not authenticate; it is not used",
                  GuidText(*id).c_str());
        return false;
    }
    return true;
}

} // namespace

bool KytCredStore_GetLoginForId(KytCredStore* store, const KytGuid* id, KytCredStoreType* type, char** username,
                                char** password)
{
    if (username)
        *username = nullptr;
    if (password)
        *password = nullptr;
    if (!store || !id || !type || !username || !password)
        return false;
    try {
        // Done before the lock is taken, since the check opens the lock for its callbacks. The
        // order of the two calls spares entries without a password the check.
        const bool verified = SharedHasPassword(store, id) && KytCredStore_CheckMasterPassword(store);
        Lock lock(store->lock);
        std::string user;
        char* secret = nullptr;
        KytCredStoreType found = 0;
        // Type 0 is no login here, so such an entry is refused even if it could be read.
        if (!ReadShared(store, id, verified, &found, &user, &secret) || found == 0) {
            std::free(secret);
            return false;
        }
        *type = found;
        *username = user.empty() ? nullptr : CopyText(user.c_str());
        // The 64-byte buffer passes to the caller, who has to free it.
        if (secret && *secret)
            *password = secret;
        else
            std::free(secret);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

KytCredStoreType KytCredStore_GetSharedEntry(KytCredStore* store, const KytGuid* id, char* username,
                                             size_t usernameSize, char* password, size_t passwordSize)
{
    // Both buffers start as empty texts, so the early returns leave nothing undefined in them.
    if (username && usernameSize > 0)
        username[0] = '\0';
    if (password && passwordSize > 0)
        password[0] = '\0';
    if (!store || !id)
        return 0;
    try {
        const bool verified = SharedHasPassword(store, id) && KytCredStore_CheckMasterPassword(store);
        Lock lock(store->lock);
        std::string user;
        char* secret = nullptr;
        KytCredStoreType type = 0;
        // The return value 0 covers a missing entry, a password that does not open and a stored
        // type of 0 alike.
        if (!ReadShared(store, id, verified, &type, &user, &secret))
            return 0;
        if (username && usernameSize > 0)
            CopyName(username, usernameSize, user);
        // The full 64 bytes are copied with their padding, so a smaller buffer receives an empty
        // password while the type and user name are still returned.
        if (secret && password && passwordSize >= KYT_CREDSTORE_PASSWORD_SIZE)
            std::memcpy(password, secret, KYT_CREDSTORE_PASSWORD_SIZE);
        if (secret) {
            mbedtls_platform_zeroize(secret, KYT_CREDSTORE_PASSWORD_SIZE);
            std::free(secret);
        }
        return type;
    } catch (const std::exception&) {
        return 0;
    }
}

bool KytCredStore_SetSharedEntry(KytCredStore* store, const KytGuid* id, KytCredStoreType type, const char* username,
                                 const char* password)
{
    if (!store || !id)
        return false;
    try {
        const std::string name = GuidText(*id);
        // Type 0 deletes the entry. That needs no master password and also succeeds when there was
        // no such entry.
        if (type == 0) {
            Lock lock(store->lock);
            store->sharedEntries.erase(name);
            return true;
        }
        // The master password is required even for an entry without a password.
        if ((password && std::strlen(password) > MAX_PASSWORD_LENGTH) || !KytCredStore_CheckMasterPassword(store))
            return false;
        Lock lock(store->lock);
        Json value = Json::object();
        value["type"] = type;
        // An empty name is left out; ReadShared then gets an empty text, which matches the ""
        // bound into the identity below.
        if (username && *username)
            value["username"] = username;
        if (password && *password) {
            uint8_t sealed[KYT_CREDSTORE_SEALED_SIZE];
            if (!SealPassword(store, password, SharedIdentity(store, *id, type, username ? username : ""), sealed))
                return false;
            value["password"] = Hex(sealed, sizeof(sealed));
        }
        // The entry is replaced only after sealing has succeeded, so a failure leaves the old one
        // as it was. Saving is up to the caller.
        store->sharedEntries[name] = std::move(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

KytCredStoreType KytCredStore_KytAuthTypeToCredStoreType(uint32_t type)
{
    // The reverse of the function below for 0, 2, 4 and 8; any other number becomes the invalid
    // type.
    switch (type) {
    case 0:
        return KYT_CREDSTORE_TYPE_NONE;
    case 2:
        return KYT_CREDSTORE_TYPE_SRP;
    case 4:
        return KYT_CREDSTORE_TYPE_NTLM;
    case 8:
        return KYT_CREDSTORE_TYPE_SRD;
    default:
        return KYT_CREDSTORE_TYPE_INVALID;
    }
}

uint32_t KytCredStore_KytCredStoreTypeToKytAuthType(KytCredStoreType type)
{
    switch (type) {
    case KYT_CREDSTORE_TYPE_NONE:
        return 0;
    case KYT_CREDSTORE_TYPE_SRP:
        return 2;
    case KYT_CREDSTORE_TYPE_NTLM:
        return 4;
    case KYT_CREDSTORE_TYPE_SRD:
        return 8;
    default:
        // 255 is not among the numbers known above, so it converts back to the invalid type.
        return 255;
    }
}

// --- one entry

char* KytCredStoreEntry_GetHostname(const KytCredStoreEntry* entry)
{
    if (!entry)
        return nullptr;
    // The caller frees this buffer. It has the full field size however short the name is, and its
    // zeroed bytes supply the NUL.
    auto* name = static_cast<char*>(std::calloc(1, KYT_CREDSTORE_HOST_SIZE));
    if (!name)
        return nullptr;
    char host[KYT_CREDSTORE_HOST_SIZE];
    std::memcpy(host, entry->host, sizeof(host));
    host[sizeof(host) - 1] = '\0';
    const std::string reduced = ReduceHost(host);
    std::memcpy(name, reduced.c_str(), std::min(reduced.size(), KYT_CREDSTORE_HOST_SIZE - 1));
    return name;
}

KytCredStoreEntry* KytCredStoreEntry_GetNext(const KytCredStoreEntry* entry)
{
    return entry ? entry->next : nullptr;
}

int KytCredStoreEntry_GetElementCount(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type)
{
    // -1 marks missing arguments, as distinct from 0 for an entry without credentials of this
    // type.
    if (!store || !entry)
        return -1;
    Lock lock(store->lock);
    // A host has at most one SRP password. One that did not read counts as well, because it still
    // occupies the field.
    if (type == KYT_CREDSTORE_TYPE_SRP)
        return entry->srp.form == KYT_CREDSTORE_FORM_NONE ? 0 : 1;
    if (type == KYT_CREDSTORE_TYPE_SRD)
        return static_cast<int>(std::min<uint64_t>(entry->srdCount, KYT_CREDSTORE_MAX_SRD));
    return 0;
}

bool KytCredStoreEntry_GetData(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type, size_t index,
                               KytCredStoreSrdRecord* record)
{
    if (!store || !entry || !record || type != KYT_CREDSTORE_TYPE_SRD)
        return false;
    Lock lock(store->lock);
    if (index >= entry->srdCount || index >= KYT_CREDSTORE_MAX_SRD)
        return false;
    // The record gets the user name and id but no password, so listing credentials needs no master
    // password.
    const KytCredStoreSrdCredential& credential = entry->srd[index];
    record->field = credential.field;
    record->id = credential.id;
    std::memcpy(record->username, credential.username, sizeof(record->username));
    record->username[sizeof(record->username) - 1] = '\0';
    return true;
}

bool KytCredStoreEntry_GetUsername(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id, char** username)
{
    if (!store || !entry || !id || !username)
        return false;
    *username = nullptr;
    Lock lock(store->lock);
    // Other types have no user name; that is reported as true with NULL, as is an unknown id.
    if (type != KYT_CREDSTORE_TYPE_SRD)
        return true;
    if (const KytCredStoreSrdCredential* credential = FindSrd(entry, id))
        *username = CopyText(credential->username);
    return true;
}

namespace {

// The stored password of the kind (and SRD id) with its form, and the identity it is sealed with.
struct Stored {
    // Points into the entry, so it may be used only while the store's lock is held.
    const uint8_t* password = nullptr;
    KytCredStoreForm form = KYT_CREDSTORE_FORM_NONE;
    std::string identity;
    std::string what; // for the log
};

Stored StoredPassword(const KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                      const KytGuid* id, bool withIdentity)
{
    Stored stored;
    if (type == KYT_CREDSTORE_TYPE_SRP) {
        stored.password = entry->srp.password;
        stored.form = entry->srp.form;
        // Building the identity and the log text is skipped when just the presence of a password
        // is asked for.
        if (withIdentity) {
            stored.identity = EntryIdentity(store, entry, type, nullptr);
            stored.what = "the SRP password of " + LogText(entry->host);
        }
    } else if (type == KYT_CREDSTORE_TYPE_SRD) {
        if (const KytCredStoreSrdCredential* credential = FindSrd(entry, id)) {
            stored.password = credential->password;
            stored.form = credential->form;
            if (withIdentity) {
                stored.identity = EntryIdentity(store, entry, type, credential);
                stored.what = "the SRD password of " + LogText(credential->username) + " on " + LogText(entry->host);
            }
        }
    }
    return stored;
}

} // namespace

bool KytCredStoreEntry_GetPassword(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id, char** password)
{
    if (!password)
        return false;
    *password = nullptr;
    if (!store || !entry)
        return false;
    // Presence is tested first, so a missing password does not set off the master-password
    // callbacks.
    if (!KytCredStoreEntry_HasPassword(store, entry, type, id) || !KytCredStore_CheckMasterPassword(store))
        return false;
    try {
        Lock lock(store->lock);
        // Looked up again because the lock was free during the check: the password may have been
        // cleared meanwhile, or sealed from its earlier form.
        const Stored stored = StoredPassword(store, entry, type, id, true);
        if (!stored.password || stored.form == KYT_CREDSTORE_FORM_NONE)
            return false;
        // A kept field is not opened, so it ends in the same warning and refusal as a failed
        // authentication.
        if (stored.form == KYT_CREDSTORE_FORM_SEALED)
            *password = OpenPassword(store, stored.password, stored.identity);
        if (!*password)
            KYT_LOG_W(TAG, "%s does not authenticate; it is not used", stored.what.c_str());
        return *password != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

bool KytCredStoreEntry_HasPassword(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id)
{
    if (!store || !entry)
        return false;
    Lock lock(store->lock);
    const Stored stored = StoredPassword(store, entry, type, id, false);
    // True means that something is stored, not that it opens; a kept field counts too.
    return stored.password && stored.form != KYT_CREDSTORE_FORM_NONE;
}

bool KytCredStoreEntry_SetData(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                               const char* username, const char* password, bool automatic)
{
    if (!store || !entry || !password)
        return false;
    const size_t length = std::strlen(password);
    if (length == 0 || length > MAX_PASSWORD_LENGTH || (username && std::strlen(username) > MAX_USERNAME_LENGTH))
        return false;
    // Has to come before the lock below, and it unlocks the data key that sealing needs.
    if (!KytCredStore_CheckMasterPassword(store))
        return false;
    Lock lock(store->lock);
    uint8_t sealed[KYT_CREDSTORE_SEALED_SIZE];
    bool stored = false;
    KytGuid storedId{};
    try {
        if (type == KYT_CREDSTORE_TYPE_SRP) {
            // Sealing goes to a local buffer first, so a failure leaves the present password of
            // the entry in place.
            if (SealPassword(store, password, EntryIdentity(store, entry, type, nullptr), sealed)) {
                std::memcpy(entry->srp.password, sealed, sizeof(sealed));
                entry->srp.form = KYT_CREDSTORE_FORM_SEALED;
                entry->srp.kept = 0;
                stored = true;
            }
        } else if (type == KYT_CREDSTORE_TYPE_SRD) {
            KytCredStoreSrdCredential* same = nullptr;
            // User names match without regard to case, so storing "ANN" updates an existing "ann".
            // Without a user name the search is skipped and a new credential is added.
            for (uint64_t i = 0; username && i < entry->srdCount && i < KYT_CREDSTORE_MAX_SRD; ++i) {
                if (strcasecmp(entry->srd[i].username, username) == 0) {
                    same = &entry->srd[i];
                    break;
                }
            }
            if (same) {
                // The identity uses the stored spelling of the name, not the one passed in,
                // because reading builds it from the stored credential too.
                if (SealPassword(store, password, EntryIdentity(store, entry, type, same), sealed)) {
                    std::memcpy(same->password, sealed, sizeof(sealed));
                    same->form = KYT_CREDSTORE_FORM_SEALED;
                    same->kept = 0;
                    // The id of an updated credential stays the same, so an automatic login that
                    // refers to it still finds it.
                    storedId = same->id;
                    stored = true;
                }
            } else if (entry->srdCount < KYT_CREDSTORE_MAX_SRD) {
                KytCredStoreSrdCredential added{};
                if (KytGuid_Generate(&added.id)) {
                    // Id and name must be in place before the identity is built, since both are
                    // bound into the sealed password.
                    CopyName(added.username, sizeof(added.username), username ? username : "");
                    if (SealPassword(store, password, EntryIdentity(store, entry, type, &added), sealed)) {
                        std::memcpy(added.password, sealed, sizeof(sealed));
                        added.form = KYT_CREDSTORE_FORM_SEALED;
                        // The slot is filled before the count is raised, so a failed sealing
                        // leaves no half-finished credential in the list.
                        entry->srd[entry->srdCount] = added;
                        storedId = added.id;
                        ++entry->srdCount;
                        stored = true;
                    }
                }
                mbedtls_platform_zeroize(&added, sizeof(added));
            }
        }
    } catch (const std::exception&) {
        stored = false;
    }
    sodium_memzero(sealed, sizeof(sealed));
    if (automatic) {
        entry->autoType = type;
        entry->autoId = storedId;
    }
    return stored;
}

bool KytCredStoreEntry_ClearData(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                                 const KytGuid* id)
{
    if (!store || !entry)
        return false;
    Lock lock(store->lock);
    if (type == KYT_CREDSTORE_TYPE_SRP) {
        // The automatic login is reset if it pointed at this password or if no SRD credentials
        // remain to use instead.
        if (entry->srp.form != KYT_CREDSTORE_FORM_NONE &&
            (entry->srdCount == 0 || entry->autoType == KYT_CREDSTORE_TYPE_SRP)) {
            entry->autoType = KYT_CREDSTORE_TYPE_NONE;
            KytGuid_SetNil(&entry->autoId);
        }
        entry->srp = KytCredStoreSrpCredential{};
        return true;
    }
    if (type != KYT_CREDSTORE_TYPE_SRD)
        return false;
    KytCredStoreSrdCredential* credential = FindSrd(entry, id);
    if (!credential)
        return false;
    const size_t index = static_cast<size_t>(credential - entry->srd);
    // At least 1 here, since FindSrd has found a credential within this range; count - 1 below
    // cannot wrap round.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(entry->srdCount, KYT_CREDSTORE_MAX_SRD));
    // The later credentials move down one slot, which keeps their order. With A, B and C, removing
    // B puts C into slot 1, wipes slot 2 and sets the count to 2.
    for (size_t i = index; i + 1 < count; ++i)
        entry->srd[i] = entry->srd[i + 1];
    // After the shift the last slot is a leftover copy with its sealed password.
    mbedtls_platform_zeroize(&entry->srd[count - 1], sizeof(KytCredStoreSrdCredential));
    entry->srdCount = count - 1;
    return true;
}

bool KytCredStoreEntry_SetAutoLogin(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                                    const KytGuid* id)
{
    if (!store || !entry)
        return false;
    Lock lock(store->lock);
    // Type and id are stored unchecked; KytCredStoreEntry_HasAutoLogin tests on each call whether
    // they still lead to a credential.
    entry->autoType = type;
    if (id)
        entry->autoId = *id;
    else
        KytGuid_SetNil(&entry->autoId);
    return true;
}

KytCredStoreType KytCredStoreEntry_HasAutoLogin(KytCredStore* store, const KytCredStoreEntry* entry, KytGuid** id)
{
    if (id)
        *id = nullptr;
    if (!store || !entry)
        return KYT_CREDSTORE_TYPE_INVALID;
    Lock lock(store->lock);
    const bool hasSrp = entry->srp.form != KYT_CREDSTORE_FORM_NONE;
    // A lone SRP password is used whatever automatic type is set.
    if (hasSrp && entry->srdCount == 0)
        return KYT_CREDSTORE_TYPE_SRP;
    // With SRD credentials present, SRP has to be chosen explicitly, and its password must still
    // exist.
    if (entry->autoType == KYT_CREDSTORE_TYPE_SRP)
        return hasSrp ? KYT_CREDSTORE_TYPE_SRP : KYT_CREDSTORE_TYPE_NONE;
    // The id must still belong to a stored credential. After that credential is cleared, the
    // answer is none, although autoType and autoId are unchanged.
    if (entry->autoType == KYT_CREDSTORE_TYPE_SRD && FindSrd(entry, &entry->autoId) && !KytGuid_IsNil(&entry->autoId)) {
        // The caller frees this copy. If its allocation fails, the type is still SRD while the id
        // stays NULL.
        if (id) {
            *id = static_cast<KytGuid*>(std::malloc(sizeof(KytGuid)));
            if (*id)
                **id = entry->autoId;
        }
        return KYT_CREDSTORE_TYPE_SRD;
    }
    return KYT_CREDSTORE_TYPE_NONE;
}

void KytCredStoreEntry_Free(KytCredStoreEntry* entry)
{
    if (!entry)
        return;
    // Wiped first because the entry holds user names and passwords. It must already be out of the
    // list, or its neighbour would keep a pointer to freed memory.
    mbedtls_platform_zeroize(entry, sizeof(*entry));
    std::free(entry);
}
