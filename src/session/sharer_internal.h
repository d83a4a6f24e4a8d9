// The sharer session's record, shared by its two source files (the session and its system-host half).
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>

#include "channel/manager.h"
#include "session/sharer.h"
#include "utils/callback.h"

constexpr const char* KYT_SHARER_TAG = "KytSharer";

// The callback table, in its fixed order: the index of each entry.
enum KytSharerCallbackIndex {
    KYT_SHARER_CB_CLOSE,
    KYT_SHARER_CB_CHANNEL_OPEN,
    KYT_SHARER_CB_CHANNEL_CLOSE,
    KYT_SHARER_CB_AUTHENTICATE,
    KYT_SHARER_CB_TERMINATE,
    KYT_SHARER_CB_GET_ASSOCIATE_INFO,
    KYT_SHARER_CB_ASSOCIATE_REQUEST,
    KYT_SHARER_CB_UPDATE_REFRESH,
    KYT_SHARER_CB_UPDATE_SUPPRESS,
    KYT_SHARER_CB_ACTIVATED,
    KYT_SHARER_CB_TERMINATED,
    KYT_SHARER_CB_START_SYSTEM_HOST,
    KYT_SHARER_CB_STOP_SYSTEM_HOST,
    KYT_SHARER_CB_START_CHANNEL_HOST,
    KYT_SHARER_CB_STOP_CHANNEL_HOST,
    KYT_SHARER_CB_CHANNEL_STATE_CHANGE,
    KYT_SHARER_CB_NEGOTIATE,
};

inline const KytCallback KYT_SHARER_CALLBACKS[] = {
    KytCallback_Declare<KytSharerCloseFn>("OnClose"),
    {"ChannelOpen", nullptr, nullptr}, // kept for the owner, never called
    {"ChannelClose", nullptr, nullptr},
    {"Authenticate", nullptr, nullptr}, // never stored: goes to the authentication object
    KytCallback_Declare<KytSharerTerminateFn>("Terminate"),
    KytCallback_Declare<KytSharerAssociateInfoFn>("GetAssociateInfo"),
    KytCallback_Declare<KytSharerAssociateRequestFn>("OnAssociateRequest"),
    KytCallback_Declare<KytSharerUpdateFn>("OnUpdateRefresh"),
    KytCallback_Declare<KytSharerUpdateFn>("OnUpdateSuppress"),
    KytCallback_Declare<KytSharerActivatedFn>("Activated"),
    KytCallback_Declare<KytSharerTerminatedFn>("Terminated"),
    KytCallback_Declare<KytSharerStartSystemHostFn>("StartSystemHost"),
    KytCallback_Declare<KytSharerStopSystemHostFn>("StopSystemHost"),
    KytCallback_Declare<KytChannelManagerStartHostFn>("ChannelManagerStartChannelHost"),
    KytCallback_Declare<KytChannelManagerStopHostFn>("ChannelManagerStopChannelHost"),
    KytCallback_Declare<KytChannelManagerStateFn>("ChannelManagerOnChannelStateChange"),
    KytCallback_Declare<KytSharerNegotiateFn>("OnNegotiate"),
    {nullptr, nullptr, nullptr},
};

struct KytSharer {
    KytShared shared;        // first member: a KytSharer* is a KytShared*, and its first fields are the companion slot
    std::mutex callbackLock; // the table; never held across a call
    KytCallback callbacks[std::size(KYT_SHARER_CALLBACKS)]{};
    std::atomic<bool> associated{false};
    std::atomic<uint16_t> surfaceId{0};
    std::thread sendThread;
    std::thread recvThread;
    kyt_event recvEnded = nullptr; // set by the receive thread as its last act
    std::atomic<bool> sendBlocked{false};
    std::atomic<bool> sendStop{false}; // the send thread's cooperative end
    std::atomic<bool> active{false};
    std::atomic<bool> terminated{false};
    bool unattended = false;
    int32_t channelsStateOnOpen = 0;
    std::mutex graphicsLock; // one fetch-and-write of a graphics update
    std::atomic<uint32_t> frameRate{KYT_SHARER_FRAME_RATE};
    std::mutex hostLock; // the system-host client pointer while the receive thread or Stop releases it
    KytSystemHostClient* systemHost = nullptr;
    char* sessionUserId = nullptr;
    bool stepping = false;      // a receive step is running (on the servicing thread)
    bool startDeferred = false; // KytSharer_Start was asked for from inside that step
    std::atomic<uint64_t> updates{0};
    std::atomic<uint64_t> fetches{0}; // the send loop's pacing counters (KytSharerPacing)
    std::atomic<uint64_t> drainWaits{0};
    std::atomic<uint64_t> damageStarts{0};
    std::atomic<uint64_t> damageUpdates{0};
    std::atomic<uint64_t> connectedTime{0}; // KytTime_Get() when the transport was set
};

// A copy of an entry, taken under the table's lock (the owner may register while the session runs).
KytCallback KytSharer_Callback(KytSharer* sharer, KytSharerCallbackIndex index);
KytCallback KytSharer_FindCallback(KytSharer* sharer, const char* name); // by name, off the hot paths
void KytSharer_FreeChannelManager(KytSharer* sharer);
int KytSharer_OnSelectRequest(void* context, KytSurfaceManager* manager, const KytProtoSurfaceMsg* msg);
void KytSharer_SendThread(KytSharer* sharer);
