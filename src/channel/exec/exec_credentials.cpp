/*
 * Turns a user name and password into an encrypted blob and back. On the way out a record is
 * flattened into a malloc'd plaintext, which is encrypted, wiped and freed; on the way in the
 * decrypted bytes are checked in full before they reach the record. The record owns its two fixed
 * text fields, and the functions share no other state.
 */
#include "channel/exec/exec_credentials.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "srd/srd.h"

namespace {

void Wipe(void* data, size_t length)
{
    // Volatile writes must be carried out, whereas a plain memset just before a free could be
    // optimised away.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (length--)
        *p++ = 0;
}

// Returns the stored length with the NUL: "abc" gives 4, null gives 1, and 300 characters are cut
// to 255 and give 256.
uint16_t CopyText(char* field, const char* text)
{
    size_t n = text ? strnlen(text, KYT_EXEC_CREDENTIALS_FIELD - 1) : 0;
    if (n)
        memcpy(field, text, n);
    field[n] = '\0';
    return static_cast<uint16_t>(n + 1);
}

uint16_t FieldLength(uint16_t declared)
{
    return declared > KYT_EXEC_CREDENTIALS_FIELD ? KYT_EXEC_CREDENTIALS_FIELD : declared;
}

} // namespace

KytExecCredentials* KytExecCredentials_New()
{
    auto* c = new (std::nothrow) KytExecCredentials{};
    if (c)
        KytExecCredentials_Init(c, "", "");
    return c;
}

void KytExecCredentials_Free(KytExecCredentials* credentials)
{
    if (!credentials)
        return;
    Wipe(credentials, sizeof(*credentials));
    delete credentials;
}

void KytExecCredentials_Init(KytExecCredentials* c, const char* user, const char* password)
{
    if (!c)
        return;
    Wipe(c, sizeof(*c));
    c->userLength = CopyText(c->user, user);
    c->passwordLength = CopyText(c->password, password);
}

int KytExecCredentials_Serialize(const KytExecCredentials* c, uint8_t** data, uint16_t* length)
{
    if (!data || !length)
        return -1;
    *data = nullptr;
    *length = 0;
    if (!c)
        return -1;
    // A record filled by hand never reaches beyond its own fields.
    const uint16_t u = FieldLength(c->userLength);
    const uint16_t p = FieldLength(c->passwordLength);
    // At most 4 + 256 + 256 = 516, so the later cast to 16 bits loses nothing.
    const size_t total = size_t{4} + u + p;
    auto* out = static_cast<uint8_t*>(malloc(total));
    if (!out)
        return -1;
    // Writing byte by byte fixes the order whatever the host's endianness: a length of 256 becomes
    // 00 01.
    out[0] = static_cast<uint8_t>(u & 0xFF);
    out[1] = static_cast<uint8_t>(u >> 8);
    out[2] = static_cast<uint8_t>(p & 0xFF);
    out[3] = static_cast<uint8_t>(p >> 8);
    memcpy(out + 4, c->user, u);
    memcpy(out + 4 + u, c->password, p);
    *data = out;
    *length = static_cast<uint16_t>(total);
    return 1;
}

int KytExecCredentials_Deserialize(const uint8_t* data, uint16_t length, KytExecCredentials* c)
{
    if (!c)
        return -1;
    // Wiped before the input is checked, so each failure below leaves no earlier credentials
    // behind.
    Wipe(c, sizeof(*c));
    if (!data || length < 4)
        return -1;
    const uint16_t u = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint16_t p = static_cast<uint16_t>(data[2] | (data[3] << 8));
    // Both lengths come from the peer: each must fit its field and the two together must be exactly the rest.
    if (u > KYT_EXEC_CREDENTIALS_FIELD || p > KYT_EXEC_CREDENTIALS_FIELD || size_t{4} + u + p != length)
        return -1;
    const uint8_t* user = data + 4;
    const uint8_t* password = user + u;
    // A final NUL keeps even a full 256-byte field terminated. A length of 0 has no last byte to
    // test and passes; the wiped field then reads as an empty text.
    if ((u > 0 && user[u - 1] != 0) || (p > 0 && password[p - 1] != 0))
        return -1;
    memcpy(c->user, user, u);
    memcpy(c->password, password, p);
    c->userLength = u;
    c->passwordLength = p;
    return 1;
}

int KytExecCredentials_Encrypt(KytSrd* srd, const KytExecCredentials* c, KytProtoBuffer* out)
{
    if (!out)
        return -1;
    // Overwrites the pair without freeing it, so the caller must release an earlier blob first.
    out->length = 0;
    out->data = nullptr;
    uint8_t* plain = nullptr;
    uint16_t plainLength = 0;
    if (KytExecCredentials_Serialize(c, &plain, &plainLength) != 1)
        return -1;
    uint8_t* blob = nullptr;
    uint16_t blobLength = 0;
    const int result = KytSrd_Encrypt(srd, plain, plainLength, &blob, &blobLength);
    // The plaintext holds the password, so it is wiped whether or not encryption worked.
    Wipe(plain, plainLength);
    free(plain);
    if (result == 1) {
        out->data = blob;
        out->length = blobLength;
    } else {
        free(blob);
    }
    return result;
}

int KytExecCredentials_Decrypt(KytSrd* srd, const KytProtoBuffer* blob, KytExecCredentials* c)
{
    if (!c)
        return -1;
    Wipe(c, sizeof(*c));
    if (!blob || !blob->data)
        return -1;
    uint8_t* plain = nullptr;
    uint16_t plainLength = 0;
    if (KytSrd_Decrypt(srd, blob->data, blob->length, &plain, &plainLength) != 1) {
        free(plain);
        return -1;
    }
    const int result = KytExecCredentials_Deserialize(plain, plainLength, c);
    Wipe(plain, plainLength);
    free(plain);
    return result;
}

const char* KytExecCredentials_GetUser(KytExecCredentials* c)
{
    // Points into the record itself: it dies with the record, and a later Init or Decrypt changes
    // the text behind it.
    return c ? c->user : nullptr;
}

const char* KytExecCredentials_GetPassword(KytExecCredentials* c)
{
    return c ? c->password : nullptr;
}
