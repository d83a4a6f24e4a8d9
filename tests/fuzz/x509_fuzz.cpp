// PEM text and the X.509 records read from it come from files and peers: any bytes may reach the PEM parser, the
// key readers, the name reader and the certification-request reader. The first byte chooses the reader, the rest
// is its input. What reads must write back, and what it writes must read back to the same value.
#include "pki/asn1/element_cursor.h"
#include "pki/x509/algorithm_identifier.h"
#include "pki/x509/certification_request.h"
#include "pki/x509/keys.h"
#include "pki/x509/name.h"
#include "pki/x509/pem.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

using namespace pki::x509;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void FuzzPem(std::string_view text)
{
    auto pem = Pem::parse(text);
    if (!pem) {
        (void)pem.error().text();
        return;
    }
    auto again = Pem::parse(pem->to_text());
    Check(again && *again == *pem);
    // Whatever the label, the key readers take the block or say why.
    auto private_key = PrivateKey::from_pem(*pem);
    if (private_key)
        (void)private_key->to_public_key();
    else
        (void)private_key.error().text();
    auto public_key = PublicKey::from_pem(*pem);
    if (!public_key)
        (void)public_key.error().text();
    auto request = CertificationRequest::from_pem(*pem);
    if (!request)
        (void)request.error().text();
}

// A record read from DER writes without failing and reads back to itself.
template <typename T> void FuzzRecord(std::span<const uint8_t> der)
{
    auto value = pki::der::from_der<T>(der);
    if (!value) {
        (void)value.error().to_string();
        return;
    }
    auto written = pki::der::to_bytes(*value);
    Check(bool(written));
    auto again = pki::der::from_der<T>(*written);
    Check(again && *again == *value);
}

void FuzzName(std::span<const uint8_t> der)
{
    FuzzRecord<Name>(der);
    auto name = pki::der::from_der<Name>(der);
    if (!name)
        return;
    (void)name->text();
    if (const DirectoryString* common_name = find_common_name(*name))
        (void)to_utf8_lossy(*common_name).view();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 8) {
    case 0:
        FuzzPem(text);
        break;
    case 1:
        FuzzRecord<SubjectPublicKeyInfo>(rest);
        break;
    case 2:
        FuzzRecord<PrivateKeyInfo>(rest);
        break;
    case 3:
        FuzzRecord<RSAPrivateKey>(rest);
        break;
    case 4:
        FuzzRecord<RSAPublicKey>(rest);
        break;
    case 5:
        FuzzName(rest);
        break;
    case 6:
        FuzzRecord<CertificationRequest>(rest);
        break;
    case 7:
        FuzzRecord<AlgorithmIdentifier>(rest);
        break;
    }
    return 0;
}
