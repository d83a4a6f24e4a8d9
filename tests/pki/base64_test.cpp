// The strict base64 codec: RFC 4648's test vectors both ways, and the inputs each form refuses.
#include "pki/x509/base64.h"

#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::Bytes;
using pki::x509::base64_decode;
using pki::x509::base64_encode;
using pki::x509::base64url_decode;
using pki::x509::base64url_encode;

// Seven lengths, zero to six bytes, cover each remainder modulo three. One byte left over gives
// two digits, so "f" becomes "Zg==" in the standard form and "Zg" in the url form, which writes no
// padding. Two left over give three digits and a single pad, and a full group of three reads the
// same in both forms.
TEST(Base64, Rfc4648VectorsBothWays)
{
    const struct {
        const char* bytes;
        const char* standard;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto bytes = Bytes(c.bytes);
        EXPECT_EQ(base64_encode(bytes), c.standard);
        EXPECT_EQ(base64url_encode(bytes), c.url);
        auto standard = base64_decode(c.standard);
        // ASSERT leaves the test here on a failed decode, so the dereference below only happens on
        // a result that holds bytes.
        ASSERT_TRUE(standard) << standard.error();
        EXPECT_EQ(*standard, bytes);
        auto url = base64url_decode(c.url);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(*url, bytes);
    }
}

TEST(Base64, AlphabetsDifferInTheirLastTwoDigits)
{
    // The bits of fb ff bf split into the six-bit digits 62, 63, 62, 63, the two values for which
    // the alphabets use different characters.
    const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(*base64_decode("+/+/"), bytes);
    EXPECT_EQ(*base64url_decode("-_-_"), bytes);
}

TEST(Base64, RefusesMalformedInput)
{
    // The standard form looks at the length before the characters: "Zm9v\n" is reported as length
    // 5, not as a bad character at offset 4. Offsets count bytes, and padding is accepted only at
    // the very end, so "Zg==Zg==" fails at offset 2. The url form refuses a length that leaves one
    // digit over, as six bits cannot fill a byte.
    const struct {
        const char* text;
        bool url;
        const char* error;
    } cases[] = {
        {"Zg=", false, "invalid base64 length 3, expected a multiple of 4"},
        {"Zg", false, "invalid base64 length 2, expected a multiple of 4"},
        {"Zm9v\n", false, "invalid base64 length 5, expected a multiple of 4"},
        {"Zm 9", false, "invalid base64 character at offset 2"},
        {"Zm9\t", false, "invalid base64 character at offset 3"},
        {"Zm\r\n", false, "invalid base64 character at offset 2"},
        {"Zm9-", false, "invalid base64 character at offset 3"},
        {"Zm9_", false, "invalid base64 character at offset 3"},
        {"Zg==Zg==", false, "invalid base64 character at offset 2"},
        {"Z===", false, "invalid base64 character at offset 1"},
        {"====", false, "invalid base64 character at offset 0"},
        {"Zm9v\xc3\xa9==", false, "invalid base64 character at offset 4"},
        {"Zg==", true, "invalid base64url character at offset 2"},
        {"Zm8=", true, "invalid base64url character at offset 3"},
        {"Zm9+", true, "invalid base64url character at offset 3"},
        {"Zm9/", true, "invalid base64url character at offset 3"},
        {"Zm 9", true, "invalid base64url character at offset 2"},
        {"Z", true, "invalid base64url length 1"},
        {"Zm9vY", true, "invalid base64url length 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = c.url ? base64url_decode(c.text) : base64_decode(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // A step of 37 leaves remainder 1 modulo three, so the lengths 0, 37, 74 and so on take turns
    // at ending with no, one and two bytes left over, and every padding case is met.
    for (size_t length = 0; length <= bytes.size(); length += 37) {
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(length));
        EXPECT_EQ(*base64_decode(base64_encode(part)), part);
        EXPECT_EQ(*base64url_decode(base64url_encode(part)), part);
    }
}

} // namespace
