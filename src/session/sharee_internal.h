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

// The callback table, in its fixed order: the index of each entry.
enum KytShareeCallbackIndex {
    KYT_SHAREE_CB_GRAPHICS_UPDATE,
    KYT_SHAREE_CB_CLOSE,
    KYT_SHAREE_CB_CHANNEL_OPEN,
    KYT_SHAREE_CB_CHANNEL_START,
    KYT_SHAREE_CB_CHANNEL_CLOSE,
    KYT_SHAREE_CB_AUTHENTICATE,
    KYT_SHAREE_CB_VERIFY_CERTIFICATE,
    KYT_SHAREE_CB_IS_CONNECTION_LOOPBACK,
    KYT_SHAREE_CB_SURFACE_LIST_REQ,
    KYT_SHAREE_CB_SURFACE_LIST_RSP,
    KYT_SHAREE_CB_ASSOCIATE_INFO,
    KYT_SHAREE_CB_ASSOCIATE_RESPONSE,
    KYT_SHAREE_CB_SYSTEM_INFO_RSP,
    KYT_SHAREE_CB_ACTIVATED,
    KYT_SHAREE_CB_TERMINATED,
};

inline const KytCallback KYT_SHAREE_CALLBACKS[] = {
    KytCallback_Declare(KYT_SHAREE_GRAPHICS_UPDATE),
    KytCallback_Declare(KYT_SHAREE_CLOSE),
    KytCallback_Declare(KYT_SHAREE_CHANNEL_OPEN),
    KytCallback_Declare(KYT_SHAREE_CHANNEL_START),
    KytCallback_Declare(KYT_SHAREE_CHANNEL_CLOSE),
    {"Authenticate", nullptr, nullptr}, // never stored: goes to the authentication object
    KytCallback_Declare(KYT_SHAREE_VERIFY_CERTIFICATE),
    KytCallback_Declare(KYT_SHAREE_IS_CONNECTION_LOOPBACK),
    {"OnSurfaceListReq", nullptr, nullptr}, // never stored: goes to the surface manager
    {"OnSurfaceListRsp", nullptr, nullptr}, // likewise
    KytCallback_Declare(KYT_SHAREE_ASSOCIATE_INFO),
    KytCallback_Declare(KYT_SHAREE_ASSOCIATE_RESPONSE),
    KytCallback_Declare(KYT_SHAREE_SYSTEM_INFO_RSP),
    KytCallback_Declare(KYT_SHAREE_ACTIVATED),
    KytCallback_Declare(KYT_SHAREE_TERMINATED),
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

// A copy of an entry, taken under the table's lock (the owner may register while the session runs).
KytCallback KytSharee_Callback(KytSharee* sharee, KytShareeCallbackIndex index);
KytCallback KytSharee_FindCallback(KytSharee* sharee, const char* name); // by name, off the hot paths
