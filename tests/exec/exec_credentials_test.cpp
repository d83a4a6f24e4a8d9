// The exec credentials blob: its serialised form, its limits, and its way through a key-only SRD exchange.
#include "channel/exec/exec_credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "srd/srd.h"
#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ToHex;

struct SrdDeleter {
    void operator()(KytSrd* srd) const { KytSrd_Free(srd); }
};
using Srd = std::unique_ptr<KytSrd, SrdDeleter>;

// A finished key-only exchange between a viewer-side and a sharer-side context.
void Negotiate(KytSrd* client, KytSrd* server)
{
    uint8_t* message = nullptr;
    uint32_t length = 0;
    int clientStatus = KytSrd_Authenticate(client, nullptr, 0, &message, &length);
    ASSERT_EQ(clientStatus, 1);
    bool toServer = true;
    for (int step = 0; step < 10 && message; ++step) {
        uint8_t* answer = nullptr;
        uint32_t answerLength = 0;
        const int status =
            KytSrd_Authenticate(toServer ? server : client, message, static_cast<int>(length), &answer, &answerLength);
        free(message);
        ASSERT_GE(status, 0);
        message = answer;
        length = answerLength;
        toServer = !toServer;
    }
    free(message);
}

std::string Serialised(const KytExecCredentials& c)
{
    uint8_t* data = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(KytExecCredentials_Serialize(&c, &data, &length), 1);
    std::string hex = ToHex(data, length);
    free(data);
    return hex;
}

TEST(ExecCredentialsTest, SerialisedForm)
{
    KytExecCredentials* empty = KytExecCredentials_New();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->userLength, 1);
    EXPECT_EQ(empty->passwordLength, 1);
    EXPECT_EQ(Serialised(*empty), Canonical("0100 0100 00 00"));
    KytExecCredentials_Free(empty);

    KytExecCredentials c{};
    KytExecCredentials_Init(&c, "DOM\\bob", "pw");
    EXPECT_EQ(Serialised(c), Canonical("0800 0300 444F4D5C626F6200 707700"));
    EXPECT_STREQ(KytExecCredentials_GetUser(&c), "DOM\\bob");
    EXPECT_STREQ(KytExecCredentials_GetPassword(&c), "pw");

    const std::string longUser(300, 'u');
    const std::string password255(255, 'p');
    KytExecCredentials_Init(&c, longUser.c_str(), password255.c_str());
    EXPECT_EQ(c.userLength, 256);
    EXPECT_EQ(c.passwordLength, 256);
    EXPECT_EQ(std::string(c.user), longUser.substr(0, 255));
    EXPECT_EQ(Serialised(c).size(), size_t{2} * (4 + 256 + 256));
}

// Lengths come from the peer; the literal copy into the 256-byte fields would overflow them.
TEST(ExecCredentialsTest, MalformedDecryptedFormsAreRefused)
{
    struct Case {
        const char* label;
        const char* hex;
        int result;
    };
    const std::vector<Case> cases = {
        {"empty texts", "0100 0100 00 00", 1},
        {"lengths 0", "0000 0000", 1},
        {"user length 257", "0101 0100", -1},
        {"user length 0xFFFF", "FFFF 0100 00", -1},
        {"password past the data", "0100 0500 00 414100", -1},
        {"user past the data", "0400 0100 4100", -1},
        {"bytes after the password", "0100 0100 00 00 00", -1},
        {"user without its NUL", "0200 0100 4142 00", -1},
        {"password without its NUL", "0100 0200 00 4142", -1},
        {"short header", "0100 01", -1},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = FromHex(c.hex);
        KytExecCredentials record{};
        EXPECT_EQ(KytExecCredentials_Deserialize(bytes.data(), static_cast<uint16_t>(bytes.size()), &record), c.result)
            << c.label;
        if (c.result < 0) {
            EXPECT_EQ(record.user[0], 0) << c.label;
        }
    }
    // A 256-byte user field filled to the brim is still accepted.
    std::vector<uint8_t> full = {0x00, 0x01, 0x01, 0x00};
    full.insert(full.end(), 255, 'x');
    full.push_back(0);
    full.push_back(0);
    KytExecCredentials record{};
    ASSERT_EQ(KytExecCredentials_Deserialize(full.data(), static_cast<uint16_t>(full.size()), &record), 1);
    EXPECT_EQ(std::string(record.user), std::string(255, 'x'));
}

TEST(ExecCredentialsTest, EncryptedThroughKeyOnlySrd)
{
    Srd client(KytSrd_New(false, true));
    Srd server(KytSrd_New(true, true));
    ASSERT_TRUE(client && server);

    KytExecCredentials c{};
    KytExecCredentials_Init(&c, "alice", "");
    KytProtoBuffer blob{};
    EXPECT_EQ(KytExecCredentials_Encrypt(client.get(), &c, &blob), -1); // no keys yet
    EXPECT_EQ(blob.data, nullptr);
    EXPECT_EQ(blob.length, 0);

    Negotiate(client.get(), server.get());
    ASSERT_EQ(KytExecCredentials_Encrypt(client.get(), &c, &blob), 1);
    // 32 IV bytes, then {length, padding length, 10 bytes} padded to 16.
    EXPECT_EQ(blob.length, 32 + 16);
    KytExecCredentials back{};
    ASSERT_EQ(KytExecCredentials_Decrypt(server.get(), &blob, &back), 1);
    EXPECT_STREQ(back.user, "alice");
    EXPECT_STREQ(back.password, "");
    EXPECT_EQ(back.passwordLength, 1);
    KytProto_FreeBuffer(&blob);

    Srd stranger(KytSrd_New(true, true));
    KytExecCredentials_Init(&c, "alice", "secret");
    ASSERT_EQ(KytExecCredentials_Encrypt(client.get(), &c, &blob), 1);
    EXPECT_EQ(KytExecCredentials_Decrypt(stranger.get(), &blob, &back), -1); // never negotiated
    KytProto_FreeBuffer(&blob);
}

// The cipher has no MAC, so a flipped bit inside a text's characters cannot be told from another character. Every
// byte that carries structure can: the IV's nonce bytes (all bytes come out scrambled), the frame's length, the two
// credential lengths and each text's NUL. The padding-length field is not examined, and the IV's trailing bytes that
// the negotiated cipher does not use as its nonce change nothing.
TEST(ExecCredentialsTest, FlippedBitsInStructureAreRefused)
{
    Srd client(KytSrd_New(false, true));
    Srd server(KytSrd_New(true, true));
    Negotiate(client.get(), server.get());
    KytExecCredentials c{};
    KytExecCredentials_Init(&c, "bob", "pw"); // serialised: 4 + 4 + 3 = 11 bytes
    KytProtoBuffer blob{};
    ASSERT_EQ(KytExecCredentials_Encrypt(client.get(), &c, &blob), 1);
    // Offsets: 0..31 IV; 32-33 frame length; 34-35 padding length; 36-37 user length; 38-39 password length;
    // 40-43 "bob\0"; 44-46 "pw\0".
    struct Flip {
        const char* label;
        size_t offset;
        uint8_t mask;
    };
    const std::vector<Flip> flips = {
        {"IV", 0, 0x01},
        {"IV byte 7", 7, 0x80},
        {"frame length", 32, 0x01},
        {"frame length high", 33, 0x10},
        {"user length", 36, 0x02},
        {"user length high", 37, 0x01},
        {"password length", 38, 0x01},
        {"user NUL", 43, 0x01},
        {"password NUL", 46, 0x20},
    };
    for (const Flip& f : flips) {
        std::vector<uint8_t> bytes(blob.data, blob.data + blob.length);
        bytes[f.offset] ^= f.mask;
        KytProtoBuffer flipped{static_cast<uint16_t>(bytes.size()), bytes.data()};
        KytExecCredentials back{};
        EXPECT_EQ(KytExecCredentials_Decrypt(server.get(), &flipped, &back), -1) << f.label;
    }
    KytExecCredentials back{};
    ASSERT_EQ(KytExecCredentials_Decrypt(server.get(), &blob, &back), 1);
    EXPECT_STREQ(back.user, "bob");
    KytProto_FreeBuffer(&blob);
}

} // namespace
