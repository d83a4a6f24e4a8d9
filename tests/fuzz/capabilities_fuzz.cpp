// Reads untrusted bytes as a CAPABILITIES body on a viewer's and a sharer's capabilities object, looks the received
// capsets up, and writes what was read back out. A body that reads is written, read again and written again: the
// second encoding must equal the first (the writer normalises once, then is stable), else the run aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/capabilities.h"
#include "utils/stream.h"

namespace {

// Writes the remote list of the object into a fresh growable stream; the bytes, or empty when the write fails.
std::vector<uint8_t> WriteRemote(KytCapabilities* capabilities)
{
    KytStream out{};
    std::vector<uint8_t> bytes;
    if (!KytStream_Init(&out, nullptr, 64, true))
        return bytes;
    KytProtoCapabilitiesMsg msg{};
    msg.list = KytCapabilities_GetRemoteList(capabilities);
    if (KytProto_WriteCapabilitiesMsg(&out, &msg) == 1)
        bytes.assign(out.buffer, out.buffer + KytStream_GetPosition(&out));
    KytStream_Uninit(&out);
    return bytes;
}

int ReadBody(KytCapabilities* capabilities, std::vector<uint8_t>& bytes)
{
    KytStream s{};
    s.buffer = s.pointer = bytes.empty() ? nullptr : bytes.data();
    s.length = s.capacity = bytes.size();
    return KytCapabilities_Recv(capabilities, &s);
}

void Lookups(KytCapabilities* capabilities)
{
    for (uint16_t code = 0; code < 8; ++code) {
        KytCapabilities_GetAccessControlDef(capabilities, code);
        KytCapabilities_GetInputActionDef(capabilities, code);
    }
    KytCapabilities_GetRemoteCapset(capabilities, KYT_CAPSET_UPDATE);
    const KytUpdateCapset& update = KytCapabilities_GetRemoteCapsets(capabilities)->update;
    KytCodecDef codecs[KYT_CAPSET_MAX_CODECS];
    std::memcpy(codecs, update.codecs, sizeof(codecs));
    KytProto_FindCodecDef(codecs, update.codecCount, KYT_CODEC_JPEG);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (uint8_t side : {KYT_CAPABILITIES_VIEWER, KYT_CAPABILITIES_SHARER}) {
        KytCapabilities* capabilities = KytCapabilities_New(side);
        if (!capabilities)
            return 0;
        std::vector<uint8_t> bytes(data, data + size);
        const int result = ReadBody(capabilities, bytes);
        Lookups(capabilities);
        std::vector<uint8_t> first = WriteRemote(capabilities);
        if (result == 1 && !first.empty()) {
            KytCapabilities* again = KytCapabilities_New(side);
            if (again) {
                if (ReadBody(again, first) != 1 || WriteRemote(again) != first)
                    std::abort();
                KytCapabilities_Free(again);
            }
        }
        KytCapabilities_Free(capabilities);
    }
    return 0;
}
