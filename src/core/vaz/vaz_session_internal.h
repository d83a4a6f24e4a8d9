// The brokered session record, shared by the session modules of the broker library (the record and the viewer's
// side, the version-2 and version-3 calls, the sharer's side). Nothing outside src/core/vaz includes it; everyone
// else uses the functions of core/vaz/vaz_session.h.
//
// Ownership: the record holds one reference on `client`, owns `association`, `token`, `userId`, `stopEvent`,
// `threadDone` and the thread; `transport` is borrowed (the session protocol that takes it owns it).
// The session thread (vaz_session_server.cpp) signals `threadDone` as its function returns; KytVazSession_Free
// waits on that event for KYT_VAZ_SESSION_STOP_WAIT ms, then joins.
#pragma once

#include "core/vaz/vaz_session.h"
#include "utils/guid.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

struct KytVazSession {
    KytVaz* client = nullptr;
    uint32_t key = 0;
    bool serverSide = false;
    std::atomic<bool> closing{false};
    std::atomic<bool> listed{false};
    std::thread thread;
    kyt_event threadDone = nullptr; // manual reset, signalled by the session thread as it ends
    uint32_t targetZorvId = 0;
    KytGuid targetPeerId{};
    uint32_t version = 0;
    uint32_t vynVersion = 0;
    KytTransport* transport = nullptr;
    kyt_event stopEvent = nullptr; // manual reset, signalled by Free
    std::array<char, KYT_VAZ_SESSION_ID_LENGTH + 1> sessionId{};
    std::array<char, KYT_VAZ_SESSION_ID_LENGTH + 1> sourcePeerId{};
    std::optional<std::string> token;
    std::optional<std::string> userId;
    VynAssociation* association = nullptr;
};
