/*
 * Exercises the SRD message and blob codec byte by byte, under GoogleTest. Inputs are written as
 * spaced hex, turned into byte vectors by FromHex, and fed to the decoder either through Decoded,
 * which reduces the outcome to one error kind, or directly where the error text matters too. One
 * set of valid encodings serves both the round trip and the field checks, while tables of cases
 * cover failures, MAC access, cipher lists and blob padding. Decoded messages point into the input
 * buffer for their variable-length parts, so a test keeps that buffer alive as long as it reads
 * them.
 */
#include "srd/srd_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Spaces are dropped first, so a literal can be grouped by field. The rest must be pairs of hex
// digits: std::stoul throws when a pair does not start with one.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    // The bound i + 1 keeps substr on whole pairs, so an odd last digit is dropped silently rather
    // than read as a byte.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Works on hex text, not bytes: Repeat("5a", 32) gives 64 digits, which FromHex turns into 32
// bytes.
std::string Repeat(const std::string& hexByte, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += hexByte;
    return out;
}

std::string Formatted(const KytSrdError& error)
{
    char text[160];
    KytSrdError_Format(&error, text, sizeof(text));
    return text;
}

// Stands for "no failure" in the tests only. It lies apart from the kinds the tests expect, so a
// success cannot be mistaken for one of them.
constexpr auto kNoError = static_cast<KytSrdErrorKind>(0xFF);

// The kind of the decoding failure, kNoError when the bytes decode (into message, when given).
KytSrdErrorKind Decoded(const std::vector<uint8_t>& bytes, KytSrdMessage* message = nullptr)
{
    KytSrdMessage m{};
    KytSrdError error{};
    // Preset before the call, because the result is read from error.kind alone: the sentinel comes
    // back only if a successful decode leaves the error untouched.
    error.kind = kNoError;
    // The copy is shallow: prime, publicValue and blob still point into bytes, so the caller's
    // vector must outlive any use of them. On failure the caller's message keeps its old contents.
    if (KytSrdMessage_Decode(bytes.data(), bytes.size(), &m, &error) && message)
        *message = m;
    return error.kind;
}

// Valid encodings of each type; the Offer and Accept use key size 4 (the decoder does not check theirs).
struct Golden {
    const char* name;
    std::string hex;
    uint8_t type;
};

// DecodedFieldsOfEachType picks entries by index, so the order must stay in step with the message
// types. Each sequence number must also be the type minus one.
std::vector<Golden> Goldens()
{
    // Each literal starts with the 8-byte header: signature, type, sequence, then 16-bit flags.
    // Flags, cipher flags and sizes are little-endian: 00030000 is 0x300, and key size 0001 is
    // 256.
    return {
        {"Initiate", "53524400 01 00 0200 00030000 0001 0000", KYT_SRD_MSG_INITIATE},
        {"Offer", "53524400 02 01 0000 00030000 0400 0002 c7000001 0a0b0c0d " + Repeat("5a", 32), KYT_SRD_MSG_OFFER},
        {"Accept",
         "53524400 03 02 0100 00020000 0400 0000 00000102 " + Repeat("11", 32) + Repeat("00", 32) + Repeat("ee", 32),
         KYT_SRD_MSG_ACCEPT},
        {"Confirm", "53524400 04 03 0500 " + Repeat("22", 32) + Repeat("ab", 32), KYT_SRD_MSG_CONFIRM},
        {"Delegate", "53524400 05 04 0100 03000000 a1a2a3 " + Repeat("cd", 32), KYT_SRD_MSG_DELEGATE},
    };
}

} // namespace

TEST(SrdMessageTest, GoldenEncodingsRoundTripAndPrefixesFail)
{
    for (const auto& golden : Goldens()) {
        SCOPED_TRACE(golden.name);
        const std::vector<uint8_t> bytes = FromHex(golden.hex);
        KytSrdMessage m{};
        ASSERT_EQ(Decoded(bytes, &m), kNoError);
        EXPECT_EQ(m.header.type, golden.type);
        EXPECT_EQ(m.header.sequence, golden.type - 1);
        std::vector<uint8_t> encoded;
        ASSERT_TRUE(KytSrdMessage_Encode(&m, &encoded));
        EXPECT_EQ(encoded, bytes);
        // The goldens carry no spare bytes at the end, so every cut, from the empty input to one
        // byte short, removes something the decoder needs. Either kind is allowed because a
        // Confirm with a short body reports a bad length, while other types run out of input.
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            const KytSrdErrorKind kind = Decoded(prefix);
            EXPECT_TRUE(kind == KYT_SRD_ERR_IO || kind == KYT_SRD_ERR_INVALID_DATA_LENGTH) << "prefix " << n;
        }
    }
}

TEST(SrdMessageTest, DecodedFieldsOfEachType)
{
    const auto goldens = Goldens();
    KytSrdMessage m{};
    // The vector is a temporary that is gone after this statement, so only plain values of m may
    // be read below, not its pointers.
    ASSERT_EQ(Decoded(FromHex(goldens[0].hex), &m), kNoError);
    EXPECT_EQ(m.header.flags, SRD_FLAG_CBT);
    EXPECT_EQ(m.cipherFlags, 0x300u);
    EXPECT_EQ(m.keySize, 256);

    const std::vector<uint8_t> offer = FromHex(goldens[1].hex);
    ASSERT_EQ(Decoded(offer, &m), kNoError);
    EXPECT_EQ(m.keySize, 4);
    EXPECT_EQ(m.generator[1], 2);
    // Comparing addresses proves that the decoder refers to the input instead of copying it. The
    // prime starts at 8 (header) + 4 (cipher flags) + 2 (key size) + 2 (generator) = 16, and the
    // public value follows 4 bytes later.
    EXPECT_EQ(m.prime, offer.data() + 16);
    EXPECT_EQ(m.publicValue, offer.data() + 20);
    EXPECT_EQ(m.nonce[31], 0x5a);

    const std::vector<uint8_t> accept = FromHex(goldens[2].hex);
    ASSERT_EQ(Decoded(accept, &m), kNoError);
    EXPECT_EQ(m.cipherFlags, KYT_SRD_CIPHER_FLAG_XCHACHA20);
    EXPECT_EQ(m.publicValue[3], 2);
    EXPECT_EQ(m.nonce[0], 0x11);
    EXPECT_EQ(m.cbt[0], 0);
    EXPECT_EQ(m.mac[0], 0xee);

    const std::vector<uint8_t> delegate = FromHex(goldens[4].hex);
    ASSERT_EQ(Decoded(delegate, &m), kNoError);
    EXPECT_EQ(m.blobSize, 3u);
    // The blob follows the 8-byte header and the 4-byte size, hence offset 12.
    EXPECT_EQ(m.blob, delegate.data() + 12);
    EXPECT_EQ(m.mac[31], 0xcd);
}

// Pins which check wins as well as the kind. A bare 8-byte header with type 0 reports the type,
// not the missing body, and a Delegate claiming ffffffff bytes fails on the size limit although no
// body follows.
TEST(SrdMessageTest, DecodeFailuresInOrder)
{
    struct Case {
        const char* name;
        std::string hex;
        KytSrdErrorKind kind;
        const char* printed;
    };
    // Sizes sit right at the limits. 01400000 is 0x4001, or 16385, one over the largest Delegate,
    // and 00010000 asks for 256 bytes where 255 follow. The Offer with the MAC flag has a complete
    // body, so nothing but the flag can reject it.
    const Case cases[] = {
        {"seven bytes", "53524400 010002", KYT_SRD_ERR_IO, "Io(failed to fill whole buffer)"},
        {"three bytes", "535244", KYT_SRD_ERR_IO, "Io(failed to fill whole buffer)"},
        {"bad signature", "53524401 01 00 0000 00030000 0001 0000", KYT_SRD_ERR_INVALID_SIGNATURE, "InvalidSignature"},
        {"type 0", "53524400 00 00 0000", KYT_SRD_ERR_UNKNOWN_MSG_TYPE, "UnknownMsgType"},
        {"type 6", "53524400 06 00 0000 " + Repeat("00", 64), KYT_SRD_ERR_UNKNOWN_MSG_TYPE, "UnknownMsgType"},
        {"initiate key 2048", "53524400 01 00 0000 00030000 0008 0000", KYT_SRD_ERR_INVALID_KEY_SIZE, "InvalidKeySize"},
        {"initiate key 0", "53524400 01 00 0000 00030000 0000 0000", KYT_SRD_ERR_INVALID_KEY_SIZE, "InvalidKeySize"},
        {"offer with mac flag", "53524400 02 01 0100 00030000 0100 0002 c7 0a " + Repeat("00", 32), KYT_SRD_ERR_PROTO,
         "Proto(SRD_FLAG_MAC must not be set in message type 2)"},
        {"initiate with mac flag", "53524400 01 00 0100 00030000 0001 0000", KYT_SRD_ERR_PROTO,
         "Proto(SRD_FLAG_MAC must not be set in message type 1)"},
        {"confirm without mac flag", "53524400 04 03 0000 " + Repeat("00", 64), KYT_SRD_ERR_PROTO,
         "Proto(SRD_FLAG_MAC must be set in message type 4)"},
        {"confirm 8 + 60", "53524400 04 03 0100 " + Repeat("00", 60), KYT_SRD_ERR_INVALID_DATA_LENGTH,
         "InvalidDataLength"},
        {"delegate 16385", "53524400 05 04 0100 01400000 " + Repeat("00", 64), KYT_SRD_ERR_INVALID_DATA_LENGTH,
         "InvalidDataLength"},
        {"delegate 4 GiB", "53524400 05 04 0100 ffffffff", KYT_SRD_ERR_INVALID_DATA_LENGTH, "InvalidDataLength"},
        {"delegate short of its size", "53524400 05 04 0100 00010000 " + Repeat("00", 255), KYT_SRD_ERR_IO,
         "Io(failed to fill whole buffer)"},
        {"offer public value one byte short",
         "53524400 02 01 0000 00030000 0001 0002 " + Repeat("ff", 256) + Repeat("01", 255), KYT_SRD_ERR_IO,
         "Io(failed to fill whole buffer)"},
        {"offer key size 65535 on a short body", "53524400 02 01 0000 00030000 ffff 0002 " + Repeat("ff", 300),
         KYT_SRD_ERR_IO, "Io(failed to fill whole buffer)"},
        {"accept key size 65535 on a short body", "53524400 03 02 0100 00020000 ffff 0000 " + Repeat("ff", 300),
         KYT_SRD_ERR_IO, "Io(failed to fill whole buffer)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KytSrdMessage m{};
        KytSrdError error{};
        const auto bytes = FromHex(c.hex);
        ASSERT_FALSE(KytSrdMessage_Decode(bytes.data(), bytes.size(), &m, &error));
        EXPECT_EQ(error.kind, c.kind);
        // The printed form shows which kinds carry a text: Io and Proto add it in brackets, the
        // others here print the bare name.
        EXPECT_EQ(Formatted(error), c.printed);
    }
}

TEST(SrdMessageTest, AcceptedShapes)
{
    // Initiate with key size 512; bytes after the last field of types 1 and 2 are ignored.
    EXPECT_EQ(Decoded(FromHex("53524400 01 00 0000 00030000 0002 0000 ffff")), kNoError);
    // The Offer's key size is not checked by the decoder.
    EXPECT_EQ(Decoded(FromHex("53524400 02 01 0000 00030000 0000 0002 " + Repeat("00", 32))), kNoError);

    // A Confirm of 8 + 100 bytes: token 8..39, MAC the last 32, the 36 between ignored.
    std::vector<uint8_t> confirm = FromHex("53524400 04 03 0100");
    // Each body byte holds its own offset, so the expected values are positions: the MAC begins at
    // 100 - 32 = 68.
    for (int i = 0; i < 100; ++i)
        confirm.push_back(static_cast<uint8_t>(i));
    KytSrdMessage m{};
    ASSERT_EQ(Decoded(confirm, &m), kNoError);
    EXPECT_EQ(m.cbt[0], 0);
    EXPECT_EQ(m.cbt[31], 31);
    EXPECT_EQ(m.mac[0], 68);
    EXPECT_EQ(m.mac[31], 99);

    // A Delegate of the largest size.
    std::vector<uint8_t> delegate = FromHex("53524400 05 04 0100 00400000");
    // 00400000 is 0x4000, or 16384, exactly the limit. The resize adds that many blob bytes plus
    // the MAC, so the message is complete and the size check alone is at stake.
    delegate.resize(delegate.size() + KYT_SRD_MAX_DELEGATE_SIZE + KYT_SRD_MAC_SIZE, 0x77);
    ASSERT_EQ(Decoded(delegate, &m), kNoError);
    EXPECT_EQ(m.blobSize, KYT_SRD_MAX_DELEGATE_SIZE);
}

TEST(SrdMessageTest, ReadHeader)
{
    const auto bytes = FromHex("53524400 09 07 0600");
    KytSrdHeader header{};
    KytSrdError error{};
    ASSERT_TRUE(KytSrdMessage_ReadHeader(bytes.data(), bytes.size(), &header, &error));
    EXPECT_EQ(header.type, 9); // the header alone does not judge the type
    EXPECT_EQ(header.sequence, 7);
    EXPECT_EQ(header.flags, SRD_FLAG_CBT | SRD_FLAG_SKIP);
    // One byte less than the 8-byte header is already an Io failure.
    EXPECT_FALSE(KytSrdMessage_ReadHeader(bytes.data(), 7, &header, &error));
    EXPECT_EQ(error.kind, KYT_SRD_ERR_IO);
}

TEST(SrdMessageTest, MacOnlyOnTypesThreeToFive)
{
    const uint8_t mac[KYT_SRD_MAC_SIZE] = {1, 2, 3};
    struct Case {
        uint8_t type;
        bool ok;
        // Read only for the rows with ok false. The others leave the loop body before it is
        // compared, so their value there is a filler.
        KytSrdErrorKind setKind;
        const char* setText;
    };
    const Case cases[] = {
        {KYT_SRD_MSG_INITIATE, false, KYT_SRD_ERR_PROTO, "No mac on an initiate message"},
        {KYT_SRD_MSG_OFFER, false, KYT_SRD_ERR_PROTO, "No mac on an offer message"},
        {KYT_SRD_MSG_ACCEPT, true, KYT_SRD_ERR_IO, ""},
        {KYT_SRD_MSG_CONFIRM, true, KYT_SRD_ERR_IO, ""},
        {KYT_SRD_MSG_DELEGATE, true, KYT_SRD_ERR_IO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        KytSrdMessage m{};
        m.header.type = c.type;
        KytSrdError error{};
        uint8_t got[KYT_SRD_MAC_SIZE] = {};
        EXPECT_EQ(KytSrdMessage_SetMac(&m, mac, &error), c.ok);
        EXPECT_EQ(KytSrdMessage_GetMac(&m, got, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::memcmp(got, mac, sizeof(mac)), 0);
            continue;
        }
        // GetMac ran last, so the error now holds its failure and not the one SetMac reported
        // before it.
        EXPECT_EQ(error.kind, KYT_SRD_ERR_INTERNAL);
        EXPECT_STREQ(error.text, "Msg should have a MAC but we can't get it");
        // Called again so that SetMac's own error, which differs by message type, replaces
        // GetMac's.
        KytSrdMessage_SetMac(&m, mac, &error);
        EXPECT_EQ(error.kind, c.setKind);
        EXPECT_STREQ(error.text, c.setText);
    }
}

// Bit 0 maps to cipher 0, bit 8 to cipher 1 and bit 9 to cipher 2, listed in ascending order.
// Other bits are dropped, so the way back from 0xFFFFFFFF gives 0x301 and from 0x0400 gives 0.
TEST(SrdMessageTest, CipherFlagsAndLists)
{
    struct Case {
        uint32_t flags;
        std::vector<uint8_t> list;
        uint32_t back;
    };
    const Case cases[] = {
        {0x300, {1, 2}, 0x300},         {0x100, {1}, 0x100}, {0x001, {0}, 0x001},
        {0xFFFFFFFF, {0, 1, 2}, 0x301}, {0x0400, {}, 0},     {0x201, {0, 2}, 0x201},
    };
    for (const auto& c : cases) {
        const KytSrdCipherList list = KytSrdCiphers_FromFlags(c.flags);
        ASSERT_EQ(list.count, c.list.size()) << std::hex << c.flags;
        for (size_t i = 0; i < c.list.size(); ++i)
            EXPECT_EQ(list.ciphers[i], c.list[i]);
        EXPECT_EQ(KytSrdCiphers_ToFlags(&list), c.back);
    }
    // Only the first count entries matter. Ciphers 2 and 1 give 0x200 | 0x100 = 0x300 in whatever
    // order, and the third entry would have made it 0x301.
    const KytSrdCipherList own{2, {2, 1, 0}};
    EXPECT_EQ(KytSrdCiphers_ToFlags(&own), 0x300u);
}

TEST(SrdMessageTest, BlobLayout)
{
    struct Case {
        std::string type;
        size_t dataLength;
        size_t typePadding;
        size_t dataPadding;
        size_t total;
    };
    // Data padding is never zero: 11 bytes take 5 to reach 16, but 16 bytes take another 16. In
    // each row the name, its NUL and the type padding fill 8 bytes, so "Logon" with 16 data bytes
    // totals 8 + 8 + 16 + 16 = 48.
    const Case cases[] = {
        {"Logon", 11, 2, 5, 32},
        {"Logon", 16, 2, 16, 48},
        {"Change", 0, 1, 16, 32},
        {"", 1, 7, 15, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + "/" + std::to_string(c.dataLength));
        KytSrdBlob blob;
        blob.type = c.type;
        for (size_t i = 0; i < c.dataLength; ++i)
            blob.data.push_back(static_cast<uint8_t>(0x30 + i));
        KytSrdSecretBytes out;
        KytSrdError error{};
        ASSERT_TRUE(KytSrdBlob_Encode(&blob, &out, &error));
        ASSERT_EQ(out.size(), c.total);
        const size_t L = c.type.size();
        // The blob starts with four little-endian 16-bit fields: name size, type padding, data
        // length, data padding. The name size counts the terminating NUL, hence L + 1.
        EXPECT_EQ(out[0] | (out[1] << 8), L + 1);
        EXPECT_EQ(out[2] | (out[3] << 8), c.typePadding);
        EXPECT_EQ(out[4] | (out[5] << 8), c.dataLength);
        EXPECT_EQ(out[6] | (out[7] << 8), c.dataPadding);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 8, L), c.type);
        EXPECT_EQ(out[8 + L], 0);
        // The data follows the 8 header bytes, the name, its NUL and the type padding: for "Logon"
        // that is 9 + 5 + 2 = 16.
        EXPECT_TRUE(std::equal(blob.data.begin(), blob.data.end(), out.begin() + 9 + L + c.typePadding));

        KytSrdBlob back;
        ASSERT_TRUE(KytSrdBlob_Decode(out.data(), out.size(), &back, &error));
        EXPECT_EQ(back.type, c.type);
        EXPECT_TRUE(back.data == blob.data);
        // Runs to one byte short of the end, so a cut inside the final padding must fail too: the
        // decoder insists on padding bytes it does not return.
        for (size_t n = 0; n < out.size(); ++n) {
            ASSERT_FALSE(KytSrdBlob_Decode(out.data(), n, &back, &error)) << n;
            EXPECT_EQ(error.kind, KYT_SRD_ERR_IO);
        }
    }
}

TEST(SrdMessageTest, BlobDecodeHostileSizes)
{
    // Type size 0 wraps to a 65535-byte name; the following bytes are ignored after the padding.
    KytSrdBlob blob;
    KytSrdError error{};
    auto zeroType = FromHex("0000 0100 0000 1000 " + Repeat("00", 64));
    EXPECT_FALSE(KytSrdBlob_Decode(zeroType.data(), zeroType.size(), &blob, &error));
    EXPECT_EQ(Formatted(error), "Io(failed to fill whole buffer)");
    auto huge = FromHex("ffff ffff ffff ffff 41");
    EXPECT_FALSE(KytSrdBlob_Decode(huge.data(), huge.size(), &blob, &error));
    // Name size 2, then one byte each of type padding, data and data padding. The decoder follows
    // the stated sizes: padding may be nonzero (ee) and need not reach a 16-byte boundary, and the
    // four 99 bytes after it are left alone.
    auto trailing = FromHex("0200 0100 0100 0100 41 00 ee 42 ee 99999999");
    ASSERT_TRUE(KytSrdBlob_Decode(trailing.data(), trailing.size(), &blob, &error));
    EXPECT_EQ(blob.type, "A");
    ASSERT_EQ(blob.data.size(), 1u);
    EXPECT_EQ(blob.data[0], 0x42);
    // Latin-1 names travel byte for byte.
    auto latin = FromHex("0200 0100 0000 1000 e9 00 ee " + Repeat("00", 16));
    ASSERT_TRUE(KytSrdBlob_Decode(latin.data(), latin.size(), &blob, &error));
    // A lone e9 is not valid UTF-8, so this also shows that the name is not validated or
    // converted.
    EXPECT_EQ(blob.type, "\xe9");
}

TEST(SrdMessageTest, ErrorNamesAndFormat)
{
    EXPECT_STREQ(KytSrdError_Name(KYT_SRD_ERR_IO), "Io");
    EXPECT_STREQ(KytSrdError_Name(KYT_SRD_ERR_INVALID_CREDENTIALS), "InvalidCredentials");
    EXPECT_STREQ(KytSrdError_Name(KYT_SRD_ERR_INTERNAL), "Internal");
    // A value outside the known kinds still yields a printable name.
    EXPECT_STREQ(KytSrdError_Name(static_cast<KytSrdErrorKind>(19)), "Unknown");
    KytSrdError error{};
    KytSrdError_Set(&error, KYT_SRD_ERR_INTERNAL, "MAC can't be calculated");
    EXPECT_EQ(Formatted(error), "Internal(MAC can't be calculated)");
    // A text given with a kind that does not print one is left out of the formatted result.
    KytSrdError_Set(&error, KYT_SRD_ERR_BAD_SEQUENCE, "ignored");
    EXPECT_EQ(Formatted(error), "BadSequence");
    char small[5];
    // Works like snprintf: the return value is the full length, 11 for "BadSequence", even though
    // the 5-byte buffer holds just 4 characters and the NUL. A result of at least the buffer size
    // therefore means the text was cut.
    EXPECT_EQ(KytSrdError_Format(&error, small, sizeof(small)), 11);
    EXPECT_STREQ(small, "BadS");
}
