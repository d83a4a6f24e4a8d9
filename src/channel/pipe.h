// Internal to the channel module: the per-channel pipe that a channel host and a channel proxy share between the
// threads that send on it and the thread that closes it, and the helpers that move request frames and control
// commands in and out of IPC messages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "rtc/nng_channel.h"

namespace kyt_channel {

// Holds a KytNngChannel that several threads send on. Senders acquire it for the length of one send (no lock is held
// while sending); Close stops the channel, waits for the senders still inside, and frees it.
class PipeGuard {
public:
    void Set(KytNngChannel* channel);
    bool IsSet();
    // The channel, or null while closed; every non-null result is given back with Release.
    KytNngChannel* Acquire();
    void Release();
    // Must not run on the channel's own callback thread.
    void Close();

private:
    std::mutex lock_;
    std::condition_variable idle_;
    KytNngChannel* channel_ = nullptr;
    int users_ = 0;
};

// A new message holding a copy of the bytes; null on failure.
KytNngMessage* NewMessage(const void* data, size_t length);
// Sends the bytes as one notification on the guarded pipe: 1, or -1 when there is no pipe or the send failed.
int SendFrame(PipeGuard& pipe, const void* data, size_t length);
// A 4-byte reply holding one little-endian 32-bit value.
KytNngMessage* NewStatusReply(int32_t status);
// The 32-bit status at the start of a reply; -1 when the reply is shorter.
int32_t ReadStatus(KytNngMessage* reply);
// Sends a control command and reads the 32-bit status of its reply. -1 when the channel is not connected, the
// request cannot be sent or no reply came in time (a time-out is a failure, never a status).
int32_t SendCommand(KytNngChannel* control, const void* data, size_t length, KytNngMessage** reply = nullptr);

} // namespace kyt_channel
