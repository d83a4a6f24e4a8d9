// The prime groups of RFC 5054, appendix A, as big-endian bytes; the 4096-bit and 8192-bit primes are also
// groups 16 and 18 of RFC 3526. SRP and SRD both draw their groups from here.
#pragma once

#include <cstddef>
#include <cstdint>

extern const uint8_t KYT_RFC5054_PRIME_1024[128];  // generator 2
extern const uint8_t KYT_RFC5054_PRIME_2048[256];  // generator 2
extern const uint8_t KYT_RFC5054_PRIME_4096[512];  // generator 5
extern const uint8_t KYT_RFC5054_PRIME_8192[1024]; // generator 19
