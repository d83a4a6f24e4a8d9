// The viewer session's record, shared by its two source files (the session and its connecting half).
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>

#include "session/sharee.h"
#include "utils/callback.h"

constexpr const char* KYT_SHAREE_TAG = "KytSharee";

// The callback table, in its fixed order.
inline const KytCallback KYT_SHAREE_CALLBACKS[] = {
    {"GraphicsUpdate", nullptr, nullptr},
    {"Close", nullptr, nullptr},
    {"ChannelOpen", nullptr, nullptr},
    {"ChannelStart", nullptr, nullptr},
    {"ChannelClose", nullptr, nullptr},
    {"Authenticate", nullptr, nullptr}, // never stored: goes to the authentication object
    {"VerifyCertificate", nullptr, nullptr},
    {"IsConnectionLoopback", nullptr, nullptr},
    {"OnSurfaceListReq", nullptr, nullptr}, // never stored: goes to the surface manager
    {"OnSurfaceListRsp", nullptr, nullptr}, // likewise
    {"OnAssociateInfo", nullptr, nullptr},
    {"OnAssociateResponse", nullptr, nullptr},
    {"OnSystemInfoRsp", nullptr, nullptr},
    {"Activated", nullptr, nullptr},
    {"Terminated", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

struct KytViewerFrame;

struct KytSharee {
    KytShared shared; // first member: a KytSharee* is a KytShared*
    uint32_t remoteWidth = 0;
    uint32_t remoteHeight = 0;
    std::mutex idLock;
    KytGuid sessionId{};
    KytCodec* codec = nullptr;
    std::mutex callbackLock; // the table; never held across a call
    KytCallback callbacks[std::size(KYT_SHAREE_CALLBACKS)]{};
    bool associateResponse = false;
    std::thread sendThread;
    std::thread recvThread;
    kyt_event recvEnded = nullptr; // set by the receive thread as its last act
    uint32_t minInputInterval = 10;
    std::atomic<uint32_t> inputPasses{0};
    std::atomic<uint32_t> receivePasses{0};
    KytVaz* vaz = nullptr;
    KytRecorder* recorder = nullptr;
    char connectUrl[KYT_SHAREE_CONNECT_URL_MAX + 1]{};
    KytGuid targetPeerId{};
    char targetPeerIdText[KYT_GUID_STRING_LENGTH + 1]{};
    uint64_t startTime = 0;
    uint16_t peerVersionMajor = 0;
    uint16_t peerVersionMinor = 0;
    uint16_t peerVersionPatch = 0;
    uint32_t connectTime = 0;
    uint32_t vazServerVersion = 0;
    uint32_t vazVersion = 0;
    uint32_t vynVersion = 0;
    KytViewerFrame* viewerFrame = nullptr; // every graphics update decodes into it first (its own lock)
};

KytCallback KytSharee_FindCallback(KytSharee* sharee, const char* name);
