#include "pki_fixture.h"

#include "rtc/crypto.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <ctime>
#include <vector>

namespace kyt_test {
namespace {

struct FixtureRng {
    mbedtls_ctr_drbg_context drbg;
    FixtureRng()
    {
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_f_rng, nullptr, nullptr, 0);
    }
    ~FixtureRng() { mbedtls_ctr_drbg_free(&drbg); }
};

std::string TimeText(std::time_t moment)
{
    std::tm utc{};
    gmtime_r(&moment, &utc);
    char text[16] = {};
    std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &utc);
    return text;
}

} // namespace

mbedtls_ctr_drbg_context* Drbg()
{
    static FixtureRng rng;
    return &rng.drbg;
}

KytPkey* GenerateEcKey()
{
    KytPkey* key = KytPkey_New();
    mbedtls_pk_context* pk = KytPkey_GetHandle(key);
    if (!pk || mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*pk), mbedtls_ctr_drbg_random, Drbg()) != 0) {
        KytPkey_Free(key);
        return nullptr;
    }
    return key;
}

KytPkey* GenerateRsaKey()
{
    KytPkey* key = KytPkey_New();
    mbedtls_pk_context* pk = KytPkey_GetHandle(key);
    if (!pk || mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(*pk), mbedtls_ctr_drbg_random, Drbg(), 1024, 65537) != 0) {
        KytPkey_Free(key);
        return nullptr;
    }
    return key;
}

std::string MakeCertPem(const KytPkey* subjectKey, const KytPkey* issuerKey, const CertRequest& request)
{
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    std::vector<unsigned char> pem(4096, 0);
    bool ok =
        subjectKey && issuerKey && mbedtls_mpi_lset(&serial, request.serial) == 0 &&
        mbedtls_x509write_crt_set_serial(&crt, &serial) == 0 &&
        mbedtls_x509write_crt_set_validity(&crt, TimeText(request.from).c_str(), TimeText(request.to).c_str()) == 0 &&
        mbedtls_x509write_crt_set_subject_name(&crt, request.subject.c_str()) == 0 &&
        mbedtls_x509write_crt_set_issuer_name(&crt, request.issuer.c_str()) == 0 &&
        (!request.ca || mbedtls_x509write_crt_set_basic_constraints(&crt, 1, -1) == 0);
    if (ok) {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_subject_key(&crt, KytPkey_GetHandle(subjectKey));
        mbedtls_x509write_crt_set_issuer_key(&crt, KytPkey_GetHandle(issuerKey));
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        ok = mbedtls_x509write_crt_pem(&crt, pem.data(), pem.size(), mbedtls_ctr_drbg_random, Drbg()) == 0;
    }
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    return ok ? std::string(reinterpret_cast<const char*>(pem.data())) : std::string();
}

KytCert* MakeIdentity(const std::string& commonName)
{
    KytPkey* key = GenerateEcKey();
    if (!key)
        return nullptr;
    CertRequest request;
    request.subject = request.issuer = "CN=" + commonName;
    const std::string pem = MakeCertPem(key, key, request);
    KytCert* cert = pem.empty() ? nullptr : KytCert_LoadPemData(pem.c_str());
    if (!cert) {
        KytPkey_Free(key);
        return nullptr;
    }
    KytCert_SetPkey(cert, key);
    return cert;
}

} // namespace kyt_test
