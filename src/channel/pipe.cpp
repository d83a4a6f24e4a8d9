/*
 * Keeps a channel usable by several sending threads until one thread closes it, and packs bytes
 * into messages. A sender is counted in by Acquire and out by Release; Close takes the pointer
 * away first, stops the channel, waits for the count to reach zero and then frees it. SendFrame
 * wraps that cycle round a single notification, while SendCommand works on a bare control channel
 * and turns the first four bytes of the reply into a status.
 */
#include "channel/pipe.h"

#include <cstring>

namespace kyt_channel {

// Replaces the pointer without freeing the old one, so a channel still held must go through Close
// first.
void PipeGuard::Set(KytNngChannel* channel)
{
    std::lock_guard<std::mutex> guard(lock_);
    channel_ = channel;
}

bool PipeGuard::IsSet()
{
    std::lock_guard<std::mutex> guard(lock_);
    return channel_ != nullptr;
}

KytNngChannel* PipeGuard::Acquire()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Counting under the lock that Close uses to clear the pointer means a sender is either
    // counted before Close waits or gets null.
    if (channel_)
        ++users_;
    return channel_;
}

void PipeGuard::Release()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (--users_ == 0)
        idle_.notify_all();
}

void PipeGuard::Close()
{
    KytNngChannel* channel = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        channel = channel_;
        channel_ = nullptr; // no new sender gets it
    }
    if (!channel)
        return;
    KytNngChannel_Stop(channel); // senders inside finish at once on a stopped channel
    {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return users_ == 0; });
    }
    KytNngChannel_Free(channel);
}

KytNngMessage* NewMessage(const void* data, size_t length)
{
    if (length > KYT_NNG_MAX_PAYLOAD)
        return nullptr;
    KytNngMessage* message = KytNngMessage_New();
    if (!message)
        return nullptr;
    if (KytNngMessage_SetLength(message, static_cast<uint32_t>(length)) != 1) {
        KytNngMessage_Free(message);
        return nullptr;
    }
    if (length)
        std::memcpy(KytNngMessage_GetData(message), data, length);
    return message;
}

int SendFrame(PipeGuard& pipe, const void* data, size_t length)
{
    KytNngMessage* message = NewMessage(data, length);
    if (!message)
        return -1;
    KytNngChannel* channel = pipe.Acquire();
    int result = -1;
    if (channel) {
        result = KytNngChannel_SendNotification(channel, message) == 1 ? 1 : -1;
        pipe.Release();
    }
    // A message that went out belongs to the channel; after a failure it is still to be freed
    // here.
    if (result != 1)
        KytNngMessage_Free(message);
    return result;
}

KytNngMessage* NewStatusReply(int32_t status)
{
    // Going through unsigned keeps the shifts well defined: -1 travels as FF FF FF FF and
    // ReadStatus turns it back into -1.
    const uint32_t value = static_cast<uint32_t>(status);
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return NewMessage(bytes, sizeof(bytes));
}

int32_t ReadStatus(KytNngMessage* reply)
{
    if (!reply || KytNngMessage_GetLength(reply) < 4)
        return -1;
    const uint8_t* p = KytNngMessage_GetData(reply);
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

int32_t SendCommand(KytNngChannel* control, const void* data, size_t length, KytNngMessage** replyOut)
{
    if (replyOut)
        *replyOut = nullptr;
    if (!control || !KytNngChannel_IsConnected(control))
        return -1;
    KytNngMessage* request = NewMessage(data, length);
    if (!request)
        return -1;
    KytNngMessage* reply = nullptr;
    const int result = KytNngChannel_SendRequest(control, request, &reply);
    if (result < 0) {
        // A negative result leaves the request with this function, unlike the time-out below.
        KytNngMessage_Free(request);
        return -1;
    }
    if (result == 0 || !reply)
        return -1; // timed out: the request now belongs to the channel
    const int32_t status = ReadStatus(reply);
    if (replyOut)
        *replyOut = reply;
    else
        KytNngMessage_Free(reply);
    return status;
}

} // namespace kyt_channel
