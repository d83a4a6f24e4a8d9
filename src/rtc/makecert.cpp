/*
 * Creates an RSA key with a self-signed certificate or a certificate signing request from
 * command-line style arguments. KytMakeCert_New parses the arguments, applies them in a fixed
 * order and checks that they fit together; KytMakeCert_Process then generates the key and fills
 * the mbed TLS writer. Unless the live option is set, the files are written at once; otherwise the
 * caller uses the write functions afterwards. These depend on flags that creation sets as key,
 * request or certificate become ready. Signing and info requests are recognised but end with a
 * message.
 */
#include "rtc/makecert.h"

#include <winpr/crypto.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int OPERATION_CREATE = 0;
constexpr int OPERATION_SIGN = 1;
constexpr int OPERATION_INFO = 2;
constexpr int OPERATION_HELP = 3;

// The encoding decides the output form of the key, request and certificate alike.
constexpr int ENCODING_DER = 1;
constexpr int ENCODING_PEM = 2;

constexpr size_t OUTPUT_SIZE = 8192;
constexpr size_t SERIAL_MAX = 31;
constexpr size_t NAME_VALUE_MAX = 255; // bytes of a -cn or -organization value, as a subject text allows
constexpr int LAST_YEAR = 9999;        // the last year a validity date can be written in
// Durations beyond these would pass the last year whatever the start; refused before any calendar arithmetic.
constexpr int DAYS_MAX = 3660000;
// 120000 months are 10000 years. These bounds keep the sums in std::tm within int; an amount below
// them can still pass the last year, which ApplyOptions checks after the addition.
constexpr int MONTHS_MAX = 120000;
constexpr int YEARS_MAX = 10000;

// Options, in the order they apply.
enum OptionId {
    // The values index OPTIONS and are the keys of the sorted map of present options, so this
    // order decides what overrides what: OPT_CA sets 4096 bits before OPT_KEYSIZE may replace it,
    // and OPT_BEGIN_DATE sets the start before a duration is added. A new entry needs its row at
    // the same place in OPTIONS.
    OPT_SELF_SIGNED,
    OPT_CSR,
    OPT_CA,
    OPT_KEYSIZE,
    OPT_ENCODING,
    OPT_ALGORITHM,
    OPT_VERBOSE,
    OPT_LIVE,
    OPT_RDP,
    OPT_CN,
    OPT_ORGANIZATION,
    OPT_NAME,
    OPT_BEGIN_DATE,
    OPT_END_DATE,
    OPT_DAYS,
    OPT_MONTHS,
    OPT_YEARS,
    OPT_IN,
    OPT_IN_ENCODING,
    OPT_OUT,
    OPT_SUBJECT_KEY,
    OPT_SUBJECT_PWD,
    OPT_ISSUER_NAME,
    OPT_ISSUER_CERT,
    OPT_ISSUER_KEY,
    OPT_SERIAL,
    OPT_MAX_PATHLEN,
    OPT_KEY_USAGE,
    OPT_NS_CERT_TYPE,
    OPT_HELP,
    OPT_COUNT
};

// One row serves both the parser, through name and hasValue, and the usage text.
struct Option {
    const char* name;
    bool hasValue;
    const char* valueForm; // NULL when the usage shows none
    const char* help;      // NULL: no help text
};

// Rows stand in the order of OptionId, because the parser uses the row number as the option's id.
const Option OPTIONS[OPT_COUNT] = {
    {"self-signed", false, nullptr, "Indicates if the certificate is self-signed."},
    {"csr", false, nullptr, "Indicate that the file to create or analyze is a certificate signing request."},
    {"certificate-authority", false, nullptr, "Specifies that the generated certificate is a certificate authority."},
    {"keysize", true, "<size>",
     "Number of bits for encoding <1024|2048|4096|...>. Default 2048 for a csr. 4096 for a ca"},
    {"encoding", true, "<pem|der>", "Type of encoding (pem or der). Default der."},
    {"algorithm", true, "<none|md5|sha1|sha256|sha384|sha512>", "Encryption algorithm. Default sha256."},
    {"verbose", false, nullptr, "Prints the progression."},
    {"live", false, nullptr, "Generate certificate live in memory when used as a library."},
    {"rdp", false, nullptr, "Generate certificate with required settings for RDP usage."},
    {"cn", true, nullptr, "Common name"},
    {"organization", true, nullptr, "Organization name"},
    {"name", true, "<name>",
     "Specifies the subject's certificate name. This name must conform to the X.509 standard. The simplest method is "
     "to specify the name in double quotes, preceded by CN=; for example, -n \"CN=myName\"."},
    {"begin-date", true, nullptr,
     "Specifies the start of the validity period. Format \"yyyy-MM-dd[ hh:mm:ss]\". Defaults to the current date."},
    {"end-date", true, nullptr,
     "Specifies the end of the validity period. Format \"yyyy-MM-dd[ hh:mm:ss]\". Defaults to the current date + 3 "
     "years."},
    {"days", true, "<number>", "Adds the duration, in days, of the certificate validity period."},
    {"months", true, "<number>", "Adds the duration, in months, of the certificate validity period."},
    {"years", true, "<number>", "Adds the duration, in years, of the certificate validity period."},
    {"in", true, nullptr,
     "Input file. Can be either certificate to analyze or the csr file, depending of the operation."},
    {"in-encoding", true, nullptr, "Type of the encoding (pem or der). Default der"},
    {"out", true, nullptr,
     "Filename of the newly created certificate or the certificate signing request, depending of the operation."},
    {"subject-key", true, nullptr, nullptr},
    {"subject-pwd", true, nullptr, nullptr},
    {"issuer-name", true, nullptr, "Issuer's name."},
    {"issuer-cert", true, nullptr, "Issuer's certificate filename."},
    {"issuer-key", true, "<keyName>", "Issuer's key filename"},
    {"serial", true, nullptr, "Serial number of the certfificate [0..2^32-1]. Default random value."},
    {"max-pathlen-constraint", true, nullptr,
     "Specifies the constraint for the maximum depth quantity of certificate from a signing authority up to the "
     "certificate. Default 1."},
    {"key-usage", true, nullptr, "MBEDTLS_X509_KU flags."},
    {"ns-cert-type", true, nullptr, "MBEDTLS_X509_NS_CERT_TYPE flags."},
    {"?", false, nullptr, "Print help."},
};

struct NamedBit {
    const char* name;
    unsigned bit;
};

// The bits are those of the MBEDTLS_X509_KU flags, so a value can go to the writers without
// conversion.
const NamedBit KEY_USAGES[] = {
    {"digital-signature", 0x80}, {"non-repudiation", 0x40}, {"key-encipherment", 0x20}, {"data-encipherment", 0x10},
    {"key-agreement", 0x08},     {"key-cert-sign", 0x04},   {"crl-sign", 0x02},
};

// Longer names before the names they contain.
const NamedBit NS_CERT_TYPES[] = {
    {"ssl-client", 0x80},        {"ssl-server", 0x40},     {"email-ca", 0x02}, {"email", 0x20},
    {"object-signing-ca", 0x01}, {"object-signing", 0x10}, {"ssl-ca", 0x04},
};

// Checks only the form, not the calendar: "2024-13-45" passes, and ParseDate normalises it to
// 2025-02-14. A NULL value, as when the option is the last argument, is refused.
bool IsDate(const char* text)
{
    if (!text)
        return false;
    size_t length = std::strlen(text);
    // 10 characters are the date alone, 19 the date with a time; a time without seconds has 16 and
    // is refused.
    if (length != 10 && length != 19)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        bool ok = (i == 4 || i == 7)     ? c == '-'
                  : (i == 13 || i == 16) ? c == ':'
                  : i == 10              ? c == ' '
                                         : std::isdigit(static_cast<unsigned char>(c));
        if (!ok)
            return false;
    }
    return true;
}

// A checked date as a local calendar time, normalised by the C library.
std::tm ParseDate(const char* text)
{
    std::tm tm{};
    // Reads n digits at a position without any test, so the text must have passed IsDate.
    auto number = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v * 10 + (text[at + i] - '0');
        return v;
    };
    // std::tm counts years from 1900 and months from 0, so "2024-03" becomes year 124 and month 2.
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = number(5, 2) - 1;
    tm.tm_mday = number(8, 2);
    if (std::strlen(text) == 19) {
        tm.tm_hour = number(11, 2);
        tm.tm_min = number(14, 2);
        tm.tm_sec = number(17, 2);
    }
    // A negative value lets the C library find out whether daylight saving time applies on that
    // date.
    tm.tm_isdst = -1;
    std::mktime(&tm);
    return tm;
}

// Brings fields that an addition pushed out of range back into the calendar: 2023-01-31 plus one
// month is first 31 February and becomes 2023-03-03. The daylight saving flag is reset because the
// new date may lie in the other half of the year.
void Normalise(std::tm& tm)
{
    tm.tm_isdst = -1;
    std::mktime(&tm);
}

// The UTC text mbed TLS writes into the validity: the local calendar time converted to UTC first.
std::string ValidityText(const std::tm& local)
{
    // mktime rewrites its argument, so it works on a copy and the stored date stays as it was.
    std::tm copy = local;
    copy.tm_isdst = -1;
    std::time_t instant = std::mktime(&copy);
    std::tm utc{};
    gmtime_r(&instant, &utc);
    char text[32];
    // Gives 14 characters for a four-digit year, such as "20240131120000", and 15 for the year
    // 10000. CheckCreate uses this length as its range test.
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool HasPrefixDash(const char* text)
{
    return text && text[0] == '-';
}

// A substring test, so callers must ask for longer names before the names they contain. NULL text
// contains nothing.
bool Contains(const char* text, const char* part)
{
    return text && std::strstr(text, part) != nullptr;
}

} // namespace

// The options and the mbed TLS state of one run. The options are filled by ApplyOptions and
// CheckCreate, the contexts by Create, and the writers read both.
struct KytMakeCert {
    int operation = OPERATION_CREATE;
    int keySize = 2048;
    int encoding = ENCODING_PEM;
    // The tool's own number for the digest, translated by MdType; 6 is SHA-256.
    int digest = 6;
    bool verbose = false;
    bool live = false;
    bool request = false;
    unsigned keyUsage = 0;
    unsigned nsCertType = 0;
    bool selfSigned = false;
    bool ca = false;
    // Has an effect only together with ca, where it goes into the basic constraints.
    int maxPathLen = 1;
    std::tm start{};
    std::tm end{};
    // Tells whether end holds a real date. The first duration option starts from start when it is
    // false, and CheckCreate then fills in the default.
    bool endSet = false;
    std::string serialText;
    // The text form of the subject. With subjectAttributes present it serves only to show that a
    // subject was given.
    std::string subjectName;
    // The subject as attributes (-cn, -organization), each value taken as it stands: never parsed as a name.
    std::vector<std::pair<const char*, std::string>> subjectAttributes;
    std::string inFile;
    std::string outBase;
    std::string subjectKey;
    std::string subjectPwd;
    std::string issuerName;
    std::string issuerCert;
    std::string issuerKey;

    // These three flags guard the write functions, so that an object that was not completed is
    // refused instead of encoded.
    bool keyReady = false;
    bool requestMade = false;
    bool certificateMade = false;
    mbedtls_pk_context key;
    mbedtls_x509write_cert crt;
    mbedtls_x509write_csr csr;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_mpi serial;

    KytMakeCert()
    {
        // Each context is initialised here, so the destructor may free them after any failure,
        // even when Create never ran.
        mbedtls_pk_init(&key);
        mbedtls_x509write_crt_init(&crt);
        mbedtls_x509write_csr_init(&csr);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_mpi_init(&serial);
        // The validity starts now, in local time, unless begin-date replaces it.
        std::time_t now = std::time(nullptr);
        localtime_r(&now, &start);
    }
    ~KytMakeCert()
    {
        mbedtls_mpi_free(&serial);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        // The writers are released before the key, because they hold plain pointers to it.
        mbedtls_x509write_csr_free(&csr);
        mbedtls_x509write_crt_free(&crt);
        mbedtls_pk_free(&key);
    }
    // A copy would share the memory inside the mbed TLS contexts and free it twice, and its
    // writers would point at the other object's key.
    KytMakeCert(const KytMakeCert&) = delete;
    KytMakeCert& operator=(const KytMakeCert&) = delete;
};

namespace {

// Translates the numbers used in the ALGORITHMS table of ApplyOptions. 0, the "none" choice, falls
// to the default.
mbedtls_md_type_t MdType(int digest)
{
    switch (digest) {
    case 3:
        return MBEDTLS_MD_MD5;
    case 4:
        return MBEDTLS_MD_SHA1;
    case 6:
        return MBEDTLS_MD_SHA256;
    case 7:
        return MBEDTLS_MD_SHA384;
    case 8:
        return MBEDTLS_MD_SHA512;
    default:
        return MBEDTLS_MD_NONE;
    }
}

// True for well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool IsUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t extra = 0;
        uint32_t code = 0;
        // ASCII bytes stand alone. The lead byte ranges below start at C2 because C0 and C1 could
        // only begin overlong forms of ASCII characters.
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its followers must fit before the end. A text that ends in a lone E2
        // has one byte left where three are needed and is refused before p[1] is read.
        if (static_cast<size_t>(end - p) <= extra)
            return false;
        for (size_t i = 1; i <= extra; ++i) {
            // Continuation bytes have the bit form 10xxxxxx; each adds six bits to the code point.
            // For E2 82 AC the code grows from 0x2 to 0x82 to 0x20AC, the euro sign.
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (p[i] & 0x3F);
        }
        // Three bytes must not encode a value below 0x800 or a surrogate, and four must stay
        // between 0x10000 and 0x10FFFF. E0 80 80 has the right bit pattern but decodes to 0, so it
        // is caught here.
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        p += extra + 1;
    }
    return true;
}

// Adds one attribute of the subject. The value is kept as an attribute value and never goes through the name
// parser, so no character of it can start another attribute; the text form is kept for the checks that need one.
bool AppendAttribute(KytMakeCert* tool, const char* option, const char* attribute, const char* oid,
                     const std::string& value)
{
    // The limit counts bytes, not characters: 100 characters of three bytes each are 300 bytes and
    // are refused.
    if (value.size() > NAME_VALUE_MAX || !IsUtf8(value)) {
        std::printf("Error. The '%s' value must be UTF-8 text of at most %zu bytes.\n", option, NAME_VALUE_MAX);
        return false;
    }
    if (!tool->subjectName.empty())
        tool->subjectName += ",";
    // The text is joined without escaping. The value "a,O=b" would read here like two attributes,
    // which is why SetNames prefers the list when there is one.
    tool->subjectName += std::string(attribute) + "=" + value;
    // The pointer to the OID is stored, not its bytes, so the caller must pass a string that
    // outlives the tool, such as the mbed TLS literals.
    tool->subjectAttributes.emplace_back(oid, value);
    return true;
}

// The attributes as a name list in the writer's order (the last stored is written first), UTF8String values.
bool StoreAttributes(const KytMakeCert* tool, mbedtls_asn1_named_data** head)
{
    for (const auto& [oid, value] : tool->subjectAttributes) {
        // The length comes from strlen, which suits OIDs without a zero byte, as the two used here
        // are. mbed TLS copies the OID and the value into the list.
        mbedtls_asn1_named_data* stored = mbedtls_asn1_store_named_data(
            head, oid, std::strlen(oid), reinterpret_cast<const unsigned char*>(value.data()), value.size());
        // Entries stored before the failure stay on the list and are released with the writer that
        // owns it.
        if (!stored)
            return false;
        // The store call does not choose a string type; without a tag the value could not be
        // encoded properly.
        stored->val.tag = MBEDTLS_ASN1_UTF8_STRING;
    }
    return true;
}

// The subject of a request, or the subject and issuer of a self-signed certificate.
bool SetNames(KytMakeCert* tool, mbedtls_asn1_named_data** subject, mbedtls_asn1_named_data** issuer)
{
    // No attributes means the subject came from -name, whose text follows the X.509 name syntax
    // and has to be parsed. A NULL list is skipped in both branches, since a request has no
    // issuer.
    if (tool->subjectAttributes.empty()) {
        const char* name = tool->subjectName.c_str();
        return (!subject || mbedtls_x509_string_to_names(subject, name) == 0) &&
               (!issuer || mbedtls_x509_string_to_names(issuer, name) == 0);
    }
    return (!subject || StoreAttributes(tool, subject)) && (!issuer || StoreAttributes(tool, issuer));
}

// Accepts the text only as a whole: "12" gives 12, while "12x", an empty text and NULL are refused
// and leave out unchanged. Leading blanks and a sign are accepted, as strtol does.
bool ParseInt(const char* text, int& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The range test comes before the cast, so a long value outside 32 bits is refused instead of
    // being cut.
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The check made before an option is stored; false after printing the error.
bool CheckArgument(int argc, char** argv, int index)
{
    const char* arg = argv[index];
    const char* value = index + 1 < argc ? argv[index + 1] : nullptr;
    // Searches the whole argument vector except the option itself, so a conflict is found
    // whichever of the two comes first.
    auto otherOption = [&](const char* part) {
        for (int j = 1; j < argc; ++j)
            if (j != index && HasPrefixDash(argv[j]) && Contains(argv[j], part))
                return true;
        return false;
    };
    if (Contains(arg, "begin-date")) {
        if (!IsDate(value)) {
            std::printf("Error. begin-date Date format is invalid. yyyy-MM-dd hh:mm:ss expected.\n");
            return false;
        }
    } else if (Contains(arg, "end-date")) {
        if (!IsDate(value)) {
            std::printf("Error: end-date Date format is invalid. yyyy-MM-dd hh:mm:ss expected.\n");
            return false;
        }
    } else if (Contains(arg, "days") || Contains(arg, "months") || Contains(arg, "years")) {
        if (otherOption("end-date")) {
            std::printf("Error. 'end-date' cannot be specified alongside 'days', 'months' nor 'years'.\n");
            return false;
        }
    } else if (Contains(arg, "cn") || Contains(arg, "organization")) {
        if (otherOption("name")) {
            std::printf("Error. 'name' cannot be specified alongside 'cn' nor 'organization'.\n");
            return false;
        }
    }
    // A coarse test by substring that reports arguments resembling no option. The exact comparison
    // that decides is made in ParseArguments.
    for (const Option& option : OPTIONS)
        if (Contains(arg, option.name))
            return true;
    std::printf("Error. Unknown argument '%s'.\n", arg);
    return false;
}

// Parses the vector into the present options and their values; false on any error (already printed).
bool ParseArguments(KytMakeCert* tool, int argc, char** argv, std::map<int, std::string>& present)
{
    int i = 1;
    // The operation word is optional; when the first argument begins with a dash, the options
    // start there and the operation stays "create".
    if (argc > 1 && !HasPrefixDash(argv[1])) {
        const char* word = argv[1];
        if (Contains(word, "create"))
            tool->operation = OPERATION_CREATE;
        else if (Contains(word, "sign"))
            tool->operation = OPERATION_SIGN;
        else if (Contains(word, "info"))
            tool->operation = OPERATION_INFO;
        else if (Contains(word, "help"))
            tool->operation = OPERATION_HELP;
        else {
            std::printf("Error. Unknown operation '%s'.\n", word);
            return false;
        }
        i = 2;
    }
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || !HasPrefixDash(arg)) {
            std::printf("Error. Unknown argument '%s'.\n", arg ? arg : "");
            return false;
        }
        if (!CheckArgument(argc, argv, i))
            return false;
        int id = -1;
        // Compares the name behind the dash in full, so "-daysx", which passes the substring test
        // above, finds no id and is refused.
        for (int k = 0; k < OPT_COUNT; ++k)
            if (std::strcmp(arg + 1, OPTIONS[k].name) == 0)
                id = k;
        if (id < 0)
            return false; // the parser knows no such keyword
        std::string value;
        if (OPTIONS[id].hasValue) {
            if (i + 1 >= argc || !argv[i + 1])
                return false;
            // Takes the next argument as the value whatever it begins with and steps over it, so a
            // value such as "-5" is not read as an option.
            value = argv[++i];
        }
        // A repeated option keeps its last value. The map is sorted by id, which gives
        // ApplyOptions its order independent of the command line.
        present[id] = value;
    }
    return true;
}

// Adds the bit of the first table entry whose name occurs in the value and stops there. The table
// order therefore matters: "email-ca" must meet its own entry before "email".
bool NamedBits(const NamedBit* table, size_t count, const std::string& value, unsigned& bits)
{
    for (size_t i = 0; i < count; ++i)
        if (value.find(table[i].name) != std::string::npos) {
            // OR keeps bits that were set earlier, such as those of the rdp option.
            bits |= table[i].bit;
            return true;
        }
    return false;
}

// Stores the present options in the order of the table; false after printing an error.
bool ApplyOptions(KytMakeCert* tool, const std::map<int, std::string>& present)
{
    // The order is that of OptionId, not of the command line; several cases below rely on what an
    // earlier one stored.
    for (const auto& [id, value] : present) {
        switch (id) {
        case OPT_SELF_SIGNED:
            tool->selfSigned = true;
            break;
        case OPT_CSR:
            tool->request = true;
            break;
        case OPT_CA:
            // A certificate authority made here is its own issuer. Its key size is only a new
            // default, because OPT_KEYSIZE is applied later.
            tool->selfSigned = true;
            tool->ca = true;
            tool->keySize = 4096;
            break;
        case OPT_KEYSIZE:
            if (!ParseInt(value.c_str(), tool->keySize))
                return false;
            break;
        case OPT_ENCODING:
            if (value == "der")
                tool->encoding = ENCODING_DER;
            else if (value == "pem")
                tool->encoding = ENCODING_PEM;
            else {
                std::printf("Error. Invalid encoding provided.\n");
                return false;
            }
            break;
        case OPT_ALGORITHM: {
            static const std::pair<const char*, int> ALGORITHMS[] = {{"none", 0},   {"md5", 3},    {"sha1", 4},
                                                                     {"sha256", 6}, {"sha384", 7}, {"sha512", 8}};
            bool found = false;
            for (const auto& [name, digest] : ALGORITHMS)
                if (value == name) {
                    tool->digest = digest;
                    found = true;
                }
            if (!found) {
                std::printf("Error. Invalid algorithm provided.\n");
                return false;
            }
            break;
        }
        case OPT_VERBOSE:
            tool->verbose = true;
            break;
        case OPT_LIVE:
            tool->live = true;
            break;
        case OPT_RDP:
            // 0x30 joins key encipherment (0x20) and data encipherment (0x10) from KEY_USAGES.
            tool->keyUsage |= 0x30;
            break;
        case OPT_CN:
            if (!AppendAttribute(tool, "cn", "CN", MBEDTLS_OID_AT_CN, value))
                return false;
            break;
        case OPT_ORGANIZATION:
            if (!AppendAttribute(tool, "organization", "O", MBEDTLS_OID_AT_ORGANIZATION, value))
                return false;
            break;
        case OPT_NAME:
            tool->subjectName = value;
            // Without attributes SetNames parses the name text, so any that were stored must not
            // remain.
            tool->subjectAttributes.clear();
            break;
        case OPT_BEGIN_DATE:
            // The form was checked by CheckArgument while the arguments were parsed; ParseDate
            // itself does not check it.
            tool->start = ParseDate(value.c_str());
            break;
        case OPT_END_DATE:
            tool->end = ParseDate(value.c_str());
            tool->endSet = true;
            break;
        case OPT_DAYS:
        case OPT_MONTHS:
        case OPT_YEARS: {
            int amount = 0;
            const char* unit = OPTIONS[id].name;
            const bool number = ParseInt(value.c_str(), amount);
            // Digits alone that ParseInt still refused can only be a number too large for int, for
            // example 99999999999, so the message speaks of the last year instead of a malformed
            // number.
            if (!number && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
                std::printf("Error. '%s' makes the validity period end after the year %d.\n", unit, LAST_YEAR);
                return false;
            }
            if (!number || amount < 1) {
                std::printf("Error. '%s' must be a whole number of at least 1.\n", unit);
                return false;
            }
            // The bound is applied before the addition, because adding an unchecked amount could
            // overflow the int fields of std::tm.
            const int most = id == OPT_DAYS ? DAYS_MAX : id == OPT_MONTHS ? MONTHS_MAX : YEARS_MAX;
            if (amount > most) {
                std::printf("Error. '%s' makes the validity period end after the year %d.\n", unit, LAST_YEAR);
                return false;
            }
            // The first duration counts from the start and later ones add to the result. From
            // 2024-01-01, 10 days and 1 year give 2024-01-11 and then 2025-01-11.
            if (!tool->endSet) {
                tool->end = tool->start;
                tool->endSet = true;
            }
            if (id == OPT_DAYS)
                tool->end.tm_mday += amount;
            else if (id == OPT_MONTHS)
                tool->end.tm_mon += amount;
            else
                tool->end.tm_year += amount;
            // Normalised after each unit, so that the next one starts from a real date and the
            // year tested below includes the carry from days and months.
            Normalise(tool->end);
            if (tool->end.tm_year > LAST_YEAR - 1900) {
                std::printf("Error. '%s' makes the validity period end after the year %d.\n", unit, LAST_YEAR);
                return false;
            }
            break;
        }
        case OPT_IN:
            tool->inFile = value;
            break;
        case OPT_IN_ENCODING:
            break; // not used
        case OPT_OUT:
            tool->outBase = value;
            break;
        case OPT_SUBJECT_KEY:
            tool->subjectKey = value;
            break;
        case OPT_SUBJECT_PWD:
            tool->subjectPwd = value;
            break;
        case OPT_ISSUER_NAME:
            tool->issuerName = value;
            break;
        case OPT_ISSUER_CERT:
            tool->issuerCert = value;
            break;
        case OPT_ISSUER_KEY:
            tool->issuerKey = value;
            break;
        case OPT_SERIAL:
            // Cut to 31 characters. 31 decimal digits stay below 2^103, so the number takes at
            // most 13 bytes, within the 20 that X.509 allows for a serial.
            tool->serialText = value.substr(0, SERIAL_MAX);
            break;
        case OPT_MAX_PATHLEN:
            if (!ParseInt(value.c_str(), tool->maxPathLen))
                return false;
            break;
        case OPT_KEY_USAGE:
            if (!NamedBits(KEY_USAGES, sizeof(KEY_USAGES) / sizeof(KEY_USAGES[0]), value, tool->keyUsage)) {
                std::printf("Error. Invalid key-usage provided.\n");
                return false;
            }
            break;
        case OPT_NS_CERT_TYPE:
            if (!NamedBits(NS_CERT_TYPES, sizeof(NS_CERT_TYPES) / sizeof(NS_CERT_TYPES[0]), value, tool->nsCertType)) {
                std::printf("Error. Invalid ns-cert-type provided.\n");
                return false;
            }
            break;
        case OPT_HELP:
            // Returning false makes KytMakeCert_New print the usage, which is the whole effect of
            // this option.
            return false;
        default:
            break;
        }
    }
    return true;
}

bool CheckCreate(KytMakeCert* tool, const std::map<int, std::string>& present)
{
    // Without the live option Create writes files and needs a base name for them; a live run
    // leaves the writing to the caller.
    if (!tool->live && !present.count(OPT_OUT)) {
        std::printf("Error. 'live' flag or 'out' option is required.\n");
        return false;
    }
    if (!tool->selfSigned && !tool->request && tool->inFile.empty() && tool->subjectKey.empty() &&
        tool->subjectPwd.empty()) {
        std::printf("Error. Either the 'in' certificate signing request file or the 'subject-key' and the "
                    "'subject-pwd' are mandatory for a non-self signed certificate. Or use 'self-signed' in order to "
                    "self-sign your certificate.\n");
        return false;
    }
    // The default of three years is added here, once begin-date is known. A start of 2024-02-29
    // ends on 2027-03-01, since 2027 has no 29 February.
    if (!tool->endSet) {
        tool->end = tool->start;
        tool->end.tm_year += 3;
        Normalise(tool->end);
        tool->endSet = true;
    }
    // Validity dates are written with four-digit years, in UTC.
    if (ValidityText(tool->start).size() != 14 || ValidityText(tool->end).size() != 14) {
        std::printf("Error. The validity period must end by the year %d.\n", LAST_YEAR);
        return false;
    }
    // A request has no issuer to supply a name, so its subject must come from -name, -cn or
    // -organization.
    if (tool->request && tool->subjectName.empty()) {
        std::printf("Error. The 'name' is mandatory for a certificate signing request.\n");
        return false;
    }
    return true;
}

// Prints a message for each missing argument without stopping, so the user sees the whole list in
// one run.
void CheckSign(KytMakeCert* tool)
{
    if (tool->inFile.empty())
        std::printf("Error. 'in' argument mandatory. csr file required.\n");
    if (tool->outBase.empty())
        std::printf("Error. 'out' certificate filename (without extension) required.\n");
    if (tool->issuerCert.empty())
        std::printf("Error. 'issuer-cert' ca certificate required.\n");
    if (tool->issuerKey.empty())
        std::printf("Error. 'issuer-key' ca private key required.\n");
}

// The random callback handed to key generation and to the signing writers. Its first argument must
// be the generator that Create seeded.
int Random(void* drbg, unsigned char* out, size_t length)
{
    return mbedtls_ctr_drbg_random(drbg, out, length);
}

// The encoded object: PEM text without its NUL, or the DER bytes that end the buffer.
template <typename WritePem, typename WriteDer>
bool Encode(KytMakeCert* tool, std::vector<unsigned char>& out, WritePem pem, WriteDer der)
{
    std::vector<unsigned char> buffer(OUTPUT_SIZE, 0);
    if (tool->encoding == ENCODING_PEM) {
        // The PEM writers return 0 on success and put text with a closing NUL at the front of the
        // buffer, so the length has to be measured.
        if (pem(buffer.data(), buffer.size()) != 0)
            return false;
        size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size());
        out.assign(buffer.begin(), buffer.begin() + static_cast<long>(length));
        return true;
    }
    // The DER writers return the length and fill the buffer from its end. A result of 500 in the
    // 8192-byte buffer means the bytes from offset 7692 on.
    int length = der(buffer.data(), buffer.size());
    if (length <= 0)
        return false;
    out.assign(buffer.end() - length, buffer.end());
    return true;
}

bool WriteFile(const char* path, const std::vector<unsigned char>& bytes)
{
    if (!path)
        return false;
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write, since fclose stands first in the expression.
    // Its result counts too, because buffered data may fail to reach the disk only then.
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

// Joins base name and extension, so "server" and "key" give "server.key". A path longer than the
// buffer is cut by snprintf.
std::string FileName(const KytMakeCert* tool, const char* extension)
{
    char name[4096];
    std::snprintf(name, sizeof(name), "%s.%s", tool->outBase.c_str(), extension);
    return name;
}

// Runs in dependent steps: seed the generator, generate the key, fix the serial, then fill either
// the request or the certificate writer. A failing step returns false and leaves the flags of
// finished steps set.
bool Create(KytMakeCert* tool)
{
    mbedtls_x509write_crt_set_md_alg(&tool->crt, MdType(tool->digest));
    // Must come before key generation, which draws its random numbers from this generator.
    if (mbedtls_ctr_drbg_seed(&tool->drbg, mbedtls_entropy_func, &tool->entropy, nullptr, 0) != 0)
        return false;
    // Setting up the context as RSA gives mbedtls_pk_rsa something to return. The size is tested
    // for being positive before the cast, which would turn a negative number into a huge one.
    if (mbedtls_pk_setup(&tool->key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 || tool->keySize <= 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(tool->key), Random, &tool->drbg, static_cast<unsigned>(tool->keySize),
                            65537) != 0)
        return false;
    // From here on the private key can be written, even if a later step fails.
    tool->keyReady = true;
    std::string serial = tool->serialText;
    // No serial option means a random 32-bit number, from 0 to 4294967295, turned into decimal
    // text so that both cases share the parsing below.
    if (serial.empty()) {
        uint32_t value = 0;
        if (winpr_RAND(reinterpret_cast<BYTE*>(&value), sizeof(value)) != 0)
            return false;
        serial = std::to_string(value);
    }
    // Option parsing does not look at the serial's characters, so text that is not a decimal
    // number makes the run fail here.
    if (mbedtls_mpi_read_string(&tool->serial, 10, serial.c_str()) != 0)
        return false;

    if (tool->request) {
        mbedtls_x509write_csr_set_md_alg(&tool->csr, MdType(tool->digest));
        // The writer stores the pointer to the key and uses it when the request is encoded, so the
        // key must stay in place until then.
        mbedtls_x509write_csr_set_key(&tool->csr, &tool->key);
        // Zero means that no usage was asked for, and the request then carries no such extension.
        if (tool->keyUsage &&
            mbedtls_x509write_csr_set_key_usage(&tool->csr, static_cast<unsigned char>(tool->keyUsage)) != 0)
            return false;
        if (tool->nsCertType &&
            mbedtls_x509write_csr_set_ns_cert_type(&tool->csr, static_cast<unsigned char>(tool->nsCertType)) != 0)
            return false;
        if (!SetNames(tool, &tool->csr.subject, nullptr))
            return false;
        // Set before the files are written, because KytMakeCert_WriteRequestFile refuses to work
        // without it. The key file comes first and stays on disk if the request cannot be written.
        tool->requestMade = true;
        if (!tool->live)
            return KytMakeCert_WritePrivateKeyFile(tool, FileName(tool, "key").c_str()) &&
                   KytMakeCert_WriteRequestFile(tool, FileName(tool, "csr").c_str());
        return true;
    }

    // Self-signed means that subject and issuer share one key and one name, so both sides of the
    // writer get the same values.
    if (tool->selfSigned && !tool->subjectName.empty()) {
        mbedtls_x509write_crt_set_subject_key(&tool->crt, &tool->key);
        mbedtls_x509write_crt_set_issuer_key(&tool->crt, &tool->key);
        if (!SetNames(tool, &tool->crt.subject, &tool->crt.issuer))
            return false;
    }
    // A certificate signed by an issuer is not completed: its writer gets neither keys nor names, so writing fails.
    if (mbedtls_x509write_crt_set_serial(&tool->crt, &tool->serial) != 0)
        return false;
    // Both strings are kept in variables so that their c_str pointers are valid during the call.
    std::string from = ValidityText(tool->start);
    std::string to = ValidityText(tool->end);
    if (mbedtls_x509write_crt_set_validity(&tool->crt, from.c_str(), to.c_str()) != 0)
        return false;
    // Marks the certificate as an authority and limits the chain below it: 1 allows one
    // intermediate authority between this certificate and the end certificate.
    if (tool->ca && mbedtls_x509write_crt_set_basic_constraints(&tool->crt, 1, tool->maxPathLen) != 0)
        return false;
    // Both identifiers are computed from the keys given to the writer above, so they are added
    // under the same condition and after it.
    if (tool->selfSigned && !tool->subjectName.empty() &&
        (mbedtls_x509write_crt_set_subject_key_identifier(&tool->crt) != 0 ||
         mbedtls_x509write_crt_set_authority_key_identifier(&tool->crt) != 0))
        return false;
    if (tool->keyUsage && mbedtls_x509write_crt_set_key_usage(&tool->crt, tool->keyUsage) != 0)
        return false;
    if (tool->nsCertType &&
        mbedtls_x509write_crt_set_ns_cert_type(&tool->crt, static_cast<unsigned char>(tool->nsCertType)) != 0)
        return false;
    tool->certificateMade = tool->selfSigned && !tool->subjectName.empty(); // else the writer holds no keys
    // A live run ends with the objects in memory; the caller then names the paths through the
    // write functions.
    if (!tool->live)
        return KytMakeCert_WritePrivateKeyFile(tool, FileName(tool, "key").c_str()) &&
               KytMakeCert_WriteCertificateFile(tool,
                                                FileName(tool, tool->encoding == ENCODING_PEM ? "pem" : "der").c_str());
    return true;
}

} // namespace

// Lists the operations by hand and the options from OPTIONS, so a new table row shows up in the
// usage without a change here.
void KytMakeCert_PrintUsage()
{
    std::printf("Usage: RoveDizi [operation] [options]\n");
    std::printf("%-15s\t%s\t%s\n", "operation:", "<create|request|sign|info|help>", "Default: create.");
    std::printf("\t%-15s\t%s\n", "create", "Create a certificate or a certificate signing request.");
    std::printf("\t%-15s\t%s\n", "sign", "Sign a certificate.");
    std::printf("\t%-15s\t%s\n", "info", "Print the informations of a given certificate.");
    std::printf("\t%-15s\t%s\n", "help", "Print help.");
    std::printf("options:\n");
    for (const Option& option : OPTIONS) {
        // printf needs a real string for %s, so a missing help text is replaced by an empty one.
        const char* help = option.help ? option.help : "";
        if (!option.hasValue) {
            std::printf(" -%-15s\t%s\n", option.name, help);
            continue;
        }
        std::printf(" -%-15s", option.name);
        if (option.valueForm)
            std::printf(" %s", option.valueForm);
        std::printf("\t%s\n", help);
    }
}

// Parses and checks everything before returning, so a returned tool is ready for the create
// operation. On failure the tool is deleted here and the caller gets NULL with the messages
// already printed.
KytMakeCert* KytMakeCert_New(int argc, char** argv)
{
    if (argc < 0 || (argc > 0 && !argv))
        return nullptr;
    KytMakeCert* tool = new (std::nothrow) KytMakeCert;
    if (!tool)
        return nullptr;
    std::map<int, std::string> present;
    // The order matters: the options are stored only after the whole vector was parsed, and a call
    // without arguments goes straight to the usage.
    bool ok = argc > 1 && ParseArguments(tool, argc, argv, present) && ApplyOptions(tool, present) &&
              tool->operation != OPERATION_HELP;
    if (!ok) {
        KytMakeCert_PrintUsage();
        delete tool;
        return nullptr;
    }
    // CheckCreate prints its own specific message, so the general usage is left out here.
    if (tool->operation == OPERATION_CREATE && !CheckCreate(tool, present)) {
        delete tool;
        return nullptr;
    }
    if (tool->operation == OPERATION_SIGN) {
        CheckSign(tool);
        std::fprintf(stderr, "unimplemented operation\n");
        delete tool;
        return nullptr;
    }
    if (tool->operation == OPERATION_INFO) {
        std::fprintf(stderr, "unimplemented operation\n");
        delete tool;
        return nullptr;
    }
    return tool;
}

// Meant to run once for a tool: a second run after the key was made fails, as mbedtls_pk_setup
// refuses a context that is already set up.
bool KytMakeCert_Process(KytMakeCert* tool)
{
    if (!tool)
        return false;
    if (tool->operation != OPERATION_CREATE) {
        std::fprintf(stderr, "unimplemented operation\n");
        return false;
    }
    return Create(tool);
}

// Replaces the base name from the out option. It has to be called before KytMakeCert_Process to
// affect the files written there; the write functions take their own path.
bool KytMakeCert_SetOutputFileName(KytMakeCert* tool, const char* baseName)
{
    if (!tool || !baseName)
        return false;
    tool->outBase = baseName;
    return true;
}

// Works once the key exists, whether a certificate or a request was asked for. The lambdas give
// Encode both forms, and it calls the one that the encoding selects.
bool KytMakeCert_WritePrivateKeyFile(KytMakeCert* tool, const char* path)
{
    if (!tool || !tool->keyReady)
        return false;
    std::vector<unsigned char> bytes;
    bool ok = Encode(
        tool, bytes, [&](unsigned char* b, size_t n) { return mbedtls_pk_write_key_pem(&tool->key, b, n); },
        [&](unsigned char* b, size_t n) { return mbedtls_pk_write_key_der(&tool->key, b, n); });
    return ok && WriteFile(path, bytes);
}

// The certificate is signed while it is encoded, so this call needs the key and the seeded
// generator still in place inside the tool.
bool KytMakeCert_WriteCertificateFile(KytMakeCert* tool, const char* path)
{
    if (!tool || !tool->certificateMade)
        return false;
    std::vector<unsigned char> bytes;
    bool ok = Encode(
        tool, bytes,
        [&](unsigned char* b, size_t n) { return mbedtls_x509write_crt_pem(&tool->crt, b, n, Random, &tool->drbg); },
        [&](unsigned char* b, size_t n) { return mbedtls_x509write_crt_der(&tool->crt, b, n, Random, &tool->drbg); });
    return ok && WriteFile(path, bytes);
}

// As with the certificate, the signature is made during encoding. A tool that built a certificate
// instead has requestMade false and is refused.
bool KytMakeCert_WriteRequestFile(KytMakeCert* tool, const char* path)
{
    if (!tool || !tool->requestMade)
        return false;
    std::vector<unsigned char> bytes;
    bool ok = Encode(
        tool, bytes,
        [&](unsigned char* b, size_t n) { return mbedtls_x509write_csr_pem(&tool->csr, b, n, Random, &tool->drbg); },
        [&](unsigned char* b, size_t n) { return mbedtls_x509write_csr_der(&tool->csr, b, n, Random, &tool->drbg); });
    return ok && WriteFile(path, bytes);
}

// The destructor releases the mbed TLS contexts, and NULL is accepted because deleting it does
// nothing.
void KytMakeCert_Free(KytMakeCert* tool)
{
    delete tool;
}
