/*
 * Carries credentials through a stepwise authentication exchange and then protects payloads with
 * the state that exchange leaves behind. A KytSrd wraps a KytSrdState: SetBlob packs user name and
 * passwords into a blob for it, and KytSrd_Authenticate is called with each incoming message until
 * it returns 0. The getters unpack the state's blob on first use through Parse and keep the result
 * in the KytSrd, and the two On functions pass such texts to registered callbacks. KytSrd_Encrypt
 * and KytSrd_Decrypt add and remove a small length and padding frame around each payload. Buffers
 * returned through output pointers come from malloc and belong to the caller.
 */
#include "srd/srd.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "srd/srd_cipher.h"
#include "srd/srd_message.h"
#include "utils/log.h"
#include "utils/stream.h"

namespace {

constexpr const char* TAG = "KytSrd";
constexpr const char* LOGON_BLOB = "Logon";
constexpr const char* CHANGE_BLOB = "Change";

constexpr size_t LOGON_HEADER_SIZE = 4;   // user name and password lengths
constexpr size_t CHANGE_HEADER_SIZE = 8;  // the three lengths and the change flags
constexpr size_t PAYLOAD_HEADER_SIZE = 4; // payload length and pad
constexpr size_t PAYLOAD_BLOCK = 16;      // the frame is padded to a multiple of this
constexpr size_t MAX_PROTECTED_SIZE = 65535;

// These values index both CALLBACKS and the callbacks array in KytSrd, so their order must match
// the table below. The one entry beyond CB_COUNT is the row of nulls that ends it.
enum CallbackIndex { CB_ON_LOGON, CB_ON_CHANGE_PASSWORD, CB_COUNT };

const KytCallback CALLBACKS[CB_COUNT + 1] = {
    KytCallback_Declare<KytSrdOnLogonFn>("OnLogon"),
    KytCallback_Declare<KytSrdOnChangePasswordFn>("OnChangePassword"),
    {nullptr, nullptr, nullptr},
};

// A NUL-terminated text whose storage is wiped when released.
using SecretText = std::vector<char, KytSrdWipingAllocator<char>>;

} // namespace

// Owns the exchange state and the texts unpacked from its blob. An empty vector means that there
// is no such text, while a text of length zero still holds its NUL.
struct KytSrd {
    KytSrdState* state = nullptr;
    KytCallback callbacks[CB_COUNT + 1];
    SecretText username;
    SecretText password;
    SecretText newPassword;
    uint16_t changeFlags = 0;
    KytStatus failureStatus = 0;
    // Stays false while the state has no blob, so that the next getter looks again. Once true, it
    // is reset when SetBlob stores a new blob.
    bool parsed = false; // the state's blob has been looked at (the results below are final)
    bool valid = false;  // it read as a "Logon" or "Change" blob
    bool change = false; // it is a "Change" blob
};

namespace {

// clear() alone would keep the storage with the old text in it. shrink_to_fit() asks for the
// storage to be given back, and it passes through the wiping allocator on its way.
void ForgetParsed(KytSrd* srd)
{
    srd->username.clear();
    srd->username.shrink_to_fit();
    srd->password.clear();
    srd->password.shrink_to_fit();
    srd->newPassword.clear();
    srd->newPassword.shrink_to_fit();
    srd->changeFlags = 0;
    srd->parsed = srd->valid = srd->change = false;
}

void WriteText(KytStream* s, const char* text, size_t length)
{
    KytStream_Write(s, text, length);
    KytStream_Write_UINT8(s, 0);
}

// Reads length bytes of text and the NUL that follows them (its value is not checked) into a new text.
bool ReadText(KytStream* s, uint16_t length, SecretText* text)
{
    // The extra byte is the NUL, which the length field does not count. The addition is done in
    // size_t, so a length of 65535 does not wrap to 0.
    if (!KytStream_CheckSafeRead(s, static_cast<size_t>(length) + 1))
        return false;
    // Filled with zeros at one more than the length, so the text ends in a NUL whatever byte
    // follows it in the stream.
    text->assign(length + 1, '\0');
    KytStream_Read(s, text->data(), length);
    KytStream_Seek(s, 1);
    return true;
}

// Builds a "Logon" (no new password) or "Change" blob and hands it to the state.
int SetBlob(KytSrd* srd, const char* username, const char* password, const char* newPassword, int flag)
{
    if (!srd || !username || !password)
        return -1;
    const bool change = newPassword != nullptr;
    const size_t u = std::strlen(username);
    const size_t p = std::strlen(password);
    const size_t n = change ? std::strlen(newPassword) : 0;
    // The lengths are stored in 16 bits, so the casts below stay exact as long as this limit does
    // not exceed 65536.
    const size_t max = KYT_SRD_MAX_CREDENTIALS_SIZE;
    // Checked term by term, so that no sum of text lengths can wrap.
    if (u >= max || p >= max || n >= max)
        return -1;
    // Each text takes its length plus a NUL. "bob" and "pw" make a Logon blob of 4 + 4 + 3 = 11
    // bytes; adding the new password "new" makes a Change blob of 8 + 4 + 4 + 3 = 19.
    const size_t size = (change ? CHANGE_HEADER_SIZE + n + 1 : LOGON_HEADER_SIZE) + u + 1 + p + 1;
    if (size > max)
        return -1;
    try {
        KytSrdSecretBytes data(size);
        KytStream s;
        KytStream_Init(&s, data.data(), data.size(), false);
        KytStream_Write_UINT16(&s, static_cast<uint16_t>(u));
        KytStream_Write_UINT16(&s, static_cast<uint16_t>(p));
        if (change) {
            KytStream_Write_UINT16(&s, static_cast<uint16_t>(n));
            // Any nonzero flag is stored as 1. This byte and the zero after it fill the two bytes
            // that Parse reads back as one 16-bit value.
            KytStream_Write_UINT8(&s, flag ? 1 : 0);
            KytStream_Write_UINT8(&s, 0);
        }
        WriteText(&s, username, u);
        WriteText(&s, password, p);
        if (change)
            WriteText(&s, newPassword, n);
        if (!KytSrdState_SetBlob(srd->state, change ? CHANGE_BLOB : LOGON_BLOB, data.data(), data.size()))
            return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The viewer's getters follow the blob that is set now.
    ForgetParsed(srd);
    return 1;
}

// Reads the state's blob once it has one; a blob that does not read leaves every text NULL.
void Parse(KytSrd* srd)
{
    if (!srd || srd->parsed)
        return;
    const KytSrdBlob* blob = KytSrdState_GetBlob(srd->state);
    if (!blob)
        return;
    // Set before the checks, so a blob of another type, an empty one or one with a short header is
    // not examined again.
    srd->parsed = true;
    const bool change = blob->type == CHANGE_BLOB;
    if ((!change && blob->type != LOGON_BLOB) || blob->data.empty())
        return;
    KytStream s;
    KytStream_Init(&s, const_cast<uint8_t*>(blob->data.data()), blob->data.size(), false);
    // The type decides the layout. A Change blob has two more 16-bit fields, the new password's
    // length and the flags, before the first text.
    const size_t header = change ? CHANGE_HEADER_SIZE : LOGON_HEADER_SIZE;
    if (!KytStream_CheckSafeRead(&s, header))
        return;
    const uint16_t u = KytStream_Read_UINT16(&s);
    const uint16_t p = KytStream_Read_UINT16(&s);
    uint16_t n = 0;
    uint16_t flags = 0;
    if (change) {
        n = KytStream_Read_UINT16(&s);
        flags = KytStream_Read_UINT16(&s);
    }
    try {
        // The texts are read in the order SetBlob wrote them. If a later one does not fit, those
        // already read are dropped as well, so the getters show either the whole set or nothing.
        if (!ReadText(&s, u, &srd->username) || !ReadText(&s, p, &srd->password) ||
            (change && !ReadText(&s, n, &srd->newPassword))) {
            ForgetParsed(srd);
            // ForgetParsed has just cleared this mark. It is set again because the same blob would
            // fail in the same way next time.
            srd->parsed = true;
            return;
        }
    } catch (const std::bad_alloc&) {
        ForgetParsed(srd); // not final: a later call may find the memory
        return;
    }
    srd->changeFlags = flags;
    srd->change = change;
    // Set last, so the getters, which test it first, never expose a partly read blob.
    srd->valid = true;
}

const char* Text(const SecretText& text)
{
    // This keeps a missing text (null) apart from an empty one (a pointer to "").
    return text.empty() ? nullptr : text.data();
}

// Copies bytes into a new malloc'd buffer (at least one byte, so that an empty result is still a buffer).
uint8_t* CopyOut(const uint8_t* data, size_t length)
{
    auto* out = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (out && length)
        std::memcpy(out, data, length);
    return out;
}

} // namespace

KytSrd* KytSrd_New(bool server, bool keyOnly)
{
    auto* srd = new (std::nothrow) KytSrd;
    if (!srd)
        return nullptr;
    KytCallback_Init(srd->callbacks, CALLBACKS);
    srd->state = KytSrdState_New(server, keyOnly);
    // Without a state nothing else here could work, so a KytSrd that exists has one, and the other
    // functions use it without a null check.
    if (!srd->state) {
        KYT_LOG_W(TAG, "KytSrd_New: no exchange state");
        delete srd;
        return nullptr;
    }
    return srd;
}

int KytSrd_Free(KytSrd* srd)
{
    if (!srd)
        return 0;
    KytSrdState_Free(srd->state);
    delete srd; // the texts wipe themselves
    return 0;
}

bool KytSrd_RegisterCallback(KytSrd* srd, const char* name, KytCallbackFunction function, void* context)
{
    return srd && KytCallback_Register(srd->callbacks, name, function, context);
}

int KytSrd_SetCredentials(KytSrd* srd, const char* username, const char* password)
{
    return SetBlob(srd, username, password, nullptr, 0);
}

int KytSrd_SetChangeCredentials(KytSrd* srd, const char* username, const char* password, const char* newPassword,
                                int flag)
{
    // SetBlob takes a null new password to mean a plain logon, so it is refused here to keep a
    // change request from turning into one.
    if (!newPassword)
        return -1;
    return SetBlob(srd, username, password, newPassword, flag);
}

int KytSrd_SetCertData(KytSrd* srd, const uint8_t* data, size_t length)
{
    if (!srd || !KytSrdState_SetCertData(srd->state, data, length))
        return -1;
    return 1;
}

// Returns 1 when the exchange needs another message, 0 when it is finished and -1 on failure.
// Input may be null with length 0, for a step that has nothing to read yet.
int KytSrd_Authenticate(KytSrd* srd, const uint8_t* input, int length, uint8_t** output, uint32_t* outputLength)
{
    if (!srd || !output || !outputLength)
        return -1;
    *output = nullptr;
    *outputLength = 0;
    // A negative length has to be stopped here, since the cast to size_t below would turn it into
    // a huge one.
    if (length < 0 || (!input && length))
        return -1;
    bool finished = false;
    KytSrdError error{};
    if (!KytSrdState_Step(srd->state, input, static_cast<size_t>(length), &finished, &error)) {
        char text[160];
        KytSrdError_Format(&error, text, sizeof(text));
        KYT_LOG_D(TAG, "KytSrd_Authenticate: %s", text);
        return -1;
    }
    const uint8_t* message = nullptr;
    size_t messageLength = 0;
    // A step may have nothing to send, and then the output stays null with length 0. A message can
    // also come with the final step, so callers should look at the output when the result is 0
    // too.
    if (KytSrdState_GetOutput(srd->state, &message, &messageLength)) {
        uint8_t* copy = CopyOut(message, messageLength);
        // The state has already moved on by now, so repeating the call with the same input would
        // not repeat this step.
        if (!copy)
            return -1;
        *output = copy;
        *outputLength = static_cast<uint32_t>(messageLength);
    }
    return finished ? 0 : 1;
}

// The returned text belongs to srd and lasts until new credentials are set or srd is freed. The
// same holds for the other text getters.
const char* KytSrd_GetUsername(KytSrd* srd)
{
    Parse(srd);
    return srd && srd->valid ? Text(srd->username) : nullptr;
}

const char* KytSrd_GetPassword(KytSrd* srd)
{
    Parse(srd);
    return srd && srd->valid ? Text(srd->password) : nullptr;
}

const char* KytSrd_GetNewPassword(KytSrd* srd)
{
    Parse(srd);
    // A Logon blob has no new password, so the answer for it is null even though the blob is
    // valid.
    return srd && srd->valid && srd->change ? Text(srd->newPassword) : nullptr;
}

bool KytSrd_IsChangeBlob(KytSrd* srd)
{
    Parse(srd);
    return srd && srd->valid && srd->change;
}

int KytSrd_OnLogon(KytSrd* srd, const char* username, const char* password)
{
    if (!srd)
        return -1;
    if (!username) { // the delegated credentials did not read: there is no account to check
        KYT_LOG_W(TAG, "logon refused: no user name was delegated");
        return -1;
    }
    // The password is passed on unchecked, so the callback has to be ready for a null one.
    return KytCallback_Call<KytSrdOnLogonFn>(srd->callbacks[CB_ON_LOGON], -1, srd, username, password);
}

int KytSrd_OnChangePassword(KytSrd* srd, const char* username, const char* password, const char* newPassword)
{
    if (!srd)
        return -1;
    // As in KytSrd_OnLogon, a null current password is not refused here and reaches the callback.
    if (!username || !newPassword) {
        KYT_LOG_W(TAG, "password change refused: no user name or new password was delegated");
        return -1;
    }
    return KytCallback_Call<KytSrdOnChangePasswordFn>(srd->callbacks[CB_ON_CHANGE_PASSWORD], -1, srd, username,
                                                      password, newPassword);
}

int KytSrd_Encrypt(KytSrd* srd, const uint8_t* payload, uint16_t length, uint8_t** output, uint16_t* outputLength)
{
    if (output)
        *output = nullptr;
    if (outputLength)
        *outputLength = 0;
    if (!srd || !output || !outputLength || (!payload && length))
        return -1;
    // The pad is 1 to 16 bytes, never 0. A length of 10 gives 14 with the header, so pad 2 and a
    // frame of 16; a length of 12 gives exactly 16, so a full block of 16 is added and the frame
    // is 32.
    const size_t pad = PAYLOAD_BLOCK - (static_cast<size_t>(length) + PAYLOAD_HEADER_SIZE) % PAYLOAD_BLOCK;
    const size_t framed = static_cast<size_t>(length) + PAYLOAD_HEADER_SIZE + pad;
    const size_t size = framed + KYT_SRD_IV_SIZE;
    // The result's length is returned in 16 bits, so a payload that would grow past 65535 with
    // header, padding and KYT_SRD_IV_SIZE is refused before anything is allocated.
    if (size > MAX_PROTECTED_SIZE)
        return -1;
    // Declared outside the try block so that the handler can free it. It is still null if the
    // frame's own allocation throws, and free() accepts that.
    uint8_t* out = nullptr;
    try {
        KytSrdSecretBytes frame(framed, 0);
        KytStream s;
        KytStream_Init(&s, frame.data(), frame.size(), false);
        KytStream_Write_UINT16(&s, length);
        KytStream_Write_UINT16(&s, static_cast<uint16_t>(pad));
        KytStream_Write(&s, payload, length); // the zero padding is already there
        out = static_cast<uint8_t*>(std::malloc(size));
        if (!out)
            return -1;
        size_t written = 0;
        // A different written count is treated as a failure too, because the length handed to the
        // caller is the computed one.
        if (KytSrdState_EncryptPayload(srd->state, frame.data(), frame.size(), out, size, &written) != 1 ||
            written != size) {
            std::free(out);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        std::free(out);
        return -1;
    }
    *output = out;
    *outputLength = static_cast<uint16_t>(size);
    return 1;
}

int KytSrd_Decrypt(KytSrd* srd, const uint8_t* data, uint16_t length, uint8_t** output, uint16_t* outputLength)
{
    if (output)
        *output = nullptr;
    if (outputLength)
        *outputLength = 0;
    // The length test keeps the subtraction below from going under zero.
    if (!srd || !data || !output || !outputLength || length < KYT_SRD_IV_SIZE)
        return -1;
    const size_t plainLength = length - KYT_SRD_IV_SIZE;
    uint8_t* out = nullptr;
    try {
        // At least one byte is allocated, so plain.data() points to real storage even when nothing
        // follows the IV bytes.
        KytSrdSecretBytes plain(plainLength ? plainLength : 1);
        size_t written = 0;
        // The test for PAYLOAD_HEADER_SIZE makes sure that both header fields can be read without
        // a further check.
        if (KytSrdState_DecryptPayload(srd->state, data, length, plain.data(), plain.size(), &written) != 1 ||
            written != plainLength || plainLength < PAYLOAD_HEADER_SIZE)
            return -1;
        KytStream s;
        KytStream_Init(&s, plain.data(), plainLength, false);
        const uint16_t payloadLength = KytStream_Read_UINT16(&s);
        KytStream_Seek(&s, 2); // the pad field; the padding is not examined
        // The length field comes out of the message, so it is compared with what is left. A
        // 16-byte frame has 12 bytes after the header, and a stated length of 13 is refused.
        if (!KytStream_CheckSafeRead(&s, payloadLength))
            return -1;
        // An empty payload succeeds with length 0 and a non-null buffer, which the caller still
        // has to free.
        out = CopyOut(s.pointer, payloadLength);
        if (!out)
            return -1;
        *output = out;
        *outputLength = payloadLength;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
}

void KytSrd_SetAuthFailureStatus(KytSrd* srd, KytStatus status)
{
    if (srd)
        srd->failureStatus = status;
}

KytStatus KytSrd_GetAuthFailureStatus(const KytSrd* srd)
{
    // Without srd the answer is 0, the same as when no status has been set.
    return srd ? srd->failureStatus : 0;
}
