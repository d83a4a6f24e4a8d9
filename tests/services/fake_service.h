// The unattended service's loopback stand-in for tests: it listens on the service-control channel
// ("drex_service_control", pair) and publishes on the service broadcast ("drex_service_broadcast") over ipc, both in
// the runtime folder of the calling process (point $XDG_RUNTIME_DIR at a private folder to keep tests apart), and
// can stand in for the channel host of this session ("drex_channel_host_control_<session>").
//
// It answers every service-control request from its state (channel states, access-control items, sharer flags,
// i32 results, broker replies), records every message it received decoded, pushes broker states over the control
// channel, publishes broadcasts and asks the application to negotiate a permission. Fault switches make it answer
// with the 4-byte error reply, answer with a reply of the wrong length, or stall (never answer); Stop makes it die
// and Start brings it back on the same endpoints.
//
// While it runs it holds the service's instance lock ("KytServiceInstance.lock", an exclusive flock) in the system
// folder named by SetSystemFolder, else $DREX_SYSTEM_PATH (made when missing); with neither it holds no lock, so
// that a test never touches the machine's own system folder. The application's running-service check reads that
// lock, also in this process (a lock of another open of the file).
#pragma once

#include "services/service_control_msg.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct KytNngChannel;

namespace kyt_test {

class FakeService {
public:
    enum class Fault {
        None,
        ErrorReply,  // every request is answered with FF FF FF FF
        WrongLength, // every request is answered with one byte more than its reply
        Stall,       // no request is answered
    };

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // Listens on both endpoints; false when either cannot be made (nothing then listens).
    bool Start();
    // Dies: both listeners close and every connected application loses its pipe.
    void Stop();
    bool Running() const;
    // The system folder of the instance lock for the next Start ("" for $DREX_SYSTEM_PATH).
    void SetSystemFolder(const std::string& folder);
    // Waits until an application is connected to the control channel / subscribed to the broadcast.
    bool WaitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Until the connected application's pipe is gone (the pair listener takes one peer at a time).
    bool WaitForNoClient(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitForSubscriber(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // ---- What it answers ----
    void SetFault(Fault fault);
    // The fault for one request code only (Fault::None clears it); wins over SetFault.
    void SetFault(service_control::ServiceControlMessage code, Fault fault);
    void SetChannelState(const std::string& name, int32_t state); // unknown names answer -1
    void SetAccessControlState(uint16_t item, uint16_t state);    // unknown items answer the error reply
    void ForgetAccessControlState(uint16_t item);
    void SetSharer(bool active, bool paused);
    // The i32 reply of SuspendClient, ResumeClient and SendAccessControlNotification (default 1).
    void SetResult(service_control::ServiceControlMessage code, int32_t value);
    // The broker reply of codes 13, 14, 15, 17 and 18 (default result 1, status 200).
    void SetBrokerReply(service_control::ServiceControlMessage code, service_control::BrokerReply reply);

    // ---- What it received ----
    std::vector<service_control::ServiceControlRequest> Received() const;
    int Count(service_control::ServiceControlMessage code) const;
    // Waits until `count` messages of the code arrived.
    bool WaitForCount(service_control::ServiceControlMessage code, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The last message of the code, if any.
    std::optional<service_control::ServiceControlRequest> Last(service_control::ServiceControlMessage code) const;
    int Malformed() const; // messages it could not decode

    // ---- What it sends ----
    // Control-channel notifications: false, sending nothing, while no application is connected.
    bool PushVazState(const service_control::VazStateUpdate& update);
    bool PushRaw(const std::vector<uint8_t>& bytes);
    // A request to the application: its reply bytes, or nullopt when none came within the time-out.
    std::optional<std::vector<uint8_t>> AskRaw(const std::vector<uint8_t>& bytes,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // OnPfpNegotiate: the application's answer, or nullopt when its reply did not read as an i32.
    std::optional<int32_t> AskPfpNegotiate(const char* friendlyName, const char* friendlyText);
    bool Publish(const std::vector<uint8_t>& bytes);
    bool PublishVazState(const service_control::VazStateUpdate& update);
    bool PublishClientBranding();
    bool PublishChannelState(uint64_t processId, int32_t state, const char* name);
    bool PublishAccessControlState(uint64_t processId, uint16_t item, uint16_t state);
    bool PublishSharerState(uint64_t processId, bool active, bool paused);

    // ---- The channel host of this session ----
    bool StartChannelHost();
    void StopChannelHost();
    std::vector<uint32_t> ChannelHostReceived() const; // the codes, in order
    bool WaitForChannelHost(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    static KytNngMessage* OnRequest(KytNngMessage* request, void* context);
    static void OnNotification(KytNngMessage* message, void* context);
    static void OnChannelHostNotification(KytNngMessage* message, void* context);
    KytNngMessage* Answer(const uint8_t* data, size_t length);
    bool Send(KytNngChannel* channel, service_control::Result<KytNngMessage*> message);
    KytNngChannel* PushChannel() const;
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    KytNngChannel* control_ = nullptr;
    KytNngChannel* broadcast_ = nullptr;
    KytNngChannel* channelHost_ = nullptr;
    std::string systemFolder_;
    int instanceLock_ = -1; // the descriptor holding the instance lock, -1 while none is held
    Fault fault_ = Fault::None;
    std::map<uint32_t, Fault> faults_;
    std::map<std::string, int32_t> channelStates_;
    std::map<uint16_t, uint16_t> accessControl_;
    bool active_ = false;
    bool paused_ = false;
    std::map<uint32_t, int32_t> results_;
    std::map<uint32_t, service_control::BrokerReply> brokerReplies_;
    std::vector<service_control::ServiceControlRequest> received_;
    std::vector<uint32_t> channelHostReceived_;
    int malformed_ = 0;
};

} // namespace kyt_test
