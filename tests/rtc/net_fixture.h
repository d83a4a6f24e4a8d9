// Loopback sockets for the tests and benchmarks of the I/O layers.
#pragma once

namespace kyt_test {

// A connected pair of blocking TCP sockets through a listener on 127.0.0.1; `port` (optional) gets the listener's
// port. False, with both set to -1 or closed, on failure.
bool LoopbackSocketPair(int& client, int& server, int* port = nullptr);

} // namespace kyt_test
