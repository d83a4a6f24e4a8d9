/*
 * Wraps mbed TLS certificates, private and public keys and revocation lists in heap objects that
 * load, copy, verify, sign and split PEM text. Input from files passes through a self-wiping
 * buffer into mbed TLS's parsers, which append certificates to the linked list inside a KytCert; a
 * laid-out object then offers that list as element records walked with KytCert_Next. Those records
 * borrow nodes from the owner, so they are valid only until the owner is freed or laid out again.
 * A key given to a certificate belongs to it. Parsers answer 0 for success, whereas KytCert_Init
 * answers 1.
 */
#include "rtc/cert.h"

#include "utils/file.h"
#include "utils/log.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/platform_util.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

constexpr const char* kLogger = "KytCert";
// The line feed belongs to both markers, so a marker line is matched only when a line feed follows
// its dashes directly.
constexpr const char kPemBegin[] = "-----BEGIN CERTIFICATE-----\n";
constexpr const char kPemEnd[] = "-----END CERTIFICATE-----\n";
constexpr size_t kPemBeginLength = sizeof(kPemBegin) - 1;
constexpr size_t kPemEndLength = sizeof(kPemEnd) - 1;
// Only this form is singled out, for the DER-only parser; any other value goes to
// mbedtls_x509_crt_parse, which accepts PEM or DER.
constexpr int kFormDer = 1;
constexpr int kFormPem = 2;
constexpr size_t kKeyPemSize = 9216;    // room for a private key written as PEM
constexpr size_t kPublicPemSize = 4092; // room for a public key written as PEM
constexpr size_t kVerifyInfoSize = 1024;
// All bits set, so a check that could not be carried out is never mistaken for the 0 that means
// verified.
constexpr uint32_t kVerifyNotRun = 0xFFFFFFFFu;
constexpr unsigned char kDrbgPersonalisation[] = "KytPkey";

// A random generator for one private-key operation (RSA blinding, ECDSA nonces), seeded from the crypto module.
struct Drbg {
    mbedtls_ctr_drbg_context context;
    bool ready = false;

    Drbg()
    {
        // Initialising comes before seeding so that the destructor can free the context even when
        // seeding fails; ready then stays false and the generator must not be used.
        mbedtls_ctr_drbg_init(&context);
        ready = mbedtls_ctr_drbg_seed(&context, mbedtls_f_rng, nullptr, kDrbgPersonalisation,
                                      sizeof(kDrbgPersonalisation) - 1) == 0;
    }
    ~Drbg() { mbedtls_ctr_drbg_free(&context); }
    Drbg(const Drbg&) = delete;
    Drbg& operator=(const Drbg&) = delete;
};

// A whole file for mbed TLS's parsers: PEM text counts its terminating zero, DER does not. The buffer is wiped when
// it goes, since it may hold a private key.
struct LoadedFile {
    uint8_t* data = nullptr;
    size_t length = 0;

    explicit LoadedFile(const char* path)
    {
        // Without a path data stays null, which the callers turn into -1, just as for a file that
        // could not be loaded.
        if (!path)
            return;
        data = KytFile_Load(path, &length, 0);
        // The search relies on a zero byte following the loaded bytes. mbed TLS recognises PEM
        // only if the length includes that zero, so a 1200-byte PEM file is passed on as 1201
        // bytes.
        if (data && std::strstr(reinterpret_cast<const char*>(data), "-----BEGIN ") != nullptr)
            ++length;
    }
    ~LoadedFile()
    {
        if (data) {
            mbedtls_platform_zeroize(data, length);
            std::free(data);
        }
    }
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;
};

// The target must hold KYT_CERT_PATH_SIZE bytes. A longer path is cut to fit and stays terminated;
// a null path gives an empty string.
void CopyPath(char* target, const char* path)
{
    target[0] = 0;
    if (path)
        std::snprintf(target, KYT_CERT_PATH_SIZE, "%s", path);
}

// A list head is embedded in its object and exists before anything is parsed, so a non-null
// pointer does not prove there is a certificate. Loops over a chain therefore stop both at the
// null end and at a head without DER bytes.
bool IsEmpty(const mbedtls_x509_crt* node)
{
    return !node || !node->raw.p || node->raw.len == 0;
}

} // namespace

struct KytPkey {
    mbedtls_pk_context context;

    KytPkey() { mbedtls_pk_init(&context); }
    ~KytPkey() { mbedtls_pk_free(&context); }
    // The context holds pointers to heap memory, so a plain member copy would free the same key
    // twice; KytPkey_Clone makes a separate key instead.
    KytPkey(const KytPkey&) = delete;
    KytPkey& operator=(const KytPkey&) = delete;
};

struct KytCrl {
    mbedtls_x509_crl list;

    KytCrl() { mbedtls_x509_crl_init(&list); }
    ~KytCrl() { mbedtls_x509_crl_free(&list); }
    KytCrl(const KytCrl&) = delete;
    KytCrl& operator=(const KytCrl&) = delete;
};

// An object made by a constructor owns its chain; the element records of a laid-out chain point into the owner's.
struct KytCert {
    // Set to 1 only by KytCert_New. Element records keep 0, which makes KytCert_Free ignore them
    // and OwnChain refuse to parse into them.
    uint8_t owner = 0;
    int32_t count = 0;
    KytCert* next = nullptr;
    // One record per node, filled only by LayOut. Element 0 describes the same certificate as the
    // object itself, so a walk that starts at the object skips it.
    std::vector<KytCert> elements;
    // The first certificate lives in this member and the following ones in heap nodes that mbed
    // TLS links behind it.
    mbedtls_x509_crt chain;
    mbedtls_x509_crt* node = nullptr; // the object's own chain, or in an element one node of the owner's chain
    // Owned: freed with the object or when KytCert_SetPkey replaces it.
    KytPkey* pkey = nullptr;
    // Both paths stay empty unless the object came from KytCert_Load or was cloned from one that
    // has them.
    char certificateFile[KYT_CERT_PATH_SIZE] = {};
    char privateKeyFile[KYT_CERT_PATH_SIZE] = {};

    KytCert()
    {
        mbedtls_x509_crt_init(&chain);
        node = &chain;
    }
    ~KytCert()
    {
        KytPkey_Free(pkey);
        // Frees the nodes before the elements member is destroyed. That order works because an
        // element's destructor frees only its own empty chain and never follows node.
        mbedtls_x509_crt_free(&chain);
    }
    // node points at the object's own chain, so a copied or moved object would still refer to the
    // old one.
    KytCert(const KytCert&) = delete;
    KytCert& operator=(const KytCert&) = delete;
};

namespace {

// Count becomes the number of certificates in the object's chain; element i points at node i and on to element i + 1,
// and the object itself goes on to element 1.
bool LayOut(KytCert* certificate)
{
    // Counting and laying out are separate passes because the records point at each other: the
    // vector must have its final size before the first address is taken.
    int32_t count = 0;
    for (mbedtls_x509_crt* node = &certificate->chain; !IsEmpty(node); node = node->next)
        ++count;
    certificate->next = nullptr;
    certificate->elements.clear();
    try {
        // The records are built in place and the vector's storage is handed over whole, since a
        // KytCert can be neither copied nor moved.
        certificate->elements = std::vector<KytCert>(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        certificate->count = 0;
        return false;
    }
    mbedtls_x509_crt* node = &certificate->chain;
    for (int32_t i = 0; i < count; ++i, node = node->next) {
        KytCert& element = certificate->elements[static_cast<size_t>(i)];
        element.node = node;
        element.count = 1;
        element.next = i + 1 < count ? &certificate->elements[static_cast<size_t>(i) + 1] : nullptr;
    }
    certificate->count = count;
    // For three certificates the walk is the object, element 1, element 2, then null, and count is
    // 3. With one certificate or none, next stays null.
    if (count > 1)
        certificate->next = &certificate->elements[1];
    return true;
}

// The object's own chain, or NULL for an element record (it has none to add to).
mbedtls_x509_crt* OwnChain(KytCert* certificate)
{
    return certificate && certificate->owner ? &certificate->chain : nullptr;
}

// The first certificate of the object, NULL when there is none.
const mbedtls_x509_crt* FirstNode(const KytCert* certificate)
{
    return certificate && !IsEmpty(certificate->node) ? certificate->node : nullptr;
}

int ParseFileInto(mbedtls_x509_crt* chain, const char* path)
{
    LoadedFile file(path);
    if (!file.data)
        return -1;
    return mbedtls_x509_crt_parse(chain, file.data, file.length);
}

bool ValidHashLength(KytDigestType type, size_t hashLength)
{
    // A type without a known size gives 0 and is refused whatever the length; SHA-256, for
    // example, passes only with 32 bytes.
    size_t size = kyt_Digest_Size(type);
    return size != 0 && size == hashLength;
}

} // namespace

KytCert* KytCert_New()
{
    KytCert* certificate = new (std::nothrow) KytCert;
    if (certificate)
        certificate->owner = 1;
    return certificate;
}

// Needs both files to parse and frees both halves otherwise. Whether the key belongs to the
// certificate is not compared here; KytCert_ValidKey does that.
KytCert* KytCert_Load(const char* certificateFile, const char* privateKeyFile, const char* password)
{
    if (!certificateFile || !privateKeyFile)
        return nullptr;
    KytCert* certificate = KytCert_New();
    KytPkey* key = KytPkey_New();
    if (!certificate || !key || KytCert_ParseFile(certificate, certificateFile) != 0 ||
        KytPkey_ParseKeyFile(key, privateKeyFile, password) != 0) {
        KytPkey_Free(key);
        KytCert_Free(certificate);
        return nullptr;
    }
    certificate->pkey = key;
    CopyPath(certificate->certificateFile, certificateFile);
    CopyPath(certificate->privateKeyFile, privateKeyFile);
    return certificate;
}

KytCert* KytCert_LoadData(const uint8_t* data, size_t length, int form)
{
    KytCert* certificate = KytCert_New();
    if (certificate && KytCert_ParseData(certificate, data, length, form) != 0) {
        KytCert_Free(certificate);
        return nullptr;
    }
    return certificate;
}

KytCert* KytCert_LoadPemData(const char* text)
{
    if (!text)
        return nullptr;
    // The terminating zero is counted because mbed TLS takes the text for PEM only when the last
    // byte passed is zero.
    return KytCert_LoadData(reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1, kFormPem);
}

// Unlike KytCert_LoadPemData, this lays the chain out, so KytCert_Count and KytCert_Next cover all
// its certificates. One block that fails to parse rejects the whole text, while text without any
// block gives an object with count 0 rather than null.
KytCert* KytCert_LoadPemChain(const char* text)
{
    size_t count = 0;
    char** blocks = KytPem_SplitCerts(text, &count);
    if (!blocks)
        return nullptr;
    KytCert* certificate = KytCert_New();
    bool ok = certificate != nullptr;
    for (size_t i = 0; ok && i < count; ++i) {
        ok = mbedtls_x509_crt_parse(&certificate->chain, reinterpret_cast<const unsigned char*>(blocks[i]),
                                    std::strlen(blocks[i]) + 1) == 0;
    }
    // The pointer table and the copies are one allocation, so a single free releases them; mbed
    // TLS has already made its own copies.
    std::free(blocks);
    if (!ok || !LayOut(certificate)) {
        KytCert_Free(certificate);
        return nullptr;
    }
    return certificate;
}

// Copies another chain by parsing the DER bytes of each node, so the source may be freed
// afterwards. Certificates are added behind those already held, and after a failure midway the
// ones already added remain in the chain without being laid out.
int KytCert_Init(KytCert* certificate, const mbedtls_x509_crt* chain)
{
    mbedtls_x509_crt* own = OwnChain(certificate);
    if (!own || !chain)
        return -1;
    for (const mbedtls_x509_crt* node = chain; !IsEmpty(node); node = node->next) {
        if (mbedtls_x509_crt_parse_der(own, node->raw.p, node->raw.len) != 0)
            return -1;
    }
    return LayOut(certificate) ? 1 : -1;
}

// A positive result is mbed TLS's number of PEM certificates that failed to parse; the others have
// still been added to the chain.
int KytCert_ParseData(KytCert* certificate, const uint8_t* data, size_t length, int form)
{
    mbedtls_x509_crt* own = OwnChain(certificate);
    if (!own || !data || length == 0)
        return -1;
    int result =
        form == kFormDer ? mbedtls_x509_crt_parse_der(own, data, length) : mbedtls_x509_crt_parse(own, data, length);
    // Count is set to 1 even if the PEM data held several certificates, and no elements are made;
    // the further ones are reached only through the mbed TLS handle.
    if (result == 0)
        certificate->count = 1;
    return result;
}

int KytCert_ParseFile(KytCert* certificate, const char* path)
{
    mbedtls_x509_crt* own = OwnChain(certificate);
    if (!own)
        return -1;
    int result = ParseFileInto(own, path);
    if (result == 0)
        certificate->count = 1;
    return result;
}

// Adds the certificates of a folder's regular files, without descending into subfolders. Returns
// the number of files that did not parse completely, or -1 when the search cannot start; count and
// the element records are left as they were.
int KytCert_ParsePath(KytCert* certificate, const char* folder)
{
    mbedtls_x509_crt* own = OwnChain(certificate);
    char pattern[KYT_PATH_MAX_SIZE] = {};
    if (!own || !folder || !KytPath_Combine(pattern, sizeof(pattern), folder, "*"))
        return -1;
    KytFindData entry{};
    KytFindHandle* search = FindFirstFileX(pattern, &entry);
    if (!search)
        return -1;
    int failed = 0;
    do {
        char path[KYT_PATH_MAX_SIZE] = {};
        struct stat st {};
        // In a do-while loop, continue jumps to the condition, so a skipped entry still advances
        // the search.
        if ((entry.attributes & KYT_FILE_ATTRIBUTE_DIRECTORY) ||
            !KytPath_Combine(path, sizeof(path), folder, entry.fileName) || stat(path, &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue; // only regular files: a pipe would block the read
        if (ParseFileInto(own, path) != 0)
            ++failed;
    } while (FindNextFileX(search, &entry));
    FindCloseX(search);
    return failed;
}

// Copies the first certificate only, with its key and paths. Given an element record it yields an
// independent object, which the caller must free.
KytCert* KytCert_Clone(const KytCert* certificate)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (!first)
        return nullptr;
    KytCert* copy = KytCert_New();
    if (!copy)
        return nullptr;
    if (mbedtls_x509_crt_parse_der(&copy->chain, first->raw.p, first->raw.len) != 0) {
        KytCert_Free(copy);
        return nullptr;
    }
    copy->count = 1;
    if (certificate->pkey) {
        // A key that cannot be cloned fails the whole call, so the caller never gets a copy that
        // silently lacks its key.
        copy->pkey = KytPkey_Clone(certificate->pkey);
        if (!copy->pkey) {
            KytCert_Free(copy);
            return nullptr;
        }
    }
    CopyPath(copy->certificateFile, certificate->certificateFile);
    CopyPath(copy->privateKeyFile, certificate->privateKeyFile);
    return copy;
}

// Does nothing for null or an element record, so passing a result of KytCert_Next does no harm;
// only the owner releases memory.
void KytCert_Free(KytCert* certificate)
{
    if (certificate && certificate->owner)
        delete certificate;
}

int32_t KytCert_Count(const KytCert* certificate)
{
    return certificate ? certificate->count : -1;
}

KytCert* KytCert_Next(const KytCert* certificate)
{
    return certificate ? certificate->next : nullptr;
}

// The handle still belongs to the object. It is non-null even when nothing has been parsed, and
// following its next pointer leads on through the owner's chain.
mbedtls_x509_crt* KytCert_GetHandle(const KytCert* certificate)
{
    return certificate ? certificate->node : nullptr;
}

KytPkey* KytCert_GetPkey(const KytCert* certificate)
{
    return certificate ? certificate->pkey : nullptr;
}

// Takes ownership of the key; null just drops the present one.
void KytCert_SetPkey(KytCert* certificate, KytPkey* key)
{
    // Setting the same key again must stop here, or the key would be freed and then stored.
    if (!certificate || certificate->pkey == key)
        return;
    KytPkey_Free(certificate->pkey);
    certificate->pkey = key;
}

const char* KytCert_GetCertificateFile(const KytCert* certificate)
{
    return certificate ? certificate->certificateFile : nullptr;
}

const char* KytCert_GetPrivateKeyFile(const KytCert* certificate)
{
    return certificate ? certificate->privateKeyFile : nullptr;
}

// The pointer refers to the certificate's own DER bytes and is valid only as long as they are.
// Without a certificate it is set to null and the length is 0.
size_t KytCert_GetRawData(const KytCert* certificate, const uint8_t** data)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (data)
        *data = first ? first->raw.p : nullptr;
    return first && data ? first->raw.len : 0;
}

// Gives the part of the certificate that its issuer's signature covers, which is what must be
// hashed to check that signature.
size_t KytCert_GetSignData(const KytCert* certificate, const uint8_t** data)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (data)
        *data = first ? first->tbs.p : nullptr;
    return first && data ? first->tbs.len : 0;
}

// Returns 0 when verified, otherwise mbed TLS's flag bits. Certificates behind the first serve as
// possible intermediates; a null crl leaves revocation unchecked and a null expectedName leaves
// the name unchecked.
uint32_t KytCert_Verify(const KytCert* certificate, const KytCert* trustChain, const KytCrl* crl,
                        const char* expectedName)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (!first)
        return kVerifyNotRun;
    // mbed TLS takes these as mutable pointers but only reads them.
    auto* trust = const_cast<mbedtls_x509_crt*>(FirstNode(trustChain));
    auto* list = crl ? const_cast<mbedtls_x509_crl*>(&crl->list) : nullptr;
    uint32_t flags = 0;
    int result = mbedtls_x509_crt_verify(const_cast<mbedtls_x509_crt*>(first), trust, list, expectedName, &flags,
                                         nullptr, nullptr);
    // An error that set no flag must still give a non-zero answer, since callers see only the
    // flags.
    if (result != 0 && flags == 0)
        flags = kVerifyNotRun;
    if (flags != 0) {
        char info[kVerifyInfoSize] = {};
        if (mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags) <= 0)
            std::snprintf(info, sizeof(info), "%u", flags);
        KYT_LOG_D(kLogger, "mbedtls_x509_crt_verify failed: %s", info);
    }
    return flags;
}

// Writes the public half of both keys as PEM and compares the text, which works for any key type
// mbed TLS can write. A key that cannot be written, or does not fit the buffer, counts as no
// match.
bool KytCert_ValidKey(const KytCert* certificate)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (!first || !certificate->pkey)
        return false;
    unsigned char fromCertificate[kPublicPemSize] = {};
    unsigned char fromKey[kPublicPemSize] = {};
    if (mbedtls_pk_write_pubkey_pem(const_cast<mbedtls_pk_context*>(&first->pk), fromCertificate,
                                    sizeof(fromCertificate)) != 0 ||
        mbedtls_pk_write_pubkey_pem(&certificate->pkey->context, fromKey, sizeof(fromKey)) != 0)
        return false;
    return std::strcmp(reinterpret_cast<const char*>(fromCertificate), reinterpret_cast<const char*>(fromKey)) == 0;
}

// timegm reads the fields as UTC and normalises days the earlier month lacks: an expiry on 31
// March 2025 becomes 31 February, which is 3 March 2025.
int64_t kyt_cert_detail::RenewalTime(const mbedtls_x509_time& validTo)
{
    std::tm moment{};
    moment.tm_year = validTo.year - 1900;
    moment.tm_mon = validTo.mon - 2; // one month back, 0-based; -1 normalises to December of the year before
    moment.tm_mday = validTo.day;
    moment.tm_hour = validTo.hour;
    moment.tm_min = validTo.min;
    moment.tm_sec = validTo.sec;
    return static_cast<int64_t>(timegm(&moment));
}

bool KytCert_ShouldBeRenewed(const KytCert* certificate)
{
    const mbedtls_x509_crt* first = FirstNode(certificate);
    if (!first)
        return false;
    return static_cast<int64_t>(std::time(nullptr)) > kyt_cert_detail::RenewalTime(first->valid_to);
}

// Moves a start of validity that lies in the future to the present, and returns true only if it
// changed something. Only the parsed field changes; the DER bytes from KytCert_GetRawData keep the
// original date. For an element record the change lands in the owner's node.
bool KytCert_FixValidFromTime(KytCert* certificate)
{
    if (!FirstNode(certificate))
        return false;
    mbedtls_x509_time& from = certificate->node->valid_from;
    if (!mbedtls_x509_time_is_future(&from))
        return false;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (!gmtime_r(&now, &utc))
        return false;
    from.year = utc.tm_year + 1900;
    from.mon = utc.tm_mon + 1;
    from.day = utc.tm_mday;
    from.hour = utc.tm_hour;
    from.min = utc.tm_min;
    from.sec = utc.tm_sec;
    return true;
}

// On success end lies just past the END line, where a search for the next block can start. On
// failure neither output is written, and either output may be null.
bool KytPem_FindCert(const char* text, const char** begin, const char** end)
{
    if (!text)
        return false;
    const char* first = std::strstr(text, kPemBegin);
    if (!first)
        return false;
    const char* last = std::strstr(first + kPemBeginLength, kPemEnd);
    if (!last)
        return false;
    // A BEGIN marker left without its END (a cut-off block) is skipped: the block starts at the last BEGIN before
    // the END marker.
    for (const char* later = std::strstr(first + kPemBeginLength, kPemBegin); later && later < last;
         later = std::strstr(later + kPemBeginLength, kPemBegin))
        first = later;
    if (begin)
        *begin = first;
    if (end)
        *end = last + kPemEndLength;
    return true;
}

size_t KytPem_CountCerts(const char* text)
{
    size_t count = 0;
    const char* end = nullptr;
    for (const char* p = text; KytPem_FindCert(p, nullptr, &end); p = end)
        ++count;
    return count;
}

// The caller releases the result with one free of the returned pointer. Text without a block still
// gives a table, holding only the closing null, so null means no text or no memory.
char** KytPem_SplitCerts(const char* text, size_t* count)
{
    if (count)
        *count = 0;
    if (!text)
        return nullptr;
    size_t blocks = 0;
    size_t textBytes = 0;
    const char* begin = nullptr;
    const char* end = nullptr;
    for (const char* p = text; KytPem_FindCert(p, &begin, &end); p = end) {
        ++blocks;
        textBytes += static_cast<size_t>(end - begin) + 1;
    }
    // The pointers with their closing NULL entry, then every copy with its zero.
    size_t pointerBytes = (blocks + 1) * sizeof(char*);
    // Two blocks of 100 and 50 bytes with 8-byte pointers need 24 bytes of table and 101 + 51 of
    // text, 176 in all; the copies start at offsets 24 and 125. The table comes first because
    // pointers need alignment and characters do not.
    auto** array = static_cast<char**>(std::malloc(pointerBytes + textBytes));
    if (!array)
        return nullptr;
    char* copy = reinterpret_cast<char*>(array) + pointerBytes;
    size_t index = 0;
    for (const char* p = text; index < blocks && KytPem_FindCert(p, &begin, &end); p = end) {
        size_t length = static_cast<size_t>(end - begin);
        std::memcpy(copy, begin, length);
        copy[length] = 0;
        array[index++] = copy;
        copy += length + 1;
    }
    array[index] = nullptr;
    if (count)
        *count = index;
    return array;
}

KytPkey* KytPkey_New()
{
    return new (std::nothrow) KytPkey;
}

void KytPkey_Free(KytPkey* key)
{
    delete key;
}

// The handle is borrowed and mutable although the key is const, because mbed TLS's functions take
// non-const contexts.
mbedtls_pk_context* KytPkey_GetHandle(const KytPkey* key)
{
    return key ? const_cast<mbedtls_pk_context*>(&key->context) : nullptr;
}

// PEM data must include its terminating zero in length. A null password is accepted only with
// length 0, which stands for an unencrypted key.
int KytPkey_ParseKeyData(KytPkey* key, const uint8_t* data, size_t length, const uint8_t* password,
                         size_t passwordLength)
{
    if (!key || !data || length == 0 || (!password && passwordLength != 0))
        return -1;
    return mbedtls_pk_parse_key(&key->context, data, length, password, passwordLength);
}

int KytPkey_ParseKeyFile(KytPkey* key, const char* path, const char* password)
{
    if (!key)
        return -1;
    LoadedFile file(path);
    if (!file.data)
        return -1;
    return KytPkey_ParseKeyData(key, file.data, file.length, reinterpret_cast<const uint8_t*>(password),
                                password ? std::strlen(password) : 0);
}

int KytPkey_ParsePublicKeyData(KytPkey* key, const uint8_t* data, size_t length)
{
    if (!key || !data || length == 0)
        return -1;
    return mbedtls_pk_parse_public_key(&key->context, data, length);
}

int KytPkey_ParsePublicKeyFile(KytPkey* key, const char* path)
{
    if (!key)
        return -1;
    LoadedFile file(path);
    if (!file.data)
        return -1;
    return KytPkey_ParsePublicKeyData(key, file.data, file.length);
}

// Copies by writing the key as PEM and parsing it again, since an mbed TLS context cannot be
// duplicated member by member.
KytPkey* KytPkey_Clone(const KytPkey* key)
{
    if (!key)
        return nullptr;
    std::vector<unsigned char> pem;
    try {
        pem.assign(kKeyPemSize, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    KytPkey* copy = nullptr;
    if (mbedtls_pk_write_key_pem(const_cast<mbedtls_pk_context*>(&key->context), pem.data(), pem.size()) == 0) {
        copy = KytPkey_New();
        size_t length = std::strlen(reinterpret_cast<const char*>(pem.data())) + 1;
        if (copy && KytPkey_ParseKeyData(copy, pem.data(), length, nullptr, 0) != 0) {
            KytPkey_Free(copy);
            copy = nullptr;
        }
    }
    // Reached on success and on failure alike once writing was tried, because the buffer may hold
    // the private key in plain text.
    mbedtls_platform_zeroize(pem.data(), pem.size());
    return copy;
}

// signatureLength carries the buffer's capacity in and the signature's size out. With 64 bytes
// offered for a 256-byte RSA signature, the call fails, leaves the buffer untouched and reports
// 256.
int KytPkey_Sign(const KytPkey* key, KytDigestType type, const uint8_t* hash, size_t hashLength, uint8_t* signature,
                 size_t* signatureLength)
{
    if (!key || !hash || !signature || !signatureLength)
        return -1;
    // Given length 0, mbed TLS would read the digest size of the type from the hash: the length must be that size.
    if (!ValidHashLength(type, hashLength))
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    Drbg drbg;
    if (!drbg.ready)
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    // The signing call is given no capacity, so it writes to a buffer of mbed TLS's maximum size,
    // and the result is copied out only after the length check.
    unsigned char buffer[MBEDTLS_PK_SIGNATURE_MAX_SIZE] = {};
    size_t length = 0;
    // The cast requires KytDigestType to use the same numbers as mbedtls_md_type_t.
    int result = mbedtls_pk_sign(const_cast<mbedtls_pk_context*>(&key->context), static_cast<mbedtls_md_type_t>(type),
                                 hash, hashLength, buffer, &length, mbedtls_ctr_drbg_random, &drbg.context);
    if (result == 0) {
        if (length > *signatureLength)
            result = MBEDTLS_ERR_PK_BAD_INPUT_DATA;
        else
            std::memcpy(signature, buffer, length);
        *signatureLength = length;
    }
    mbedtls_platform_zeroize(buffer, sizeof(buffer));
    return result;
}

// Returns 0 only when the signature matches. The hash length is checked as in KytPkey_Sign, but no
// random generator is needed.
int KytPkey_Verify(const KytPkey* key, KytDigestType type, const uint8_t* hash, size_t hashLength,
                   const uint8_t* signature, size_t signatureLength)
{
    if (!key || !hash || !signature)
        return -1;
    if (!ValidHashLength(type, hashLength))
        return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    return mbedtls_pk_verify(const_cast<mbedtls_pk_context*>(&key->context), static_cast<mbedtls_md_type_t>(type), hash,
                             hashLength, signature, signatureLength);
}

KytCrl* KytCrl_New()
{
    return new (std::nothrow) KytCrl;
}

void KytCrl_Free(KytCrl* crl)
{
    delete crl;
}

// mbed TLS appends to the list, so repeated calls gather several revocation lists in one object
// for KytCert_Verify.
int KytCrl_LoadPath(KytCrl* crl, const char* path)
{
    if (!crl)
        return -1;
    LoadedFile file(path);
    if (!file.data)
        return -1;
    return mbedtls_x509_crl_parse(&crl->list, file.data, file.length);
}

mbedtls_x509_crl* KytCrl_GetHandle(const KytCrl* crl)
{
    return crl ? const_cast<mbedtls_x509_crl*>(&crl->list) : nullptr;
}
