// Start-up and clean-up of the whole communication layer: the singletons every
// connection relies on, taken once before the first connection and released at exit.
#pragma once

#include <cstdint>

// Starts the crypto module and takes the name resolver, the web trust store and the proxy configuration; 0 on
// success.
int KytTransport_WSAStartup();
// Releases what the start-up took, in the reverse order; 0 on success.
int KytTransport_WSACleanup();

// The counted pair: the first start-up runs KytTransport_WSAStartup and keeps its
// result; TRUE while that result is 0.
bool KytSocket_Startup();
// The decremented count, or the clean-up result when the count reaches 0.
int32_t KytSocket_Cleanup();
