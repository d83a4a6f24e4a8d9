// Relay frames: the envelope of every request and reply that the relay association exchanges on a tcp or tls
// candidate connection, and the reading of one frame from a KytBio chain.
//
// A frame is an 8-byte header and a payload: the signature "VYN" and a zero byte, the whole frame's length
// (payload + 8) as a big-endian 16-bit number, a reserved zero byte and the mask byte with which every payload byte
// is combined by exclusive or. The 16-bit length bounds every frame: a payload holds at most 65527 bytes.
//
// Contract:
// - The writer masks with one process-wide byte, set once (thread-safe) on the first frame written: VYN_MSG_MASK
//   read as a hexadecimal byte after every leading "0x" is removed (either digit case, an optional "+"), else a
//   fixed default. Readers unmask with the byte the frame itself carries, so the two ends need not agree.
// - VynFrame_Read never takes a byte beyond the frame from the chain: what follows (the session) stays for the next
//   reader. Each wait lasts at most the time-out; the whole frame must also arrive within that time-out, so a peer
//   that trickles bytes cannot hold a reader longer than one time-out. The cancel event is only tested and waited
//   on, never closed or reset.
// - Errors are RequestError values (rtc/curl.h): Cancelled when the cancel event is signalled, Transport when the
//   chain gives nothing (time-out, closed, failed), Header for a wrong signature or a length below 8.
// - Every function may run on any thread; each call works on its own chain.
#pragma once

#include "rtc/curl.h"
#include "pki/result.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct KytBio;

inline constexpr uint8_t VYN_FRAME_SIGNATURE[4] = {'V', 'Y', 'N', 0};
inline constexpr size_t VYN_FRAME_HEADER_SIZE = 8;
inline constexpr size_t VYN_FRAME_MAX_PAYLOAD = 0xFFFF - VYN_FRAME_HEADER_SIZE; // 65527
inline constexpr uint8_t VYN_FRAME_DEFAULT_MASK = 0xA7;
inline constexpr uint32_t VYN_FRAME_READ_CHUNK = 4096; // one read asks for at most this many bytes

// The mask that a VYN_MSG_MASK value names (NULL: unset), or no value when it names none.
std::optional<uint8_t> VynFrame_ParseMask(const char* value);
// The process's mask byte, set from VYN_MSG_MASK on the first call.
uint8_t VynFrame_Mask();

// Masks the payload in place with `mask` and appends header and payload to `out`. False (nothing appended, the
// payload untouched) when the payload is longer than VYN_FRAME_MAX_PAYLOAD.
bool VynFrame_AppendMasked(std::vector<uint8_t>& payload, uint8_t mask, std::vector<uint8_t>& out);
// The same with the process's mask byte.
bool VynFrame_Append(std::vector<uint8_t>& payload, std::vector<uint8_t>& out);

// Writes every byte with KytBio_Write; false as soon as a write returns less than 1.
bool VynBio_WriteAll(KytBio* chain, const uint8_t* data, size_t size);

// One read: waits at most timeoutMs for the chain's wait handles or the cancel event, then reads at most
// min(wanted, VYN_FRAME_READ_CHUNK) bytes and appends them to `out`. The number of bytes read; 0 on time-out or
// cancel; the chain's own result when it is below 1.
int VynFrame_ReadSome(KytBio* chain, size_t wanted, uint32_t timeoutMs, kyt_event cancel, std::vector<uint8_t>& out);

// Reads one frame and returns its unmasked payload.
pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Read(KytBio* chain, uint32_t timeoutMs, kyt_event cancel);

// The payload of one whole frame held in memory (exactly one frame: no byte may follow it). Header for a wrong
// signature, a length below 8 or a length that does not match the size; the same rules as VynFrame_Read.
pki::Result<std::vector<uint8_t>, RequestError> VynFrame_Decode(const uint8_t* data, size_t size);
