// Certificates shown in the certificate dialogs come from peers: any DER may reach the document builder, and any
// dotted path its JSON accessors. The first byte chooses the mode.
#include "rtc/cert.h"
#include "rtc/certinfo.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Drives one certificate-info object down one of two routes and frees it at the end. An odd first
// byte stores and reads strings under paths cut from the input; an even one reads the rest as a
// certificate and, if that loads, queries the object. Results are not compared, so only a crash, a
// hang or a sanitizer report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    KytCertInfo* info = KytCertInfo_New();
    if (!info)
        return 0;
    if (data[0] & 1) {
        // Dotted paths: the rest split at NUL bytes into path/value pairs, then every path read back.
        std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
        size_t start = 0;
        std::string previous;
        // The bound is inclusive, so an empty rest still gives one empty path. Each part is a path
        // first and the next path's value after: for the bytes a, NUL, b, path a gets an empty
        // string, path b gets a, and start becomes 4, past the size of 3, which ends the loop.
        while (start <= rest.size()) {
            size_t end = rest.find('\0', start);
            if (end == std::string::npos)
                end = rest.size();
            std::string part = rest.substr(start, end - start);
            KytCertInfo_DotSetString(info, part.c_str(), previous.c_str());
            KytCertInfo_DotGetString(info, part.c_str());
            previous = part;
            start = end + 1;
        }
        char* json = KytCertInfo_Serialize(info);
        std::free(json);
    } else {
        KytCert* cert = KytCert_LoadData(data + 1, size - 1, 1);
        if (cert && KytCertInfo_Load(info, cert) == 1) {
            KytCertInfo_GetVersion(info);
            KytCertInfo_GetKeySize(info);
            KytCertInfo_GetSerialNumber(info);
            KytCertInfo_GetSignatureAlgorithm(info);
            KytCertInfo_GetKeyType(info);
            KytCertInfo_GetSha1Fingerprint(info);
            KytCertInfo_GetSha256Fingerprint(info);
            for (int kind = -1; kind <= 7; ++kind) {
                KytCertInfo_GetIssuerValue(info, kind);
                KytCertInfo_GetSubjectValue(info, kind);
            }
            KytCertInfo_GetKeyUsage(info);
            KytCertInfo_GetBasicConstraintsCA(info);
            KytCertInfo_GetPathLenConstraint(info);
            // With a count of 2 this asks for -1, 0, 1 and 2, so a negative index and one equal to
            // the count are tried too.
            for (int i = -1; i <= KytCertInfo_GetSubjectAltNameCount(info); ++i)
                KytCertInfo_GetSubjectAltName(info, i);
            for (int i = -1; i <= KytCertInfo_GetExtendedKeyUsageCount(info); ++i)
                KytCertInfo_GetExtendedKeyUsage(info, i);
            char buffer[64];
            KytCertInfo_FormatNotBefore(info, buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S");
            KytCertInfo_FormatNotAfter(info, buffer, sizeof(buffer), "%c");
            char* json = KytCertInfo_Serialize(info);
            std::free(json);
        }
        KytCert_Free(cert);
    }
    KytCertInfo_Free(info);
    return 0;
}
