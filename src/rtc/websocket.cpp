/*
 * Carries WebSocket messages over a byte stream, as client or as server: an HTTP upgrade comes
 * first, then frames in both directions. An object builds its own chain of a Tcp layer, with a Tls
 * layer above it for wss, or adopts a chain from the caller; its internal layer sits on top and
 * pairs the chain with one receive buffer. The open and accept functions set up the chain, then
 * run the handshake, and a successful handshake sets the state to open. Receiving parses frames in
 * that buffer and answers pings and closes on the way, so the caller has to keep receiving.
 * Writing and teardown share one recursive lock.
 */
#include "rtc/websocket.h"

#include "rtc/crypto.h"
#include "rtc/proxy.h"
#include "rtc/tls.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/stream.h"
#include "utils/url.h"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// One end of a connection, usable for several chains in turn. UseChain resets what belongs to a
// single chain, DropChain takes the chain away, and Release also gives up the buffer and the
// certificate.
struct KytWebSocket {
    bool server = false;
    std::string host;
    int port = 0;
    std::string path = "/";
    // Atomic because the receive path and a closing thread both change it, and ControlFrame does
    // so without holding the write lock.
    std::atomic<int> readyState{KYT_WEBSOCKET_CLOSED};
    uint16_t closeCode = 0; // sent by Disconnect; nothing sets it
    bool secure = false;
    // Set by KytWebSocket_Close even when the write failed, so that KytWebSocket_Disconnect does
    // not try a second close frame on the same chain.
    std::atomic<bool> closeSent{false};
    // Base64 of the 16-byte nonce takes 24 characters and a NUL; a server keeps up to 29
    // characters of the peer's key here.
    char key[30] = {};
    // Base64 of the 20-byte SHA-1 digest: 28 characters and a NUL. The client holds the value it
    // expects, the server the one it sends.
    char accept[30] = {};
    uint64_t consumed = 0; // payload bytes of the buffered frame already delivered
    // Owned by the object: freed when another one replaces it and in Release.
    KytCert* cert = nullptr;
    // Kept across chains; UseChain hands it to each new chain, so it has to be set before the
    // chain is built or adopted.
    void* verifyFunction = nullptr;
    intptr_t verifyUser = 0;
    uint32_t frameTimeoutMs = 0;
    KytBio* layer = nullptr; // the internal layer: context this object, next the chain
    // The uppermost layer below the internal one, where writes go: the Tls layer, the Tcp layer,
    // or the caller's chain.
    KytBio* chain = nullptr;
    // Made by the first UseChain and reused by later ones; null before that and after Release.
    KytBipBuffer* buffer = nullptr;
    bool closed = false; // the chain was closed
    KytTcp* tcp = nullptr;
    KytBio* tcpLayer = nullptr;
    KytTls* tls = nullptr;
    KytBio* tlsLayer = nullptr;
    // The chain belongs to the caller: it is closed with the object's use of it but not freed.
    bool adopted = false;
    std::recursive_mutex writeLock; // every frame and handshake write of the object
    std::vector<uint8_t> frame;     // the frame being written, under the write lock
};

namespace {

constexpr const char* TAG = "KytWebSocket";

// Fixed by RFC 6455; both ends must append the same text or the accept values differ.
constexpr const char* ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int WEBSOCKET_VERSION = 13;
// Recv views a whole frame, header included, before it delivers a byte of it, so a frame has to
// fit in here.
constexpr size_t RECEIVE_BUFFER_SIZE = 0x7FFFFF;
constexpr uint32_t FRAME_TIMEOUT_MS = 5000;
constexpr uint32_t HANDSHAKE_TIMEOUT_MS = 5000;
constexpr uint32_t SERVER_TLS_TIMEOUT_MS = 10000;
constexpr size_t REQUEST_STREAM_SIZE = 512;
constexpr size_t MAX_CHUNK = 65536; // payload bytes of one outgoing frame
constexpr size_t KEY_NONCE_SIZE = 16;
// One less than the size of the key field, which leaves room for the NUL.
constexpr size_t KEY_TEXT_MAX = 29; // characters kept of a peer's Sec-WebSocket-Key
constexpr size_t MASK_KEY_SIZE = 4;

constexpr uint8_t FRAME_FIN = 0x80;
constexpr uint8_t FRAME_OPCODE = 0x0F;
constexpr uint8_t FRAME_MASK = 0x80;
constexpr uint8_t FRAME_LENGTH = 0x7F;
// 126 and 127 in the 7-bit length field are no lengths: they say that the real one follows in 2 or
// 8 bytes.
constexpr uint8_t LENGTH_16 = 126;
constexpr uint8_t LENGTH_64 = 127;
// The protocol's limit for control frames and also the largest length the 7-bit field can hold
// itself, which is why WriteFrame uses it too.
constexpr size_t MAX_CONTROL_PAYLOAD = 125;

constexpr uint8_t OPCODE_TEXT = 1;
constexpr uint8_t OPCODE_BINARY = 2;
constexpr uint8_t OPCODE_CLOSE = 8;
constexpr uint8_t OPCODE_PING = 9;
constexpr uint8_t OPCODE_PONG = 10;

constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_TOO_BIG = 1009;

constexpr const char HEAD_END[] = "\r\n\r\n";
// Without the array's NUL, which is not part of the marker.
constexpr uint32_t HEAD_END_LENGTH = 4;

// XORs length bytes of source with the masking key into destination (which may be source).
void Mask(uint8_t* destination, const uint8_t* source, size_t length, const uint8_t* key)
{
    // The key is repeated to fill 8 bytes. As 8 is a multiple of 4, every word starts at key byte
    // 0 and one mask fits them all.
    uint8_t wide[8];
    for (size_t i = 0; i < sizeof(wide); ++i)
        wide[i] = key[i % MASK_KEY_SIZE];
    uint64_t mask = 0;
    std::memcpy(&mask, wide, sizeof(mask));
    size_t i = 0;
    // Copying through a local word avoids unaligned access and allows masking in place; the byte
    // order does not matter, since mask and data are loaded alike.
    for (; i + sizeof(mask) <= length; i += sizeof(mask)) {
        uint64_t word = 0;
        std::memcpy(&word, source + i, sizeof(word));
        word ^= mask;
        std::memcpy(destination + i, &word, sizeof(word));
    }
    // The tail stays in step with the key because i is a multiple of 8 here: of 13 bytes, the last
    // five use key bytes 0, 1, 2, 3 and 0.
    for (; i < length; ++i)
        destination[i] = source[i] ^ key[i % MASK_KEY_SIZE];
}

// Takes at most 8 bytes, the most the result can hold; the bytes 01 2C give 300.
uint64_t ReadBigEndian(const uint8_t* p, size_t n)
{
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Stores the low n bytes of the value and drops higher ones; 1002 in two bytes becomes 03 EA.
void WriteBigEndian(uint8_t* p, uint64_t value, size_t n)
{
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// base64 of SHA-1(key text followed by the GUID) into accept (30 bytes); false on failure.
bool ComputeAccept(const char* key, char* accept)
{
    // The key's text is hashed as it stands, not the nonce decoded from it.
    mbedtls_sha1_context sha;
    uint8_t digest[20];
    if (!kyt_SHA1_Init(&sha))
        return false;
    bool ok =
        kyt_SHA1_Update(&sha, key, std::strlen(key)) && kyt_SHA1_Update(&sha, ACCEPT_GUID, std::strlen(ACCEPT_GUID));
    // Final stands left of ok, so it runs even when an update failed, and that earlier failure
    // still decides the result.
    ok = kyt_SHA1_Final(&sha, digest, sizeof(digest)) && ok;
    return ok && KytBase64_Encode(digest, sizeof(digest), accept, 30) > 0;
}

// Writes bytes to the chain as one block under the write lock; the chain's result (-1 without chain).
int WriteRaw(KytWebSocket* ws, const void* data, size_t size)
{
    // Taken again here when WriteFrame already holds it, which is one reason the mutex has to be
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    if (!ws->chain || size > INT_MAX)
        return -1;
    return KytBio_Write(ws->chain, data, static_cast<uint32_t>(size), 0);
}

// One frame with the first byte and the payload, masked at the client end, written as one block; -1 on failure.
int WriteFrame(KytWebSocket* ws, uint8_t first, const uint8_t* payload, size_t length)
{
    // Covers the shared frame buffer from the first byte built to the end of the write, so two
    // threads cannot mix their frames.
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    const bool masked = !ws->server;
    // Two fixed bytes, the extended length and the masking key. A client's 200-byte payload needs
    // 2 + 2 + 4 = 8 bytes, a full chunk of 65536 needs 2 + 8 + 4 = 14, and a server's 100 bytes
    // need 2.
    size_t header = 2 + (length > MAX_CONTROL_PAYLOAD ? (length > 0xFFFF ? 8 : 2) : 0) + (masked ? 4 : 0);
    try {
        ws->frame.resize(header + length);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    uint8_t* p = ws->frame.data();
    p[0] = first;
    const uint8_t maskBit = masked ? FRAME_MASK : 0;
    size_t n = 2;
    if (length <= MAX_CONTROL_PAYLOAD) {
        p[1] = static_cast<uint8_t>(maskBit | length);
    } else if (length <= 0xFFFF) {
        p[1] = maskBit | LENGTH_16;
        WriteBigEndian(p + n, length, 2);
        n += 2;
    } else {
        p[1] = maskBit | LENGTH_64;
        WriteBigEndian(p + n, length, 8);
        n += 8;
    }
    if (masked) {
        // Each frame gets a fresh random key, as the protocol demands of clients; without random
        // bytes nothing is sent.
        if (mbedtls_f_rng(nullptr, p + n, MASK_KEY_SIZE) != 0)
            return -1;
        if (length > 0)
            Mask(p + n + MASK_KEY_SIZE, payload, length, p + n);
    } else if (length > 0) {
        std::memcpy(p + n, payload, length);
    }
    int rc = WriteRaw(ws, p, header + length);
    // A short write counts as failure too, because the stream would then stand in the middle of a
    // frame.
    return rc == static_cast<int>(header + length) ? rc : -1;
}

// Violation by the peer: a close with the status, and the failure result.
int ProtocolError(KytWebSocket* ws, uint16_t status)
{
    // The close frame's own result is dropped: the caller gets -1 either way and can return it
    // directly.
    KytWebSocket_Close(ws, status, nullptr);
    return -1;
}

// Frees a self-built chain and its objects (it has been closed); forgets an adopted one.
void FreeOwnChain(KytWebSocket* ws)
{
    // Freed from the top down, so that the Tls layer goes before the Tcp layer it points to. Any
    // of the four may be null: a plain connection has no Tls part, and BuildOwnChain also comes
    // here after a partial allocation.
    if (!ws->adopted) {
        KytBio_Free(ws->tlsLayer);
        KytTls_Free(ws->tls);
        KytBio_Free(ws->tcpLayer);
        KytTcp_Free(ws->tcp);
    }
    ws->tlsLayer = nullptr;
    ws->tls = nullptr;
    ws->tcpLayer = nullptr;
    ws->tcp = nullptr;
    ws->chain = nullptr;
    ws->adopted = false;
    // The internal layer outlives the chain and must not keep pointing at it.
    KytBio_SetNext(ws->layer, nullptr);
}

// Closes the chain once, then drops it; the receive buffer is kept for the next chain.
void DropChain(KytWebSocket* ws)
{
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    // The flag stops a second close when DropChain runs again, for instance in Release after
    // Disconnect; UseChain clears it for the next chain.
    if (!ws->closed && ws->chain)
        KytBio_Close(ws->chain, 0);
    ws->closed = true;
    FreeOwnChain(ws);
}

// What the layer's Close does: the chain, the buffer and the certificate go; closed. Under the write lock, so that
// threads closing at once release each of them once.
void Release(KytWebSocket* ws)
{
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    DropChain(ws);
    // With the buffer gone, KytWebSocket_Recv gives -1 until UseChain makes a new one.
    KytBipBuffer_Free(ws->buffer);
    ws->buffer = nullptr;
    KytCert_Free(ws->cert);
    ws->cert = nullptr;
    ws->readyState = KYT_WEBSOCKET_CLOSED;
}

// Links the internal layer over the chain, hands down the verify callback and makes the receive buffer.
int UseChain(KytWebSocket* ws, KytBio* chain, bool adopted)
{
    // From here on the object closes this chain, whether it is adopted or its own. Resetting
    // consumed matters as well: a count left from a half-read frame would be applied to the new
    // chain's first frame.
    ws->chain = chain;
    ws->adopted = adopted;
    ws->closed = false;
    ws->closeSent = false;
    ws->consumed = 0;
    KytBio_SetNext(ws->layer, chain);
    // Done before any TLS handshake of an own chain, so the callback is in place when the peer's
    // certificate is checked.
    if (ws->verifyFunction)
        KytBio_Call(chain, KYT_BIO_CTRL_SET_VERIFY_CALLBACK, ws->verifyFunction, ws->verifyUser);
    if (ws->buffer) {
        // An object used again without a close: the old chain's bytes go, the buffer stays.
        KytBipBuffer_Clear(ws->buffer);
        // An event still set for the discarded bytes would wake a waiter with nothing to read.
        kyt_event_reset(KytBipBuffer_Event(ws->buffer));
        return 1;
    }
    ws->buffer = KytBipBuffer_New(RECEIVE_BUFFER_SIZE, false);
    // Without a buffer the chain stays linked, and the next DropChain or Release disposes of it.
    return ws->buffer ? 1 : -1;
}

// The previous chain is dropped first, even if the new one turns out to be null. The caller keeps
// ownership of the adopted chain and must keep it alive until the object has let go of it.
int Adopt(KytWebSocket* ws, KytBio* chain, bool server)
{
    DropChain(ws);
    ws->server = server;
    if (!chain || UseChain(ws, chain, true) < 1)
        return -1;
    // No URL need have been parsed here, so the chain's top layer tells whether the connection is
    // encrypted.
    ws->secure = KytBio_GetType(chain) == KYT_BIO_TYPE_TLS;
    return 1;
}

// A Tcp layer over a new KytTcp, under a Tls layer over a new KytTls when secure; layers initialised with 0.
int BuildOwnChain(KytWebSocket* ws)
{
    DropChain(ws);
    ws->tcp = KytTcp_New();
    ws->tcpLayer = KytBio_New(&KytTcpBio_Def);
    // Everything is allocated before anything is linked, so a single FreeOwnChain undoes any
    // partial failure.
    bool ok = ws->tcp && ws->tcpLayer;
    if (ok && ws->secure) {
        ws->tls = KytTls_New();
        ws->tlsLayer = KytBio_New(&KytTlsBio_Def);
        ok = ws->tls && ws->tlsLayer;
    }
    if (!ok) {
        FreeOwnChain(ws);
        return -1;
    }
    KytBio_SetContext(ws->tcpLayer, ws->tcp);
    KytBio_Init(ws->tcpLayer, 0);
    // The head is the uppermost layer built: Tcp for ws, and Tls linked over Tcp for wss.
    KytBio* head = ws->tcpLayer;
    if (ws->secure) {
        KytBio_SetContext(ws->tlsLayer, ws->tls);
        KytBio_Init(ws->tlsLayer, 0);
        KytBio_SetNext(ws->tlsLayer, ws->tcpLayer);
        head = ws->tlsLayer;
    }
    return UseChain(ws, head, false);
}

// Attaches a connected socket to the own Tcp layer; false when it is refused (the socket stays the caller's).
bool AttachSocket(KytWebSocket* ws, KytSocket socket)
{
    return KytBio_Call(ws->tcpLayer, KYT_BIO_CTRL_SET_SOCKET, reinterpret_cast<void*>(static_cast<intptr_t>(socket)),
                       0) == 0;
}

// Waits for the empty line that ends an HTTP head, which must come within KYT_WEBSOCKET_MAX_HEAD_SIZE bytes and
// before the time-out however the peer sends its bytes; 1, 0 on time-out, -1 on failure or for a longer head.
int WaitHead(KytWebSocket* ws, uint32_t timeoutMs, const char* caller, kyt_event cancel = nullptr)
{
    int rc = 0;
    if (!cancel) {
        rc = KytStdBio_WaitMarkerWithin(ws->layer, HEAD_END, HEAD_END_LENGTH, KYT_WEBSOCKET_MAX_HEAD_SIZE, timeoutMs);
    } else {
        // With a cancel event the wait goes in slices, so that a cancel ends it within one slice.
        constexpr uint32_t kSliceMs = 100;
        // One deadline for all slices, on a clock that changes of the system time do not move. A
        // time-out of 250 ms gives waits of about 100, 100 and 50 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // A cancel gives 0 just like a time-out; ClientBegin tells the two apart by looking at
            // the event again.
            if (kyt_event_is_set(cancel)) {
                KYT_LOG_D(TAG, "%s: cancelled while waiting for the HTTP head", caller);
                return 0;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                rc = 0;
                break;
            }
            rc = KytStdBio_WaitMarkerWithin(ws->layer, HEAD_END, HEAD_END_LENGTH, KYT_WEBSOCKET_MAX_HEAD_SIZE,
                                            std::min<uint32_t>(kSliceMs, static_cast<uint32_t>(left.count())));
            // 0 only means that this slice ran out; a found marker or a failure ends the loop.
            if (rc != 0)
                break;
        }
    }
    // A failure with the limit's worth of bytes buffered is reported as an overlong head; other
    // failures are returned without a message here.
    if (rc < 0 && KytBipBuffer_UsedSize(ws->buffer) >= KYT_WEBSOCKET_MAX_HEAD_SIZE)
        KYT_LOG_W(TAG, "%s: HTTP head longer than %u bytes refused", caller, KYT_WEBSOCKET_MAX_HEAD_SIZE);
    else if (rc == 0)
        KYT_LOG_W(TAG, "%s: HTTP head incomplete after %u ms", caller, timeoutMs);
    return rc;
}

// The buffered HTTP head (through its empty line) split into lines and consumed; the line count or -1.
int TakeHead(KytWebSocket* ws, char*** lines)
{
    *lines = nullptr;
    int offset = KytBio_FindMarker(ws->layer, HEAD_END, HEAD_END_LENGTH);
    // Offset 0 is refused as well: a head that starts with its end marker has no first line.
    if (offset <= 0)
        return -1;
    uint32_t length = static_cast<uint32_t>(offset) + HEAD_END_LENGTH;
    const uint8_t* head = KytBio_ViewData(ws->layer, length);
    if (!head)
        return -1;
    // Split before the seek, because head points into the receive buffer and the seek gives those
    // bytes up. The callers release the result with one free.
    int count = KytHttp_SplitHeaderLines(reinterpret_cast<const char*>(head), length, lines);
    // Takes the head alone, so a frame the peer sent right behind it stays buffered for
    // KytWebSocket_Recv.
    KytBio_SeekData(ws->layer, length);
    return count;
}

// The field value without trailing blanks equals the text.
bool FieldEquals(const char* value, const char* text)
{
    // Only trailing blanks are ignored; letter case counts, as it must for base64.
    size_t length = std::strlen(value);
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        --length;
    return length == std::strlen(text) && std::memcmp(value, text, length) == 0;
}

} // namespace

namespace {
int ClientBegin(KytWebSocket* ws, uint32_t timeoutMs, kyt_event cancel);
}

// The client handshake with the default time-out and no cancel. The chain must be in place and
// connected, since the request is written to it at once.
int KytWebSocket_ClientBegin(KytWebSocket* ws)
{
    return ClientBegin(ws, HANDSHAKE_TIMEOUT_MS, nullptr);
}

namespace {
// Sends the upgrade request and checks the answer. Positive means open, 0 that a cancel ended the
// wait or the write gave 0, and a negative value a failure; whatever is not a success leaves the
// state closed.
int ClientBegin(KytWebSocket* ws, uint32_t timeoutMs, kyt_event cancel)
{
    if (!ws)
        return -1;
    ws->readyState = KYT_WEBSOCKET_CONNECTING;
    // The accept value is computed from the key before sending, so the answer needs only a text
    // comparison.
    uint8_t nonce[KEY_NONCE_SIZE];
    if (mbedtls_f_rng(nullptr, nonce, sizeof(nonce)) != 0 ||
        KytBase64_Encode(nonce, sizeof(nonce), ws->key, sizeof(ws->key)) < 0 || !ComputeAccept(ws->key, ws->accept)) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return -1;
    }
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, REQUEST_STREAM_SIZE, true)) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return -1;
    }
    std::string hostValue = ws->host;
    // Ports 80 and 443 are left out of the Host field; port 8080 on host "a" gives "a:8080".
    if (ws->port != 80 && ws->port != 443) {
        hostValue += ':';
        hostValue += std::to_string(ws->port);
    }
    // The first line that cannot be formatted stops the chain of conditions, and then nothing is
    // sent; a complete request leaves as one block.
    bool built = KytStream_Format(&s, "GET %s HTTP/1.1\r\n", ws->path.c_str()) >= 0 &&
                 KytStream_Format(&s, "Upgrade: websocket\r\n") >= 0 &&
                 KytStream_Format(&s, "Connection: Upgrade\r\n") >= 0 &&
                 KytStream_Format(&s, "Host: %s\r\n", hostValue.c_str()) >= 0 &&
                 KytStream_Format(&s, "Sec-WebSocket-Version: %d\r\n", WEBSOCKET_VERSION) >= 0 &&
                 KytStream_Format(&s, "Sec-WebSocket-Key: %s\r\n", ws->key) >= 0 && KytStream_Format(&s, "\r\n") >= 0;
    int rc = built ? WriteRaw(ws, s.buffer, KytStream_GetPosition(&s)) : -1;
    KytStream_Uninit(&s);
    if (rc <= 0) {
        KYT_LOG_W(TAG, "KytWebSocket_SendHandshakeReq: %d", rc);
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return rc;
    }
    if (WaitHead(ws, timeoutMs, "KytWebSocket_Open", cancel) < 1) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        // Checked again because WaitHead gives 0 for both a cancel and a time-out: the cancel is
        // passed on as 0, the time-out becomes -1.
        if (cancel && kyt_event_is_set(cancel))
            return 0;
        KYT_LOG_W(TAG, "KytWebSocket_Open: did not receive handshake response");
        return -1;
    }
    char** lines = nullptr;
    int count = TakeHead(ws, &lines);
    int result = -1;
    int status = 0;
    const char* reason = nullptr;
    // Without any line, lines[0] must not be touched, so a count of 0 or less is treated as an
    // invalid status line.
    int parsed = count > 0 ? KytHttp_ParseStatusLine(lines[0], nullptr, nullptr, &status, &reason) : -1;
    if (parsed < 1) {
        KYT_LOG_W(TAG, "KytWebSocket_Open: invalid HTTP status line");
    } else if (status != 101) {
        // Nothing but 101 switches the protocol; a redirect or a demand for authentication ends
        // here as a failure.
        KYT_LOG_W(TAG, "KytWebSocket_Open: unexpected status code %d (%s)", status, reason);
    } else {
        const char* accept = KytHttp_GetFieldValue(lines, count, "Sec-WebSocket-Accept");
        if (!accept)
            KYT_LOG_W(TAG, "KytWebSocket_Open: missing Sec-WebSocket-Accept field");
        else if (!FieldEquals(accept, ws->accept))
            KYT_LOG_W(TAG, "KytWebSocket_Open: invalid Sec-WebSocket-Accept field");
        else
            result = parsed;
    }
    // The peer's head goes to the debug log after a success and is raised to warnings after a
    // refusal, where it helps to find the cause.
    for (int i = 0; i < count; ++i) {
        if (result > 0)
            KYT_LOG_D(TAG, "%s", lines[i]);
        else
            KYT_LOG_W(TAG, "%s", lines[i]);
    }
    // Freed after the last use of the lines and of the values taken from them, such as reason.
    std::free(lines);
    ws->readyState = result > 0 ? KYT_WEBSOCKET_OPEN : KYT_WEBSOCKET_CLOSED;
    return result;
}

// Answers a client's upgrade request: 1 when open, 0 when no complete head came in time, otherwise
// negative. The chain must be linked and, for wss, its TLS handshake done.
int ServerHandshake(KytWebSocket* ws)
{
    int rc = WaitHead(ws, HANDSHAKE_TIMEOUT_MS, "KytWebSocket_Accept");
    if (rc < 1) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return rc;
    }
    char** lines = nullptr;
    int count = TakeHead(ws, &lines);
    const char* key = count > 0 ? KytHttp_GetFieldValue(lines, count, "Sec-WebSocket-Key") : nullptr;
    bool ok = key != nullptr;
    if (ok) {
        // At most 29 characters are copied, so the NUL fits into the 30-byte field; a regular
        // 24-character key is kept whole.
        size_t length = strnlen(key, KEY_TEXT_MAX);
        std::memcpy(ws->key, key, length);
        ws->key[length] = '\0';
        ok = ComputeAccept(ws->key, ws->accept);
    } else {
        KYT_LOG_W(TAG, "KytWebSocket_Accept: missing Sec-WebSocket-Key field");
    }
    // The key was copied into the object above, so the lines are no longer needed.
    std::free(lines);
    KytStream s{};
    // The stream is set up only when there is a key to answer, and released below only when its
    // set-up succeeded.
    ok = ok && KytStream_Init(&s, nullptr, REQUEST_STREAM_SIZE, true);
    if (ok) {
        ok = KytStream_Format(&s, "HTTP/1.1 101 Switching Protocols\r\n") >= 0 &&
             KytStream_Format(&s, "Upgrade: websocket\r\n") >= 0 &&
             KytStream_Format(&s, "Connection: Upgrade\r\n") >= 0 &&
             KytStream_Format(&s, "Sec-WebSocket-Accept: %s\r\n", ws->accept) >= 0 &&
             KytStream_Format(&s, "\r\n") >= 0 && WriteRaw(ws, s.buffer, KytStream_GetPosition(&s)) > 0;
        KytStream_Uninit(&s);
    }
    ws->readyState = ok ? KYT_WEBSOCKET_OPEN : KYT_WEBSOCKET_CLOSED;
    return ok ? 1 : -1;
}

// An HTTP response in place of frames: read it, log it, leave the stream after it.
void HttpRecv(KytWebSocket* ws)
{
    KYT_LOG_W(TAG, "processing unexpected HTTP response in WebSocket connection");
    // Recv has seen no more than "HT", so the rest of "HTTP" is waited for before the bytes are
    // treated as a response.
    if (KytBio_WaitData(ws->layer, 4, ws->frameTimeoutMs) < 1)
        return;
    const uint8_t* start = KytBio_ViewData(ws->layer, 4);
    if (!start || std::memcmp(start, "HTTP", 4) != 0)
        return;
    if (WaitHead(ws, ws->frameTimeoutMs, "KytWebSocket_HttpRecv") < 1)
        return;
    char** lines = nullptr;
    int count = TakeHead(ws, &lines);
    for (int i = 0; i < count; ++i)
        KYT_LOG_W(TAG, "%s", lines[i]);
    if (count < 1 || KytHttp_ParseStatusLine(lines[0], nullptr, nullptr, nullptr, nullptr) < 1)
        KYT_LOG_W(TAG, "unexpected HTTP response has an invalid status line");
    std::free(lines);
}

// A buffered control frame: ping answered, pong ignored, close answered or completed; 0, or -1.
int ControlFrame(KytWebSocket* ws, uint8_t opcode, const uint8_t* payload, size_t length, uint32_t total)
{
    // Copied out because the seek below gives up the frame's bytes before the answer is written.
    // Recv has already refused control frames above 125 bytes, so the copy fits.
    uint8_t copy[MAX_CONTROL_PAYLOAD];
    std::memcpy(copy, payload, length);
    KytBio_SeekData(ws->layer, total);
    if (opcode == OPCODE_PING)
        return WriteFrame(ws, FRAME_FIN | OPCODE_PONG, copy, length) < 0 ? -1 : 0;
    if (opcode == OPCODE_CLOSE) {
        // The status is the payload's first two bytes, so 03 E8 reads as 1000. A shorter payload
        // gives 0, which KytWebSocket_Close answers with an empty close frame.
        uint16_t code = length >= 2 ? static_cast<uint16_t>(ReadBigEndian(copy, 2)) : 0;
        int expected = KYT_WEBSOCKET_OPEN;
        // When the peer closes first, open becomes closing here, and KytWebSocket_Close sends the
        // answer and moves closing on to closed. When this end closed first, the exchange fails
        // and leaves closing in expected: the frame is the peer's answer, so the state becomes
        // closed and nothing more is sent.
        if (ws->readyState.compare_exchange_strong(expected, KYT_WEBSOCKET_CLOSING))
            KytWebSocket_Close(ws, code, nullptr);
        else if (expected == KYT_WEBSOCKET_CLOSING)
            ws->readyState = KYT_WEBSOCKET_CLOSED;
    }
    // 0 tells the caller of Recv that no message data came; a close shows in the ready state.
    return 0;
}

// Layer slots.

KytWebSocket* Context(KytBio* bio)
{
    return static_cast<KytWebSocket*>(KytBio_GetContext(bio));
}

int WsInit(KytBio* bio, uint32_t flags)
{
    bio->def.flags |= flags;
    return 1;
}

int WsUninit(KytBio* bio)
{
    // Only a layer that owns the object frees it; the context is cleared so that it does not
    // dangle.
    if (KytBio_IsOwner(bio)) {
        KytWebSocket_Free(Context(bio));
        KytBio_SetContext(bio, nullptr);
    }
    return 1;
}

int WsEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    KytWebSocket* ws = Context(bio);
    return ws ? KytBio_AddBufferedEvents(ws->chain, ws->buffer, reactor, mask) : -1;
}

int WsCall(KytBio* bio, int code, void* ptr, intptr_t arg)
{
    KytWebSocket* ws = Context(bio);
    if (!ws)
        return 0;
    if (code == KYT_BIO_CTRL_SET_VERIFY_CALLBACK) {
        // Only stored here; UseChain passes it down when the next chain is linked.
        ws->verifyFunction = ptr;
        ws->verifyUser = arg;
        return 1;
    }
    // Lends the buffer without giving it away, and may store null when no chain has been set up;
    // the call still returns 0.
    if (code == KYT_BIO_CTRL_GET_BIP_BUFFER && ptr)
        *static_cast<KytBipBuffer**>(ptr) = ws->buffer;
    if (code == KYT_BIO_CTRL_GET_SOCKET) {
        // The socket of the object's own chain, so that a closing owner can wake a send blocked in it.
        KytBio* tcp = KytBio_FindByType(ws->chain, KYT_BIO_TYPE_TCP);
        return tcp ? KytBio_Call(tcp, code, ptr, arg) : 0;
    }
    return 0;
}

// Drops the message flags, so a reader of the layer sees payload bytes without message boundaries,
// and gets 0 for a control frame as well as for no data.
int WsRead(KytBio* bio, void* buffer, uint32_t size, uint32_t)
{
    uint32_t flags = 0;
    return KytWebSocket_Recv(Context(bio), buffer, size, &flags);
}

int WsWrite(KytBio* bio, const void* data, uint32_t size, uint32_t)
{
    return KytWebSocket_Send(Context(bio), data, size, KYT_WEBSOCKET_FLAG_FINAL | KYT_WEBSOCKET_FLAG_BINARY);
}

// Tears down without a close frame; KytWebSocket_Disconnect is the way that tells the peer first.
int WsClose(KytBio* bio, uint32_t)
{
    KytWebSocket* ws = Context(bio);
    if (ws)
        Release(ws);
    return 1;
}

} // namespace

// Read and Write deal in payload, with framing removed and added. The handshake and Recv reach the
// raw buffered bytes through layer calls such as KytBio_WaitData and KytBio_ViewData, whose slots
// are null here.
const KytBioDef KytWebSocketBio_Def = {
    .type = KYT_BIO_TYPE_WEBSOCKET,
    .flags = 0,
    .name = "WebSocket",
    .Init = WsInit,
    .Uninit = WsUninit,
    .Event = WsEvent,
    .Wait = nullptr,
    .Call = WsCall,
    .Read = WsRead,
    .Write = WsWrite,
    .Peek = nullptr,
    .Close = WsClose,
    .FillData = nullptr,
    .WaitData = nullptr,
    .ViewData = nullptr,
    .SeekData = nullptr,
    .FindMarker = nullptr,
    .WaitMarker = nullptr,
};

// A new object has a layer but neither chain nor buffer, and is closed until one of the handshakes
// succeeds.
KytWebSocket* KytWebSocket_New()
{
    KytWebSocket* ws = new (std::nothrow) KytWebSocket;
    if (!ws)
        return nullptr;
    ws->frameTimeoutMs = FRAME_TIMEOUT_MS;
    ws->layer = KytBio_New(&KytWebSocketBio_Def);
    if (!ws->layer) {
        delete ws;
        return nullptr;
    }
    KytBio_SetContext(ws->layer, ws);
    KytBio_Init(ws->layer, 0);
    return ws;
}

void KytWebSocket_Free(KytWebSocket* ws)
{
    if (!ws)
        return;
    if (ws->readyState != KYT_WEBSOCKET_CLOSED)
        KytWebSocket_Disconnect(ws);
    // Needed even after Disconnect was skipped: a failed handshake or a completed close leaves the
    // state closed with the chain and buffer still held. After Disconnect it finds nothing left to
    // release.
    Release(ws);
    KytBio_Free(ws->layer);
    delete ws;
}

// Takes exactly "ws" or "wss" as the scheme and needs a host; without a path it uses "/". If
// memory runs out midway, the fields assigned so far keep their new values despite the -1.
int KytWebSocket_ParseUrl(KytWebSocket* ws, const char* url)
{
    if (!ws || !url)
        return -1;
    KytUrl parts{};
    if (KytUrl_Split(url, &parts, 0) != 1)
        return -1;
    int result = -1;
    const bool plain = parts.scheme && std::strcmp(parts.scheme, "ws") == 0;
    const bool wss = parts.scheme && std::strcmp(parts.scheme, "wss") == 0;
    if ((plain || wss) && parts.host) {
        try {
            ws->host = parts.host;
            ws->path = parts.path ? parts.path : "/";
            ws->port = parts.port;
            ws->secure = wss;
            result = 1;
        } catch (const std::bad_alloc&) {
            result = -1;
        }
    }
    KytUrl_Free(&parts);
    return result;
}

// For use before KytWebSocket_BioConnect: KytWebSocket_Open takes the path from its URL and
// replaces this one.
bool KytWebSocket_SetPath(KytWebSocket* ws, const char* path)
{
    if (!ws || !path)
        return false;
    try {
        ws->path = path;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes ownership; passing the certificate already held does not free it. KytWebSocket_Accept
// reads it for wss, and Release frees it, so it has to be set again after a close.
int KytWebSocket_SetCert(KytWebSocket* ws, KytCert* cert)
{
    if (!ws)
        return -1;
    if (ws->cert != cert)
        KytCert_Free(ws->cert);
    ws->cert = cert;
    return 1;
}

int KytWebSocket_GetReadyState(KytWebSocket* ws)
{
    return ws ? ws->readyState.load() : KYT_WEBSOCKET_CLOSED;
}

// Send hands its frames to the chain before it returns, so the object itself queues nothing.
size_t KytWebSocket_GetBufferedAmount(KytWebSocket*)
{
    return 0;
}

// The URL is not kept as text, only the parts ParseUrl took from it.
const char* KytWebSocket_GetUrl(KytWebSocket*)
{
    return nullptr;
}

int KytWebSocket_GetEventHandles(KytWebSocket* ws, kyt_event* handles)
{
    return ws ? KytBio_GetEventHandles(ws->chain, ws->buffer, handles) : 0;
}

int KytWebSocket_BioCall(KytWebSocket* ws, int code, void* ptr, intptr_t value)
{
    return ws ? WsCall(ws->layer, code, ptr, value) : 0;
}

// Connects as a client in a fixed order: TCP or proxy, then TLS for wss, then the upgrade. The
// time-out applies to each of the first two steps separately; the upgrade has HANDSHAKE_TIMEOUT_MS
// of its own.
int KytWebSocket_Open(KytWebSocket* ws, const char* url, uint32_t timeoutMs, kyt_event cancel)
{
    if (!ws)
        return -1;
    ws->server = false;
    if (KytWebSocket_ParseUrl(ws, url) < 1 || BuildOwnChain(ws) < 1)
        return -1;
    ws->readyState = KYT_WEBSOCKET_CONNECTING;
    // Set before the TLS handshake, which is where a server name is sent.
    KytBio_Call(ws->chain, KYT_BIO_CTRL_SET_SERVER_NAME, const_cast<char*>(ws->host.c_str()), 0);
    // Through the system's proxy when it applies to the host, else directly.
    int rc = KytProxy_ConnectLayer(ws->tcpLayer, ws->host.c_str(), ws->port, timeoutMs, cancel, TAG);
    if (rc < 1) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return rc;
    }
    if (ws->secure && (rc = KytTls_Connect(ws->tls, timeoutMs, cancel)) < 1) {
        ws->readyState = KYT_WEBSOCKET_CLOSED;
        return rc;
    }
    return KytWebSocket_ClientBegin(ws);
}

// Runs the client handshake over a connected chain of the caller's. Host, port and path come from
// an earlier ParseUrl or SetPath. A time-out of 0 means 5000 ms, 2000 stays 2000, and 20000 is cut
// to 5000.
int KytWebSocket_BioConnect(KytWebSocket* ws, KytBio* chain, uint32_t timeoutMs, kyt_event cancel)
{
    if (!ws || Adopt(ws, chain, false) < 1)
        return -1;
    // The handshake's answer within the caller's time-out (never longer than the handshake's own), and a cancel
    // ends the wait.
    return ClientBegin(ws, timeoutMs ? std::min<uint32_t>(timeoutMs, HANDSHAKE_TIMEOUT_MS) : HANDSHAKE_TIMEOUT_MS,
                       cancel);
}

// Serves an accepted socket. The URL's scheme decides whether TLS is used; if the function fails
// before or while attaching the socket, the socket remains the caller's.
int KytWebSocket_Accept(KytWebSocket* ws, KytSocket socket, const char* url)
{
    if (!ws)
        return -1;
    ws->server = true;
    int rc = KytWebSocket_ParseUrl(ws, url);
    if (rc < 0)
        return rc;
    if (BuildOwnChain(ws) < 1 || !AttachSocket(ws, socket))
        return -1;
    if (ws->secure) {
        // The certificate has to be in the chain before KytTls_Accept starts, as the server
        // presents it during that handshake.
        KytBio_Call(ws->chain, KYT_BIO_CTRL_SET_CERT, ws->cert, 0);
        if ((rc = KytTls_Accept(ws->tls, SERVER_TLS_TIMEOUT_MS, nullptr)) < 1) {
            ws->readyState = KYT_WEBSOCKET_CLOSED;
            return rc;
        }
    }
    return ServerHandshake(ws);
}

// The caller's chain must be ready for HTTP, with any TLS handshake already finished, since none
// is run here.
int KytWebSocket_BioAccept(KytWebSocket* ws, KytBio* chain)
{
    if (!ws || Adopt(ws, chain, true) < 1)
        return -1;
    return ServerHandshake(ws);
}

int KytWebSocket_Send(KytWebSocket* ws, const void* data, uint32_t size, uint32_t flags)
{
    // The size is returned as an int, hence the upper limit.
    if (!ws || (!data && size > 0) || size > INT_MAX)
        return -1;
    // Nothing to send means no frame at all, not an empty one.
    if (size == 0)
        return 0;
    const uint8_t first = static_cast<uint8_t>(((flags & KYT_WEBSOCKET_FLAG_BINARY) ? OPCODE_BINARY : OPCODE_TEXT) |
                                               ((flags & KYT_WEBSOCKET_FLAG_FINAL) ? FRAME_FIN : 0));
    const auto* bytes = static_cast<const uint8_t*>(data);
    // One message's frames leave together: no pong or close of the receive path lands between them.
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    for (size_t offset = 0; offset < size;) {
        // 150000 bytes go out as 65536, 65536 and 18928. A failure on a later chunk gives -1
        // although the earlier ones have already been written.
        size_t chunk = std::min<size_t>(MAX_CHUNK, size - offset);
        if (WriteFrame(ws, first, bytes + offset, chunk) < 0)
            return -1;
        offset += chunk;
    }
    return static_cast<int>(size);
}

// Handles at most one frame per call: the number of payload bytes delivered, 0 when nothing is
// there or a control frame was dealt with, -1 on failure. A frame larger than the caller's buffer
// stays buffered, and the next calls continue it.
int KytWebSocket_Recv(KytWebSocket* ws, void* buffer, uint32_t size, uint32_t* flags)
{
    if (!ws || !buffer || !flags)
        return -1;
    if (size == 0)
        return 0;
    *flags = 0;
    if (!ws->buffer)
        return -1;
    KytBio* layer = ws->layer;
    // With a time-out of 0 this only looks: an idle connection returns at once, and callers wait
    // on the event handles.
    int rc = KytBio_WaitData(layer, 2, 0);
    // A frame has started with its first byte: the rest of its header is waited for like the rest of the frame. Giving
    // back 0 here would leave the buffer's data event set with nothing a caller can take, and every wait on the
    // object's events would return at once until the peer sent more.
    if (rc == 0 && KytBipBuffer_UsedSize(ws->buffer) > 0)
        rc = KytBio_WaitData(layer, 2, ws->frameTimeoutMs) < 1 ? -1 : 1;
    if (rc < 1)
        return rc;
    const uint8_t* p = KytBio_ViewData(layer, 2);
    if (!p)
        return -1;
    // No valid frame begins with 'H': 0x48 would be a close frame without the final bit and with a
    // reserved bit set.
    if (p[0] == 'H' && p[1] == 'T') {
        HttpRecv(ws);
        return -1;
    }
    const bool fin = (p[0] & FRAME_FIN) != 0;
    const uint8_t opcode = p[0] & FRAME_OPCODE;
    const bool masked = (p[1] & FRAME_MASK) != 0;
    const uint8_t shortLength = p[1] & FRAME_LENGTH;
    // A short length up to 125 is the length itself; 126 adds 2 bytes to the header and 127 adds
    // 8.
    const size_t lengthBytes = shortLength == LENGTH_16 ? 2 : (shortLength == LENGTH_64 ? 8 : 0);
    uint32_t header = static_cast<uint32_t>(2 + lengthBytes);
    if (masked) {
        if (!ws->server) {
            KYT_LOG_W(TAG, "KytWebSocket_Recv: server must not mask data");
            return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
        }
        header += MASK_KEY_SIZE;
    } else if (ws->server) {
        // RFC 6455 5.1: a server closes the connection on an unmasked frame from a client.
        KYT_LOG_W(TAG, "KytWebSocket_Recv: client must mask data");
        return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
    }
    // Viewed again because the earlier view covered only the first two bytes.
    if (KytBio_WaitData(layer, header, ws->frameTimeoutMs) < 1 || !(p = KytBio_ViewData(layer, header)))
        return -1;
    const uint64_t length = lengthBytes ? ReadBigEndian(p + 2, lengthBytes) : shortLength;
    // The protocol requires the top bit of a 64-bit length to be 0.
    if (length >> 63) {
        KYT_LOG_W(TAG, "KytWebSocket_Recv: negative payload size: %lld", static_cast<long long>(length));
        return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
    }
    // Checked before the payload is waited for and before the length is narrowed to 32 bits below.
    if (length > KYT_WEBSOCKET_MAX_MESSAGE_SIZE) {
        KYT_LOG_W(TAG, "KytWebSocket_Recv: payload size %llu above the limit %llu",
                  static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(KYT_WEBSOCKET_MAX_MESSAGE_SIZE));
        return ProtocolError(ws, CLOSE_TOO_BIG);
    }
    const bool control = opcode >= OPCODE_CLOSE;
    // This limit is what lets ControlFrame copy the payload into its fixed array.
    if (control && (length > MAX_CONTROL_PAYLOAD || !fin)) {
        KYT_LOG_W(TAG, "KytWebSocket_Recv: invalid control frame: opcode %d, %llu bytes", opcode,
                  static_cast<unsigned long long>(length));
        return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
    }
    const uint32_t total = header + static_cast<uint32_t>(length);
    uint8_t* frame = nullptr;
    if (KytBio_WaitData(layer, total, ws->frameTimeoutMs) < 1 || !(frame = KytBio_ViewData(layer, total)))
        return -1;
    uint8_t* payload = frame + header;
    // Unmasked in place, and only before the first byte is delivered: a partly read frame stays in
    // the buffer in clear, and a second XOR would scramble it again. The key is the last 4 bytes
    // of the header.
    if (masked && ws->consumed == 0 && length > 0)
        Mask(payload, payload, length, frame + header - MASK_KEY_SIZE);
    // 0, 1 and 2 carry data, so a continuation frame is delivered like any other; of the rest only
    // close, ping and pong are known.
    if (opcode > OPCODE_BINARY) {
        if (opcode == OPCODE_CLOSE || opcode == OPCODE_PING || opcode == OPCODE_PONG)
            return ControlFrame(ws, opcode, payload, length, total);
        KYT_LOG_W(TAG, "KytWebSocket_Recv: unexpected opcode: %d", opcode);
        KytBio_SeekData(layer, total);
        return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
    }
    // Keeps the subtraction below from wrapping around.
    if (ws->consumed > length) {
        KYT_LOG_W(TAG, "KytWebSocket_Recv: payload too small");
        return ProtocolError(ws, CLOSE_PROTOCOL_ERROR);
    }
    const uint64_t left = length - ws->consumed;
    // A 1000-byte frame read with a 400-byte buffer gives 400, 400 and 200 bytes, with consumed at
    // 400, 800 and then 0 again.
    const size_t count = std::min<uint64_t>(left, std::min<uint32_t>(size, INT_MAX));
    std::memcpy(buffer, payload + ws->consumed, count);
    if (count < left) {
        ws->consumed += count;
        return static_cast<int>(count);
    }
    // Reached only with the frame's last piece, so the flag marks the true end. An empty final
    // frame returns 0 with the flag set, which tells it from having nothing to read.
    if (fin)
        *flags |= KYT_WEBSOCKET_FLAG_FINAL;
    KytBio_SeekData(layer, total);
    ws->consumed = 0;
    return static_cast<int>(count);
}

// Sends a close frame and moves the state one step on, without waiting for the peer's answer or
// releasing anything. The reason is used only with a non-zero code.
int KytWebSocket_Close(KytWebSocket* ws, uint16_t code, const char* reason)
{
    if (!ws)
        return -1;
    // A close without a status carries no payload: 0 is not a status a peer may be sent.
    uint8_t payload[MAX_CONTROL_PAYLOAD];
    size_t length = 0;
    if (code != 0) {
        WriteBigEndian(payload, code, 2);
        length = 2;
        if (reason) {
            // Two status bytes, at most 122 characters and a NUL make 125, the control frame
            // limit; the NUL is sent too, so "bye" gives a payload of 6 bytes.
            size_t text = strnlen(reason, MAX_CONTROL_PAYLOAD - 3);
            std::memcpy(payload + 2, reason, text);
            payload[2 + text] = '\0';
            length += text + 1;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock);
    int rc = WriteFrame(ws, FRAME_FIN | OPCODE_CLOSE, payload, length);
    ws->closeSent = true;
    int state = ws->readyState;
    // A close sent while open starts the closing and awaits the peer's answer; one sent while
    // closing is the answer itself and completes it. Other states stay as they are.
    if (state == KYT_WEBSOCKET_OPEN)
        ws->readyState = KYT_WEBSOCKET_CLOSING;
    else if (state == KYT_WEBSOCKET_CLOSING)
        ws->readyState = KYT_WEBSOCKET_CLOSED;
    return rc;
}

// Sends a close frame if this chain has had none, then releases everything without waiting for the
// peer. The object can be opened again afterwards.
int KytWebSocket_Disconnect(KytWebSocket* ws)
{
    if (!ws)
        return -1;
    std::lock_guard<std::recursive_mutex> lock(ws->writeLock); // one close frame however many threads disconnect
    if (!ws->closeSent && ws->chain && !ws->closed)
        KytWebSocket_Close(ws, ws->closeCode, nullptr);
    Release(ws);
    return 1;
}
