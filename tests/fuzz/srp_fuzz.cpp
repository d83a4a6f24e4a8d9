// Runs the SRP message readers of both wire forms over untrusted bytes, writes what they read back, and feeds the
// bytes to the server's identity reader and to the transcript and MAC check, freeing everything they allocate.
#include <cstddef>
#include <cstdint>

#include "auth/srp.h"
#include "utils/stream.h"

namespace {

KytStream Over(const uint8_t* data, size_t size)
{
    auto* p = const_cast<uint8_t*>(data);
    return KytStream{p, p, size, size, false};
}

// Writes a record that was read and checks nothing more: the sanitizers watch the copies.
template <typename Record, typename Writer> void WriteBack(const Record& record, bool extended, Writer writer)
{
    KytStream* out = KytStream_New(nullptr, 64, true);
    if (out) {
        writer(out, extended, &record);
        KytStream_Free(out);
    }
}

void Readers(const uint8_t* data, size_t size, bool extended)
{
    {
        KytStream s = Over(data, size);
        KytSrpMsg1 msg{};
        if (KytSrp_ReadMsg1(&s, extended, &msg) == 1)
            WriteBack(msg, extended, KytSrp_WriteMsg1);
        KytSrp_FreeMsg1(&msg);
    }
    {
        KytStream s = Over(data, size);
        KytSrpMsg2 msg{};
        if (KytSrp_ReadMsg2(&s, extended, &msg) == 1)
            WriteBack(msg, extended, KytSrp_WriteMsg2);
        KytSrp_FreeMsg2(&msg);
    }
    for (int type = 3; type <= 4; ++type) {
        KytStream s = Over(data, size);
        KytSrpProofMsg msg{};
        const int rc = type == 3 ? KytSrp_ReadMsg3(&s, extended, &msg) : KytSrp_ReadMsg4(&s, extended, &msg);
        if (rc == 1)
            WriteBack(msg, extended, KytSrp_WriteProofMsg);
        KytSrp_FreeProofMsg(&msg);
    }
    KytSrpServer* server = KytSrpServer_New();
    if (server) {
        KytSrpServer_Init(server, extended);
        KytSrpServer_Configure(server, data, size);
        KytSrpServer_GetUsername(server);
        KytSrpServer_Free(server);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Readers(data, size, true);
    Readers(data, size, false);

    KytStream* transcript = KytStream_New(nullptr, 64, true);
    if (transcript) {
        static const uint8_t key[32] = {1};
        if (KytSrp_AppendTranscript(transcript, data, size) == 1)
            KytSrpMac_Validate(transcript, key, sizeof key, data, size);
        KytStream_Free(transcript);
    }
    return 0;
}
