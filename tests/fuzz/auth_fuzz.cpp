// Runs the authenticate envelope and the PFP request reader over one input: as the body of a received
// KYT_AUTHENTICATE_MSG on a fresh sharer, on a viewer waiting in its exchange, and as a bare PFP message on the
// sharer's PFP object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "auth/auth.h"
#include "auth/pfp.h"
#include "utils/stream.h"

namespace {

const uint8_t TYPES[] = {KYT_AUTH_TYPE_PFP, KYT_AUTH_TYPE_SRP, KYT_AUTH_TYPE_SRD};

int Discard(void*, KytAuth*, const uint8_t*, size_t)
{
    return 1;
}

int Accept(void*, KytPfp*, const KytPfpMsg*)
{
    return 1;
}

int ServerBegin(void*, KytAuth* auth)
{
    if (KytAuth_Init(auth) < 1)
        return -1;
    if (KytAuth_GetPfp(auth))
        KytPfp_RegisterCallback(KytAuth_GetPfp(auth), "OnPfpNegotiate", Accept, nullptr);
    KytAuth_SetPassword(auth, "secret");
    return 1;
}

int ClientBegin(void*, KytAuth* auth)
{
    KytAuth_SetType(auth, KYT_AUTH_TYPE_PFP);
    if (KytAuth_Init(auth) < 1)
        return -1;
    KytPfp_SetFriendlyName(KytAuth_GetPfp(auth), "fuzz");
    return 1;
}

KytAuth* Make(bool server)
{
    KytAuth* auth = KytAuth_New(server);
    if (!auth)
        return nullptr;
    KytAuth_SetLocalList(auth, TYPES, sizeof(TYPES));
    KytAuth_SetRemoteList(auth, TYPES, sizeof(TYPES));
    KytAuth_RegisterCallback(auth, "Write", Discard, nullptr);
    KytAuth_RegisterCallback(auth, server ? "OnServerBegin" : "OnClientBegin", server ? ServerBegin : ClientBegin,
                             nullptr);
    return auth;
}

void Receive(KytAuth* auth, const uint8_t* data, size_t size)
{
    KytStream s{};
    KytStream_Init(&s, const_cast<uint8_t*>(data), size, false);
    KytAuth_RecvMsg(auth, &s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return 0;
    if (KytAuth* sharer = Make(true)) {
        Receive(sharer, data, size);
        Receive(sharer, data, size); // again, in whatever state the first left
        KytAuth_Free(sharer);
    }
    if (KytAuth* viewer = Make(false)) {
        KytAuth_Begin(viewer);
        Receive(viewer, data, size);
        KytAuth_Free(viewer);
    }
    if (KytPfp* pfp = KytPfp_New(true)) {
        KytPfp_RegisterCallback(pfp, "OnPfpNegotiate", Accept, nullptr);
        KytPfp_SetQuestion(pfp, "q");
        uint8_t* output = nullptr;
        size_t length = 0;
        KytPfp_Authenticate(pfp, data, size, &output, &length);
        std::free(output);
        KytPfp_Free(pfp);
    }
    return 0;
}
