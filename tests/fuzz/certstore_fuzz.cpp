// The certificate-exception file and PEM bundles are read from disk, where anything may have been written.
#include "rtc/cert.h"
#include "rtc/certstore.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    KytCertException* head = nullptr;
    if (KytCertException_ParseBuffer(&head, text.c_str()) >= 0) {
        char* written = KytCertException_ListToString(head);
        std::free(written);
    }
    KytCertException_FreeList(&head);

    KytPem_CountCerts(text.c_str());
    size_t count = 0;
    char** blocks = KytPem_SplitCerts(text.c_str(), &count);
    std::free(blocks);
    return 0;
}
