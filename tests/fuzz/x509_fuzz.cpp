// PEM text and the X.509 records read from it come from files and peers: any bytes may reach the PEM parser. The
// first byte chooses the reader, the rest is its input. What parses must write back to a text that parses to the
// same value.
#include "pki/x509/pem.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void FuzzPem(std::string_view text)
{
    auto pem = pki::x509::Pem::parse(text);
    if (!pem) {
        (void)pem.error().text();
        return;
    }
    auto again = pki::x509::Pem::parse(pem->to_text());
    if (!again || !(*again == *pem))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 1) {
    default:
        FuzzPem(text);
        break;
    }
    return 0;
}
