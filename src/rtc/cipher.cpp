/*
 * Encrypts and decrypts data with AES through a cryptor object that holds the key schedule and the
 * chaining state. Create picks one mode and keys only the context which that mode uses, Update
 * sends the bytes to the routine for the mode, and Release frees the object. Nothing is buffered
 * between updates, so Final has nothing to write and input that an update leaves over stays with
 * the caller. KytCCCrypt runs the same steps for a single buffer.
 */
#include "rtc/cipher.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <initializer_list>
#include <new>

// Both contexts are initialised whatever the mode, so the destructor can free both without asking
// which one got a key.
struct KytCCCryptor {
    uint32_t mode = 0;      // KYT_CC_OPTION_ECB, _CBC or _GCM
    uint32_t operation = 0; // KYT_CC_ENCRYPT or KYT_CC_DECRYPT
    // CBC rewrites this in each update, which carries the chain into the next one; GCM reads it
    // once, when Create starts the context.
    unsigned char iv[KYT_CC_BLOCK_SIZE] = {};
    unsigned int keyBits = 0;
    int direction = 0; // MBEDTLS_AES_* for ECB and CBC, MBEDTLS_GCM_* for GCM
    mbedtls_aes_context aes;
    mbedtls_gcm_context gcm;

    KytCCCryptor()
    {
        mbedtls_aes_init(&aes);
        mbedtls_gcm_init(&gcm);
    }
    ~KytCCCryptor()
    {
        mbedtls_aes_free(&aes);
        mbedtls_gcm_free(&gcm);
    }
    // A copy would share the memory behind the GCM context, and the two destructors would free it
    // twice.
    KytCCCryptor(const KytCCCryptor&) = delete;
    KytCCCryptor& operator=(const KytCCCryptor&) = delete;
};

namespace {

void SetMoved(size_t* moved, size_t value)
{
    if (moved)
        *moved = value;
}

// The lowest mode bit wins because the list is tried in order: options 6 (2 + 4) give ECB, 12 (4 +
// 8) give CBC, and 1 gives 0, which Create refuses.
uint32_t ModeOf(uint32_t options)
{
    for (uint32_t mode : {KYT_CC_OPTION_ECB, KYT_CC_OPTION_CBC, KYT_CC_OPTION_GCM}) {
        if (options & mode)
            return mode;
    }
    return 0;
}

// A partial run counts as success, so the caller must look at moved: 40 input bytes with room for
// 100 give 2 blocks, moved is 32, and the last 8 bytes have to be passed in again with more data.
int32_t UpdateEcb(KytCCCryptor* c, const unsigned char* in, size_t inLength, unsigned char* out, size_t outCapacity,
                  size_t* moved)
{
    // Only whole blocks that the input holds and the output has room for.
    const size_t blocks = (inLength < outCapacity ? inLength : outCapacity) / KYT_CC_BLOCK_SIZE;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t at = i * KYT_CC_BLOCK_SIZE;
        if (mbedtls_aes_crypt_ecb(&c->aes, c->direction, in + at, out + at) != 0)
            return KYT_CC_FAILURE;
    }
    SetMoved(moved, blocks * KYT_CC_BLOCK_SIZE);
    return KYT_CC_SUCCESS;
}

// Takes the whole input or fails before writing: 40 bytes are refused because 40 % 16 is 8, and so
// are 32 bytes with room for 16.
int32_t UpdateCbc(KytCCCryptor* c, const unsigned char* in, size_t inLength, unsigned char* out, size_t outCapacity,
                  size_t* moved)
{
    if (inLength % KYT_CC_BLOCK_SIZE != 0 || outCapacity < inLength)
        return KYT_CC_FAILURE;
    if (mbedtls_aes_crypt_cbc(&c->aes, c->direction, inLength, c->iv, in, out) != 0)
        return KYT_CC_FAILURE;
    SetMoved(moved, inLength);
    return KYT_CC_SUCCESS;
}

int32_t UpdateGcm(KytCCCryptor* c, const unsigned char* in, size_t inLength, unsigned char* out, size_t outCapacity,
                  size_t* moved)
{
    if (outCapacity < inLength)
        return KYT_CC_FAILURE;
    if (mbedtls_gcm_update(&c->gcm, inLength, in, out) != 0)
        return KYT_CC_FAILURE;
    SetMoved(moved, inLength);
    return KYT_CC_SUCCESS;
}

} // namespace

int32_t KytCCCryptorCreate(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key, size_t keyLength,
                           const void* iv, KytCCCryptor** cryptor)
{
    (void)algorithm;
    if (!cryptor)
        return KYT_CC_FAILURE;
    *cryptor = nullptr;
    const uint32_t mode = ModeOf(options);
    if (mode == 0 || (operation != KYT_CC_ENCRYPT && operation != KYT_CC_DECRYPT) || !key ||
        (keyLength != 16 && keyLength != 32))
        return KYT_CC_FAILURE;

    KytCCCryptor* c = new (std::nothrow) KytCCCryptor();
    if (!c)
        return KYT_CC_MEMORY_FAILURE;
    c->mode = mode;
    c->operation = operation;
    c->keyBits = static_cast<unsigned int>(keyLength * 8);
    if (iv)
        std::memcpy(c->iv, iv, KYT_CC_BLOCK_SIZE);
    const auto* keyBytes = static_cast<const unsigned char*>(key);

    int rc;
    if (mode == KYT_CC_OPTION_GCM) {
        c->direction = operation == KYT_CC_ENCRYPT ? MBEDTLS_GCM_ENCRYPT : MBEDTLS_GCM_DECRYPT;
        // GCM runs AES forwards in both directions, so one key setup serves encryption and
        // decryption, whereas ECB and CBC below need the inverse schedule to decrypt.
        rc = mbedtls_gcm_setkey(&c->gcm, MBEDTLS_CIPHER_ID_AES, keyBytes, c->keyBits);
        if (rc == 0)
            rc = mbedtls_gcm_starts(&c->gcm, c->direction, c->iv, KYT_CC_BLOCK_SIZE, nullptr, 0);
    } else {
        c->direction = operation == KYT_CC_ENCRYPT ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
        rc = operation == KYT_CC_ENCRYPT ? mbedtls_aes_setkey_enc(&c->aes, keyBytes, c->keyBits)
                                         : mbedtls_aes_setkey_dec(&c->aes, keyBytes, c->keyBits);
    }
    if (rc != 0) {
        delete c;
        return KYT_CC_FAILURE;
    }
    *cryptor = c;
    return KYT_CC_SUCCESS;
}

int32_t KytCCCryptorUpdate(KytCCCryptor* cryptor, const void* in, size_t inLength, void* out, size_t outCapacity,
                           size_t* moved)
{
    // Zero first, so failures report no bytes, even an ECB failure after some blocks were already
    // written.
    SetMoved(moved, 0);
    if (!cryptor || (!in && inLength > 0) || (!out && outCapacity > 0))
        return KYT_CC_FAILURE;
    if (inLength == 0)
        return KYT_CC_SUCCESS;
    const auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    switch (cryptor->mode) {
    case KYT_CC_OPTION_ECB:
        return UpdateEcb(cryptor, src, inLength, dst, outCapacity, moved);
    case KYT_CC_OPTION_CBC:
        return UpdateCbc(cryptor, src, inLength, dst, outCapacity, moved);
    default:
        return UpdateGcm(cryptor, src, inLength, dst, outCapacity, moved);
    }
}

int32_t KytCCCryptorFinal(KytCCCryptor* cryptor, void* out, size_t outCapacity, size_t* moved)
{
    (void)cryptor;
    (void)out;
    (void)outCapacity;
    SetMoved(moved, 0);
    return KYT_CC_SUCCESS;
}

// An upper bound that ignores the mode: 16 bytes give 31, though an update moves at most 16.
size_t KytCCCryptorGetOutputLength(KytCCCryptor* cryptor, size_t inLength)
{
    (void)cryptor;
    return inLength + (KYT_CC_BLOCK_SIZE - 1);
}

int32_t KytCCCryptorRelease(KytCCCryptor* cryptor)
{
    delete cryptor;
    return KYT_CC_SUCCESS;
}

int32_t KytCCCryptorReset(KytCCCryptor* cryptor, const void* iv)
{
    (void)cryptor;
    (void)iv;
    return KYT_CC_FAILURE;
}

int32_t KytCCCrypt(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key, size_t keyLength,
                   const void* iv, const void* in, size_t inLength, void* out, size_t outCapacity, size_t* moved)
{
    SetMoved(moved, 0);
    KytCCCryptor* cryptor = nullptr;
    const int32_t rc = KytCCCryptorCreate(operation, algorithm, options, key, keyLength, iv, &cryptor);
    if (rc != KYT_CC_SUCCESS)
        return rc;
    // In ECB, success can leave a tail of the input unprocessed, so moved has to be compared with
    // inLength.
    const int32_t updated = KytCCCryptorUpdate(cryptor, in, inLength, out, outCapacity, moved);
    KytCCCryptorRelease(cryptor);
    return updated;
}

int32_t KytCCCryptorCreateFromData(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key,
                                   size_t keyLength, const void* iv, const void* data, size_t dataLength,
                                   KytCCCryptor** cryptor, size_t* dataUsed)
{
    (void)data;
    (void)dataLength;
    // Tells the caller that none of data was consumed, so it still has to go through Update.
    SetMoved(dataUsed, 0);
    return KytCCCryptorCreate(operation, algorithm, options, key, keyLength, iv, cryptor);
}
