// Runs the SRD readers over untrusted bytes: the message decoder (and the encoder over what it read, which must give
// back the bytes it covered), the header reader, the MAC accessor and the blob decoder; then hands the bytes to a
// server at its first step and to a client that waits for the Offer, so that the receive rules see them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "srd/srd_cipher.h"
#include "srd/srd_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KytSrdError error{};
    KytSrdHeader header{};
    KytSrdMessage_ReadHeader(data, size, &header, &error);

    KytSrdMessage message{};
    if (KytSrdMessage_Decode(data, size, &message, &error)) {
        uint8_t mac[KYT_SRD_MAC_SIZE];
        KytSrdMessage_GetMac(&message, mac, &error);
        std::vector<uint8_t> encoded;
        if (!KytSrdMessage_Encode(&message, &encoded) || encoded.size() > size ||
            std::memcmp(encoded.data(), data, encoded.size() - (message.header.flags & SRD_FLAG_MAC ? 32 : 0)) != 0)
            std::abort();
    }

    // The blob reader over the whole input and, for a Delegate, over its (here plaintext) blob.
    KytSrdBlob blob;
    KytSrdBlob_Decode(data, size, &blob, &error);
    if (message.header.type == KYT_SRD_MSG_DELEGATE)
        KytSrdBlob_Decode(message.blob, message.blobSize, &blob, &error);

    bool finished = false;
    if (KytSrdState* server = KytSrdState_New(true, false)) {
        KytSrdState_Step(server, data, size, &finished, &error);
        KytSrdState_Free(server);
    }
    if (KytSrdState* client = KytSrdState_New(false, false)) {
        KytSrdState_Step(client, nullptr, 0, &finished, &error);
        KytSrdState_Step(client, data, size, &finished, &error);
        KytSrdState_Free(client);
    }
    return 0;
}
