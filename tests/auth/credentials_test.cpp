/*
 * Exercises the password and user name helpers through table-driven cases. The generator is
 * checked twice: with its own randomness, where length and character set can be judged, and with
 * scripted byte sources, where the exact output is known. A fixture then holds one settings object
 * whose password type, character set, length and reuse flag decide whether an update keeps or
 * replaces the password. The user name cases split and join domain and user, and free the strings
 * handed back.
 */
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"

namespace {

// The 32 characters of the alphanumeric set: the digits 2 to 9 and the lower-case letters without
// l and o. The position matters: index 0 is '2' and index 31 is 'z', which the mapping test below
// relies on.
constexpr const char* ALPHABET = "23456789abcdefghjkimnpqrstuvwxyz";

// A random source that serves known bytes in order, then fails.
struct FixedBytes {
    std::vector<unsigned char> bytes;
    // Offset of the first byte not yet served; it moves only when a request succeeds.
    size_t next = 0;
    size_t calls = 0;
};

// A request is served whole or not at all: when fewer bytes are left than asked for, nothing is
// copied and next stays put, though the call is still counted.
int FixedRandom(void* context, unsigned char* out, size_t length)
{
    auto* source = static_cast<FixedBytes*>(context);
    ++source->calls;
    if (source->next + length > source->bytes.size())
        return -1;
    std::memcpy(out, source->bytes.data() + source->next, length);
    source->next += length;
    return 0;
}

// Every byte value in turn, round and round.
int CyclingRandom(void* context, unsigned char* out, size_t length)
{
    // The counter belongs to the caller, so the sequence carries on from one generated password to
    // the next.
    auto* counter = static_cast<unsigned*>(context);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>((*counter)++ & 0xFF);
    return 0;
}

// Lengths 1 to 32 are accepted; 0 and 33 are the nearest values outside that range.
TEST(KytCredentialsTest, GenerateChecksLengthAndBuffer)
{
    struct Case {
        size_t length;
        bool ok;
    };
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{6, true}, Case{32, true}, Case{33, false}}) {
        char buffer[40];
        // 'X' is not in the alphabet, so an untouched buffer can be told from a written one.
        std::memset(buffer, 'X', sizeof(buffer));
        EXPECT_EQ(KytCredentials_GeneratePassword(buffer, c.length, true), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(std::strlen(buffer), c.length);
            // strchr would also match the terminator, which is why the length is checked first.
            for (size_t i = 0; i < c.length; ++i)
                EXPECT_NE(std::strchr(ALPHABET, buffer[i]), nullptr) << buffer;
        } else {
            EXPECT_EQ(buffer[0], 'X') << "buffer touched for length " << c.length;
        }
    }
    EXPECT_FALSE(KytCredentials_GeneratePassword(nullptr, 6, true));

    // Room for 32 digits and the terminator.
    char digits[33];
    ASSERT_TRUE(KytCredentials_GeneratePassword(digits, 32, false));
    EXPECT_TRUE(KytCredentials_IsNumeric(digits, 32)) << digits;
    EXPECT_EQ(digits[32], '\0');
}

TEST(KytCredentialsTest, GenerateMapsBytesWithoutBias)
{
    // The alphabet takes the low five bits of every byte: 256 is a multiple of 32, nothing is drawn again.
    FixedBytes alnum{{0x00, 0x1F, 0xFF}};
    char buffer[8];
    // 0x00 picks index 0, '2'; 0x1F picks index 31, 'z'; 0xFF keeps its low five bits, 31 again,
    // so 'z'.
    ASSERT_TRUE(KytCredentials_GeneratePasswordFrom(buffer, 3, true, FixedRandom, &alnum));
    EXPECT_STREQ(buffer, "2zz");
    EXPECT_EQ(alnum.calls, 1u);

    // Digits: bytes 250 to 255 would favour 0 to 5, so they are drawn again (modulo would give "010" here).
    FixedBytes numeric{{0x00, 0x1F, 0xFA, 0x07}};
    // 0x00 gives 0, 31 modulo 10 gives 1, 0xFA is 250 and is skipped, 0x07 gives 7. All four bytes
    // are used up.
    ASSERT_TRUE(KytCredentials_GeneratePasswordFrom(buffer, 3, false, FixedRandom, &numeric));
    EXPECT_STREQ(buffer, "017");
    EXPECT_EQ(numeric.next, 4u);

    // Over two full cycles of byte values every digit comes out equally often.
    unsigned counter = 0;
    int counts[10] = {};
    // 20 passwords of 25 digits are 500 digits. One cycle of 256 bytes yields 250 usable ones, 25
    // for each digit, so two cycles give 50.
    for (int i = 0; i < 20; ++i) {
        char digits[26];
        ASSERT_TRUE(KytCredentials_GeneratePasswordFrom(digits, 25, false, CyclingRandom, &counter));
        for (int j = 0; j < 25; ++j)
            ++counts[digits[j] - '0'];
    }
    for (int digit = 0; digit < 10; ++digit)
        EXPECT_EQ(counts[digit], 50) << digit;
}

TEST(KytCredentialsTest, GenerateFailsWithTheRandomSource)
{
    // With no bytes to serve, the first request already fails, and the buffer must keep its fill.
    FixedBytes empty{};
    char buffer[8];
    std::memset(buffer, 'X', sizeof(buffer));
    EXPECT_FALSE(KytCredentials_GeneratePasswordFrom(buffer, 6, true, FixedRandom, &empty));
    EXPECT_EQ(buffer[0], 'X');
    EXPECT_FALSE(KytCredentials_GeneratePasswordFrom(buffer, 6, true, nullptr, nullptr));
}

TEST(KytCredentialsTest, IsNumeric)
{
    struct Case {
        const char* text;
        size_t length;
        bool numeric;
    };
    // Exactly the given length is examined: "12a" passes for 2 and fails for 3. The two rows of
    // zeros differ in length alone and mark the upper limit of 32.
    const Case cases[] = {
        {"1234", 4, true},
        {"1234", 0, false},
        {"12a", 3, false},
        {"12a", 2, true},
        {nullptr, 4, false},
        {"12", 3, false}, // the NUL is not a digit
        {"000000000000000000000000000000000", 33, false},
        {"00000000000000000000000000000000", 32, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytCredentials_IsNumeric(c.text, c.length), c.numeric) << (c.text ? c.text : "(null)") << c.length;
}

class KytCredentialsUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_ = KytSettings_New(0, nullptr);
        ASSERT_NE(settings_, nullptr);
    }
    void TearDown() override { KytSettings_Free(settings_); }

    std::string Password() const
    {
        // A null pointer must not reach the std::string constructor, so an unset password reads as
        // empty.
        const char* p = KytSettings_GetPersonalPassword(settings_);
        return p ? p : "";
    }

    KytSettings* settings_ = nullptr;
};

TEST_F(KytCredentialsUpdateTest, KeepsOrReplacesByTheRule)
{
    struct Case {
        const char* current;
        uint32_t charSet; // 0 numeric
        uint32_t length;
        bool reuse;
        bool force;
        bool kept;
    };
    // The passwords to be replaced cannot come back by chance: the alphanumeric set has no '1',
    // and the numeric set has no 'a'.
    const Case cases[] = {
        {"123456", 1, 6, true, false, false}, // digits only under the alphanumeric set
        {"12a456", 1, 6, true, false, true},   {"123456", 0, 6, true, false, true},
        {"12a456", 0, 6, true, false, false},  {"12a456", 1, 8, true, false, false}, // length changed
        {"12a456", 1, 6, false, false, false},                                       // reuse off
        {"12a456", 1, 6, true, true, false},                                         // forced
    };
    for (const Case& c : cases) {
        // One settings object serves all rows, so each row sets every value it depends on.
        ASSERT_EQ(KytSettings_SetPersonalPassword(settings_, c.current), 0);
        KytSettings_SetGeneratedPasswordCharSet(settings_, c.charSet);
        KytSettings_SetGeneratedPasswordLength(settings_, c.length);
        KytSettings_SetGeneratedPasswordReuse(settings_, c.reuse);
        // The result is true whether the password was kept or replaced; the comparison below tells
        // which.
        EXPECT_TRUE(KytCredentials_UpdatePassword(settings_, c.force));
        const std::string now = Password();
        if (c.kept) {
            EXPECT_EQ(now, c.current);
        } else {
            EXPECT_NE(now, c.current) << c.current << " set " << c.charSet << " length " << c.length;
            EXPECT_EQ(now.size(), c.length);
            if (c.charSet == 0) {
                EXPECT_TRUE(KytCredentials_IsNumeric(now.c_str(), now.size())) << now;
            }
        }
    }
}

TEST_F(KytCredentialsUpdateTest, PersonalPasswordIsLeftAloneAndLengthsAreBounded)
{
    ASSERT_EQ(KytSettings_SetPersonalPassword(settings_, "mine"), 0);
    KytSettings_SetPersonalPasswordType(settings_, 1);
    // With type 1 even a forced update leaves the password alone.
    EXPECT_TRUE(KytCredentials_UpdatePassword(settings_, true));
    EXPECT_EQ(Password(), "mine");

    KytSettings_SetPersonalPasswordType(settings_, 0);
    struct Case {
        uint32_t configured;
        size_t generated;
    };
    // A configured 0 becomes 6 and 40 is cut to 32, while 1 is taken as it is.
    for (const Case& c : {Case{0, 6}, Case{40, 32}, Case{1, 1}}) {
        KytSettings_SetGeneratedPasswordLength(settings_, c.configured);
        EXPECT_TRUE(KytCredentials_UpdatePassword(settings_, true));
        EXPECT_EQ(Password().size(), c.generated) << c.configured;
    }
    EXPECT_FALSE(KytCredentials_UpdatePassword(nullptr, true));
}

TEST(KytCredentialsTest, ParseUsername)
{
    struct Case {
        const char* name;
        const char* user;
        const char* domain;
    };
    // The split is at the first backslash, so later ones stay in the user part. A missing domain
    // comes back as an empty string, not as null.
    const Case cases[] = {
        {"CORP\\alice", "alice", "CORP"}, {"CORP\\sub\\alice", "sub\\alice", "CORP"},
        {"alice", "alice", ""},           {"\\alice", "alice", ""},
        {"CORP\\", "", "CORP"},
    };
    for (const Case& c : cases) {
        char* user = nullptr;
        char* domain = nullptr;
        ASSERT_TRUE(KytCredentials_ParseUsername(c.name, &user, &domain)) << c.name;
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(domain, c.domain);
        std::free(user);
        std::free(domain);
    }
    // The pointers start out non-null, and are never followed, so that the reset to null on
    // failure shows.
    char* user = reinterpret_cast<char*>(1);
    char* domain = reinterpret_cast<char*>(1);
    EXPECT_FALSE(KytCredentials_ParseUsername(nullptr, &user, &domain));
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(domain, nullptr);
    EXPECT_FALSE(KytCredentials_ParseUsername("a\\b", &user, nullptr));
    EXPECT_EQ(user, nullptr);
}

TEST(KytCredentialsTest, QualifyUsername)
{
    struct Case {
        const char* user;
        const char* domain;
        const char* qualified; // NULL: fails
    };
    // An empty or null domain yields the bare user name; an empty or null user is an error.
    const Case cases[] = {
        {"alice", "CORP", "CORP\\alice"}, {"alice", "", "alice"}, {"alice", nullptr, "alice"}, {"", "CORP", nullptr},
        {nullptr, "CORP", nullptr},
    };
    for (const Case& c : cases) {
        char* qualified = nullptr;
        EXPECT_EQ(KytCredentials_QualifyUsername(c.user, c.domain, &qualified), c.qualified != nullptr);
        if (c.qualified) {
            EXPECT_STREQ(qualified, c.qualified);
        } else {
            EXPECT_EQ(qualified, nullptr);
        }
        std::free(qualified);
    }
    EXPECT_FALSE(KytCredentials_QualifyUsername("alice", "CORP", nullptr));
}

} // namespace
