// The account under which a remote execution runs, as the viewing end hands it over: a user name and a password,
// serialised as {16-bit userLength, 16-bit passwordLength, the user name with its NUL, the password with its NUL}
// (lengths count the NUL; little-endian) and encrypted with the keys of the key-only SRD exchange of the exec
// channel. The serialised form is at most 516 bytes; empty texts give 01 00 01 00 00 00.
#pragma once

#include <cstdint>

#include "core/proto.h"

struct KytSrd;

constexpr uint16_t KYT_EXEC_CREDENTIALS_FIELD = 256; // bytes of each text field, the NUL included

struct KytExecCredentials {
    uint16_t userLength;     // user name length plus its NUL
    uint16_t passwordLength; // password length plus its NUL
    char user[KYT_EXEC_CREDENTIALS_FIELD];
    char password[KYT_EXEC_CREDENTIALS_FIELD];
};

// A new record for an empty user name and password (both lengths 1); null when memory is short. Free it with
// KytExecCredentials_Free, which wipes it.
KytExecCredentials* KytExecCredentials_New();
void KytExecCredentials_Free(KytExecCredentials* credentials);
// Zeroes the record and copies at most 255 characters of each text (a null text counts as empty).
void KytExecCredentials_Init(KytExecCredentials* credentials, const char* user, const char* password);
// Serialises and encrypts the record with the srd's keys: KytSrd_Encrypt's result (1 on success) with the blob in
// out (a malloc'd pair the caller owns afterwards), or -1 with out empty.
int KytExecCredentials_Encrypt(KytSrd* srd, const KytExecCredentials* credentials, KytProtoBuffer* out);
// Decrypts a blob and fills the record: 1, or -1 when decryption fails or the decrypted form is malformed (a text
// longer than 255 characters, a length running past the decrypted bytes, a missing NUL at a text's end, or bytes
// after the password). The record is left zeroed on failure.
int KytExecCredentials_Decrypt(KytSrd* srd, const KytProtoBuffer* blob, KytExecCredentials* credentials);
const char* KytExecCredentials_GetUser(KytExecCredentials* credentials);
const char* KytExecCredentials_GetPassword(KytExecCredentials* credentials);

// The serialised form without encryption: 1 with a malloc'd buffer (caller frees), -1 when memory is short.
int KytExecCredentials_Serialize(const KytExecCredentials* credentials, uint8_t** data, uint16_t* length);
// Reads a serialised form under the rules of KytExecCredentials_Decrypt; 1 or -1.
int KytExecCredentials_Deserialize(const uint8_t* data, uint16_t length, KytExecCredentials* credentials);
