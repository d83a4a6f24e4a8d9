// AES in ECB, CBC and GCM (counter mode only: no tag is produced) over mbed TLS. Results are the status codes of
// rtc/bignum.h: 0, KYT_CC_MEMORY_FAILURE or KYT_CC_FAILURE.
#pragma once

#include "rtc/bignum.h"

#include <cstddef>
#include <cstdint>

// Operations.
constexpr uint32_t KYT_CC_ENCRYPT = 0;
constexpr uint32_t KYT_CC_DECRYPT = 1;

// Option bits: the first one found among them chooses the mode.
constexpr uint32_t KYT_CC_OPTION_ECB = 2;
constexpr uint32_t KYT_CC_OPTION_CBC = 4;
constexpr uint32_t KYT_CC_OPTION_GCM = 8;

// Size of an AES block and of the IV.
constexpr size_t KYT_CC_BLOCK_SIZE = 16;

struct KytCCCryptor; // mode, operation, IV or counter block, key size, AES and GCM contexts

// The algorithm is not looked at (AES is the only one). A 16-byte key gives AES-128 and a 32-byte key AES-256. The
// 16-byte IV is copied when given (zero otherwise).
int32_t KytCCCryptorCreate(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key, size_t keyLength,
                           const void* iv, KytCCCryptor** cryptor);
// ECB: the whole blocks that both the input and the output hold. CBC: the whole input, which must be whole blocks;
// the IV advances so that updates chain. GCM: the whole input. `moved` receives the bytes written.
int32_t KytCCCryptorUpdate(KytCCCryptor* cryptor, const void* in, size_t inLength, void* out, size_t outCapacity,
                           size_t* moved);
// Writes nothing (no padding, no tag) and sets `moved` to 0.
int32_t KytCCCryptorFinal(KytCCCryptor* cryptor, void* out, size_t outCapacity, size_t* moved);
// inLength + 15.
size_t KytCCCryptorGetOutputLength(KytCCCryptor* cryptor, size_t inLength);
int32_t KytCCCryptorRelease(KytCCCryptor* cryptor);
// Not supported: KYT_CC_FAILURE.
int32_t KytCCCryptorReset(KytCCCryptor* cryptor, const void* iv);
// Create, one update, release (also when the update fails).
int32_t KytCCCrypt(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key, size_t keyLength,
                   const void* iv, const void* in, size_t inLength, void* out, size_t outCapacity, size_t* moved);
// Creates the cryptor as KytCCCryptorCreate does; `data` is neither read nor written and `dataUsed` is 0.
int32_t KytCCCryptorCreateFromData(uint32_t operation, uint32_t algorithm, uint32_t options, const void* key,
                                   size_t keyLength, const void* iv, const void* data, size_t dataLength,
                                   KytCCCryptor** cryptor, size_t* dataUsed);
