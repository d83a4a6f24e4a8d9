#include "core/vaz/vyn/vyn_frame.h"

std::optional<uint8_t> VynFrame_ParseMask(const char*) { return std::nullopt; }
uint8_t VynFrame_Mask() { return VYN_FRAME_DEFAULT_MASK; }
bool VynFrame_AppendMasked(std::vector<uint8_t>&, uint8_t, std::vector<uint8_t>&) { return false; }
bool VynFrame_Append(std::vector<uint8_t>&, std::vector<uint8_t>&) { return false; }
bool VynBio_WriteAll(KytBio*, const uint8_t*, size_t) { return false; }
int VynFrame_ReadSome(KytBio*, size_t, uint32_t, kyt_event, std::vector<uint8_t>&) { return 0; }
pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Read(KytBio*, uint32_t, kyt_event)
{
    return pki::Err{RequestError{RequestErrorKind::NotImplemented, 0}};
}
pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Decode(const uint8_t*, size_t)
{
    return pki::Err{RequestError{RequestErrorKind::NotImplemented, 0}};
}
