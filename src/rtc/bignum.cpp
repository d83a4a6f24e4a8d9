/*
 * Wraps mbed TLS integers in heap objects with calls to create, convert, calculate and free them.
 * The creating functions hand the caller a pointer to release with KytCCBigNumFree, and library
 * results are translated into the KYT_CC codes. The arithmetic functions check their operands and
 * then pass a small lambda to Compute or ComputeMod, which deal with the result number,
 * temporaries and clean-up. A new operation should go through these helpers to keep the same
 * behaviour on failure.
 */
#include "rtc/bignum.h"

#include "rtc/crypto.h"

#include <mbedtls/bignum.h>

#include <new>
#include <vector>

// Ties mpi init and free to the object's lifetime. Copying is deleted because a memberwise copy
// would leave two objects freeing the same limbs.
struct KytCCBigNum {
    mbedtls_mpi value;

    KytCCBigNum() { mbedtls_mpi_init(&value); }
    ~KytCCBigNum() { mbedtls_mpi_free(&value); }
    KytCCBigNum(const KytCCBigNum&) = delete;
    KytCCBigNum& operator=(const KytCCBigNum&) = delete;
};

namespace {

// The status pointer is optional, so callers may pass null and rely on the returned value.
void SetStatus(int32_t* status, int32_t value)
{
    if (status)
        *status = value;
}

// Only an allocation failure keeps its own code; other library errors, such as division by zero,
// become KYT_CC_FAILURE.
int32_t StatusOf(int mbedtlsResult)
{
    if (mbedtlsResult == 0)
        return KYT_CC_SUCCESS;
    return mbedtlsResult == MBEDTLS_ERR_MPI_ALLOC_FAILED ? KYT_CC_MEMORY_FAILURE : KYT_CC_FAILURE;
}

KytCCBigNum* NewNumber()
{
    return new (std::nothrow) KytCCBigNum();
}

// A new number from big-endian bytes; null with the status set on failure.
KytCCBigNum* FromBytes(int32_t* status, const uint8_t* bytes, size_t length)
{
    KytCCBigNum* number = NewNumber();
    if (!number) {
        SetStatus(status, KYT_CC_MEMORY_FAILURE);
        return nullptr;
    }
    const int32_t rc = StatusOf(mbedtls_mpi_read_binary(&number->value, bytes, length));
    if (rc != KYT_CC_SUCCESS) {
        delete number;
        SetStatus(status, rc);
        return nullptr;
    }
    return number;
}

// A character that is no hex digit counts as 0 and raises no error. That lets a prefix through:
// "0x10" is read as the bytes 00 and 10, which is 16.
uint8_t HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    return 0;
}

// Runs one library operation into a temporary and moves it into r only on success, so that r may alias an operand
// and a failure leaves r as it was.
template <typename Op> int32_t Compute(KytCCBigNum* r, Op op)
{
    // The arithmetic functions test only their operands and leave the null test of r to this line.
    if (!r)
        return KYT_CC_FAILURE;
    mbedtls_mpi result;
    mbedtls_mpi_init(&result);
    const int32_t rc = StatusOf(op(&result));
    // After the swap, result holds the old limbs of r, so the free below releases the old value on
    // success and the partial result on failure.
    if (rc == KYT_CC_SUCCESS)
        mbedtls_mpi_swap(&r->value, &result);
    mbedtls_mpi_free(&result);
    return rc;
}

// (a op b) mod m through one temporary.
template <typename Op> int32_t ComputeMod(KytCCBigNum* r, const KytCCBigNum* m, Op op)
{
    // The sum or product is formed at full width in t and reduced afterwards. For 7 * 8 mod 10, t
    // is 56 and out becomes 6. The callers have already checked that m is not null.
    return Compute(r, [&](mbedtls_mpi* out) {
        mbedtls_mpi t;
        mbedtls_mpi_init(&t);
        int rc = op(&t);
        if (rc == 0)
            rc = mbedtls_mpi_mod_mpi(out, &t, &m->value);
        mbedtls_mpi_free(&t);
        return rc;
    });
}

} // namespace

// The status is written only on failure, so test the returned pointer or set the status
// beforehand.
KytCCBigNum* KytCCCreateBigNum(int32_t* status)
{
    KytCCBigNum* number = NewNumber();
    if (!number)
        SetStatus(status, KYT_CC_MEMORY_FAILURE);
    return number;
}

KytCCBigNum* KytCCBigNumFromData(int32_t* status, const void* bytes, size_t length)
{
    SetStatus(status, KYT_CC_SUCCESS);
    // A null pointer is accepted with length 0, which gives the number 0.
    if (!bytes && length > 0) {
        SetStatus(status, KYT_CC_FAILURE);
        return nullptr;
    }
    return FromBytes(status, static_cast<const uint8_t*>(bytes), length);
}

KytCCBigNum* CCBigNumFromHexString(int32_t* status, const char* text)
{
    SetStatus(status, KYT_CC_SUCCESS);
    if (!text)
        return nullptr;
    std::vector<uint8_t> bytes;
    // Growing the vector can throw, and the catch turns that into a status so that this exception
    // does not reach the caller.
    try {
        for (const char* p = text; *p; p += 2) {
            // The break matters: stepping on by two from the last odd character would jump over
            // the terminator. "ABC" gives the bytes AB and 0C, so the value is 0xAB0C and not
            // 0xABC.
            if (p[1] == '\0') {
                bytes.push_back(HexValue(p[0]));
                break;
            }
            bytes.push_back(static_cast<uint8_t>((HexValue(p[0]) << 4) | HexValue(p[1])));
        }
    } catch (const std::bad_alloc&) {
        SetStatus(status, KYT_CC_MEMORY_FAILURE);
        return nullptr;
    }
    return FromBytes(status, bytes.data(), bytes.size());
}

KytCCBigNum* KytCCBigNumCreateRandom(int32_t* status, int bits)
{
    SetStatus(status, KYT_CC_SUCCESS);
    if (bits < 0) {
        SetStatus(status, KYT_CC_FAILURE);
        return nullptr;
    }
    KytCCBigNum* number = NewNumber();
    if (!number) {
        SetStatus(status, KYT_CC_MEMORY_FAILURE);
        return nullptr;
    }
    // Rounds up to whole bytes, so the number may be longer than asked: 10 bits give 2 bytes, a
    // value of up to 16 bits. The cast comes before the addition so that a count near INT_MAX does
    // not overflow.
    const size_t bytes = (static_cast<size_t>(bits) + 7) / 8;
    if (mbedtls_mpi_fill_random(&number->value, bytes, mbedtls_f_rng, nullptr) != 0)
        SetStatus(status, KYT_CC_MEMORY_FAILURE);
    return number;
}

void KytCCBigNumFree(KytCCBigNum* number)
{
    delete number;
}

uint32_t KytCCBigNumByteCount(const KytCCBigNum* number)
{
    return number ? static_cast<uint32_t>(mbedtls_mpi_size(&number->value)) : 0;
}

// The buffer must hold KytCCBigNumByteCount bytes, as no size is passed to check against. A caller
// that needs a fixed width must pad in front: a number read from 00 AB is written as the single
// byte AB.
uint32_t KytCCBigNumToData(int32_t* status, const KytCCBigNum* number, void* out)
{
    SetStatus(status, KYT_CC_SUCCESS);
    const uint32_t count = KytCCBigNumByteCount(number);
    // Zero and a null number both end here with a success status, and the buffer stays untouched.
    if (count == 0)
        return 0;
    if (!out) {
        SetStatus(status, KYT_CC_FAILURE);
        return 0;
    }
    const int32_t rc = StatusOf(mbedtls_mpi_write_binary(&number->value, static_cast<unsigned char*>(out), count));
    if (rc != KYT_CC_SUCCESS) {
        SetStatus(status, rc);
        return 0;
    }
    return count;
}

char* KytCCBigNumToHexString(int32_t* status)
{
    SetStatus(status, KYT_CC_SUCCESS);
    return nullptr;
}

// False is also the answer for a null number, so only the status tells that case from a nonzero
// value.
bool KytCCBigNumIsZero(int32_t* status, const KytCCBigNum* number)
{
    SetStatus(status, KYT_CC_SUCCESS);
    if (!number) {
        SetStatus(status, KYT_CC_FAILURE);
        return false;
    }
    return mbedtls_mpi_cmp_int(&number->value, 0) == 0;
}

int32_t KytCCBigNumSetI(KytCCBigNum* number, uint64_t value)
{
    if (!number)
        return KYT_CC_FAILURE;
    uint8_t bytes[8];
    // Fills from the last byte forward to get big-endian order: 258 puts 1 in bytes[6] and 2 in
    // bytes[7]. Going through bytes carries all 64 bits whatever the limb size.
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<uint8_t>(value);
    return Compute(number, [&](mbedtls_mpi* out) { return mbedtls_mpi_read_binary(out, bytes, sizeof bytes); });
}

int32_t KytCCBigNumAdd(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b)
{
    if (!a || !b)
        return KYT_CC_FAILURE;
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_add_mpi(out, &a->value, &b->value); });
}

int32_t CCBigNumAddI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i)
{
    if (!a)
        return KYT_CC_FAILURE;
    // The braces refuse a narrowing conversion, so this builds only where a signed limb can hold
    // every uint32_t.
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_add_int(out, &a->value, mbedtls_mpi_sint{i}); });
}

// The result can be negative, and the byte form shows only the magnitude: 3 - 5 is -2, written out
// as 02. Reduce it with KytCCBigNumMod when a residue is wanted.
int32_t KytCCBigNumSub(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b)
{
    if (!a || !b)
        return KYT_CC_FAILURE;
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_sub_mpi(out, &a->value, &b->value); });
}

int32_t KytCCBigNumSubI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i)
{
    if (!a)
        return KYT_CC_FAILURE;
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_sub_int(out, &a->value, mbedtls_mpi_sint{i}); });
}

int32_t KytCCBigNumMul(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b)
{
    if (!a || !b)
        return KYT_CC_FAILURE;
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_mul_mpi(out, &a->value, &b->value); });
}

int32_t KytCCBigNumMulI(KytCCBigNum* r, const KytCCBigNum* a, uint32_t i)
{
    if (!a)
        return KYT_CC_FAILURE;
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_mul_int(out, &a->value, mbedtls_mpi_uint{i}); });
}

int32_t KytCCBigNumMod(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* m)
{
    if (!a || !m)
        return KYT_CC_FAILURE;
    // The remainder is never negative: -2 mod 7 gives 5. A Sub followed by this call is therefore
    // a modular subtraction.
    return Compute(r, [&](mbedtls_mpi* out) { return mbedtls_mpi_mod_mpi(out, &a->value, &m->value); });
}

int32_t KytCCBigNumModAdd(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b, const KytCCBigNum* m)
{
    if (!a || !b || !m)
        return KYT_CC_FAILURE;
    return ComputeMod(r, m, [&](mbedtls_mpi* t) { return mbedtls_mpi_add_mpi(t, &a->value, &b->value); });
}

int32_t KytCCBigNumModMul(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* b, const KytCCBigNum* m)
{
    if (!a || !b || !m)
        return KYT_CC_FAILURE;
    return ComputeMod(r, m, [&](mbedtls_mpi* t) { return mbedtls_mpi_mul_mpi(t, &a->value, &b->value); });
}

int32_t KytCCBigNumModExp(KytCCBigNum* r, const KytCCBigNum* a, const KytCCBigNum* e, const KytCCBigNum* m)
{
    if (!a || !e || !m)
        return KYT_CC_FAILURE;
    // The last argument could keep a helper value for repeated use of one modulus; with null it is
    // worked out again in each call. A negative exponent is reported as a failure.
    return Compute(
        r, [&](mbedtls_mpi* out) { return mbedtls_mpi_exp_mod(out, &a->value, &e->value, &m->value, nullptr); });
}
