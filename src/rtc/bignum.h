// Multi-precision integers over mbed TLS for the SRP client and server. Byte forms are big-endian and unsigned.
// Status-reporting functions take a pointer to a 32-bit status first; every function reports 0 on success,
// KYT_CC_MEMORY_FAILURE or KYT_CC_FAILURE.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes of the big-number and cipher functions.
constexpr int32_t KYT_CC_SUCCESS = 0;
constexpr int32_t KYT_CC_MEMORY_FAILURE = -4302;
constexpr int32_t KYT_CC_FAILURE = -4305; // the operation failed or is not supported

struct KytCCBigNum; // one mbed TLS integer

// A new number of value 0; null with the status KYT_CC_MEMORY_FAILURE when memory runs out.
KytCCBigNum* KytCCCreateBigNum(int32_t* status);
KytCCBigNum* KytCCBigNumFromData(int32_t* status, const void* bytes, size_t length);
// Each pair of hexadecimal characters is one byte (other characters count as 0; an odd last character is the low
// nibble of the last byte); null for a null text.
KytCCBigNum* CCBigNumFromHexString(int32_t* status, const char* text);
// (bits + 7) / 8 random bytes from mbedtls_f_rng; when the random source fails the status is KYT_CC_MEMORY_FAILURE
// and the number is still returned (free it).
KytCCBigNum* KytCCBigNumCreateRandom(int32_t* status, int bits);
void KytCCBigNumFree(KytCCBigNum* number);

// Bytes of the big-endian form without leading zero bytes (0 for zero).
uint32_t KytCCBigNumByteCount(const KytCCBigNum* number);
// Writes exactly KytCCBigNumByteCount bytes to `out` and returns the count.
uint32_t KytCCBigNumToData(int32_t* status, const KytCCBigNum* number, void* out);
// No text form is produced: sets the status to 0 and returns null.
char* KytCCBigNumToHexString(int32_t* status);
bool KytCCBigNumIsZero(int32_t* status, const KytCCBigNum* number);
int32_t KytCCBigNumSetI(KytCCBigNum* number, uint64_t value);

// Arithmetic into r (which may be one of the operands); a failure inside the library (memory, a zero or negative
// modulus, an even modulus for the exponentiation) is reported and leaves r unchanged.
int32_t KytCCBigNumAdd(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b);
int32_t CCBigNumAddI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i);
int32_t KytCCBigNumSub(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b);
int32_t KytCCBigNumSubI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i);
int32_t KytCCBigNumMul(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b);
int32_t KytCCBigNumMulI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i);
int32_t KytCCBigNumMod(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* m);
int32_t KytCCBigNumModAdd(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b, const KytCCBigNum* m);
int32_t KytCCBigNumModMul(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b, const KytCCBigNum* m);
int32_t KytCCBigNumModExp(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* e, const KytCCBigNum* m);
