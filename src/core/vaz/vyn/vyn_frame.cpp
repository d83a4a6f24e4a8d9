/*
 * Builds and takes apart masked frames and moves bytes over a chain under a time-out and a cancel
 * event. Chain reads go through ReadOnce: VynFrame_Read repeats it through ReadUntil, first for
 * the header and then for the payload length found there, while VynFrame_ReadSome calls it once.
 * FrameLength and Unmask serve both VynFrame_Read and VynFrame_Decode, so both keep the same
 * header rules. The writing side shares one mask byte across the process.
 */
#include "core/vaz/vyn/vyn_frame.h"

#include "rtc/bio.h"
#include "rtc/deadline.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

RequestError Error(RequestErrorKind kind) { return RequestError{kind, 0}; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One wait and one read: the bytes read, 0 on time-out or cancel, kBusy when the chain was signalled but had no
// whole piece yet (a partial TLS record, a WebSocket control frame), or the chain's negative result.
constexpr int kBusy = -0x7FFF;

int ReadOnce(KytBio* chain, size_t wanted, uint32_t timeoutMs, kyt_event cancel, std::vector<uint8_t>& out)
{
    if (!chain || wanted == 0)
        return 0;
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    KytBio_Event(chain, &reactor, KYT_BIO_EVENT_DEFAULT);
    if (cancel && reactor.count < KYT_MAXIMUM_WAIT_OBJECTS)
        KytBioReactor_AddEvent(&reactor, cancel);
    const uint32_t waited = KytBioReactor_Wait(&reactor, timeoutMs);
    KytBioReactor_Uninit(&reactor);
    if (waited == KYT_WAIT_TIMEOUT || waited == KYT_WAIT_FAILED)
        return 0;
    // Tested before the read, so bytes that arrive together with a cancel stay in the chain.
    // Time-out and cancel both give 0; ReadUntil tells them apart by testing the event again.
    if (cancel && kyt_event_is_set(cancel))
        return 0;
    uint8_t buffer[VYN_FRAME_READ_CHUNK];
    const uint32_t ask = static_cast<uint32_t>(std::min<size_t>(wanted, sizeof(buffer)));
    const int got = KytBio_Read(chain, buffer, ask, 0);
    if (got == 0)
        return kBusy;
    if (got < 0)
        return got;
    // Capped at the size asked for, so the insert cannot run past the buffer whatever count the
    // chain reports.
    const size_t taken = std::min(static_cast<size_t>(got), static_cast<size_t>(ask));
    out.insert(out.end(), buffer, buffer + taken);
    return static_cast<int>(taken);
}

// Reads until `target` bytes are held, each read asking only for what is missing; the whole read must end before
// the deadline.
std::optional<RequestError> ReadUntil(KytBio* chain, std::vector<uint8_t>& buffer, size_t target,
                                      uint32_t timeoutMs, KytDeadline& deadline, kyt_event cancel)
{
    while (buffer.size() < target) {
        // Once the deadline has run out the wait is 0, which counts as a failure without touching
        // the chain. A time-out of 0 therefore fails even if bytes are ready.
        const uint32_t wait = std::min(timeoutMs, deadline.Left());
        const int got = wait == 0 ? 0 : ReadOnce(chain, target - buffer.size(), wait, cancel, buffer);
        // Nothing was added, so try again; the shrinking deadline limits how long this can go on.
        if (got == kBusy)
            continue;
        if (got <= 0)
            return Error(cancel && kyt_event_is_set(cancel) ? RequestErrorKind::Cancelled
                                                             : RequestErrorKind::Transport);
    }
    return std::nullopt;
}

// Header checks shared by the chain reader and the in-memory decoder: the frame length, or Header.
std::optional<size_t> FrameLength(const uint8_t* header)
{
    if (std::memcmp(header, VYN_FRAME_SIGNATURE, sizeof(VYN_FRAME_SIGNATURE)) != 0)
        return std::nullopt;
    // Bytes 0x01 0x2C give 300, a frame with 292 payload bytes.
    const size_t length = (static_cast<size_t>(header[4]) << 8) | header[5];
    // Callers subtract the header size from this length, which would wrap around for anything
    // below 8.
    if (length < VYN_FRAME_HEADER_SIZE)
        return std::nullopt;
    return length;
}

// Exclusive or undoes itself, so the writer uses this to mask as well: 0x41 with mask 0xA7 becomes
// 0xE6, and 0xE6 becomes 0x41 again.
void Unmask(std::vector<uint8_t>& payload, uint8_t mask)
{
    for (uint8_t& byte : payload)
        byte ^= mask;
}

} // namespace

std::optional<uint8_t> VynFrame_ParseMask(const char* value)
{
    if (!value)
        return std::nullopt;
    std::string_view text(value);
    // "0x0x1F" gives 31. The sign is looked for after the prefixes, so "0x+1F" is accepted and
    // "+0x1F" is not.
    while (text.substr(0, 2) == "0x")
        text.remove_prefix(2);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned number = 0;
    for (char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        number = number * 16 + static_cast<unsigned>(digit);
        // Testing after each digit keeps the number from overflowing on long text: "0001F" gives
        // 31, while "100" reaches 256 and is refused.
        if (number > 0xFF)
            return std::nullopt;
    }
    return static_cast<uint8_t>(number);
}

uint8_t VynFrame_Mask()
{
    static std::once_flag once;
    static uint8_t mask = VYN_FRAME_DEFAULT_MASK;
    // call_once makes the value visible to every thread that passes it, so the return below needs
    // no lock.
    std::call_once(once, [] { mask = VynFrame_ParseMask(std::getenv("VYN_MSG_MASK")).value_or(VYN_FRAME_DEFAULT_MASK); });
    return mask;
}

bool VynFrame_AppendMasked(std::vector<uint8_t>& payload, uint8_t mask, std::vector<uint8_t>& out)
{
    if (payload.size() > VYN_FRAME_MAX_PAYLOAD)
        return false;
    // The caller's payload stays masked afterwards; appending it again with the same mask would
    // write the plain bytes.
    Unmask(payload, mask);
    const size_t length = payload.size() + VYN_FRAME_HEADER_SIZE;
    out.insert(out.end(), std::begin(VYN_FRAME_SIGNATURE), std::end(VYN_FRAME_SIGNATURE));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(0);
    out.push_back(mask);
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

bool VynFrame_Append(std::vector<uint8_t>& payload, std::vector<uint8_t>& out)
{
    return VynFrame_AppendMasked(payload, VynFrame_Mask(), out);
}

bool VynBio_WriteAll(KytBio* chain, const uint8_t* data, size_t size)
{
    if (!chain)
        return false;
    while (size > 0) {
        // Keeps each piece within what the int result of the write can report.
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, 0x7FFFFFFF));
        const int written = KytBio_Write(chain, data, piece, 0);
        if (written < 1)
            return false;
        // Capped so that size cannot wrap below zero.
        const size_t done = std::min(static_cast<size_t>(written), size);
        data += done;
        size -= done;
    }
    return true;
}

int VynFrame_ReadSome(KytBio* chain, size_t wanted, uint32_t timeoutMs, kyt_event cancel, std::vector<uint8_t>& out)
{
    const int got = ReadOnce(chain, wanted, timeoutMs, cancel, out);
    // A caller cannot tell this 0 from a time-out, so a 0 does not mean the chain has ended.
    return got == kBusy ? 0 : got;
}

pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Read(KytBio* chain, uint32_t timeoutMs, kyt_event cancel)
{
    // One deadline covers header and payload together; the payload gets whatever time the header
    // left.
    KytDeadline deadline(timeoutMs);
    std::vector<uint8_t> header;
    if (auto error = ReadUntil(chain, header, VYN_FRAME_HEADER_SIZE, timeoutMs, deadline, cancel))
        return pki::Err{*error};
    const std::optional<size_t> length = FrameLength(header.data());
    if (!length)
        return pki::Err{Error(RequestErrorKind::Header)};
    std::vector<uint8_t> payload;
    payload.reserve(*length - VYN_FRAME_HEADER_SIZE);
    // A length of exactly 8 makes the target 0, so nothing more is read and the payload is empty.
    if (auto error = ReadUntil(chain, payload, *length - VYN_FRAME_HEADER_SIZE, timeoutMs, deadline, cancel))
        return pki::Err{*error};
    Unmask(payload, header[7]);
    return payload;
}

pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Decode(const uint8_t* data, size_t size)
{
    // FrameLength reads the header without knowing the size, so the size has to be checked first.
    if (!data || size < VYN_FRAME_HEADER_SIZE)
        return pki::Err{Error(RequestErrorKind::Header)};
    const std::optional<size_t> length = FrameLength(data);
    if (!length || *length != size)
        return pki::Err{Error(RequestErrorKind::Header)};
    std::vector<uint8_t> payload(data + VYN_FRAME_HEADER_SIZE, data + size);
    Unmask(payload, data[7]);
    return payload;
}
