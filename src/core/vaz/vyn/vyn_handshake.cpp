#include "core/vaz/vyn/vyn_handshake.h"

// Bodies follow.
namespace {
RequestError NotYet() { return RequestError{RequestErrorKind::NotImplemented, 0}; }
} // namespace

std::string VynHandshake_ConnectRequest(const VynCandidate&, uint32_t) { return {}; }
std::string VynHandshake_AcceptRequest(const VynCandidate&, uint32_t) { return {}; }
std::string VynHandshake_ConnectPath(const VynCandidate&) { return {}; }
std::string VynHandshake_AcceptPath(const VynCandidate&) { return {}; }
const char* VynHttp_ReasonPhrase(uint16_t) { return "Unexpected reason"; }
std::optional<VynHttpMethod> VynHttp_MethodFromName(std::string_view) { return std::nullopt; }
std::vector<std::string_view> VynHttp_SplitLines(std::string_view) { return {}; }
std::optional<std::pair<std::string_view, std::string_view>> VynHttp_SplitHeaderLine(std::string_view)
{
    return std::nullopt;
}
std::optional<std::string_view> VynHttp_FindHeader(const std::vector<std::string_view>&, std::string_view)
{
    return std::nullopt;
}
pki::Result<VynReply, RequestError> VynReply_Read(const uint8_t*, size_t, uint32_t, bool) { return pki::Err{NotYet()}; }
pki::Result<std::string, RequestError> VynReply_Write(uint16_t, uint32_t) { return pki::Err{NotYet()}; }
pki::Result<VynIncomingRequest, RequestError> VynIncomingRequest_Read(const uint8_t*, size_t)
{
    return pki::Err{NotYet()};
}
pki::Result<VynConnection, RequestError> VynCandidate_Connect(VynCandidate&, uint32_t, uint32_t, kyt_event)
{
    return pki::Err{NotYet()};
}
pki::Result<VynConnection, RequestError> VynCandidate_Accept(VynCandidate&, uint32_t, uint32_t, kyt_event)
{
    return pki::Err{NotYet()};
}
bool VynAssociation_TakeIncoming(KytAcceptor*) { return false; }
