// Reads untrusted bytes as a candidate URL and as the peer's description and a relay's candidate list of a relay
// association. Every candidate that reads must write a candidate URL text that reads again to the same transport,
// host, port and kind, else the run aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/vaz/vyn/vyn_association.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto url = VynUrl_Parse(text)) {
        VynCandidate candidate;
        candidate.url = *url;
        candidate.kind = VynUrl_KindFromQuery(*url);
        const auto again = VynUrl_Parse(VynCandidate_UrlText(candidate));
        if (!again || again->scheme != url->scheme || again->host != url->host || again->port != url->port ||
            VynUrl_KindFromQuery(*again) != candidate.kind)
            std::abort();
        (void)VynUrl_ToString(*url);
    }
    VynAssociation association(*vaz::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff"), VynRole::Client);
    association.set_remote_description(text);
    (void)association.add_relay_candidates(text);
    (void)association.add_host_candidates(text);
    (void)association.add_relay_servers(text);
    (void)association.local_description();
    return 0;
}
