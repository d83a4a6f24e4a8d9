/*
 * Runs both ends of an SRP password proof as two state machines, KytSrpClient and KytSrpServer,
 * which prove to each other that they hold the same password without sending it. Four messages
 * pass between them: identity and A, salt and B, the client's proof M, and the server's answer
 * H(A, M, K). Each Authenticate call consumes the peer's last message and produces the next one,
 * so credentials have to be set first and the calls must follow the message order. The extended
 * mode adds headers, group parameters, padded hashes and a MAC over a running transcript; the
 * other mode sends the bare fields. The KytSrp_Compute functions expose the same arithmetic over
 * plain bytes through the helpers that the sessions use.
 */
#include "auth/srp.h"

#include "rtc/prime_groups.h"
#include "utils/log.h"
#include "utils/string.h"

#include <mbedtls/bignum.h>
extern "C" {
#include <mbedtls/constant_time.h> // this header lacks its own C++ guard
}
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogger = "KytAuthSrp";
// Starting size only: KytSrp_AppendTranscript asks for more room before it writes.
constexpr size_t kTranscriptCapacity = 2048;
constexpr size_t kMessageCapacity = 512;
// 16 random bytes are drawn, but the salt is stored and sent in minimal form, so one that starts
// with a zero byte travels as 15 bytes.
constexpr size_t kSaltBits = 128;
constexpr size_t kBlindingBytes = 8; // exponent blinding: e + r·(N − 1) with a 64-bit r

// Generators in the big-endian byte form that Group::Set feeds to mbedtls_mpi_read_binary.
const uint8_t kG2[1] = {2};
const uint8_t kG5[1] = {5};
const uint8_t kG19[1] = {19};

} // namespace

// The position of a row is the group index used throughout. Rows go from the shortest prime to the
// longest, and GroupForLength relies on that order when it scans upwards from the client's group.
// The last row only marks the end; KytSrp_GetGroup does not return it. sizeof gives the length
// because the primes are arrays; on a pointer it would give the pointer's size.
const KytSrpGroup KYT_SRP_GROUPS[KYT_SRP_GROUP_COUNT + 1] = {
    {sizeof KYT_RFC5054_PRIME_1024, KYT_RFC5054_PRIME_1024, 1, kG2},
    {sizeof KYT_RFC5054_PRIME_2048, KYT_RFC5054_PRIME_2048, 1, kG2},
    {sizeof KYT_RFC5054_PRIME_4096, KYT_RFC5054_PRIME_4096, 1, kG5},
    {sizeof KYT_RFC5054_PRIME_8192, KYT_RFC5054_PRIME_8192, 1, kG19},
    {0, nullptr, 0, nullptr},
};

namespace {

// ---- Secret storage ----

// Wipes every block it hands back, so a vector of secrets is wiped on growth and on destruction.
template <typename T> struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    // Containers may rebind the allocator to another type; there is no state to carry over.
    template <typename U> ZeroingAllocator(const ZeroingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n)
    {
        // n is the count that allocate received, so the wipe also covers capacity beyond the
        // vector's current size. It has to come before the block is released, and
        // mbedtls_platform_zeroize is not optimised away as a plain memset could be.
        mbedtls_platform_zeroize(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    // Instances are interchangeable, which lets vectors move or swap their blocks and free memory
    // that another instance allocated.
    bool operator==(const ZeroingAllocator&) const { return true; }
};

using Bytes = std::vector<uint8_t>;
using SecretBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// A hash-length value on the stack, wiped when it goes out of scope.
struct HashValue {
    // Sized for the longest digest. A shorter one fills the front and the rest stays zero, so
    // readers take the length from KytSrp_GetHashLength and not from sizeof.
    uint8_t data[KYT_SRP_MAX_HASH_LENGTH] = {};
    ~HashValue() { mbedtls_platform_zeroize(data, sizeof data); }
};

// mbedtls_mpi_free wipes the limbs.
struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    // A copy would share the limb pointer and both destructors would free it.
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

// Views own nothing: the viewed bytes must outlive the call that receives them.
KytSrpBytes View(const uint8_t* data, size_t length)
{
    return KytSrpBytes{data, length};
}

template <typename Vector> KytSrpBytes View(const Vector& bytes)
{
    return KytSrpBytes{bytes.data(), bytes.size()};
}

// {nullptr, 0} is a legitimate empty input, {nullptr, 5} is refused.
bool Valid(KytSrpBytes b)
{
    return b.data || b.length == 0;
}

// Reads big-endian bytes; an empty input becomes the number 0. Leading zeros are lost here, so
// Load followed by Store brings numbers from the wire into one minimal form before they are
// hashed.
bool Load(Mpi& number, KytSrpBytes bytes)
{
    return Valid(bytes) && mbedtls_mpi_read_binary(&number.v, bytes.data, bytes.length) == 0;
}

// Minimal big-endian bytes of a non-negative number.
template <typename Vector> bool Store(const mbedtls_mpi& number, Vector& out)
{
    if (mbedtls_mpi_cmp_int(&number, 0) < 0)
        return false;
    // mbedtls_mpi_size counts no leading zero bytes: 256 is stored as 01 00, and 0 as an empty
    // vector.
    out.assign(mbedtls_mpi_size(&number), 0);
    return mbedtls_mpi_write_binary(&number, out.data(), out.size()) == 0;
}

// Writes the minimal big-endian form and returns its length, or -1 when the number is negative or
// does not fit. The number 0 returns 0 and writes nothing, which is the one case where a null
// output is accepted. Callers must therefore test for a negative result and not for zero.
int StoreTo(const mbedtls_mpi& number, uint8_t* out, size_t size)
{
    const size_t n = mbedtls_mpi_size(&number);
    if (mbedtls_mpi_cmp_int(&number, 0) < 0 || n > size || (!out && n))
        return -1;
    if (n && mbedtls_mpi_write_binary(&number, out, n) != 0)
        return -1;
    return static_cast<int>(n);
}

bool IsZero(const mbedtls_mpi& number)
{
    return mbedtls_mpi_cmp_int(&number, 0) == 0;
}

// ---- Groups ----

struct Group {
    // Points into the static table; null until Set has succeeded.
    const KytSrpGroup* row = nullptr;
    Mpi N;
    Mpi g;
    Mpi RR; // R^2 mod N, cached by the first exponentiation

    // Loads N and g of the given row. RR belongs to the N in use when it was filled, so once an
    // exponentiation has run the object must not be set to a different group.
    bool Set(int index)
    {
        row = KytSrp_GetGroup(index);
        return row && mbedtls_mpi_read_binary(&N.v, row->n, row->nLength) == 0 &&
               mbedtls_mpi_read_binary(&g.v, row->g, row->gLength) == 0;
    }
};

// Group index of a server's announced N length: the client's group and the larger ones.
int GroupForLength(uint32_t nLength)
{
    // A length that occurs only in a row before the client's group gives -1, so a peer cannot
    // bring the prime below that size. The end row lies outside the loop, so a length of 0 is
    // refused too.
    for (int i = KYT_SRP_CLIENT_GROUP; i < KYT_SRP_GROUP_COUNT; ++i) {
        if (KYT_SRP_GROUPS[i].nLength == nLength)
            return i;
    }
    return -1;
}

// r = base^e mod N for a secret exponent. mbed TLS's window method selects its table entries in constant time but
// its sequence of squarings and multiplications follows the exponent's bits, so the exponent is blinded with a
// fresh multiple of the group order: N is prime, so base^(e + r·(N − 1)) = base^e for every base not ≡ 0.
bool PowSecret(mbedtls_mpi* r, const mbedtls_mpi& base, const mbedtls_mpi& e, Group& group)
{
    Mpi reduced, order, blind, exponent;
    // Reducing first makes the zero test below catch every multiple of N, not just 0 itself.
    if (mbedtls_mpi_mod_mpi(&reduced.v, &base, &group.N.v) != 0)
        return false;
    // The identity behind the blinding fails for this base: 0^0 is 1, but 0 to the power r·(N − 1)
    // is 0. The exponent is used as it is.
    if (IsZero(reduced.v))
        return mbedtls_mpi_exp_mod(r, &reduced.v, &e, &group.N.v, &group.RR.v) == 0;
    // Worked with N = 7, base 3, e = 2 and r = 1: the exponent becomes 2 + 1·6 = 8, and 3^8 mod 7
    // is 2, the same as 3^2 mod 7. The blind comes from mbedtls_f_rng and not from the function
    // set with SetRandom, so a replaced source supplies only the salt and the secret exponents.
    return mbedtls_mpi_sub_int(&order.v, &group.N.v, 1) == 0 &&
           mbedtls_mpi_fill_random(&blind.v, kBlindingBytes, mbedtls_f_rng, nullptr) == 0 &&
           mbedtls_mpi_mul_mpi(&exponent.v, &blind.v, &order.v) == 0 &&
           mbedtls_mpi_add_mpi(&exponent.v, &exponent.v, &e) == 0 &&
           mbedtls_mpi_exp_mod(r, &reduced.v, &exponent.v, &group.N.v, &group.RR.v) == 0;
}

// ---- Hashing ----

bool HashParts(int hashType, std::initializer_list<KytSrpBytes> parts, uint8_t* out)
{
    // The parts are fed one after another with no lengths or separators between them, so H("ab",
    // "c") equals H("abc"). Where a boundary matters it comes from the input: the colon in
    // ComputeX, or the padding in HashPadNumbers.
    const KytDigestType type = KytSrp_GetDigestType(hashType);
    if (type == KYT_DIGEST_NONE || !out)
        return false;
    mbedtls_md_context_t context;
    if (!kyt_Digest_Init(&context, type))
        return false;
    bool ok = true;
    // After the first failure the short circuit skips the remaining parts.
    for (const KytSrpBytes& part : parts)
        ok = ok && Valid(part) && kyt_Digest_Update(&context, part.data, part.length);
    HashValue scratch;
    if (!ok) {
        // The digest is finished on this path too, but into the scratch buffer, so out keeps its
        // old content when a part is refused.
        kyt_Digest_Final(&context, scratch.data, sizeof scratch.data);
        return false;
    }
    return kyt_Digest_Final(&context, out, KytSrp_GetHashLength(hashType));
}

// H(x, y) over the minimal bytes of two numbers.
bool HashNumbers(int hashType, const mbedtls_mpi& x, const mbedtls_mpi& y, uint8_t* out)
{
    SecretBytes xb, yb;
    return Store(x, xb) && Store(y, yb) && HashParts(hashType, {View(xb), View(yb)}, out);
}

// Hpad(x, y): both left-padded to the length of N; fails when either is longer.
bool HashPadNumbers(int hashType, const KytSrpGroup& row, const mbedtls_mpi& x, const mbedtls_mpi& y, uint8_t* out)
{
    // With a 128-byte N the buffer has 256 bytes: x ends at index 127 and y at index 255, so a
    // generator of 2 is 127 zero bytes and then 02. mbedtls_mpi_write_binary adds the zeros and
    // fails when the number needs more than n bytes. The sign is tested separately because the
    // written bytes do not carry it.
    const size_t n = row.nLength;
    SecretBytes buffer(2 * n, 0);
    if (mbedtls_mpi_cmp_int(&x, 0) < 0 || mbedtls_mpi_cmp_int(&y, 0) < 0 ||
        mbedtls_mpi_write_binary(&x, buffer.data(), n) != 0 || mbedtls_mpi_write_binary(&y, buffer.data() + n, n) != 0)
        return false;
    return HashParts(hashType, {View(buffer)}, out);
}

// Reads a hash-length value as a number.
bool LoadHash(Mpi& number, const uint8_t* hash, int hashType)
{
    // The length comes from the hash type because zero bytes after a shorter digest would multiply
    // the number by a power of 256.
    return mbedtls_mpi_read_binary(&number.v, hash, KytSrp_GetHashLength(hashType)) == 0;
}

// x = H(salt, H(identity ":" password)). The salt goes through Load and Store first, so leading
// zero bytes in it do not change x and both ends get the same value from the same wire bytes.
bool ComputeX(int hashType, KytSrpBytes salt, KytSrpBytes identity, KytSrpBytes password, Mpi& x)
{
    static const uint8_t colon = ':';
    Mpi s;
    SecretBytes minimalSalt;
    HashValue inner, outer;
    return Load(s, salt) && Store(s.v, minimalSalt) &&
           HashParts(hashType, {identity, View(&colon, 1), password}, inner.data) &&
           HashParts(hashType, {View(minimalSalt), View(inner.data, KytSrp_GetHashLength(hashType))}, outer.data) &&
           LoadHash(x, outer.data, hashType);
}

// k = H(N, g), with g padded to the length of N in extended mode. The two modes give different
// values, so peers that disagree on the mode end with different keys.
bool ComputeK(int hashType, const Group& group, bool extended, Mpi& k)
{
    HashValue hash;
    const bool ok = extended ? HashPadNumbers(hashType, *group.row, group.N.v, group.g.v, hash.data)
                             : HashNumbers(hashType, group.N.v, group.g.v, hash.data);
    return ok && LoadHash(k, hash.data, hashType);
}

// u = H(A, B) over the numbers as exchanged, not reduced mod N. In extended mode this fails when A
// or B is longer than N, because the padded hash has no room for it.
bool ComputeU(int hashType, const Group& group, bool extended, const mbedtls_mpi& A, const mbedtls_mpi& B, Mpi& u)
{
    HashValue hash;
    const bool ok =
        extended ? HashPadNumbers(hashType, *group.row, A, B, hash.data) : HashNumbers(hashType, A, B, hash.data);
    return ok && LoadHash(u, hash.data, hashType);
}

// B = k·v + g^b. Extended mode reduces it mod N; the other mode leaves the sum as it is, so B can
// be longer than N. With a 32-byte hash and a 128-byte N, k·v alone may take 160 bytes. The client
// reduces B for its own arithmetic but hashes the unreduced value, as the server does.
bool ComputeB(Group& group, bool extended, const mbedtls_mpi& k, const mbedtls_mpi& v, const mbedtls_mpi& b, Mpi& B)
{
    Mpi kv, gb;
    if (mbedtls_mpi_mul_mpi(&kv.v, &k, &v) != 0 || !PowSecret(&gb.v, group.g.v, b, group))
        return false;
    if (extended && mbedtls_mpi_mod_mpi(&kv.v, &kv.v, &group.N.v) != 0)
        return false;
    if (mbedtls_mpi_add_mpi(&B.v, &kv.v, &gb.v) != 0)
        return false;
    return !extended || mbedtls_mpi_mod_mpi(&B.v, &B.v, &group.N.v) == 0;
}

// S = (B − k·(g^x mod N))^(a + u·x) mod N; refuses B ≡ 0 (mod N) and u = 0.
bool ClientSecret(Group& group, const mbedtls_mpi& k, const mbedtls_mpi& x, const mbedtls_mpi& a, const mbedtls_mpi& u,
                  const mbedtls_mpi& B, Mpi& S)
{
    // With u = 0 the exponent a + u·x would lose x and with it the password. B is tested after
    // reduction, so N and 2·N are refused just as 0 is.
    Mpi reducedB, v, base, exponent;
    if (mbedtls_mpi_cmp_int(&B, 0) < 0 || mbedtls_mpi_mod_mpi(&reducedB.v, &B, &group.N.v) != 0 || IsZero(reducedB.v) ||
        IsZero(u))
        return false;
    // The subtraction can go below zero and mbedtls_mpi_mod_mpi brings the result back into 0..N −
    // 1: with N = 23, B = 3 and k·g^x ≡ 10, the difference −7 becomes 16. What remains is g^b, so
    // S = g^(b·(a + u·x)), the value that ServerSecret reaches from A and v. The exponent needs no
    // reduction before PowSecret.
    return PowSecret(&v.v, group.g.v, x, group) && mbedtls_mpi_mul_mpi(&base.v, &k, &v.v) == 0 &&
           mbedtls_mpi_mod_mpi(&base.v, &base.v, &group.N.v) == 0 &&
           mbedtls_mpi_sub_mpi(&base.v, &reducedB.v, &base.v) == 0 &&
           mbedtls_mpi_mod_mpi(&base.v, &base.v, &group.N.v) == 0 && mbedtls_mpi_mul_mpi(&exponent.v, &u, &x) == 0 &&
           mbedtls_mpi_add_mpi(&exponent.v, &exponent.v, &a) == 0 && PowSecret(&S.v, base.v, exponent.v, group);
}

// S = (A·(v^u mod N))^b mod N; refuses A ≡ 0 (mod N) and u = 0.
bool ServerSecret(Group& group, const mbedtls_mpi& v, const mbedtls_mpi& A, const mbedtls_mpi& b, const mbedtls_mpi& u,
                  Mpi& S)
{
    // An A that is a multiple of N would make S zero whatever the password is, so it is refused
    // after reduction.
    Mpi reducedA, vu, base;
    if (mbedtls_mpi_cmp_int(&A, 0) < 0 || mbedtls_mpi_mod_mpi(&reducedA.v, &A, &group.N.v) != 0 || IsZero(reducedA.v) ||
        IsZero(u))
        return false;
    // v^u goes through the plain exponentiation because u can be computed from A and B, which both
    // travel in the open. The secret b goes through PowSecret.
    return mbedtls_mpi_exp_mod(&vu.v, &v, &u, &group.N.v, &group.RR.v) == 0 &&
           mbedtls_mpi_mul_mpi(&base.v, &reducedA.v, &vu.v) == 0 &&
           mbedtls_mpi_mod_mpi(&base.v, &base.v, &group.N.v) == 0 && PowSecret(&S.v, base.v, b, group);
}

// K = H(S) over the minimal bytes of S; K receives exactly one hash length.
bool ComputeSessionKey(int hashType, const mbedtls_mpi& S, uint8_t* K)
{
    SecretBytes bytes;
    return Store(S, bytes) && HashParts(hashType, {View(bytes)}, K);
}

// M = H(H(N) xor H(g), H(identity), salt, A, B, K). The salt, A and B are hashed in minimal form,
// while identity and K are taken byte for byte. Both ends must build exactly this sequence, as the
// server compares its own M with the received one.
bool ComputeM(int hashType, const KytSrpGroup& row, KytSrpBytes identity, KytSrpBytes salt, KytSrpBytes A,
              KytSrpBytes B, KytSrpBytes K, uint8_t* out)
{
    const size_t length = KytSrp_GetHashLength(hashType);
    Mpi N, g, s, a, b;
    Bytes nBytes, gBytes, sBytes, aBytes, bBytes;
    HashValue hn, hg, hi;
    if (!Load(N, View(row.n, row.nLength)) || !Load(g, View(row.g, row.gLength)) || !Load(s, salt) || !Load(a, A) ||
        !Load(b, B) || !Store(N.v, nBytes) || !Store(g.v, gBytes) || !Store(s.v, sBytes) || !Store(a.v, aBytes) ||
        !Store(b.v, bBytes) || !HashParts(hashType, {View(nBytes)}, hn.data) ||
        !HashParts(hashType, {View(gBytes)}, hg.data) || !HashParts(hashType, {identity}, hi.data))
        return false;
    // Only the digest's own bytes are combined; hn then holds H(N) xor H(g).
    for (size_t i = 0; i < length; ++i)
        hn.data[i] ^= hg.data[i];
    return HashParts(hashType,
                     {View(hn.data, length), View(hi.data, length), View(sBytes), View(aBytes), View(bBytes), K}, out);
}

// A is brought to minimal form, but M and K are digests and keep their leading zeros.
bool ComputeHAMK(int hashType, KytSrpBytes A, KytSrpBytes M, KytSrpBytes K, uint8_t* out)
{
    Mpi a;
    Bytes aBytes;
    return Load(a, A) && Store(a.v, aBytes) && HashParts(hashType, {View(aBytes), M, K}, out);
}

// The time taken does not depend on where the first difference lies. Both sides must hold n bytes,
// so callers compare lengths beforehand.
bool EqualsConstantTime(const uint8_t* a, const uint8_t* b, size_t n)
{
    return mbedtls_ct_memcmp(a, b, n) == 0;
}

// ---- Messages ----

KytSrpHeader MakeHeader(uint8_t type, uint16_t flags)
{
    return KytSrpHeader{KYT_SRP_SIGNATURE, type, KYT_SRP_VERSION, flags};
}

// The length in bytes, not bits. The longest prime in the table has 1024 bytes, well within the
// 16-bit field.
KytSrpParams MakeParams(uint32_t nLength)
{
    return KytSrpParams{static_cast<uint16_t>(nLength), KYT_SRP_PARAMS_FIXED, 0};
}

// Reads a valid header of the given type; with `mac`, the MAC flag must be set.
bool ReadTypedHeader(KytStream* s, uint8_t type, bool mac, KytSrpHeader* header)
{
    return KytSrp_ReadHeader(s, header) == 1 && header->type == type && (!mac || (header->flags & KYT_SRP_FLAG_MAC));
}

int ReadProofMsg(KytStream* s, bool extended, uint8_t type, KytSrpProofMsg* msg)
{
    if (!s || !msg)
        return -1;
    *msg = KytSrpProofMsg{};
    // The MAC flag is demanded because KytSrp_AppendTranscript uses it to decide whether to leave
    // the last bytes out. Without it the MAC would become part of the data it is computed over.
    if (extended && !ReadTypedHeader(s, type, true, &msg->header))
        return -1;
    if (KytProto_ReadBuffer(s, &msg->proof) != 1) {
        *msg = KytSrpProofMsg{};
        return -1;
    }
    if (extended) {
        if (!KytStream_CheckSafeRead(s, KYT_SRP_MAC_SIZE)) {
            KytSrp_FreeProofMsg(msg);
            return -1;
        }
        // The MAC is taken from the end of the message, not from the current position. Bytes
        // between the proof and the MAC are skipped here, but they still enter the transcript and
        // are covered by the MAC.
        std::memcpy(msg->mac, s->buffer + s->length - KYT_SRP_MAC_SIZE, KYT_SRP_MAC_SIZE);
        KytStream_SetPosition(s, s->length);
    }
    return 1;
}

// Copies what a stream holds up to its position into a malloc'd output.
bool TakeOutput(const KytStream* s, uint8_t** output, size_t* outputLength)
{
    const size_t n = KytStream_GetPosition(s);
    // malloc(0) may return null, which would look like a failed allocation.
    auto* bytes = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!bytes)
        return false;
    std::memcpy(bytes, s->buffer, n);
    *output = bytes;
    *outputLength = n;
    return true;
}

struct StreamDeleter {
    void operator()(KytStream* s) const { KytStream_Free(s); }
};
using StreamPtr = std::unique_ptr<KytStream, StreamDeleter>;

// The unique_ptr releases the message stream on every early return of the step functions,
// including when bad_alloc is thrown.
StreamPtr NewStream(size_t capacity)
{
    return StreamPtr(KytStream_New(nullptr, capacity, true));
}

// A read-only stream over received bytes.
KytStream InputStream(const uint8_t* input, size_t length)
{
    // The stream type holds a non-const pointer, hence the cast. The stream borrows the input, so
    // nothing may write through it and it must not outlive the buffer.
    auto* p = const_cast<uint8_t*>(input);
    return KytStream{p, p, length, length, false};
}

// Finishes a message with a MAC: the message, written with zeros in its last 32 bytes, is appended to the
// transcript and the MAC of the transcript goes into those bytes.
bool SealWithMac(KytStream* transcript, KytStream* message, const uint8_t* key, size_t keyLength)
{
    // The append has to come first, since the MAC covers this message too. Of n bytes, n − 32 go
    // into the transcript because the header carries the MAC flag, and the MAC then replaces the
    // bytes from n − 32 on.
    const size_t n = KytStream_GetPosition(message);
    return n >= KYT_SRP_MAC_SIZE && KytSrp_AppendTranscript(transcript, message->buffer, n) == 1 &&
           KytSrpMac_Compute(transcript, key, keyLength, message->buffer + n - KYT_SRP_MAC_SIZE);
}

// The result borrows the vector's memory. A message built from it must not go to a KytSrp_Free
// function, and the vector must stay unchanged until the message is written.
KytProtoBuffer BufferOf(Bytes& bytes)
{
    return KytProtoBuffer{static_cast<uint16_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// Limit of the 16-bit lengths in the wire buffers and strings: 65535 passes, while 65536 would be
// cut to 0 by the cast.
bool FitsBuffer(size_t n)
{
    return n <= 0xFFFF;
}

// A null data pointer gives an empty vector whatever the length says. The copy lets the step
// functions free the parsed message at once, before their later failure returns.
bool CopyBuffer(const KytProtoBuffer& buffer, Bytes& out)
{
    out.assign(buffer.data, buffer.data + (buffer.data ? buffer.length : 0));
    return true;
}

} // namespace

// ---- Objects ----

struct KytSrpClient {
    int hashType = KYT_SRP_HASH_TYPE;
    int groupIndex = KYT_SRP_CLIENT_GROUP;
    // 0: nothing sent, 1: identity and A sent, 2: proof sent, 3: the server's answer matched. Each
    // step function raises it as its last action.
    int step = 0;
    bool initialised = false;
    // Set by the first negative result of Authenticate and not cleared again; a new attempt needs
    // a new object.
    bool failed = false;
    std::string identity;
    SecretBytes password;
    bool extended = false;
    // Owned by the object. Holds the extended messages in the order they were sent or received,
    // without their MACs, so both peers build the same bytes.
    KytStream* transcript = nullptr;
    KytSrpRandom random = mbedtls_f_rng;
    void* randomContext = nullptr;

    Group group;
    // The secret exponent; A = g^a is its public counterpart. Both are made in Init and used again
    // when the server's B arrives.
    Mpi a;
    Mpi A;
    // salt and bBytes keep the bytes as received and aBytes the bytes as sent, for use in the
    // proofs.
    Bytes salt, aBytes, bBytes, m, receivedHamk;
    // The session key, one hash long; it also keys the MACs of messages 3 and 4.
    SecretBytes K;
    // Computed together with M in the second step, so the third step only has to compare.
    HashValue expectedHamk;
    bool authenticated = false;

    ~KytSrpClient() { KytStream_Free(transcript); }
};

struct KytSrpServer {
    int hashType = KYT_SRP_HASH_TYPE;
    int groupIndex = KYT_SRP_CLIENT_GROUP;
    // 0: waiting for identity and A, 1: salt and B sent, waiting for M, 2: M accepted and
    // answered.
    int step = 0;
    bool failed = false;
    // Tells an empty identity apart from none at all. Configure, SetCredentials or the first step
    // can set it.
    bool hasIdentity = false;
    std::string identity;
    // Tells an empty password apart from a missing one; Authenticate refuses to start without it.
    bool hasPassword = false;
    SecretBytes password;
    bool extended = false;
    KytStream* transcript = nullptr;
    KytSrpRandom random = mbedtls_f_rng;
    void* randomContext = nullptr;

    Group group;
    Bytes salt, aBytes, bBytes, receivedM, hamk;
    SecretBytes v, K;
    // The first step computes this and hamk while b and S are at hand, so those two need not be
    // kept in the object.
    HashValue expectedM;
    bool authenticated = false;

    ~KytSrpServer() { KytStream_Free(transcript); }
};

// ---- Hash types and groups ----

KytDigestType KytSrp_GetDigestType(int hashType)
{
    switch (hashType) {
    case KYT_SRP_HASH_SHA1:
        return KYT_DIGEST_SHA1;
    case KYT_SRP_HASH_SHA224:
        return KYT_DIGEST_SHA224;
    case KYT_SRP_HASH_SHA256:
        return KYT_DIGEST_SHA256;
    case KYT_SRP_HASH_SHA384:
        return KYT_DIGEST_SHA384;
    case KYT_SRP_HASH_SHA512:
        return KYT_DIGEST_SHA512;
    default:
        return KYT_DIGEST_NONE;
    }
}

size_t KytSrp_GetHashLength(int hashType)
{
    // An unknown type gives length 0, and HashParts refuses it as well.
    const KytDigestType type = KytSrp_GetDigestType(hashType);
    return type == KYT_DIGEST_NONE ? 0 : kyt_Digest_Size(type);
}

const KytSrpGroup* KytSrp_GetGroup(int index)
{
    return index >= 0 && index < KYT_SRP_GROUP_COUNT ? &KYT_SRP_GROUPS[index] : nullptr;
}

// ---- Wire records ----

int KytSrp_ReadHeader(KytStream* s, KytSrpHeader* header)
{
    if (!s || !header || !KytStream_CheckSafeRead(s, KYT_SRP_HEADER_SIZE))
        return -1;
    // Parsed into a local first, so a wrong signature or version leaves the caller's header
    // unchanged, although the stream has moved on by then.
    KytSrpHeader h;
    h.signature = KytStream_Read_UINT32(s);
    h.type = KytStream_Read_UINT8(s);
    h.version = KytStream_Read_UINT8(s);
    h.flags = KytStream_Read_UINT16(s);
    if (h.signature != KYT_SRP_SIGNATURE || h.version != KYT_SRP_VERSION)
        return -1;
    *header = h;
    return 1;
}

int KytSrp_WriteHeader(KytStream* s, const KytSrpHeader* header)
{
    if (!s || !header || !KytStream_CheckSafeWrite(s, KYT_SRP_HEADER_SIZE))
        return -1;
    // Field order and sizes must match KytSrp_ReadHeader. They also put the flags at bytes 6 and 7
    // (4 + 1 + 1 before them), where KytSrp_AppendTranscript reads them directly.
    KytStream_Write_UINT32(s, header->signature);
    KytStream_Write_UINT8(s, header->type);
    KytStream_Write_UINT8(s, header->version);
    KytStream_Write_UINT16(s, header->flags);
    return 1;
}

int KytSrp_ReadParams(KytStream* s, KytSrpParams* params)
{
    if (!s || !params || !KytStream_CheckSafeRead(s, KYT_SRP_PARAMS_SIZE))
        return -1;
    // The fields are returned as they come. ServerFirstStep is where fixed is compared and nLength
    // is looked up in the group table.
    params->nLength = KytStream_Read_UINT16(s);
    params->fixed = KytStream_Read_UINT16(s);
    params->reserved = KytStream_Read_UINT32(s);
    return 1;
}

int KytSrp_WriteParams(KytStream* s, const KytSrpParams* params)
{
    if (!s || !params || !KytStream_CheckSafeWrite(s, KYT_SRP_PARAMS_SIZE))
        return -1;
    KytStream_Write_UINT16(s, params->nLength);
    KytStream_Write_UINT16(s, params->fixed);
    KytStream_Write_UINT32(s, params->reserved);
    return 1;
}

int KytSrp_ReadMsg1(KytStream* s, bool extended, KytSrpMsg1* msg)
{
    if (!s || !msg)
        return -1;
    *msg = KytSrpMsg1{};
    // No MAC is demanded in messages 1 and 2: the session key does not exist until A and B have
    // been exchanged.
    if (extended &&
        (!ReadTypedHeader(s, KYT_SRP_MSG_1, false, &msg->header) || KytSrp_ReadParams(s, &msg->params) != 1)) {
        *msg = KytSrpMsg1{};
        return -1;
    }
    if (KytProto_ReadString(s, &msg->identity) != 1 || KytProto_ReadBuffer(s, &msg->a) != 1) {
        // The identity may already have been read when A fails, so the whole message is released.
        // After a success that duty passes to the caller.
        KytSrp_FreeMsg1(msg);
        return -1;
    }
    return 1;
}

int KytSrp_WriteMsg1(KytStream* s, bool extended, const KytSrpMsg1* msg)
{
    if (!s || !msg)
        return -1;
    if (extended && (KytSrp_WriteHeader(s, &msg->header) != 1 || KytSrp_WriteParams(s, &msg->params) != 1))
        return -1;
    // A failure can leave a partly written message in the stream; the step functions then drop the
    // stream.
    return KytProto_WriteString(s, &msg->identity) == 1 && KytProto_WriteBuffer(s, &msg->a) == 1 ? 1 : -1;
}

void KytSrp_FreeMsg1(KytSrpMsg1* msg)
{
    if (!msg)
        return;
    KytProto_FreeString(&msg->identity);
    KytProto_FreeBuffer(&msg->a);
    *msg = KytSrpMsg1{};
}

int KytSrp_ReadMsg2(KytStream* s, bool extended, KytSrpMsg2* msg)
{
    if (!s || !msg)
        return -1;
    *msg = KytSrpMsg2{};
    if (extended &&
        (!ReadTypedHeader(s, KYT_SRP_MSG_2, false, &msg->header) || KytSrp_ReadParams(s, &msg->params) != 1)) {
        *msg = KytSrpMsg2{};
        return -1;
    }
    if (KytProto_ReadBuffer(s, &msg->salt) != 1 || KytProto_ReadBuffer(s, &msg->b) != 1) {
        // As in message 1, the salt may already be held when reading B fails.
        KytSrp_FreeMsg2(msg);
        return -1;
    }
    return 1;
}

int KytSrp_WriteMsg2(KytStream* s, bool extended, const KytSrpMsg2* msg)
{
    if (!s || !msg)
        return -1;
    if (extended && (KytSrp_WriteHeader(s, &msg->header) != 1 || KytSrp_WriteParams(s, &msg->params) != 1))
        return -1;
    return KytProto_WriteBuffer(s, &msg->salt) == 1 && KytProto_WriteBuffer(s, &msg->b) == 1 ? 1 : -1;
}

void KytSrp_FreeMsg2(KytSrpMsg2* msg)
{
    if (!msg)
        return;
    KytProto_FreeBuffer(&msg->salt);
    KytProto_FreeBuffer(&msg->b);
    *msg = KytSrpMsg2{};
}

int KytSrp_ReadMsg3(KytStream* s, bool extended, KytSrpProofMsg* msg)
{
    return ReadProofMsg(s, extended, KYT_SRP_MSG_3, msg);
}

int KytSrp_ReadMsg4(KytStream* s, bool extended, KytSrpProofMsg* msg)
{
    return ReadProofMsg(s, extended, KYT_SRP_MSG_4, msg);
}

int KytSrp_WriteProofMsg(KytStream* s, bool extended, const KytSrpProofMsg* msg)
{
    if (!s || !msg)
        return -1;
    if (extended && KytSrp_WriteHeader(s, &msg->header) != 1)
        return -1;
    if (KytProto_WriteBuffer(s, &msg->proof) != 1)
        return -1;
    if (extended) {
        if (!KytStream_CheckSafeWrite(s, KYT_SRP_MAC_SIZE))
            return -1;
        // Writes whatever msg->mac holds. The step functions leave it zero to reserve the space,
        // and SealWithMac fills it in afterwards.
        KytStream_Write(s, msg->mac, KYT_SRP_MAC_SIZE);
    }
    return 1;
}

void KytSrp_FreeProofMsg(KytSrpProofMsg* msg)
{
    if (!msg)
        return;
    KytProto_FreeBuffer(&msg->proof);
    *msg = KytSrpProofMsg{};
}

// ---- Transcript and MAC ----

int KytSrp_AppendTranscript(KytStream* transcript, const uint8_t* message, size_t length)
{
    // The length test also covers the direct reads of bytes 6 and 7 below.
    if (!transcript || !message || length < KYT_SRP_HEADER_SIZE)
        return -1;
    // The flags are little-endian: bytes 01 00 give 0x0001.
    const uint16_t flags = static_cast<uint16_t>(message[6] | (message[7] << 8));
    size_t n = length;
    if (flags & KYT_SRP_FLAG_MAC) {
        if (length < KYT_SRP_HEADER_SIZE + KYT_SRP_MAC_SIZE)
            return -1;
        // A message of 100 bytes with the MAC flag adds 68 bytes to the transcript; without the
        // flag it adds all 100.
        n -= KYT_SRP_MAC_SIZE;
    }
    if (!KytStream_EnsureRemainingCapacity(transcript, n))
        return -1;
    KytStream_Write(transcript, message, n);
    return 1;
}

bool KytSrpMac_Compute(const KytStream* transcript, const uint8_t* key, size_t keyLength, uint8_t mac[KYT_SRP_MAC_SIZE])
{
    if (!transcript || !key || !mac)
        return false;
    // HMAC-SHA256 whatever hash type the session uses. It runs from the start of the transcript to
    // its write position, so it vouches for the earlier messages as well as the last one.
    return kyt_HMAC(KYT_DIGEST_SHA256, key, keyLength, transcript->buffer, KytStream_GetPosition(transcript), mac);
}

bool KytSrpMac_Validate(const KytStream* transcript, const uint8_t* key, size_t keyLength, const uint8_t* message,
                        size_t length)
{
    if (!message || length < KYT_SRP_MAC_SIZE)
        return false;
    // The caller must already have appended this message to the transcript; appending leaves out
    // the MAC, so the sender and the receiver cover the same bytes.
    const uint8_t* received = message + length - KYT_SRP_MAC_SIZE;
    static const uint8_t zero[KYT_SRP_MAC_SIZE] = {};
    // Zeros are the placeholder of a message that was written but not sealed, so they are refused
    // before anything is computed.
    if (EqualsConstantTime(received, zero, KYT_SRP_MAC_SIZE)) {
        KYT_LOG_W(kLogger, "SRP MAC is zero!");
        return false;
    }
    uint8_t expected[KYT_SRP_MAC_SIZE];
    if (!KytSrpMac_Compute(transcript, key, keyLength, expected))
        return false;
    if (!EqualsConstantTime(received, expected, KYT_SRP_MAC_SIZE)) {
        // Neither MAC is logged: the expected one is keyed by the session key, so it would let anyone who took part
        // in the exchange and reads the log test password guesses offline.
        KYT_LOG_W(kLogger, "SRP MAC mismatch!");
        return false;
    }
    return true;
}

// ---- Computations over bytes ----

bool KytSrp_Hash(int hashType, KytSrpBytes x, KytSrpBytes y, uint8_t* out)
{
    return HashParts(hashType, {x, y}, out);
}

bool KytSrp_HashPad(int hashType, int group, KytSrpBytes x, KytSrpBytes y, uint8_t* out)
{
    const KytSrpGroup* row = KytSrp_GetGroup(group);
    Mpi a, b;
    // Loading first drops leading zeros, so an input longer than N still passes when its value
    // fits.
    return row && Load(a, x) && Load(b, y) && HashPadNumbers(hashType, *row, a.v, b.v, out);
}

bool KytSrp_ComputeX(int hashType, KytSrpBytes salt, KytSrpBytes identity, KytSrpBytes password, uint8_t* out)
{
    // x is written at full hash length with its leading zeros, unlike the functions that return a
    // length and write the minimal form. The same holds for k and u below.
    Mpi x;
    return out && ComputeX(hashType, salt, identity, password, x) &&
           mbedtls_mpi_write_binary(&x.v, out, KytSrp_GetHashLength(hashType)) == 0;
}

int KytSrp_ComputeVerifier(int group, KytSrpBytes x, uint8_t* out, size_t size)
{
    Group g;
    // v = g^x mod N. The result is the length written, or -1 when the group is unknown, the input
    // is invalid or the buffer is too small.
    Mpi xn, v;
    if (!g.Set(group) || !Load(xn, x) || !PowSecret(&v.v, g.g.v, xn.v, g))
        return -1;
    return StoreTo(v.v, out, size);
}

bool KytSrp_ComputeK(int hashType, int group, bool extended, uint8_t* out)
{
    Group g;
    Mpi k;
    return out && g.Set(group) && ComputeK(hashType, g, extended, k) &&
           mbedtls_mpi_write_binary(&k.v, out, KytSrp_GetHashLength(hashType)) == 0;
}

int KytSrp_ComputeA(int group, KytSrpBytes a, uint8_t* out, size_t size)
{
    Group g;
    Mpi an, A;
    if (!g.Set(group) || !Load(an, a) || !PowSecret(&A.v, g.g.v, an.v, g))
        return -1;
    return StoreTo(A.v, out, size);
}

int KytSrp_ComputeB(int hashType, int group, bool extended, KytSrpBytes v, KytSrpBytes b, uint8_t* out, size_t size)
{
    Group g;
    // Without extended mode the result can exceed the length of N by up to one hash length, and
    // the output buffer has to allow for that.
    Mpi k, vn, bn, B;
    if (!g.Set(group) || !ComputeK(hashType, g, extended, k) || !Load(vn, v) || !Load(bn, b) ||
        !ComputeB(g, extended, k.v, vn.v, bn.v, B))
        return -1;
    return StoreTo(B.v, out, size);
}

bool KytSrp_ComputeU(int hashType, int group, bool extended, KytSrpBytes A, KytSrpBytes B, uint8_t* out)
{
    Group g;
    // A and B are hashed at full value; a caller that reduces them first gets a different u
    // whenever either is not below N.
    Mpi a, b, u;
    return out && g.Set(group) && Load(a, A) && Load(b, B) && ComputeU(hashType, g, extended, a.v, b.v, u) &&
           mbedtls_mpi_write_binary(&u.v, out, KytSrp_GetHashLength(hashType)) == 0;
}

int KytSrp_ComputeClientSecret(int group, KytSrpBytes k, KytSrpBytes x, KytSrpBytes a, KytSrpBytes u, KytSrpBytes B,
                               uint8_t* out, size_t size)
{
    Group g;
    // Also fails when B is a multiple of N or u is zero, as in a session.
    Mpi kn, xn, an, un, bn, S;
    if (!g.Set(group) || !Load(kn, k) || !Load(xn, x) || !Load(an, a) || !Load(un, u) || !Load(bn, B) ||
        !ClientSecret(g, kn.v, xn.v, an.v, un.v, bn.v, S))
        return -1;
    return StoreTo(S.v, out, size);
}

int KytSrp_ComputeServerSecret(int group, KytSrpBytes v, KytSrpBytes A, KytSrpBytes b, KytSrpBytes u, uint8_t* out,
                               size_t size)
{
    Group g;
    // Also fails when A is a multiple of N or u is zero.
    Mpi vn, an, bn, un, S;
    if (!g.Set(group) || !Load(vn, v) || !Load(an, A) || !Load(bn, b) || !Load(un, u) ||
        !ServerSecret(g, vn.v, an.v, bn.v, un.v, S))
        return -1;
    return StoreTo(S.v, out, size);
}

bool KytSrp_ComputeSessionKey(int hashType, KytSrpBytes S, uint8_t* out)
{
    // Leading zeros of S are dropped before hashing, so a padded and a minimal S give the same
    // key.
    Mpi s;
    return Load(s, S) && ComputeSessionKey(hashType, s.v, out);
}

bool KytSrp_ComputeM(int hashType, int group, KytSrpBytes identity, KytSrpBytes salt, KytSrpBytes A, KytSrpBytes B,
                     KytSrpBytes K, uint8_t* out)
{
    const KytSrpGroup* row = KytSrp_GetGroup(group);
    // K is hashed at the length the caller passes; sessions pass exactly one hash length.
    return row && Valid(identity) && Valid(K) && ComputeM(hashType, *row, identity, salt, A, B, K, out);
}

bool KytSrp_ComputeHAMK(int hashType, KytSrpBytes A, KytSrpBytes M, KytSrpBytes K, uint8_t* out)
{
    return Valid(M) && Valid(K) && ComputeHAMK(hashType, A, M, K, out);
}

// ---- Client ----

namespace {

// Uses size() and not a terminator, so zero bytes inside a received identity are hashed too.
KytSrpBytes TextView(const std::string& text)
{
    return KytSrpBytes{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

int ClientFirstStep(KytSrpClient* c, uint8_t** output, size_t* outputLength)
{
    StreamPtr s = NewStream(kMessageCapacity);
    if (!s)
        return -1;
    KytSrpMsg1 msg{};
    msg.header = MakeHeader(KYT_SRP_MSG_1, 0);
    msg.params = MakeParams(c->group.row->nLength);
    // The cast loses nothing because Init refused identities above 65535 bytes. Like A below, the
    // text is borrowed from the client object.
    msg.identity = KytProtoString{static_cast<uint16_t>(c->identity.size()), c->identity.data()};
    msg.a = BufferOf(c->aBytes);
    if (KytSrp_WriteMsg1(s.get(), c->extended, &msg) != 1)
        return -1;
    // The bytes written so far are exactly what the server receives and appends on its side.
    if (c->extended && KytSrp_AppendTranscript(c->transcript, s->buffer, KytStream_GetPosition(s.get())) != 1)
        return -1;
    if (!TakeOutput(s.get(), output, outputLength))
        return -1;
    c->step = 1;
    return 1;
}

// Salt and B in, M out.
int ClientSecondStep(KytSrpClient* c, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!input || length == 0)
        return -1;
    // The raw bytes are appended, not a rewritten form of the parsed fields, so both transcripts
    // agree byte for byte.
    if (c->extended && KytSrp_AppendTranscript(c->transcript, input, length) != 1)
        return -1;
    KytStream in = InputStream(input, length);
    KytSrpMsg2 msg{};
    if (KytSrp_ReadMsg2(&in, c->extended, &msg) != 1)
        return -1;
    CopyBuffer(msg.salt, c->salt);
    CopyBuffer(msg.b, c->bBytes);
    KytSrp_FreeMsg2(&msg);

    const int h = c->hashType;
    const size_t hashLength = KytSrp_GetHashLength(h);
    Mpi B, k, x, u, S;
    HashValue key, m;
    // The order follows the dependencies: k from the group, x from the received salt, u from both
    // public values, then S and finally K.
    if (!Load(B, View(c->bBytes)) || !ComputeK(h, c->group, c->extended, k) ||
        !ComputeX(h, View(c->salt), TextView(c->identity), View(c->password), x) ||
        !ComputeU(h, c->group, c->extended, c->A.v, B.v, u) || !ClientSecret(c->group, k.v, x.v, c->a.v, u.v, B.v, S) ||
        !ComputeSessionKey(h, S.v, key.data))
        return -1;
    // Kept in the object for sealing this reply and for checking the MAC of the server's answer.
    c->K.assign(key.data, key.data + hashLength);
    if (!ComputeM(h, *c->group.row, TextView(c->identity), View(c->salt), View(c->aBytes), View(c->bBytes), View(c->K),
                  m.data) ||
        !ComputeHAMK(h, View(c->aBytes), View(m.data, hashLength), View(c->K), c->expectedHamk.data))
        return -1;
    c->m.assign(m.data, m.data + hashLength);

    StreamPtr s = NewStream(kMessageCapacity);
    if (!s)
        return -1;
    KytSrpProofMsg reply{};
    // The flag matters only in extended mode; otherwise the header is not written.
    reply.header = MakeHeader(KYT_SRP_MSG_3, KYT_SRP_FLAG_MAC);
    reply.proof = BufferOf(c->m);
    if (KytSrp_WriteProofMsg(s.get(), c->extended, &reply) != 1)
        return -1;
    if (c->extended && !SealWithMac(c->transcript, s.get(), c->K.data(), c->K.size()))
        return -1;
    if (!TakeOutput(s.get(), output, outputLength))
        return -1;
    c->step = 2;
    return 1;
}

// H(A, M, K) in; 0 when it matches.
int ClientThirdStep(KytSrpClient* c, const uint8_t* input, size_t length)
{
    if (!input || length == 0)
        return -1;
    KytStream in = InputStream(input, length);
    KytSrpProofMsg msg{};
    if (KytSrp_ReadMsg4(&in, c->extended, &msg) != 1)
        return -1;
    CopyBuffer(msg.proof, c->receivedHamk);
    KytSrp_FreeProofMsg(&msg);
    // The message is appended before validation because its MAC covers it. A MAC failure ends the
    // step before the proof is looked at.
    if (c->extended && (KytSrp_AppendTranscript(c->transcript, input, length) != 1 ||
                        !KytSrpMac_Validate(c->transcript, c->K.data(), c->K.size(), input, length)))
        return -1;
    const size_t hashLength = KytSrp_GetHashLength(c->hashType);
    // The length is compared first, as the comparison reads hashLength bytes from both sides.
    if (c->receivedHamk.size() != hashLength ||
        !EqualsConstantTime(c->receivedHamk.data(), c->expectedHamk.data, hashLength))
        return -1;
    c->authenticated = true;
    c->step = 3;
    // 0 means finished with nothing to send, whereas 1 means that the output must go to the peer
    // and an answer is expected.
    return 0;
}

} // namespace

KytSrpClient* KytSrpClient_New()
{
    try {
        auto* client = new (std::nothrow) KytSrpClient();
        if (!client)
            return nullptr;
        client->transcript = KytStream_New(nullptr, kTranscriptCapacity, true);
        if (!client->transcript) {
            delete client;
            return nullptr;
        }
        return client;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Call this before Init, which draws the secret exponent. A null function restores the default
// source and discards the context.
void KytSrpClient_SetRandom(KytSrpClient* client, KytSrpRandom random, void* context)
{
    if (!client)
        return;
    client->random = random ? random : mbedtls_f_rng;
    client->randomContext = random ? context : nullptr;
}

// Accepts one successful call for each object. identity and password are copied without their
// terminators, so the caller's strings need not stay alive.
int KytSrpClient_Init(KytSrpClient* client, bool extended, const char* identity, const char* password)
{
    if (!client || !identity || !password || client->initialised)
        return -1;
    const size_t identityLength = std::strlen(identity);
    if (!FitsBuffer(identityLength))
        return -1;
    try {
        client->hashType = KYT_SRP_HASH_TYPE;
        client->groupIndex = KYT_SRP_CLIENT_GROUP;
        client->extended = extended;
        client->identity.assign(identity, identityLength);
        client->password.assign(password, password + std::strlen(password));
        Group& group = client->group;
        // The group must be loaded first: its prime length sets the size of a, for example 128
        // random bytes for a 128-byte N. A is computed here already, and the first step only has
        // to write it out.
        if (!group.Set(client->groupIndex) ||
            mbedtls_mpi_fill_random(&client->a.v, group.row->nLength, client->random, client->randomContext) != 0 ||
            !PowSecret(&client->A.v, group.g.v, client->a.v, group) || !Store(client->A.v, client->aBytes))
            return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Set last, so a failed Init leaves an object that Authenticate refuses.
    client->initialised = true;
    return 1;
}

// On success *output is a malloc'd block that passes to the caller. The last client step returns 0
// and leaves it null.
int KytSrpClient_Authenticate(KytSrpClient* client, const uint8_t* input, size_t length, uint8_t** output,
                              size_t* outputLength)
{
    if (!client || !output || !outputLength)
        return -1;
    *output = nullptr;
    *outputLength = 0;
    if (!client->initialised || client->failed)
        return -1;
    int rc = -1;
    try {
        switch (client->step) {
        case 0:
            // The client speaks first, so any input on the first call counts as a failure and ends
            // the session.
            rc = (input && length) ? -1 : ClientFirstStep(client, output, outputLength);
            break;
        case 1:
            rc = ClientSecondStep(client, input, length, output, outputLength);
            break;
        case 2:
            rc = ClientThirdStep(client, input, length);
            break;
        // Reached when called again after step 3: an extra call returns -1 and marks the finished
        // session as failed.
        default:
            rc = -1;
            break;
        }
    } catch (const std::bad_alloc&) {
        rc = -1;
    }
    // A step may have used up random values or extended the transcript before failing, so it
    // cannot be repeated. The output is cleared so that the caller has nothing to send or free.
    if (rc < 0) {
        std::free(*output);
        *output = nullptr;
        *outputLength = 0;
        client->failed = true;
    }
    return rc;
}

void KytSrpClient_Free(KytSrpClient* client)
{
    // Accepts null. The member destructors wipe the password, K, the secret exponent and the
    // expected answer.
    delete client;
}

// ---- Server ----

namespace {

// Makes a fresh salt and verifier for the stored identity and password.
bool MakeVerifier(KytSrpServer* c, Mpi& v)
{
    // The server holds the password itself and not a stored verifier, so salt and verifier are new
    // in each session.
    Mpi salt, x;
    // The salt is stored in minimal form first, then hashed from c->salt, the same bytes that go
    // into the reply. The group must be set by then, as v = g^x mod N.
    if (mbedtls_mpi_fill_random(&salt.v, kSaltBits / 8, c->random, c->randomContext) != 0 || !Store(salt.v, c->salt) ||
        !ComputeX(c->hashType, View(c->salt), TextView(c->identity), View(c->password), x) ||
        !PowSecret(&v.v, c->group.g.v, x.v, c->group))
        return false;
    return Store(v.v, c->v);
}

// Identity and A in, salt and B out.
int ServerFirstStep(KytSrpServer* c, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!input || length == 0)
        return KYT_SRP_SERVER_NO_INPUT_1;
    KytStream in = InputStream(input, length);
    KytSrpMsg1 msg{};
    // Extended mode reports any parse failure as -1; the other mode reads the fields one by one to
    // give the identity and A their own result codes.
    if (c->extended) {
        if (KytSrp_ReadMsg1(&in, true, &msg) != 1)
            return -1;
    } else {
        if (KytProto_ReadString(&in, &msg.identity) != 1)
            return KYT_SRP_SERVER_BAD_IDENTITY;
        if (KytProto_ReadBuffer(&in, &msg.a) != 1) {
            KytSrp_FreeMsg1(&msg);
            return KYT_SRP_SERVER_BAD_A;
        }
    }
    const std::string identity(msg.identity.text ? msg.identity.text : "", msg.identity.length);
    CopyBuffer(msg.a, c->aBytes);
    const KytSrpParams params = msg.params;
    KytSrp_FreeMsg1(&msg);

    if (c->extended) {
        if (KytSrp_AppendTranscript(c->transcript, input, length) != 1 || params.fixed != KYT_SRP_PARAMS_FIXED)
            return -1;
        const int index = GroupForLength(params.nLength);
        if (index < 0)
            return -1;
        // The server follows the client's choice when it is the client group or a larger one.
        // Without extended mode no length is announced and the default index stays.
        c->groupIndex = index;
    }
    // A byte-for-byte comparison with the name seen by Configure or given to SetCredentials. It
    // keeps a password that was looked up for one user from being checked against another.
    if (c->hasIdentity && identity != c->identity)
        return KYT_SRP_SERVER_IDENTITY_DIFFERS;
    c->identity = identity;
    c->hasIdentity = true;

    const int h = c->hashType;
    const size_t hashLength = KytSrp_GetHashLength(h);
    Mpi v, A, b, B, k, u, S;
    // The group has to be loaded before MakeVerifier, which raises g to x in it.
    if (!c->group.Set(c->groupIndex) || !MakeVerifier(c, v))
        return KYT_SRP_SERVER_NO_VERIFIER;
    if (!Load(A, View(c->aBytes)))
        return -1;
    // ServerSecret makes the same test, but here it gets its own result code and comes before b is
    // drawn.
    Mpi reducedA;
    if (mbedtls_mpi_mod_mpi(&reducedA.v, &A.v, &c->group.N.v) != 0 || IsZero(reducedA.v))
        return KYT_SRP_SERVER_NO_B;
    HashValue key, hamk;
    // b is as long as N. B is stored and its length checked before BufferOf narrows that length to
    // 16 bits, and u, S and K then follow in the order they depend on each other.
    if (mbedtls_mpi_fill_random(&b.v, c->group.row->nLength, c->random, c->randomContext) != 0 ||
        !ComputeK(h, c->group, c->extended, k) || !ComputeB(c->group, c->extended, k.v, v.v, b.v, B) ||
        !Store(B.v, c->bBytes) || !FitsBuffer(c->bBytes.size()) || !ComputeU(h, c->group, c->extended, A.v, B.v, u) ||
        !ServerSecret(c->group, v.v, A.v, b.v, u.v, S) || !ComputeSessionKey(h, S.v, key.data))
        return -1;
    c->K.assign(key.data, key.data + hashLength);
    // Both proofs are fixed before the client has shown anything: the expected M, and the answer
    // H(A, M, K) that is built on it. The answer is sent only after the received M has matched.
    if (!ComputeM(h, *c->group.row, TextView(c->identity), View(c->salt), View(c->aBytes), View(c->bBytes), View(c->K),
                  c->expectedM.data) ||
        !ComputeHAMK(h, View(c->aBytes), View(c->expectedM.data, hashLength), View(c->K), hamk.data))
        return -1;
    c->hamk.assign(hamk.data, hamk.data + hashLength);

    StreamPtr s = NewStream(kMessageCapacity);
    if (!s)
        return c->extended ? -1 : KYT_SRP_SERVER_NO_REPLY_2;
    KytSrpMsg2 reply{};
    reply.header = MakeHeader(KYT_SRP_MSG_2, 0);
    reply.params = MakeParams(c->group.row->nLength);
    reply.salt = BufferOf(c->salt);
    reply.b = BufferOf(c->bBytes);
    if (KytSrp_WriteMsg2(s.get(), c->extended, &reply) != 1)
        return -1;
    if (c->extended && KytSrp_AppendTranscript(c->transcript, s->buffer, KytStream_GetPosition(s.get())) != 1)
        return -1;
    if (!TakeOutput(s.get(), output, outputLength))
        return c->extended ? -1 : KYT_SRP_SERVER_NO_REPLY_2;
    c->step = 1;
    return 1;
}

// M in, H(A, M, K) out.
int ServerSecondStep(KytSrpServer* c, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!input || length == 0)
        return KYT_SRP_SERVER_NO_INPUT_2;
    KytStream in = InputStream(input, length);
    KytSrpProofMsg msg{};
    if (KytSrp_ReadMsg3(&in, c->extended, &msg) != 1)
        return -1;
    CopyBuffer(msg.proof, c->receivedM);
    KytSrp_FreeProofMsg(&msg);
    // By now the transcript holds messages 1 and 2, and message 3 joins them before its MAC is
    // checked. A wrong password gives a different K, so in extended mode it normally shows up here
    // as -1 and not as a bad proof below.
    if (c->extended && (KytSrp_AppendTranscript(c->transcript, input, length) != 1 ||
                        !KytSrpMac_Validate(c->transcript, c->K.data(), c->K.size(), input, length)))
        return -1;
    const size_t hashLength = KytSrp_GetHashLength(c->hashType);
    // Without a MAC this comparison is what detects a wrong password.
    if (c->receivedM.size() != hashLength || !EqualsConstantTime(c->receivedM.data(), c->expectedM.data, hashLength))
        return KYT_SRP_SERVER_BAD_PROOF;
    c->authenticated = true;

    StreamPtr s = NewStream(kMessageCapacity);
    if (!s)
        return c->extended ? -1 : KYT_SRP_SERVER_NO_REPLY_4;
    KytSrpProofMsg reply{};
    reply.header = MakeHeader(KYT_SRP_MSG_4, KYT_SRP_FLAG_MAC);
    reply.proof = BufferOf(c->hamk);
    if (KytSrp_WriteProofMsg(s.get(), c->extended, &reply) != 1)
        return -1;
    if (c->extended && !SealWithMac(c->transcript, s.get(), c->K.data(), c->K.size()))
        return -1;
    if (!TakeOutput(s.get(), output, outputLength))
        return c->extended ? -1 : KYT_SRP_SERVER_NO_REPLY_4;
    c->step = 2;
    // 0 means that the client is authenticated, but unlike the client's last step it comes with
    // output: the answer still has to be sent.
    return 0;
}

} // namespace

KytSrpServer* KytSrpServer_New()
{
    try {
        auto* server = new (std::nothrow) KytSrpServer();
        if (!server)
            return nullptr;
        server->transcript = KytStream_New(nullptr, kTranscriptCapacity, true);
        if (!server->transcript) {
            delete server;
            return nullptr;
        }
        return server;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Takes effect when the first Authenticate step draws the salt and b, so it has to be set before
// that call.
void KytSrpServer_SetRandom(KytSrpServer* server, KytSrpRandom random, void* context)
{
    if (!server)
        return;
    server->random = random ? random : mbedtls_f_rng;
    server->randomContext = random ? context : nullptr;
}

// Must come before Configure and Authenticate, which both parse message 1 according to the mode.
int KytSrpServer_Init(KytSrpServer* server, bool extended)
{
    if (!server)
        return -1;
    server->hashType = KYT_SRP_HASH_TYPE;
    server->groupIndex = KYT_SRP_CLIENT_GROUP;
    server->extended = extended;
    return 1;
}

// Reads just the identity from message 1, so that the caller can get it through
// KytSrpServer_GetUsername, look up the password and pass it to SetCredentials. The session does
// not advance: the same message has to be given to Authenticate afterwards, which compares the
// identity again.
int KytSrpServer_Configure(KytSrpServer* server, const uint8_t* input, size_t length)
{
    if (!server)
        return -1;
    if (server->step > 0)
        return KYT_SRP_CONFIGURE_STARTED;
    if (!input || length == 0)
        return KYT_SRP_CONFIGURE_NO_INPUT;
    KytStream in = InputStream(input, length);
    KytProtoString identity{};
    if (server->extended) {
        KytSrpHeader header{};
        if (KytSrp_ReadHeader(&in, &header) != 1)
            return KYT_SRP_CONFIGURE_NO_HEADER;
        if (header.type != KYT_SRP_MSG_1)
            return KYT_SRP_CONFIGURE_NOT_MSG1;
        if (!KytStream_CheckSafeRead(&in, KYT_SRP_PARAMS_SIZE))
            return KYT_SRP_CONFIGURE_NO_PARAMS;
        // The parameters are skipped unread; the first Authenticate step checks them.
        KytStream_Seek(&in, KYT_SRP_PARAMS_SIZE);
        if (KytProto_ReadString(&in, &identity) != 1)
            return KYT_SRP_CONFIGURE_BAD_IDENTITY;
    } else if (KytProto_ReadString(&in, &identity) != 1) {
        return KYT_SRP_CONFIGURE_BAD_LEGACY_IDENTITY;
    }
    int rc = 1;
    // The exception is caught here so that the parsed identity is released on both paths.
    try {
        server->identity.assign(identity.text ? identity.text : "", identity.length);
        server->hasIdentity = true;
    } catch (const std::bad_alloc&) {
        rc = -1;
    }
    KytProto_FreeString(&identity);
    return rc;
}

// Null until an identity is known, and "" for an empty one. The pointer belongs to the server and
// is valid until the identity changes or the server is freed.
const char* KytSrpServer_GetUsername(const KytSrpServer* server)
{
    return server && server->hasIdentity ? server->identity.c_str() : nullptr;
}

// Succeeds once for each object. With a null identity the name found by Configure stays in force;
// if there is none, the one in message 1 is accepted.
int KytSrpServer_SetCredentials(KytSrpServer* server, const char* identity, const char* password)
{
    if (!server || !password || server->hasPassword)
        return -1;
    try {
        if (identity) {
            server->identity = identity;
            server->hasIdentity = true;
        }
        server->password.assign(password, password + std::strlen(password));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Set only after the copy has succeeded, so a call that ran out of memory can be repeated.
    server->hasPassword = true;
    return 1;
}

int KytSrpServer_Authenticate(KytSrpServer* server, const uint8_t* input, size_t length, uint8_t** output,
                              size_t* outputLength)
{
    if (!server || !output || !outputLength)
        return -1;
    *output = nullptr;
    *outputLength = 0;
    // Credentials must be in place before the first message, because the verifier is made from the
    // password in that step.
    if (!server->hasPassword || server->failed)
        return -1;
    int rc = -1;
    try {
        switch (server->step) {
        case 0:
            rc = ServerFirstStep(server, input, length, output, outputLength);
            break;
        case 1:
            rc = ServerSecondStep(server, input, length, output, outputLength);
            break;
        default:
            rc = -1;
            break;
        }
    } catch (const std::bad_alloc&) {
        rc = -1;
    }
    // As on the client, a negative result is final and leaves no output. The step functions return
    // their special codes through this same test.
    if (rc < 0) {
        std::free(*output);
        *output = nullptr;
        *outputLength = 0;
        server->failed = true;
    }
    return rc;
}

void KytSrpServer_Free(KytSrpServer* server)
{
    delete server;
}
