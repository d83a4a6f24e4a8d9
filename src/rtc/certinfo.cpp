/*
 * Parses one certificate, spreads its contents over a JSON tree addressed by dotted paths such as
 * "subject.CN", and answers the getters from that tree. KytCertInfo_Load fills the tree and keeps
 * the extension bits, which the extension getters test so that an absent extension differs from
 * one without usable entries. Strings from the getters point into the tree and last until that
 * part is overwritten, the object is loaded again or it is freed. KytCertInfo_DotSetString changes
 * the tree alone, so KytCertInfo_Serialize shows the change and KytCertInfo_SaveToFile does not.
 */
#include "rtc/certinfo.h"

#include "rtc/crypto.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

#include <mbedtls/oid.h>
#include <mbedtls/x509.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

using Json = nlohmann::ordered_json;

// The bits of mbed TLS's ext_types are kept unchanged and tested with these constants, so the
// values have to agree; a difference stops the build.
static_assert(KYT_CERT_INFO_EXT_KEY_USAGE == MBEDTLS_X509_EXT_KEY_USAGE);
static_assert(KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME == MBEDTLS_X509_EXT_SUBJECT_ALT_NAME);
static_assert(KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS == MBEDTLS_X509_EXT_BASIC_CONSTRAINTS);
static_assert(KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE == MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE);

namespace {

constexpr const char* TAG = "KytCertInfo";
constexpr size_t kTextRoom = 2048;

// The index is the `kind` argument of the name getters, so the order is part of their interface:
// kind 6 reads "CN". The entries after "raw" must match mbed TLS's short names, which become the
// member names.
const char* const kNameKinds[] = {"raw", "C", "O", "OU", "L", "ST", "CN"};

// "validity.notBefore" gives two parts. One empty part, as in "a..b" or "a.", makes the whole path
// bad, and the empty list tells the callers so.
std::vector<std::string> SplitPath(const char* path)
{
    std::vector<std::string> parts;
    if (!path || !*path)
        return parts;
    const char* start = path;
    while (true) {
        const char* dot = std::strchr(start, '.');
        parts.emplace_back(dot ? std::string(start, dot) : std::string(start));
        if (!dot)
            break;
        start = dot + 1;
    }
    for (const std::string& part : parts)
        if (part.empty())
            return {};
    return parts;
}

// Each byte gives two digits, a leading zero included: 0x0A becomes "0a", or "0A" with `upper`.
std::string Hex(const uint8_t* data, size_t length, bool upper)
{
    static const char lower[] = "0123456789abcdef";
    static const char capital[] = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

} // namespace

struct KytCertInfo {
    mbedtls_x509_crt crt;
    bool loaded = false;
    // An ordered object, so serialised members come out in the order in which they were inserted.
    Json root = Json::object();
    uint32_t extensions = 0;

    KytCertInfo() { mbedtls_x509_crt_init(&crt); }
    ~KytCertInfo() { mbedtls_x509_crt_free(&crt); }
    // crt owns memory that the destructor frees; a copy would free it a second time.
    KytCertInfo(const KytCertInfo&) = delete;
    KytCertInfo& operator=(const KytCertInfo&) = delete;

    // The member at the path, creating objects on the way; NULL for a bad path.
    Json* Make(const char* path)
    {
        std::vector<std::string> parts = SplitPath(path);
        if (parts.empty())
            return nullptr;
        Json* node = &root;
        // A value in the way is replaced by an object: making "version.x" drops a number stored at
        // "version". The last part gets a null member when it is new, for the caller to assign.
        for (const std::string& part : parts) {
            if (!node->is_object())
                *node = Json::object();
            node = &(*node)[part];
        }
        return node;
    }

    const Json* Find(const char* path) const
    {
        std::vector<std::string> parts = SplitPath(path);
        if (parts.empty())
            return nullptr;
        const Json* node = &root;
        for (const std::string& part : parts) {
            if (!node->is_object())
                return nullptr;
            auto it = node->find(part);
            if (it == node->end())
                return nullptr;
            node = &*it;
        }
        return node;
    }

    template <typename T> void Set(const char* path, T value)
    {
        if (Json* node = Make(path))
            *node = value;
    }

    // get_ref gives the string inside the tree and not a copy, so the pointer stays valid after
    // the return.
    const char* GetString(const char* path) const
    {
        const Json* node = Find(path);
        return node && node->is_string() ? node->get_ref<const std::string&>().c_str() : nullptr;
    }

    long GetNumber(const char* path, long absent) const
    {
        const Json* node = Find(path);
        return node && node->is_number() ? node->get<long>() : absent;
    }
};

namespace {

void SetTime(KytCertInfo* info, const char* path, const mbedtls_x509_time& time)
{
    Json value = Json::object();
    value["year"] = time.year;
    value["mon"] = time.mon;
    value["day"] = time.day;
    value["hour"] = time.hour;
    value["min"] = time.min;
    value["sec"] = time.sec;
    if (Json* node = info->Make(path))
        *node = std::move(value);
}

// Returns strftime's count, which is 0 when the text does not fit in the buffer, and -1 for a
// missing argument. A missing time or field counts as 0.
int FormatTime(const KytCertInfo* info, const char* path, char* buffer, size_t size, const char* format)
{
    if (!info || !buffer || !format)
        return -1;
    const Json* node = info->Find(path);
    auto field = [node](const char* name) -> int {
        if (!node || !node->is_object())
            return 0;
        auto it = node->find(name);
        return it != node->end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so March 2031 becomes 131 and 2.
    tm.tm_year = field("year") - 1900;
    tm.tm_mon = field("mon") - 1;
    tm.tm_mday = field("day");
    tm.tm_hour = field("hour");
    tm.tm_min = field("min");
    tm.tm_sec = field("sec");
    tm.tm_isdst = -1;
    // mktime also fills in the weekday and the day of the year, which formats such as %a and %j
    // read.
    std::mktime(&tm); // normalises the fields as a local calendar time; the values stay the certificate's UTC ones
    return static_cast<int>(std::strftime(buffer, size, format, &tm));
}

// -1 means the certificate lacks the extension; 0 means it is there but no entry was recorded, as
// for alternative names that are all IP addresses.
int CountArray(const KytCertInfo* info, uint32_t flag, const char* path)
{
    if (!info || !(info->extensions & flag))
        return -1;
    const Json* node = info->Find(path);
    return node && node->is_array() ? static_cast<int>(node->size()) : 0;
}

const char* ArrayEntry(const KytCertInfo* info, const char* path, int index)
{
    const Json* node = info ? info->Find(path) : nullptr;
    if (!node || !node->is_array() || index < 0 || static_cast<size_t>(index) >= node->size())
        return nullptr;
    const Json& entry = (*node)[static_cast<size_t>(index)];
    return entry.is_string() ? entry.get_ref<const std::string&>().c_str() : nullptr;
}

const char* NameValue(const KytCertInfo* info, const char* base, int kind)
{
    if (!info || kind < 0 || kind >= static_cast<int>(sizeof(kNameKinds) / sizeof(kNameKinds[0])))
        return nullptr;
    std::string path = std::string(base) + "." + kNameKinds[kind];
    return info->GetString(path.c_str());
}

} // namespace

KytCertInfo* KytCertInfo_New()
{
    // nothrow covers the object's own memory; the JSON object inside allocates too and throws on
    // failure.
    try {
        return new (std::nothrow) KytCertInfo;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void KytCertInfo_Free(KytCertInfo* info)
{
    delete info;
}

// Builds one object with the whole name as "raw" and a member for each known attribute. An
// attribute that occurs twice keeps the last value there, while "raw" shows both.
void KytCertInfo_SetDistinguishedNameValue(KytCertInfo* info, const char* path, const mbedtls_x509_name* name)
{
    if (!info || !path)
        return;
    Json object = Json::object();
    char text[kTextRoom];
    int length = mbedtls_x509_dn_gets(text, sizeof(text), name);
    if (length > 1)
        object["raw"] = std::string(text, static_cast<size_t>(length));
    for (const mbedtls_x509_name* attribute = name; attribute; attribute = attribute->next) {
        // mbed TLS embeds the first list node in the certificate, so an empty name still has a
        // node, with no OID.
        if (!attribute->oid.p)
            continue;
        const char* shortName = nullptr;
        if (mbedtls_oid_get_attr_short_name(&attribute->oid, &shortName) != 0 || !shortName) {
            KYT_LOG_W(TAG, "unknown OID name");
            continue;
        }
        // The value points into the DER without a terminating zero, so its length is needed.
        object[shortName] = std::string(reinterpret_cast<const char*>(attribute->val.p), attribute->val.len);
    }
    if (Json* node = info->Make(path))
        *node = std::move(object);
}

// Records mbed TLS's description of each usage, not its OID. Unknown usages are skipped, so
// indexes count the recorded entries and can differ from positions in the certificate.
void KytCertInfo_SetExtendedKeyUsageValue(KytCertInfo* info, const mbedtls_x509_sequence* usages)
{
    if (!info)
        return;
    Json list = Json::array();
    for (const mbedtls_x509_sequence* usage = usages; usage; usage = usage->next) {
        if (!usage->buf.p)
            continue;
        const char* description = nullptr;
        if (mbedtls_oid_get_extended_key_usage(&usage->buf, &description) != 0 || !description) {
            KYT_LOG_W(TAG, "unknown OID name");
            continue;
        }
        list.push_back(description);
    }
    if (Json* node = info->Make("certificateExtensions.extendedKeyUsage"))
        *node = std::move(list);
}

// A missing or empty certificate is refused before anything is reset, so earlier contents survive
// it; a parse failure leaves the object empty.
int KytCertInfo_Load(KytCertInfo* info, const KytCert* certificate)
{
    if (!info || !certificate)
        return -1;
    const uint8_t* der = nullptr;
    const size_t derLength = KytCert_GetRawData(certificate, &der);
    if (!der || derLength == 0)
        return -1;
    try {
        mbedtls_x509_crt_free(&info->crt);
        mbedtls_x509_crt_init(&info->crt);
        info->loaded = false;
        info->root = Json::object();
        info->extensions = 0;
        // The parser makes its own copy of the DER, so `certificate` may be freed after loading.
        if (mbedtls_x509_crt_parse_der(&info->crt, der, derLength) != 0)
            return -1;
        info->loaded = true;
        const mbedtls_x509_crt& crt = info->crt;
        info->extensions = static_cast<uint32_t>(crt.ext_types);
        char text[kTextRoom];

        // The text functions return the length without the zero, or a negative code, for example
        // when the text exceeds the buffer; the member is then left out.
        int length = mbedtls_x509_sig_alg_gets(text, sizeof(text), &crt.sig_oid, crt.sig_pk, crt.sig_md, crt.sig_opts);
        if (length > 1)
            info->Set("signatureAlgorithm", std::string(text, static_cast<size_t>(length)));
        if (crt.sig.p && crt.sig.len)
            info->Set("signatureValue", Hex(crt.sig.p, crt.sig.len, false));
        info->Set("version", crt.version);
        length = mbedtls_x509_serial_gets(text, sizeof(text), &crt.serial);
        if (length > 1)
            info->Set("serialNumber", std::string(text, static_cast<size_t>(length)));
        KytCertInfo_SetDistinguishedNameValue(info, "issuer", &crt.issuer);
        SetTime(info, "validity.notBefore", crt.valid_from);
        SetTime(info, "validity.notAfter", crt.valid_to);
        KytCertInfo_SetDistinguishedNameValue(info, "subject", &crt.subject);
        info->Set("subjectPublicKeyInfo.keySize", static_cast<long>(mbedtls_pk_get_bitlen(&crt.pk)));
        if (const char* keyType = mbedtls_pk_get_name(&crt.pk))
            info->Set("subjectPublicKeyInfo.keyType", std::string(keyType));

        if (crt.ext_types & MBEDTLS_X509_EXT_KEY_USAGE) {
            info->Set("certificateExtensions.keyUsage", static_cast<long>(crt.key_usage));
        }
        if (crt.ext_types & MBEDTLS_X509_EXT_SUBJECT_ALT_NAME) {
            Json names = Json::array();
            // DNS names carry the tag 0x82 (context-specific 0x80 plus type 2). Other kinds are
            // skipped, so the count and the indexes cover DNS names.
            for (const mbedtls_x509_sequence* entry = &crt.subject_alt_names; entry; entry = entry->next) {
                if (entry->buf.p && entry->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
                    names.push_back(std::string(reinterpret_cast<const char*>(entry->buf.p), entry->buf.len));
            }
            if (Json* node = info->Make("certificateExtensions.subjectAlternativeName"))
                *node = std::move(names);
        }
        if (crt.ext_types & MBEDTLS_X509_EXT_BASIC_CONSTRAINTS) {
            info->Set("certificateExtensions.basicConstraints.cA", crt.ca_istrue != 0);
            // mbed TLS stores the limit plus one and uses 0 for no limit: a constraint of 0 is
            // recorded as 1, and without a limit the member is left out.
            if (crt.max_pathlen > 0)
                info->Set("certificateExtensions.basicConstraints.pathLenConstraint", crt.max_pathlen);
        }
        if (crt.ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE) {
            KytCertInfo_SetExtendedKeyUsageValue(info, &crt.ext_key_usage);
        }

        // Both fingerprints hash the complete DER, signature included, and are written as 40 and
        // 64 capital digits without separators.
        uint8_t sha1[20];
        if (kyt_SHA1(crt.raw.p, crt.raw.len, sha1, sizeof(sha1)))
            info->Set("fingerprints.SHA-1", Hex(sha1, sizeof(sha1), true));
        uint8_t sha256[32];
        if (kyt_Digest(KYT_DIGEST_SHA256, crt.raw.p, crt.raw.len, sha256))
            info->Set("fingerprints.SHA-256", Hex(sha256, sizeof(sha256), true));
        return 1;
    } catch (const std::exception&) {
        return -1;
    }
}

int KytCertInfo_GetVersion(const KytCertInfo* info)
{
    return info ? static_cast<int>(info->GetNumber("version", 0)) : 0;
}

int KytCertInfo_GetKeySize(const KytCertInfo* info)
{
    return info ? static_cast<int>(info->GetNumber("subjectPublicKeyInfo.keySize", 0)) : 0;
}

const char* KytCertInfo_GetSerialNumber(const KytCertInfo* info)
{
    return info ? info->GetString("serialNumber") : nullptr;
}

const char* KytCertInfo_GetSignatureAlgorithm(const KytCertInfo* info)
{
    return info ? info->GetString("signatureAlgorithm") : nullptr;
}

const char* KytCertInfo_GetKeyType(const KytCertInfo* info)
{
    return info ? info->GetString("subjectPublicKeyInfo.keyType") : nullptr;
}

const char* KytCertInfo_GetSha1Fingerprint(const KytCertInfo* info)
{
    return info ? info->GetString("fingerprints.SHA-1") : nullptr;
}

const char* KytCertInfo_GetSha256Fingerprint(const KytCertInfo* info)
{
    return info ? info->GetString("fingerprints.SHA-256") : nullptr;
}

const char* KytCertInfo_GetIssuerValue(const KytCertInfo* info, int kind)
{
    return NameValue(info, "issuer", kind);
}

const char* KytCertInfo_GetSubjectValue(const KytCertInfo* info, int kind)
{
    return NameValue(info, "subject", kind);
}

uint32_t KytCertInfo_GetExtensions(const KytCertInfo* info)
{
    return info ? info->extensions : 0;
}

// -1 when the extension is absent; otherwise mbed TLS's key usage bits, which may be combined.
int KytCertInfo_GetKeyUsage(const KytCertInfo* info)
{
    if (!info || !(info->extensions & KYT_CERT_INFO_EXT_KEY_USAGE))
        return -1;
    return static_cast<int>(info->GetNumber("certificateExtensions.keyUsage", -1));
}

bool KytCertInfo_GetBasicConstraintsCA(const KytCertInfo* info)
{
    if (!info || !(info->extensions & KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS))
        return false;
    const Json* node = info->Find("certificateExtensions.basicConstraints.cA");
    return node && node->is_boolean() && node->get<bool>();
}

// -1 without the extension, 0 when it sets no limit, otherwise the number as KytCertInfo_Load
// recorded it.
int KytCertInfo_GetPathLenConstraint(const KytCertInfo* info)
{
    if (!info || !(info->extensions & KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS))
        return -1;
    return static_cast<int>(info->GetNumber("certificateExtensions.basicConstraints.pathLenConstraint", 0));
}

int KytCertInfo_GetSubjectAltNameCount(const KytCertInfo* info)
{
    return CountArray(info, KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME, "certificateExtensions.subjectAlternativeName");
}

int KytCertInfo_GetExtendedKeyUsageCount(const KytCertInfo* info)
{
    return CountArray(info, KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE, "certificateExtensions.extendedKeyUsage");
}

const char* KytCertInfo_GetSubjectAltName(const KytCertInfo* info, int index)
{
    return ArrayEntry(info, "certificateExtensions.subjectAlternativeName", index);
}

const char* KytCertInfo_GetExtendedKeyUsage(const KytCertInfo* info, int index)
{
    return ArrayEntry(info, "certificateExtensions.extendedKeyUsage", index);
}

int KytCertInfo_FormatNotBefore(const KytCertInfo* info, char* buffer, size_t size, const char* format)
{
    return FormatTime(info, "validity.notBefore", buffer, size, format);
}

int KytCertInfo_FormatNotAfter(const KytCertInfo* info, char* buffer, size_t size, const char* format)
{
    return FormatTime(info, "validity.notAfter", buffer, size, format);
}

bool KytCertInfo_SaveToFile(const KytCertInfo* info, const char* path)
{
    if (!info || !info->loaded || !path || !info->crt.raw.p)
        return false;
    return KytFile_Save(path, info->crt.raw.p, info->crt.raw.len);
}

// Accepts any well-formed path, also one that KytCertInfo_Load filled: text set at
// "certificateExtensions.keyUsage" makes KytCertInfo_GetKeyUsage return -1, since it is no number.
// The extension bits do not change.
bool KytCertInfo_DotSetString(KytCertInfo* info, const char* path, const char* value)
{
    if (!info || !value)
        return false;
    try {
        Json* node = info->Make(path);
        if (!node)
            return false;
        *node = std::string(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const char* KytCertInfo_DotGetString(const KytCertInfo* info, const char* path)
{
    return info ? info->GetString(path) : nullptr;
}

char* KytCertInfo_Serialize(const KytCertInfo* info)
{
    if (!info)
        return nullptr;
    try {
        // Name values are raw certificate bytes and may not be UTF-8; dump throws on those by
        // default, and `replace` writes the Unicode replacement character instead. The -1 keeps
        // the output on one line.
        std::string text = info->root.dump(-1, ' ', false, Json::error_handler_t::replace);
        return strdup(text.c_str());
    } catch (const std::exception&) {
        return nullptr;
    }
}
