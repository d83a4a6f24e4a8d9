// The public-key tests' committed fixtures (tests/pki/data, made by make_fixtures.sh) and small helpers for the
// byte strings the tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyt_test {

// The absolute path of tests/pki/data/<name>.
std::string PkiFixturePath(const std::string& name);
// The fixture's contents; an empty text when it is missing.
std::string PkiFixture(const std::string& name);

std::vector<uint8_t> Bytes(std::string_view text);
std::vector<uint8_t> FromHex(std::string_view hex); // white space ignored
std::string ToHex(const std::vector<uint8_t>& bytes);

} // namespace kyt_test
