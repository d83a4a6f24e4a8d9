// Shared pieces of the broker entry points' tests: a fixed UTC clock for the entry points, tokens made by PyJWT,
// tokens signed here with the committed test key, and the log lines of one call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace grell_test {

// Sets the entry points' clock to a fixed time while alive (set() moves it); the system clock comes back after.
class ScopedClock {
public:
    explicit ScopedClock(int64_t now);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
    void set(int64_t now);
};

std::string Base64Url(std::string_view bytes);

// A compact token made by PyJWT (RS256 ... or "none") with the PEM key of tests/pki/data; empty on failure (the
// calling test fails).
std::string PyJwtToken(const std::string& alg, const std::string& claims_json,
                       const std::string& key = "keys/rsa2048.pk8.pem", const std::string& headers_json = "{}");
// A token whose header and payload are these texts as they stand, signed RS256 here with keys/rsa2048.
std::string SignedToken(std::string_view header_json, std::string_view payload_json);

// The public key of keys/rsa2048 (the tokens' key) as PEM text.
std::string TokenPublicKeyPem();

} // namespace grell_test
