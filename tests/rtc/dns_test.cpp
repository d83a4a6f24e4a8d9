#include "rtc/dns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const KytDnsMessage& message)
{
    Bytes out(KYT_DNS_MAX_MESSAGE);
    const int n = KytDns_Encode(&message, out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

KytDnsMessage Query(uint16_t id, std::initializer_list<const char*> names)
{
    KytDnsMessage m{};
    m.header.id = id;
    for (const char* name : names) {
        KytDnsQuestion& q = m.questions[m.header.questionCount++];
        std::strcpy(q.name, name);
        q.type = KYT_DNS_TYPE_A;
        q.klass = KYT_DNS_CLASS_IN;
    }
    return m;
}

// Builds raw messages for the decoder.
struct Raw {
    Bytes b;
    Raw& U8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Raw& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
    Raw& U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v)); }
    Raw& Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0)
    {
        return U16(0x4242).U16(0x8400).U16(qd).U16(an).U16(ns).U16(ar);
    }
    Raw& Label(const std::string& s)
    {
        U8(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Raw& Name(std::initializer_list<std::string> labels)
    {
        for (const auto& l : labels)
            Label(l);
        return U8(0);
    }
    Raw& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }
    Raw& Fixed(uint16_t type, uint16_t klass, uint16_t rdlength) { return U16(type).U16(klass).U32(120).U16(rdlength); }
    Raw& A(uint8_t a, uint8_t b2, uint8_t c, uint8_t d) { return Fixed(1, 1, 4).U8(a).U8(b2).U8(c).U8(d); }
};

TEST(KytDnsEncode, QueryGoldenBytes)
{
    const Bytes expected = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 'h',
                            'o',  's',  't',  0x05, 'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(Encode(Query(0x1234, {"host.local"})), expected);
}

TEST(KytDnsEncode, NamesCompressAndSplitAtSeparators)
{
    // The second name points at "local" of the first (offset 14).
    const Bytes two = Encode(Query(1, {"a.local", "b.local"}));
    const Bytes tail = {0x01, 'b', 0xC0, 0x0E, 0x00, 0x01, 0x00, 0x01};
    ASSERT_EQ(two.size(), 12u + 13u + tail.size());
    EXPECT_EQ(Bytes(two.end() - static_cast<long>(tail.size()), two.end()), tail);
    // A name written before points at the whole earlier copy.
    const Bytes same = Encode(Query(1, {"x.y", "x.y"}));
    EXPECT_EQ(Bytes(same.begin() + 12 + 9, same.begin() + 12 + 11), (Bytes{0xC0, 0x0C}));
    // '/' and '\' cut labels like '.', empty labels vanish.
    const Bytes split = Encode(Query(1, {"a/b\\c..d."}));
    EXPECT_EQ(Bytes(split.begin() + 12, split.end() - 4), (Bytes{1, 'a', 1, 'b', 1, 'c', 1, 'd', 0}));
}

TEST(KytDnsEncode, RefusesWhatCannotBeEncoded)
{
    const std::string label63(63, 'x');
    const std::string label64(64, 'x');
    // 63+63+63+61 is 255 bytes on the wire, one more label byte is over.
    const std::string wire255 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    const std::string wire256 = wire255 + "y";
    uint8_t small[20];
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {{label63, true}, {label64, false}, {wire255, true}, {wire256, false}};
    for (const auto& c : cases) {
        KytDnsMessage m = Query(7, {});
        m.header.questionCount = 1;
        std::strcpy(m.questions[0].name, c.name.c_str());
        EXPECT_EQ(Encode(m).empty(), !c.ok) << c.name.size();
    }
    KytDnsMessage many = Query(7, {"a"});
    many.header.answerCount = 9;
    EXPECT_TRUE(Encode(many).empty());
    KytDnsMessage fits = Query(7, {"host.local"});
    EXPECT_EQ(KytDns_Encode(&fits, small, sizeof(small)), -1); // 28 bytes do not fit in 20
    EXPECT_EQ(KytDns_Encode(nullptr, small, sizeof(small)), -1);
}

TEST(KytDnsCodec, RecordsRoundTrip)
{
    static const uint8_t txt[] = {3, 'a', '=', 'b'};
    KytDnsMessage m = Query(0xBEEF, {"srv.local"});
    m.header.flags = KYT_DNS_FLAG_RESPONSE;
    m.header.answerCount = 2;
    m.header.authorityCount = 1;
    m.header.additionalCount = 2;
    auto fill = [](KytDnsRecord& r, const char* name, uint16_t type) {
        std::strcpy(r.name, name);
        r.type = type;
        r.klass = KYT_DNS_CLASS_IN;
        r.ttl = 4500;
    };
    fill(m.answers[0], "srv.local", KYT_DNS_TYPE_A);
    std::memcpy(m.answers[0].data.ipv4, "\x0a\x00\x00\x07", 4);
    fill(m.answers[1], "srv.local", KYT_DNS_TYPE_SRV);
    m.answers[1].data.srv = {10, 20, 0x5000, "target.local"};
    fill(m.authorities[0], "_x._tcp.local", KYT_DNS_TYPE_PTR);
    std::strcpy(m.authorities[0].data.ptr, "srv.local");
    fill(m.additionals[0], "srv.local", KYT_DNS_TYPE_AAAA);
    std::memset(m.additionals[0].data.ipv6, 0xAB, 16);
    fill(m.additionals[1], "srv.local", KYT_DNS_TYPE_TXT);
    m.additionals[1].txt = txt;
    m.additionals[1].dataLength = sizeof(txt);

    const Bytes wire = Encode(m);
    ASSERT_FALSE(wire.empty());
    KytDnsMessage d;
    ASSERT_TRUE(KytDns_Decode(wire.data(), wire.size(), &d));
    EXPECT_EQ(d.header.id, 0xBEEF);
    EXPECT_EQ(d.header.flags, KYT_DNS_FLAG_RESPONSE);
    EXPECT_STREQ(d.questions[0].name, "srv.local");
    EXPECT_STREQ(d.answers[0].name, "srv.local");
    EXPECT_EQ(std::memcmp(d.answers[0].data.ipv4, "\x0a\x00\x00\x07", 4), 0);
    EXPECT_EQ(d.answers[0].ttl, 4500u);
    EXPECT_EQ(d.answers[1].data.srv.priority, 10);
    EXPECT_EQ(d.answers[1].data.srv.weight, 20);
    EXPECT_EQ(d.answers[1].data.srv.port, 0x5000);
    EXPECT_STREQ(d.answers[1].data.srv.target, "target.local");
    EXPECT_STREQ(d.authorities[0].name, "_x._tcp.local");
    EXPECT_STREQ(d.authorities[0].data.ptr, "srv.local");
    EXPECT_EQ(d.additionals[0].data.ipv6[15], 0xAB);
    EXPECT_EQ(d.additionals[1].type, KYT_DNS_TYPE_TXT);
    EXPECT_EQ(d.additionals[1].dataLength, sizeof(txt));
}

TEST(KytDnsDecode, CraftedAndHostileReplies)
{
    const std::string l63(63, 'a');
    const std::string l61(61, 'b');
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
        const char* firstAnswerName; // checked when ok and not null
    } cases[] = {
        {"empty", {}, false, nullptr},
        {"header cut", Bytes(11, 0), false, nullptr},
        {"header only", Raw().Header(0, 0).b, true, nullptr},
        {"four answers, compressed names",
         Raw()
             .Header(1, 4)
             .Name({"h", "local"})
             .U16(1)
             .U16(1)
             .Pointer(12)
             .A(10, 0, 0, 1)
             .Pointer(12)
             .A(10, 0, 0, 2)
             .Pointer(12)
             .A(10, 0, 0, 3)
             .Pointer(12)
             .A(10, 0, 0, 4)
             .b,
         true, "h.local"},
        {"answer count 9", Raw().Header(0, 9).b, false, nullptr},
        {"question count 9", Raw().Header(9, 0).b, false, nullptr},
        {"counts beyond the message", Raw().Header(0, 2).Name({"h"}).A(1, 2, 3, 4).b, false, nullptr},
        {"question without type and class", Raw().Header(1, 0).Name({"h"}).U16(1).b, false, nullptr},
        {"record fixed part cut", Raw().Header(0, 1).Name({"h"}).U16(1).U16(1).U16(0).b, false, nullptr},
        {"data length beyond the message", Raw().Header(0, 1).Name({"h"}).Fixed(99, 1, 10).U32(0).b, false, nullptr},
        {"unknown type skipped", Raw().Header(0, 2).Name({"h"}).Fixed(99, 1, 2).U16(0).Name({"h"}).A(1, 2, 3, 4).b,
         true, "h"},
        {"A with 2 data bytes", Raw().Header(0, 1).Name({"h"}).Fixed(1, 1, 2).U16(0).b, false, nullptr},
        {"A with 5 data bytes", Raw().Header(0, 1).Name({"h"}).Fixed(1, 1, 5).U32(0).U8(0).b, false, nullptr},
        {"AAAA with 4 data bytes", Raw().Header(0, 1).Name({"h"}).Fixed(28, 1, 4).U32(0).b, false, nullptr},
        {"SRV shorter than its fixed part", Raw().Header(0, 1).Name({"h"}).Fixed(33, 1, 4).U32(0).b, false, nullptr},
        {"PTR name past its data",
         Raw().Header(0, 2).Name({"h"}).Fixed(12, 1, 1).Name({"ptr"}).Name({"h"}).A(1, 2, 3, 4).b, false, nullptr},
        {"label 64", Raw().Header(0, 1).Label(std::string(64, 'x')).U8(0).A(1, 2, 3, 4).b, false, nullptr},
        {"label 0x80", Raw().Header(0, 1).U8(0x80).U8(0).A(1, 2, 3, 4).b, false, nullptr},
        {"label past the end", Raw().Header(0, 1).U8(10).U8('a').b, false, nullptr},
        {"name without end", Raw().Header(0, 1).Label("abc").b, false, nullptr},
        {"label with a zero byte", Raw().Header(0, 1).Label(std::string("a\0b", 3)).U8(0).A(1, 2, 3, 4).b, false,
         nullptr},
        {"name of 255 wire bytes", Raw().Header(0, 1).Name({l63, l63, l63, l61}).A(1, 2, 3, 4).b, true, nullptr},
        {"name of 256 wire bytes", Raw().Header(0, 1).Name({l63, l63, l63, l61 + "b"}).A(1, 2, 3, 4).b, false, nullptr},
        {"name of 128 labels",
         [] {
             Raw r;
             r.Header(0, 1);
             for (int i = 0; i < 128; i++)
                 r.Label("x");
             return r.U8(0).A(1, 2, 3, 4).b;
         }(),
         false, nullptr},
        {"pointer to itself", Raw().Header(0, 1).Pointer(12).A(1, 2, 3, 4).b, false, nullptr},
        {"pointer forward", Raw().Header(0, 1).Pointer(30).A(1, 2, 3, 4).Name({"h"}).b, false, nullptr},
        {"pointer loop", Raw().Header(1, 1).Label("a").Pointer(20).U16(1).U16(1).Label("b").Pointer(12).A(1, 2, 3, 4).b,
         false, nullptr},
        {"label then pointer back to it", Raw().Header(0, 1).Label("a").Pointer(12).A(1, 2, 3, 4).b, false, nullptr},
        {"pointer 0", Raw().Header(1, 0).Pointer(0).U16(1).U16(1).b, false, nullptr},
        {"pointer into the header", Raw().Header(1, 0).Pointer(4).U16(1).U16(1).b, false, nullptr},
        {"pointer out of range", Raw().Header(1, 1).Name({"h"}).U16(1).U16(1).Pointer(0x3FFF).A(1, 2, 3, 4).b, false,
         nullptr},
        {"pointer cut", Raw().Header(0, 1).U8(0xC0).b, false, nullptr},
        {"chained backward pointers",
         Raw()
             .Header(2, 1)
             .Name({"local"})
             .U16(1)
             .U16(1)
             .Label("b")
             .Pointer(12)
             .U16(1)
             .U16(1)
             .Label("a")
             .Pointer(23)
             .A(1, 2, 3, 4)
             .b,
         true, "a.b.local"},
    };
    for (const auto& c : cases) {
        KytDnsMessage m;
        const bool ok = KytDns_Decode(c.bytes.data(), c.bytes.size(), &m);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok && c.ok && c.firstAnswerName) {
            EXPECT_STREQ(m.answers[0].name, c.firstAnswerName) << c.what;
        }
    }
    KytDnsMessage m;
    EXPECT_FALSE(KytDns_Decode(nullptr, 12, &m));
}

TEST(KytDnsDecode, AnswersBecomeAddressesOnlyForAOfClassIn)
{
    struct Case {
        uint16_t type, klass, dataLength;
        bool mdns, ipv4;
    } cases[] = {
        {KYT_DNS_TYPE_A, 1, 4, false, true},      {KYT_DNS_TYPE_A, 1, 4, true, true},
        {KYT_DNS_TYPE_A, 0x8001, 4, true, true},  {KYT_DNS_TYPE_A, 0x8001, 4, false, false},
        {KYT_DNS_TYPE_A, 3, 4, false, false},     {KYT_DNS_TYPE_PTR, 1, 4, true, false},
        {KYT_DNS_TYPE_AAAA, 1, 16, false, false}, {KYT_DNS_TYPE_A, 1, 0, false, false},
    };
    for (const auto& c : cases) {
        KytDnsRecord r{};
        r.type = c.type;
        r.klass = c.klass;
        r.dataLength = c.dataLength;
        EXPECT_EQ(KytDns_IsIPv4Answer(&r, c.mdns), c.ipv4) << c.type << "/" << c.klass << " mdns " << c.mdns;
    }
    EXPECT_FALSE(KytDns_IsIPv4Answer(nullptr, true));
}

} // namespace
