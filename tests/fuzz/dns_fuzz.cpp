// DNS replies arrive from any host on the network: the decoder must refuse what it cannot read.
#include "rtc/dns.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto message = std::make_unique<KytDnsMessage>();
    if (KytDns_Decode(data, size, message.get())) {
        // What decodes must encode again.
        std::vector<uint8_t> out(64 * 1024);
        KytDns_Encode(message.get(), out.data(), out.size());
        for (const KytDnsRecord& answer : message->answers)
            KytDns_IsIPv4Answer(&answer, true);
    }
    return 0;
}
