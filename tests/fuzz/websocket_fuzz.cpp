// Runs the WebSocket handshake parsers and the frame parser over untrusted bytes.
// The object reads through a chain layer over the input, a few bytes per read,
// and writes into a sink. The first byte chooses the end and whether the input
// starts with the head (server request or client response) or is given a valid
// one: then every later byte is frames. The second byte chooses the read size and
// the third the receive buffer of each Recv.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtc/bio.h"
#include "rtc/crypto.h"
#include "rtc/websocket.h"
#include "utils/event.h"

namespace {

constexpr size_t SETTINGS = 3;
constexpr int MAX_RECEIVES = 4096;
constexpr const char* REQUEST = "GET / HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr const char* KEY_FIELD = "Sec-WebSocket-Key: ";

struct Source {
    std::vector<uint8_t> input;
    size_t position = 0;
    size_t step = 1;
    bool answerClient = false; // put a valid response before the input once the request is written
    std::string written;
    kyt_event readable = nullptr;
};

Source* Of(KytBio* bio)
{
    return static_cast<Source*>(KytBio_GetContext(bio));
}

// The response a server gives to the request written so far.
std::vector<uint8_t> Answer(const std::string& request)
{
    size_t at = request.find(KEY_FIELD);
    std::string key;
    if (at != std::string::npos) {
        at += std::strlen(KEY_FIELD);
        key = request.substr(at, request.find("\r\n", at) - at);
    }
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20] = {};
    char accept[32] = {};
    kyt_SHA1(text.data(), text.size(), digest, sizeof(digest));
    KytBase64_Encode(digest, sizeof(digest), accept, sizeof(accept));
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           std::string(accept) + "\r\n\r\n";
    return std::vector<uint8_t>(response.begin(), response.end());
}

int SourceRead(KytBio* bio, void* buffer, uint32_t size, uint32_t)
{
    Source* s = Of(bio);
    if (s->answerClient) {
        std::vector<uint8_t> answer = Answer(s->written);
        s->input.insert(s->input.begin() + static_cast<std::ptrdiff_t>(s->position), answer.begin(), answer.end());
        s->answerClient = false;
    }
    if (s->position >= s->input.size())
        return -1; // the peer is gone
    size_t n = std::min<size_t>({size, s->step, s->input.size() - s->position});
    std::memcpy(buffer, s->input.data() + s->position, n);
    s->position += n;
    return static_cast<int>(n);
}

int SourceWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    Source* s = Of(bio);
    if (s->written.size() < 4096)
        s->written.append(static_cast<const char*>(data), std::min<size_t>(size, 4096));
    return static_cast<int>(size);
}

int SourceEvent(KytBio* bio, KytBioReactor* reactor, uint32_t)
{
    return KytBioReactor_AddEvent(reactor, Of(bio)->readable) ? 1 : -1;
}

int One(KytBio*, uint32_t)
{
    return 1;
}

int Done(KytBio*)
{
    return 1;
}

int NoCall(KytBio*, int, void*, intptr_t)
{
    return 0;
}

int NoClose(KytBio*, uint32_t)
{
    return 1;
}

const KytBioDef SOURCE_DEF = {
    .type = 0x7F000001,
    .flags = 0,
    .name = "FuzzSource",
    .Init = One,
    .Uninit = Done,
    .Event = SourceEvent,
    .Wait = nullptr,
    .Call = NoCall,
    .Read = SourceRead,
    .Write = SourceWrite,
    .Peek = nullptr,
    .Close = NoClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One object and one chain serve every input: each input gives the chain new bytes and the object adopts it
    // again, keeping its large receive buffer, whose allocation would otherwise dominate the run.
    static Source source;
    static KytBio* chain = nullptr;
    static KytWebSocket* ws = nullptr;
    if (!chain) {
        source.readable = kyt_event_create(true, true);
        chain = KytBio_New(&SOURCE_DEF);
        ws = KytWebSocket_New();
        if (!source.readable || !chain || !ws)
            return 0;
        KytBio_SetContext(chain, &source);
        KytBio_Init(chain, 0);
    }
    if (size < SETTINGS)
        return 0;
    const bool client = (data[0] & 0x02) != 0;
    const bool headGiven = (data[0] & 0x01) == 0;
    static const size_t steps[8] = {1, 2, 3, 7, 64, 1000, 65536, SIZE_MAX};
    source.step = steps[(data[1] >> 5) & 7];
    source.position = 0;
    source.written.clear();
    source.input.clear();
    if (headGiven && !client)
        source.input.assign(REQUEST, REQUEST + std::strlen(REQUEST));
    source.answerClient = headGiven && client;
    source.input.insert(source.input.end(), data + SETTINGS, data + size);
    int rc = client ? KytWebSocket_BioConnect(ws, chain, 0, nullptr) : KytWebSocket_BioAccept(ws, chain);
    if (rc == 1) {
        const uint32_t receiveSize = 1u + data[2];
        std::vector<uint8_t> buffer(receiveSize);
        for (int i = 0; i < MAX_RECEIVES; ++i) {
            uint32_t flags = 0;
            if (KytWebSocket_Recv(ws, buffer.data(), receiveSize, &flags) < 0)
                break;
        }
    }
    return 0;
}
