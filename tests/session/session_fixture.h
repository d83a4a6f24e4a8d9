// Helpers of the session tests: a private data folder for the application object, loopback transport pairs, and a
// viewer session placed directly in a state over such a pair.
#pragma once

#include <cstdint>
#include <vector>

#include "session/sharee.h"

struct KytTransport;
struct KytSettings;

namespace kyt_test {

// Two plain transports joined by a TCP connection on 127.0.0.1; false when it cannot be made.
bool MakeTransportPair(KytTransport** a, KytTransport** b);
// A connected pair of raw TCP sockets on 127.0.0.1.
bool MakeSocketPair(int* a, int* b);
// Settings for a viewer: encryption on, JPEG preferred.
KytSettings* ViewerSettings();
// A viewer session over a plain transport pair, put into the state without the steps before it; the peer end of
// the pair goes to *peer.
KytSharee* ShareeInState(uint32_t state, KytTransport** peer);
// The data folder that the application object of this test program uses.
const char* DataFolder();

} // namespace kyt_test
