// The records behind the nng socket and message handles, shared by the socket and channel modules only.
#pragma once

#include "rtc/nng_socket.h"

#include <nng/nng.h>

#include <atomic>
#include <cstdint>
#include <vector>

struct KytNngSecurityDescriptor {
    uint32_t fileMode = KYT_NNG_IPC_MODE_OWNER;
    std::vector<uint32_t> allowedUsers; // besides the owner and root
};

struct KytNngSocket {
    nng_socket socket = NNG_SOCKET_INITIALIZER;
    nng_dialer dialer = NNG_DIALER_INITIALIZER;
    nng_listener listener = NNG_LISTENER_INITIALIZER;
    std::atomic<uint64_t> lastSend{0}; // tick of the last successful send
    uint32_t linger = 0;
    char url[KYT_NNG_URL_SIZE] = {};
    uint8_t isListener = 0;
    uint8_t polyamorous = 0;
    uint8_t nonBlocking = 0;
    uint32_t transport = 0;
    uint32_t protocol = 0;
    uint32_t owner = 0; // the effective uid that made the socket
    KytNngSecurityDescriptor* descriptor = nullptr;
    bool socketOpen = false;
};

struct KytNngMessage {
    uint32_t kind = 0;
    uint32_t id = 0;
    uint32_t length = 0;
    nng_msg* msg = nullptr;
    uint8_t owner = 0;
    uint8_t nonBlocking = 0;
};

constexpr const char* KYT_NNG_TAG = "KytNngChannel";
