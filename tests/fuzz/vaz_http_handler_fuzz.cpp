// The broker client's handler of relayed HTTP requests reads request lines, header fields and routes from the
// broker: any bytes must be answered (400 or 404 without a session) and never crash.
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_handler.h"
#include "core/vaz/vaz_internal.h"
#include "rpc/zorv_http.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One reference held for the run: an initiate's session takes and drops its own, which must never destroy it.
    static KytVaz* client = [] {
        KytVaz* made = KytVaz_New(false);
        if (made)
            KytVaz_AddRef(made);
        return made;
    }();
    if (!client || size == 0)
        return 0;
    // The first byte picks the client's protocol version (2, 3 or one that is refused).
    static const uint32_t versions[] = {2, 3, 1, 4};
    client->version = versions[data[0] % 4];
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    if (ZorvHttpCall_SetReq(&call, data + 1, size - 1) == 0) {
        KytVaz_HttpHandler(nullptr, client, &call);
        if (!call.response)
            std::abort(); // every request is answered
    }
    ZorvHttpCall_Uninit(&call);
    return 0;
}
