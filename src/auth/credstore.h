// The viewer's credential vault "DrexKyt.vault": per target host one SRP password and up to 16 SRD credentials with
// the choice of the one used for automatic login, and shared entries keyed by an id. Passwords are sealed (XChaCha20-
// Poly1305) under a key derived from a random data key, with the credential's identity (vault, host, kind, and the
// SRD id and user name, or the shared id, type and user name) as associated data: a password moved to another host,
// kind or user, or read under a changed data key, does not authenticate and is refused (logged, never handed out),
// and kept in the file as it was read. The data key is kept encrypted under a key derived from the vault's
// identifier and a master password. A vault without a "version" mark holds the earlier unauthenticated form: it is
// read, and written in the sealed form at the next save.
// The master password comes from the "GetMasterPassword" callback: by default the key file "DrexKyt.ukey", whose
// key is the "VaultKeyFileKey" setting. The vault and the key file are replaced atomically and written 0600.
// Texts returned through out pointers are malloc'd: the caller frees them with free(). Each call takes the store's
// lock; entry pointers stay valid until the entry is removed or the store freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/callback.h"
#include "utils/guid.h"

struct KytSettings;
struct KytCredStore;

using KytCredStoreType = uint8_t;
constexpr KytCredStoreType KYT_CREDSTORE_TYPE_NONE = 0;
constexpr KytCredStoreType KYT_CREDSTORE_TYPE_SRP = 1;
constexpr KytCredStoreType KYT_CREDSTORE_TYPE_NTLM = 2;
constexpr KytCredStoreType KYT_CREDSTORE_TYPE_SRD = 3;
constexpr KytCredStoreType KYT_CREDSTORE_TYPE_INVALID = 255;

constexpr size_t KYT_CREDSTORE_HOST_SIZE = 256;
constexpr size_t KYT_CREDSTORE_USERNAME_SIZE = 128;
constexpr size_t KYT_CREDSTORE_PASSWORD_SIZE = 64; // a decrypted password's buffer: up to 63 bytes and a NUL
constexpr size_t KYT_CREDSTORE_NONCE_SIZE = 24;
constexpr size_t KYT_CREDSTORE_TAG_SIZE = 16;
// A stored password: nonce, the padded password encrypted, tag.
constexpr size_t KYT_CREDSTORE_SEALED_SIZE =
    KYT_CREDSTORE_NONCE_SIZE + KYT_CREDSTORE_PASSWORD_SIZE + KYT_CREDSTORE_TAG_SIZE;
constexpr unsigned KYT_CREDSTORE_VERSION = 2; // the "version" mark of the sealed form
constexpr size_t KYT_CREDSTORE_MAX_SRD = 16;
constexpr size_t KYT_CREDSTORE_MASTER_PASSWORD_LENGTH = 32; // of a generated master password
constexpr size_t KYT_CREDSTORE_KEY_FILE_SIZE = 76;
constexpr const char* KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY = "Dk7qVz2mXc9LpT4wRb8nHy3sJf6gUa5e";

// How a credential's password is held.
using KytCredStoreForm = uint8_t;
constexpr KytCredStoreForm KYT_CREDSTORE_FORM_NONE = 0;   // no password
constexpr KytCredStoreForm KYT_CREDSTORE_FORM_SEALED = 1; // password holds the sealed bytes
constexpr KytCredStoreForm KYT_CREDSTORE_FORM_LEGACY = 2; // the first 64 bytes of password: the earlier form
constexpr KytCredStoreForm KYT_CREDSTORE_FORM_KEPT = 3;   // the field did not read: kept as read, refused

struct KytCredStoreSrpCredential {
    uint32_t field; // always 0
    uint8_t password[KYT_CREDSTORE_SEALED_SIZE];
    KytCredStoreForm form;
    uint32_t kept; // FORM_KEPT: which field the store keeps as read
};

struct KytCredStoreSrdCredential {
    uint32_t field; // always 0
    KytGuid id;
    char username[KYT_CREDSTORE_USERNAME_SIZE];
    uint8_t password[KYT_CREDSTORE_SEALED_SIZE];
    KytCredStoreForm form;
    uint32_t kept;
};

// What KytCredStoreEntry_GetData copies of an SRD credential.
struct KytCredStoreSrdRecord {
    uint32_t field;
    KytGuid id;
    char username[KYT_CREDSTORE_USERNAME_SIZE];
};

struct KytCredStoreEntry {
    char host[KYT_CREDSTORE_HOST_SIZE]; // as the caller gave it, optionally with ":port"
    uint64_t srdCount;
    KytCredStoreSrpCredential srp;
    KytCredStoreSrdCredential srd[KYT_CREDSTORE_MAX_SRD];
    KytCredStoreType autoType;
    KytGuid autoId;
    KytCredStoreEntry* next;
};

// "GetMasterPassword": a malloc'd text or NULL. "SetMasterPassword": TRUE when the password was kept.
using KytCredStoreGetMasterPasswordFn = char* (*)(void* context, KytCredStore* store);
using KytCredStoreSetMasterPasswordFn = bool (*)(void* context, KytCredStore* store, const char* password);

// The process-wide store over the vault and key file of KytApp's data folder, created and loaded on first use; adds
// one reference. NULL when it cannot be created.
KytCredStore* KytCredStore_Get();
// Drops one reference (never below 0); the last frees the store and releases KytApp. The remaining count.
int KytCredStore_Release();
bool KytCredStore_RegisterCallback(KytCredStore* store, const char* name, KytCallbackFunction function, void* context);
// TRUE when the master password is available and verified. No new master password is made while a vault exists.
bool KytCredStore_CheckMasterPassword(KytCredStore* store);
// Writes the vault (temporary file, fsync, rename); FALSE when the master-password check or the write fails.
bool KytCredStore_Save(KytCredStore* store);
KytCredStoreEntry* KytCredStore_GetEntries(KytCredStore* store);
// The number of entries from this one to the end of the list.
int KytCredStore_GetElementCount(const KytCredStoreEntry* entry);
// The entry of the host (a port of 4489 is ignored on both sides, case too), or NULL.
KytCredStoreEntry* KytCredStore_GetEntry(KytCredStore* store, const char* host);
// The matching entry, or a new one appended; NULL for an empty host or one of 256 bytes or more.
KytCredStoreEntry* KytCredStore_AddEntry(KytCredStore* store, const char* host);
// Unlinks the entry (the caller frees it): the entry when it was first, else its predecessor; NULL when absent.
KytCredStoreEntry* KytCredStore_RemoveEntry(KytCredStore* store, KytCredStoreEntry* entry);
void KytCredStore_FreeEntries(KytCredStore* store);
// The automatic login of the host: type (255 and FALSE without an entry), user name (SRD) and password.
bool KytCredStore_GetLoginForHost(KytCredStore* store, const char* host, KytCredStoreType* type, char** username,
                                  char** password);
// The shared entry of the id: FALSE when absent or of type 0; user name and password when not empty.
bool KytCredStore_GetLoginForId(KytCredStore* store, const KytGuid* id, KytCredStoreType* type, char** username,
                                char** password);
// The entry's type (0 when absent or when its password does not authenticate); the user name (at most size - 1
// characters and a NUL) and the password (a buffer of at least 64 bytes) copied.
KytCredStoreType KytCredStore_GetSharedEntry(KytCredStore* store, const KytGuid* id, char* username,
                                             size_t usernameSize, char* password, size_t passwordSize);
// Type 0 removes the entry (TRUE); otherwise stores {type, user name, encrypted password}; FALSE when the
// master-password check fails or the password has 64 characters or more.
bool KytCredStore_SetSharedEntry(KytCredStore* store, const KytGuid* id, KytCredStoreType type, const char* username,
                                 const char* password);
// Authentication types 0, 2 (SRP), 4 (NTLM), 8 (SRD) and store types 0, 1, 2, 3; anything else 255.
KytCredStoreType KytCredStore_KytAuthTypeToCredStoreType(uint32_t type);
uint32_t KytCredStore_KytCredStoreTypeToKytAuthType(KytCredStoreType type);

// A new 256-byte text: the host key without a port of 4489.
char* KytCredStoreEntry_GetHostname(const KytCredStoreEntry* entry);
KytCredStoreEntry* KytCredStoreEntry_GetNext(const KytCredStoreEntry* entry);
// SRP: 1 with a password (one that does not authenticate too), else 0; SRD: the count; other types 0; -1 for NULL
// arguments.
int KytCredStoreEntry_GetElementCount(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type);
bool KytCredStoreEntry_GetData(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type, size_t index,
                               KytCredStoreSrdRecord* record);
// A copy of the user name of the SRD credential with the id in *username, or NULL; FALSE only for NULL arguments.
bool KytCredStoreEntry_GetUsername(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id, char** username);
// After the master-password check, a new 64-byte buffer with the password; FALSE when there is none or when it does
// not authenticate (logged; the stored field stays as it is).
bool KytCredStoreEntry_GetPassword(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id, char** password);
bool KytCredStoreEntry_HasPassword(KytCredStore* store, const KytCredStoreEntry* entry, KytCredStoreType type,
                                   const KytGuid* id);
// Stores an SRP password or an SRD credential (1 to 63 characters; user names up to 127); TRUE when stored.
bool KytCredStoreEntry_SetData(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                               const char* username, const char* password, bool automatic);
bool KytCredStoreEntry_ClearData(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                                 const KytGuid* id);
bool KytCredStoreEntry_SetAutoLogin(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type,
                                    const KytGuid* id);
// The type used automatically, with a new 16-byte copy of the SRD id in *id when out is given; 255 for NULL.
KytCredStoreType KytCredStoreEntry_HasAutoLogin(KytCredStore* store, const KytCredStoreEntry* entry, KytGuid** id);
void KytCredStoreEntry_Free(KytCredStoreEntry* entry);

// A store over the given vault and key file, loaded, with the key-file callbacks registered; NULL on failure.
KytCredStore* KytCredStore_New(const char* vaultPath, const char* keyFilePath);
void KytCredStore_Free(KytCredStore* store);
// The key of the key file: 32 ASCII letters and digits; FALSE (key unchanged) otherwise.
bool KytCredStore_SetKeyFileKey(KytCredStore* store, const char* key);
// Reads "VaultKeyFileKey" (the default above when absent).
bool KytCredStore_ApplySettings(KytCredStore* store, const KytSettings* settings);
// Re-encrypts the vault under a new master password (1 to 64 bytes): the vault is saved first and the password
// handed to "SetMasterPassword" after; when that refuses, the vault is saved back under the old one. TRUE when done.
bool KytCredStore_ChangeMasterPassword(KytCredStore* store, const char* password);
// Reads a vault document from memory as the loading does: 1 when it is a vault, 0 when it is not.
int KytCredStore_LoadData(KytCredStore* store, const char* data, size_t length);
// The master password of a key-file record under the key, malloc'd; NULL when the record does not read.
char* KytCredStore_ReadKeyData(const char* key, const uint8_t* data, size_t length);
// The 76-byte key-file record of the password; FALSE for a password of more than 64 bytes or a bad key.
bool KytCredStore_MakeKeyData(const char* key, const char* password, uint8_t* record);
