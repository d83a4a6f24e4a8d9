#include "app/certificate_window.h"

#include "rtc/cert.h"
#include "rtc/certinfo.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <cstdio>
#include <string>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytCertificateWindow";
constexpr const char* TIME_FORMAT = "%FT%TZ";
constexpr size_t TIME_SIZE = 128;
constexpr size_t KEY_SIZE_TEXT = 16;

const char* T(const char* key)
{
    const char* text = KytT(key);
    return text && *text ? text : key;
}

struct NameRow {
    int kind;
    const char* key;
};
// The attributes of a name, in the order they are listed.
constexpr NameRow NAME_ROWS[] = {
    {KYT_CERT_INFO_NAME_C, "distinguishedName.country"},  {KYT_CERT_INFO_NAME_ST, "distinguishedName.state"},
    {KYT_CERT_INFO_NAME_L, "distinguishedName.locality"}, {KYT_CERT_INFO_NAME_O, "distinguishedName.organization"},
    {KYT_CERT_INFO_NAME_OU, "distinguishedName.orgunit"}, {KYT_CERT_INFO_NAME_CN, "distinguishedName.common"},
};

struct UsageRow {
    int bit;
    const char* key;
};
// The key-usage bits (mbed TLS values), in the order they are listed.
constexpr UsageRow USAGE_ROWS[] = {
    {0x80, "wndCertificateDetails.lblKeyUsageDigitalSig"},
    {0x40, "wndCertificateDetails.lblKeyUsageNonRepudiation"},
    {0x20, "wndCertificateDetails.lblKeyUsageKeyEncipherment"},
    {0x10, "wndCertificateDetails.lblKeyUsageDataEncipherment"},
    {0x08, "wndCertificateDetails.lblKeyUsageKeyAgreement"},
    {0x04, "wndCertificateDetails.lblKeyUsageKeyCertSign"},
    {0x02, "wndCertificateDetails.lblKeyUsageCRLSign"},
    {0x01, "wndCertificateDetails.lblKeyUsageOnlyEncipher"},
    {0x8000, "wndCertificateDetails.lblKeyUsageOnlyDecipher"},
};

const char* T_P_OR(const char* key, int count)
{
    const char* text = KytT_P(key, count);
    return text && *text ? text : key;
}

std::string Or(const char* text)
{
    return text ? text : "";
}

KytCertificateDetailGroup NameGroup(const char* header, const KytCertInfo* info, bool subject)
{
    KytCertificateDetailGroup group{T(header), {}};
    for (const NameRow& row : NAME_ROWS) {
        const char* value =
            subject ? KytCertInfo_GetSubjectValue(info, row.kind) : KytCertInfo_GetIssuerValue(info, row.kind);
        if (value)
            group.rows.emplace_back(T(row.key), value);
    }
    return group;
}

std::string TimeText(const KytCertInfo* info, bool after)
{
    char buffer[TIME_SIZE] = {};
    const int n = after ? KytCertInfo_FormatNotAfter(info, buffer, sizeof(buffer), TIME_FORMAT)
                        : KytCertInfo_FormatNotBefore(info, buffer, sizeof(buffer), TIME_FORMAT);
    return n > 0 ? std::string(buffer) : std::string();
}

} // namespace

std::vector<const KytCert*> KytCertificateWindow_TreeOrder(const KytCert* chain, const KytCert* trustChain,
                                                           const KytCrl* crl, const char* expectedName)
{
    std::vector<const KytCert*> own;
    for (const KytCert* c = chain; c && KytCert_Count(c) > 0; c = KytCert_Next(c))
        own.push_back(c);
    std::vector<const KytCert*> trusted;
    if (expectedName && trustChain && KytCert_Verify(chain, nullptr, nullptr, expectedName) != 0 &&
        KytCert_Verify(chain, trustChain, crl, expectedName) == 0)
        for (const KytCert* c = trustChain; c && KytCert_Count(c) > 0; c = KytCert_Next(c))
            trusted.push_back(c);
    // From the root down: the trust chain's certificates (last first), then the chain's (the peer's own last).
    std::vector<const KytCert*> order(trusted.rbegin(), trusted.rend());
    order.insert(order.end(), own.rbegin(), own.rend());
    return order;
}

std::vector<KytCertificateDetailGroup> KytCertificateWindow_Details(const KytCertInfo* info)
{
    std::vector<KytCertificateDetailGroup> groups;
    if (!info)
        return groups;
    groups.push_back(NameGroup("wndCertificateDetails.lblSubjectName", info, true));
    groups.push_back(NameGroup("wndCertificateDetails.lblIssuerName", info, false));
    groups.push_back({"",
                      {{T("wndCertificateDetails.lblSerialNumber"), Or(KytCertInfo_GetSerialNumber(info))},
                       {T("wndCertificateDetails.lblVersion"), std::to_string(KytCertInfo_GetVersion(info))},
                       {T("wndCertificateDetails.lblSigAlgorithm"), Or(KytCertInfo_GetSignatureAlgorithm(info))}}});
    groups.push_back({"",
                      {{T("wndCertificateDetails.lblNotValidBefore"), TimeText(info, false)},
                       {T("wndCertificateDetails.lblNotValidAfter"), TimeText(info, true)}}});
    const int bits = KytCertInfo_GetKeySize(info);
    char keySize[KEY_SIZE_TEXT] = {};
    std::snprintf(keySize, sizeof(keySize), "%d %s", bits, T_P_OR("size.bit", bits));
    groups.push_back({T("wndCertificateDetails.lblPublicKeyInfo"),
                      {{T("wndCertificateDetails.lblPublicKeyAlgorithm"), Or(KytCertInfo_GetKeyType(info))},
                       {T("wndCertificateDetails.lblPublicKeyBitSize"), keySize}}});
    const int usage = KytCertInfo_GetKeyUsage(info);
    if (usage >= 0) {
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblKeyUsage"), {}};
        for (const UsageRow& row : USAGE_ROWS)
            if (usage & row.bit)
                group.rows.emplace_back(T(row.key), "");
        groups.push_back(std::move(group));
    }
    const int names = KytCertInfo_GetSubjectAltNameCount(info);
    if (names >= 0) {
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblSubjectAltName"), {}};
        for (int i = 0; i < names; ++i)
            group.rows.emplace_back(T("wndCertificateDetails.lblDNSName"), Or(KytCertInfo_GetSubjectAltName(info, i)));
        groups.push_back(std::move(group));
    }
    const int pathLength = KytCertInfo_GetPathLenConstraint(info);
    if (pathLength >= 0) {
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblBasicConstraints"), {}};
        group.rows.emplace_back(T("wndCertificateDetails.lblIsCertAuthority"),
                                T(KytCertInfo_GetBasicConstraintsCA(info) ? "lblYes" : "lblNo"));
        // The document keeps mbed TLS's count, one more than the constraint.
        if (pathLength - 1 > 0)
            group.rows.emplace_back(T("wndCertificateDetails.lblMaxPathLength"), std::to_string(pathLength - 1));
        groups.push_back(std::move(group));
    }
    const int usages = KytCertInfo_GetExtendedKeyUsageCount(info);
    if (usages >= 0) {
        KytCertificateDetailGroup group{T("wndCertificateDetails.lblExtKeyUsage"), {}};
        for (int i = 0; i < usages; ++i)
            group.rows.emplace_back(Or(KytCertInfo_GetExtendedKeyUsage(info, i)), "");
        groups.push_back(std::move(group));
    }
    groups.push_back({T("wndCertificateDetails.lblFingerprints"),
                      {{T("hashFunctions.sha256"), Or(KytCertInfo_GetSha256Fingerprint(info))},
                       {T("hashFunctions.sha1"), Or(KytCertInfo_GetSha1Fingerprint(info))}}});
    return groups;
}

KytCertificateWindow* KytCertificateWindow_New(HWND, const KytCert*, const KytCert*, const KytCrl*, const char*)
{
    KYT_LOG_W(TAG, "KytCertificateWindow_New: the window cannot be built");
    return nullptr;
}

int KytCertificateWindow_RunDialog(KytCertificateWindow* window)
{
    return window ? 0 : -1;
}

HWND KytCertificateWindow_GetHandle(const KytCertificateWindow*)
{
    return nullptr;
}
