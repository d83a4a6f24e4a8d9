// A certificate as a key/value document for display: a JSON object addressed by dotted paths ("validity.notAfter"
// is the member "notAfter" of the object "validity"), filled from the first certificate of a KytCert with the
// version, serial number, signature, issuer and subject by attribute, validity, public key, the common extensions
// and the SHA-1 and SHA-256 fingerprints. Members the certificate does not yield are left out.
//
// Paths: "signatureAlgorithm", "signatureValue", "version", "serialNumber", "issuer", "validity.notBefore",
// "validity.notAfter" (objects of "year", "mon", "day", "hour", "min", "sec", UTC, month 1 to 12), "subject",
// "subjectPublicKeyInfo.keySize", "subjectPublicKeyInfo.keyType", "certificateExtensions.keyUsage",
// "certificateExtensions.subjectAlternativeName" (the DNS names), "certificateExtensions.basicConstraints.cA",
// "certificateExtensions.basicConstraints.pathLenConstraint" (the pathLenConstraint plus one, only when positive),
// "certificateExtensions.extendedKeyUsage" (descriptions), "fingerprints.SHA-1", "fingerprints.SHA-256" (upper-case
// hex). A name object holds "raw" (the one-line text) and one member per attribute short name, a later attribute of
// a name replacing an earlier one.
//
// An info object belongs to one thread (the dialog that made it).
#pragma once

#include "rtc/cert.h"

#include <cstddef>
#include <cstdint>

struct KytCertInfo;

// Extension flags of the document: mbed TLS's extension-type bits (MBEDTLS_X509_EXT_*), of which the window shows
// these four.
constexpr uint32_t KYT_CERT_INFO_EXT_KEY_USAGE = 0x004;
constexpr uint32_t KYT_CERT_INFO_EXT_SUBJECT_ALT_NAME = 0x020;
constexpr uint32_t KYT_CERT_INFO_EXT_BASIC_CONSTRAINTS = 0x100;
constexpr uint32_t KYT_CERT_INFO_EXT_EXTENDED_KEY_USAGE = 0x800;

// Name kinds of the issuer and subject getters.
enum KytCertInfoNameKind : int {
    KYT_CERT_INFO_NAME_RAW = 0,
    KYT_CERT_INFO_NAME_C = 1,
    KYT_CERT_INFO_NAME_O = 2,
    KYT_CERT_INFO_NAME_OU = 3,
    KYT_CERT_INFO_NAME_L = 4,
    KYT_CERT_INFO_NAME_ST = 5,
    KYT_CERT_INFO_NAME_CN = 6,
};

KytCertInfo* KytCertInfo_New(); // an empty document; NULL on failure
void KytCertInfo_Free(KytCertInfo* info);
// Fills the document from the first certificate; 1, or -1 for a missing argument or a certificate that does not
// parse.
int KytCertInfo_Load(KytCertInfo* info, const KytCert* certificate);

int KytCertInfo_GetVersion(const KytCertInfo* info); // 0 when absent
int KytCertInfo_GetKeySize(const KytCertInfo* info); // 0 when absent
// Texts owned by the document; NULL when absent.
const char* KytCertInfo_GetSerialNumber(const KytCertInfo* info);
const char* KytCertInfo_GetSignatureAlgorithm(const KytCertInfo* info);
const char* KytCertInfo_GetKeyType(const KytCertInfo* info);
const char* KytCertInfo_GetSha1Fingerprint(const KytCertInfo* info);
const char* KytCertInfo_GetSha256Fingerprint(const KytCertInfo* info);
const char* KytCertInfo_GetIssuerValue(const KytCertInfo* info, int kind);
const char* KytCertInfo_GetSubjectValue(const KytCertInfo* info, int kind);

// The extensions the certificate carries, as mbed TLS's extension-type bits (the four above among them); 0 for a
// missing or empty document.
uint32_t KytCertInfo_GetExtensions(const KytCertInfo* info);
int KytCertInfo_GetKeyUsage(const KytCertInfo* info);            // -1 without the extension
bool KytCertInfo_GetBasicConstraintsCA(const KytCertInfo* info); // false without basic constraints
// The stored path length, 0 with basic constraints but without it, -1 without the extension.
int KytCertInfo_GetPathLenConstraint(const KytCertInfo* info);
int KytCertInfo_GetSubjectAltNameCount(const KytCertInfo* info);                 // -1 without the extension
int KytCertInfo_GetExtendedKeyUsageCount(const KytCertInfo* info);               // -1 without the extension
const char* KytCertInfo_GetSubjectAltName(const KytCertInfo* info, int index);   // NULL outside the list
const char* KytCertInfo_GetExtendedKeyUsage(const KytCertInfo* info, int index); // NULL outside the list

// The start or end of validity (the certificate's UTC fields, no zone conversion) through strftime: its count, -1
// for a missing info or buffer.
int KytCertInfo_FormatNotBefore(const KytCertInfo* info, char* buffer, size_t size, const char* format);
int KytCertInfo_FormatNotAfter(const KytCertInfo* info, char* buffer, size_t size, const char* format);
// Writes the certificate's DER bytes to the file; true when written.
bool KytCertInfo_SaveToFile(const KytCertInfo* info, const char* path);

// The distinguished-name object at the path ("issuer" or "subject") from a parsed name.
void KytCertInfo_SetDistinguishedNameValue(KytCertInfo* info, const char* path, const mbedtls_x509_name* name);
// The extended-key-usage array from the certificate's purpose OIDs.
void KytCertInfo_SetExtendedKeyUsageValue(KytCertInfo* info, const mbedtls_x509_sequence* usages);

// The document's dotted-path access, as the getters use it.
// Sets a text at the path, creating the objects on the way (a non-object on the way is replaced); false for an
// empty path, an empty path part or a NULL argument.
bool KytCertInfo_DotSetString(KytCertInfo* info, const char* path, const char* value);
// The text at the path; NULL when a part is missing or the member is no text.
const char* KytCertInfo_DotGetString(const KytCertInfo* info, const char* path);
// The whole document as compact JSON (free()); NULL on failure.
char* KytCertInfo_Serialize(const KytCertInfo* info);
