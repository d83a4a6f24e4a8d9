// Reads untrusted bytes as the replies of the version-3 broker calls that are read outside the records: the PKI
// service's base64 certificate and the provider-token object of a peer-id request. A certificate that reads must
// write back to PEM and read again to the same certificate, else the run aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/vaz/vaz_api_v3.h"
#include "pki/x509/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vaz::v3_detail::ReadProviderToken(text);
    auto certificate = vaz::v3_detail::ReadCertificateReply(text);
    if (certificate) {
        auto pem = certificate.value().to_pem();
        if (pem) {
            auto again = pki::x509::Certificate::from_pem(pem.value());
            if (!again || !(again.value() == certificate.value()))
                std::abort();
        }
    }
    return 0;
}
