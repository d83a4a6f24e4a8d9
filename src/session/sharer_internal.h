// The sharer session's record, shared by its two source files (the session and its system-host half).
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>

#include "session/sharer.h"
#include "utils/callback.h"

constexpr const char* KYT_SHARER_TAG = "KytSharer";

// The callback table, in its fixed order.
inline const KytCallback KYT_SHARER_CALLBACKS[] = {
    {"OnClose", nullptr, nullptr},
    {"ChannelOpen", nullptr, nullptr},
    {"ChannelClose", nullptr, nullptr},
    {"Authenticate", nullptr, nullptr}, // never stored: goes to the authentication object
    {"Terminate", nullptr, nullptr},
    {"GetAssociateInfo", nullptr, nullptr},
    {"OnAssociateRequest", nullptr, nullptr},
    {"OnUpdateRefresh", nullptr, nullptr},
    {"OnUpdateSuppress", nullptr, nullptr},
    {"Activated", nullptr, nullptr},
    {"Terminated", nullptr, nullptr},
    {"StartSystemHost", nullptr, nullptr},
    {"StopSystemHost", nullptr, nullptr},
    {"ChannelManagerStartChannelHost", nullptr, nullptr},
    {"ChannelManagerStopChannelHost", nullptr, nullptr},
    {"ChannelManagerOnChannelStateChange", nullptr, nullptr},
    {"OnNegotiate", nullptr, nullptr},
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
    std::atomic<uint64_t> connectedTime{0}; // KytTime_Get() when the transport was set
};

KytCallback KytSharer_FindCallback(KytSharer* sharer, const char* name);
void KytSharer_FreeChannelManager(KytSharer* sharer);
int KytSharer_OnSelectRequest(void* context, KytSurfaceManager* manager, const KytProtoSurfaceMsg* msg);
void KytSharer_SendThread(KytSharer* sharer);
