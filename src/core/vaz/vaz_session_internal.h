// The brokered session record, shared by the session modules of the broker library (the record and the viewer's
// side, the version-2 and version-3 calls, the sharer's side). Nothing outside src/core/vaz includes it; everyone
// else uses the functions of core/vaz/vaz_session.h.
//
// Ownership: the record holds one reference on `broker_client`, owns `association`, `token`, `user_id`, `stop_event`,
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
    KytVaz* broker_client = nullptr;
    uint32_t key = 0;
    bool server_side = false;
    std::atomic<bool> closing{false};
    std::atomic<bool> listed{false};
    std::thread thread;
    kyt_event threadDone = nullptr; // manual reset, signalled by the session thread as it ends
    uint32_t target_zorv_id = 0;
    KytGuid target_peer_id{};
    uint32_t version = 0;
    uint32_t vyn_version = 0;
    KytTransport* transport = nullptr;
    kyt_event stop_event = nullptr; // manual reset, signalled by Free
    std::array<char, KYT_VAZ_SESSION_ID_LENGTH + 1> session_id{};
    std::array<char, KYT_VAZ_SESSION_ID_LENGTH + 1> source_peer_id{};
    std::optional<std::string> token;
    std::optional<std::string> user_id;
    VynAssociation* association = nullptr;
};
