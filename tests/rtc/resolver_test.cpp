/*
 * Checks name resolution from plain address parsing up to whole lookups over UDP on the loopback
 * interface. In a network test the test thread aims the resolver at a local responder and makes a
 * lookup, while the responder's own thread decodes the query, records what was asked and sends
 * back scripted datagrams. The test then compares both the returned address list and the recorded
 * questions, so both directions of the exchange are covered. The resolver is shared by the whole
 * process and counted by references, so a test has to give back what it takes: some tests rely on
 * starting with no reference held.
 */
#include "rtc/resolver.h"

#include "rtc/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The cast trusts the entry to be AF_INET, so callers must have asked for IPv4 or know that the
// answers are. If the conversion fails the text stays empty and the comparison in the test fails.
std::string Ipv4Text(const addrinfo* entry)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text, sizeof(text));
    return text;
}

// The pointers still belong to the list, so they may be used only until KytFreeAddrInfo is called
// on it. A null list gives an empty vector.
std::vector<const addrinfo*> Entries(const addrinfo* list)
{
    std::vector<const addrinfo*> out;
    for (; list; list = list->ai_next)
        out.push_back(list);
    return out;
}

// A UDP responder on 127.0.0.1 standing in for the multicast name services: it
// decodes every query it gets and sends back what the test's reply function builds.
class Responder {
public:
    using ReplyFn = std::function<std::vector<Bytes>(const KytDnsMessage& query)>;

    // An empty reply function makes a silent responder: it still records questions but sends
    // nothing. If the socket cannot be set up, the constructor returns with port_ at 0 and no
    // thread, which Target() turns into a test failure.
    explicit Responder(ReplyFn reply) : reply_(std::move(reply))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so bind lets the system choose a free one and
        // getsockname reads it back. That keeps parallel test runs from colliding on a fixed port.
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started last, because Run() uses fd_ from its first step. The other members are already
        // constructed by the time the constructor body runs.
        thread_ = std::thread([this] { Run(); });
    }
    ~Responder()
    {
        // The order matters: raise the flag, wait for the thread, then close the socket. Closing
        // first would leave Run() polling a descriptor that is closed or already reused.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t Port() const { return port_; }
    // Returns a copy made under the lock, since the responder thread may append while the test is
    // reading.
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return names_;
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a raised stop_ can go unnoticed when no datagram
            // arrives. Time-outs and poll errors both go back to the loop condition.
            if (poll(&p, 1, 50) <= 0)
                continue;
            uint8_t buffer[KYT_DNS_MAX_MESSAGE];
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            KytDnsMessage query;
            // A datagram that does not decode is neither recorded nor answered.
            if (n <= 0 || !KytDns_Decode(buffer, static_cast<size_t>(n), &query))
                continue;
            {
                // Questions are recorded before the reply goes out, so a test whose lookup
                // succeeded can read Names() without waiting. The lock is released before reply_
                // runs, so the reply function and the sends do not hold up Names().
                std::lock_guard<std::mutex> guard(lock_);
                // Each question becomes name/type/class in decimal: an address query for
                // myhost.local is stored as "myhost.local/1/1".
                for (uint16_t i = 0; i < query.header.questionCount; i++)
                    names_.push_back(std::string(query.questions[i].name) + "/" +
                                     std::to_string(query.questions[i].type) + "/" +
                                     std::to_string(query.questions[i].klass));
            }
            if (!reply_)
                continue;
            // Datagrams leave in the order the reply function lists them, so a test can put bad
            // ones ahead of the good one.
            for (const Bytes& datagram : reply_(query))
                sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    // Runs on the responder's thread, not on the test's.
    ReplyFn reply_;
    int fd_ = -1;
    // Host byte order; 0 means the responder is not listening.
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> names_;
};

struct Answer {
    uint16_t type;
    uint16_t klass;
    uint8_t address[4];
};

// Builds an encoded reply to the first question of the query and gives each record that question's
// name. The id and flags are passed in rather than copied from the query, so a test can forge a
// wrong id or a datagram that is not a response. The number of answers must fit the answers array
// of KytDnsMessage.
Bytes Reply(const KytDnsMessage& query, uint16_t id, std::initializer_list<Answer> answers,
            uint16_t flags = KYT_DNS_FLAG_RESPONSE)
{
    KytDnsMessage m{};
    m.header.id = id;
    m.header.flags = flags;
    m.header.questionCount = 1;
    m.questions[0] = query.questions[0];
    for (const Answer& a : answers) {
        // The counter picks the slot and counts the record in one step, so the header matches the
        // records filled in.
        KytDnsRecord& r = m.answers[m.header.answerCount++];
        std::strcpy(r.name, query.questions[0].name);
        r.type = a.type;
        r.klass = a.klass;
        r.ttl = 120;
        if (a.type == KYT_DNS_TYPE_PTR)
            std::strcpy(r.data.ptr, "other.local");
        else
            std::memcpy(r.data.ipv4, a.address, 4);
    }
    // Encodes into a buffer of the largest message size, then shrinks it to the length the encoder
    // returned, so that only real message bytes are sent.
    Bytes out(KYT_DNS_MAX_MESSAGE);
    out.resize(static_cast<size_t>(KytDns_Encode(&m, out.data(), out.size())));
    return out;
}

class KytNameResolverTest : public ::testing::Test {
protected:
    // Takes the one reference that TearDown() gives back. A fatal failure here keeps the test body
    // from running.
    void SetUp() override { ASSERT_NE(KytNameResolver_Get(), nullptr); }
    void TearDown() override
    {
        // The targets have to be reset while the reference is still held: SetTarget returns false
        // once the last one is gone, as CountedReferences checks.
        KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, nullptr, 0);
        KytNameResolver_SetTarget(KYT_RESOLVE_LLMNR, nullptr, 0);
        KytNameResolver_Release();
    }
    // Points both multicast methods at the loopback responder.
    void Target(const Responder& responder)
    {
        // Catches a responder that failed to start. A failed ASSERT leaves only this helper, not
        // the calling test, though the test is still marked as failed.
        ASSERT_NE(responder.Port(), 0);
        ASSERT_TRUE(KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, "127.0.0.1", responder.Port()));
        ASSERT_TRUE(KytNameResolver_SetTarget(KYT_RESOLVE_LLMNR, "127.0.0.1", responder.Port()));
    }
};

TEST(KytTransportAddress, IsAddress)
{
    struct Case {
        const char* text;
        bool address;
    } cases[] = {
        {"1.2.3.4", true},         {"255.255.255.255", true}, {"127.0.0.1", true},  {"1.2.3", false},
        {"1.2.3.4x", false},       {"256.1.1.1", false},      {"1.2.3.4.5", false}, {"1.2.3.", false},
        {"1.2.3.4 ", false},       {" 1.2.3.4", false},       {"+1.2.3.4", false},  {"1234.1.1.1", false},
        {"001.002.003.004", true}, {"0001.02.03.4", false},   {"", false},          {"a.b.c.d", false},
        {"localhost", false},      {"1..2.3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytTransport_IsAddress(c.text), c.address) << c.text;
    EXPECT_FALSE(KytTransport_IsAddress(nullptr));
}

TEST(KytTransportAddress, IsPrivateAddress)
{
    struct Case {
        int family;
        const char* text;
        int result;
    } cases[] = {
        {AF_INET, "127.0.0.1", 1},
        {AF_INET, "0.0.0.0", 1},
        {AF_INET, "169.254.10.1", 1},
        {AF_INET, "192.168.1.10", -1},
        {AF_INET, "::1", -1},
        {AF_INET6, "::", 1},
        {AF_INET6, "::1", 1},
        {AF_INET6, "0:0:0:0:0:0:0:1", 1},
        {AF_INET6, "0:0:0:0:0:0:0:0", 1},
        {AF_INET6, "fe80::1", -1},
        {AF_INET6, "127.0.0.1", -1},
        {AF_UNIX, "127.0.0.1", -1},
        {AF_INET, nullptr, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KytTransport_IsPrivateAddress(c.family, c.text), c.result)
            << c.family << " " << (c.text ? c.text : "null");
}

// The cases pin down the modes. Mode 0 takes the first IPv4 or IPv6 entry, skipping AF_UNIX, and
// mode 1 the one after it. Mode 2 prefers a later entry of the other family: c, d, a, b gives a,
// but with only c and d it falls back to d. Modes 3 and 4 want an IPv4 and an IPv6 entry and give
// null if the chain has none.
TEST(KytTransportAddress, FindAddrInfo)
{
    addrinfo a{}, b{}, c{}, d{}, u{};
    a.ai_family = AF_INET6;
    b.ai_family = AF_INET6;
    c.ai_family = AF_INET;
    d.ai_family = AF_INET;
    u.ai_family = AF_UNIX;
    auto chain = [](std::initializer_list<addrinfo*> items) {
        addrinfo* head = nullptr;
        addrinfo** link = &head;
        for (addrinfo* item : items) {
            *link = item;
            item->ai_next = nullptr;
            link = &item->ai_next;
        }
        return head;
    };
    struct Case {
        std::vector<addrinfo*> items;
        int mode;
        addrinfo* expected;
    } cases[] = {
        {{&a, &b}, 1, &b},     {{&a, &c}, 1, &c},      {{&u, &a, &c}, 0, &a}, {{&c, &d, &a, &b}, 2, &a},
        {{&c, &d}, 2, &d},     {{&a, &b}, 3, nullptr}, {{&a, &c, &d}, 3, &c}, {{&c, &d}, 4, nullptr},
        {{&c, &b, &a}, 4, &b}, {{&u}, 0, nullptr},     {{}, 1, nullptr},
    };
    for (const auto& t : cases) {
        // The cases share the same five structs, so each chain is linked afresh. Resetting ai_next
        // cuts links left by the case before: after {a, b}, a would otherwise still lead to b.
        addrinfo* list = nullptr;
        addrinfo** link = &list;
        for (addrinfo* item : t.items) {
            *link = item;
            item->ai_next = nullptr;
            link = &item->ai_next;
        }
        EXPECT_EQ(KytTransport_FindAddrInfo(list, t.mode), t.expected) << "mode " << t.mode;
    }
    // Cleared first, so that the EINVAL seen below can only have been set by the call with mode 5.
    errno = 0;
    EXPECT_EQ(KytTransport_FindAddrInfo(chain({&c}), 5), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KytTransport_FindAddrInfo(chain({&c}), -1), nullptr);
}

TEST(KytGetAddrInfoTest, DottedAddressResolvesWithoutResolver)
{
    // A non-null dummy value shows whether the call really writes the output, on success here and
    // on failure further down.
    addrinfo* list = reinterpret_cast<addrinfo*>(1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // No resolver reference is held and the time-out is 0, so this passes only if dotted text is
    // handled without a lookup.
    ASSERT_EQ(KytGetAddrInfo("127.0.0.1", "443", &hints, &list, 0, nullptr), KYT_RESOLVE_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(Ipv4Text(list), "127.0.0.1");
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 443);
    KytFreeAddrInfo(list);
    // Other names need the process resolver.
    list = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(KytGetAddrInfo("localhost", "443", &hints, &list, 0, nullptr), KYT_RESOLVE_FAILED);
    EXPECT_EQ(list, nullptr);
}

TEST_F(KytNameResolverTest, LocalhostThroughGetAddrInfo)
{
    addrinfo* list = nullptr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_CANONNAME;
    ASSERT_EQ(KytGetAddrInfo("localhost", "8443", &hints, &list, 20000, nullptr), KYT_RESOLVE_OK);
    bool loopback = false;
    for (const addrinfo* e : Entries(list)) {
        ASSERT_EQ(e->ai_family, AF_INET);
        ASSERT_EQ(e->ai_addrlen, sizeof(sockaddr_in));
        // Address and canonical name are both expected to start on a 16-byte boundary within the
        // result.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e->ai_addr) % 16, 0u);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(e->ai_addr)->sin_port), 8443);
        // rfind with position 0 is a starts-with test. One entry in 127.x.x.x is enough, as a
        // machine may list further addresses for localhost.
        loopback = loopback || Ipv4Text(e).rfind("127.", 0) == 0;
    }
    EXPECT_TRUE(loopback);
    ASSERT_NE(list->ai_canonname, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(list->ai_canonname) % 16, 0u);
    KytFreeAddrInfo(list);
}

TEST_F(KytNameResolverTest, MdnsAnswersBecomeEntriesWithTheServicePort)
{
    // 0x8001 is class 1 with the top bit set, which mDNS uses as the cache-flush mark, so that
    // record must count as an address. Of the six answers, the PTR and the class 3 record drop out
    // and four remain, in the order they were sent.
    Responder responder([](const KytDnsMessage& q) {
        return std::vector<Bytes>{Reply(q, q.header.id,
                                        {{KYT_DNS_TYPE_A, 0x8001, {10, 0, 0, 1}},
                                         {KYT_DNS_TYPE_A, 1, {10, 0, 0, 2}},
                                         {KYT_DNS_TYPE_PTR, 1, {}},
                                         {KYT_DNS_TYPE_A, 3, {10, 0, 0, 9}},
                                         {KYT_DNS_TYPE_A, 1, {10, 0, 0, 3}},
                                         {KYT_DNS_TYPE_A, 1, {10, 0, 0, 4}}})};
    });
    Target(responder);
    addrinfo* list = nullptr;
    ASSERT_EQ(KytGetAddrInfoEx("myhost", "8080", nullptr, &list, 20000, nullptr, KYT_RESOLVE_MDNS), KYT_RESOLVE_OK);
    const auto entries = Entries(list);
    ASSERT_EQ(entries.size(), 4u); // the PTR answer and the class-3 answer are no addresses
    const char* expected[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(Ipv4Text(entries[i]), expected[i]);
        EXPECT_EQ(entries[i]->ai_family, AF_INET);
        // The hints were null, so stream and TCP are the defaults expected here.
        EXPECT_EQ(entries[i]->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(entries[i]->ai_protocol, IPPROTO_TCP);
        EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(entries[i]->ai_addr)->sin_port), 8080);
    }
    KytFreeAddrInfo(list);
    // The bare name "myhost" had ".local" added before it was sent.
    EXPECT_EQ(responder.Names(), std::vector<std::string>{"myhost.local/1/1"});

    // A name that ends in ".local" goes out unchanged.
    ASSERT_EQ(KytGetAddrInfoEx("box.LOCAL", nullptr, nullptr, &list, 20000, nullptr, KYT_RESOLVE_MDNS), KYT_RESOLVE_OK);
    // A null service gives port 0 rather than a failure.
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 0);
    KytFreeAddrInfo(list);
    // The suffix is matched without regard to case, yet the name keeps its own spelling. back() is
    // used because the responder still holds the question from the first lookup.
    EXPECT_EQ(responder.Names().back(), "box.LOCAL/1/1");
}

TEST_F(KytNameResolverTest, LlmnrSendsTheNameAsItIsAndKeepsTheHints)
{
    // The first record has the same 0x8001 class that the mDNS test accepts. Over LLMNR it is
    // dropped, leaving only 10.9.9.9.
    Responder responder([](const KytDnsMessage& q) {
        return std::vector<Bytes>{
            Reply(q, q.header.id, {{KYT_DNS_TYPE_A, 0x8001, {10, 9, 9, 8}}, {KYT_DNS_TYPE_A, 1, {10, 9, 9, 9}}})};
    });
    Target(responder);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* list = nullptr;
    ASSERT_EQ(KytGetAddrInfoEx("myhost", "5000", &hints, &list, 20000, nullptr, KYT_RESOLVE_LLMNR), KYT_RESOLVE_OK);
    const auto entries = Entries(list);
    ASSERT_EQ(entries.size(), 1u); // the cache-flush bit is mDNS's alone
    EXPECT_EQ(Ipv4Text(entries[0]), "10.9.9.9");
    EXPECT_EQ(entries[0]->ai_socktype, SOCK_DGRAM);
    EXPECT_EQ(entries[0]->ai_protocol, IPPROTO_UDP);
    KytFreeAddrInfo(list);
    EXPECT_EQ(responder.Names(), std::vector<std::string>{"myhost/1/1"});
}

// Each bad datagram arrives ahead of the one good reply, so the lookup must drop it and keep
// waiting instead of failing. The forged addresses all start with 6.6.6, so one that slipped
// through would show in the result.
TEST_F(KytNameResolverTest, StrayAndHostileDatagramsAreDropped)
{
    Responder responder([](const KytDnsMessage& q) {
        const uint16_t id = q.header.id;
        // The address is the last field of the message, so cutting two bytes leaves a record that
        // announces four bytes and holds two.
        Bytes cut = Reply(q, id, {{KYT_DNS_TYPE_A, 1, {6, 6, 6, 6}}});
        cut.resize(cut.size() - 2);
        // A hand-made response with no question and one answer. The header takes 12 bytes, so the
        // answer's name starts at offset 12, and its bytes 0xC0, 12 are a compression pointer to
        // offset 12, that is, to itself. A decoder that followed it without a limit would never
        // finish.
        Bytes loop = {static_cast<uint8_t>(id >> 8),
                      static_cast<uint8_t>(id),
                      0x84,
                      0,
                      0,
                      0,
                      0,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0xC0,
                      12,
                      0,
                      1,
                      0,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      4,
                      6,
                      6,
                      6,
                      6};
        // The valid reply must stay last: placed earlier, it would end the lookup before the
        // datagrams after it were looked at.
        return std::vector<Bytes>{
            Reply(q, static_cast<uint16_t>(id + 1), {{KYT_DNS_TYPE_A, 1, {6, 6, 6, 1}}}), // another id
            Reply(q, id, {{KYT_DNS_TYPE_A, 1, {6, 6, 6, 2}}}, 0),                         // a query, not a reply
            Reply(q, id, {}),                                                             // no answer
            Reply(q, id, {{KYT_DNS_TYPE_PTR, 1, {}}}),                                    // no address
            cut,
            loop,
            Bytes(3, 0xFF),
            Reply(q, id, {{KYT_DNS_TYPE_A, 1, {192, 0, 2, 7}}}),
        };
    });
    Target(responder);
    addrinfo* list = nullptr;
    ASSERT_EQ(KytGetAddrInfoEx("myhost", "1", nullptr, &list, 20000, nullptr, KYT_RESOLVE_MDNS), KYT_RESOLVE_OK);
    ASSERT_EQ(Entries(list).size(), 1u);
    EXPECT_EQ(Ipv4Text(list), "192.0.2.7");
    KytFreeAddrInfo(list);
}

TEST_F(KytNameResolverTest, SilentResponderTimesOut)
{
    Responder responder(nullptr);
    Target(responder);
    addrinfo* list = reinterpret_cast<addrinfo*>(1);
    // Two methods are asked at once. With neither answered, the result is a time-out after 300 ms
    // and the dummy pointer is replaced by null.
    EXPECT_EQ(KytGetAddrInfoEx("silent", "80", nullptr, &list, 300, nullptr, KYT_RESOLVE_MDNS | KYT_RESOLVE_LLMNR),
              KYT_RESOLVE_TIMEOUT);
    EXPECT_EQ(list, nullptr);
    // Both queries did go out.
    for (int i = 0; i < 200 && responder.Names().size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The two queries may arrive in either order, so they are sorted before comparing.
    // "silent.local" comes first because '.' sorts before '/'.
    auto names = responder.Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"silent.local/1/1", "silent/1/1"}));
}

// Names under the reserved domain "invalid" fail at once: no query reaches any responder, even one that would
// answer every name.
TEST_F(KytNameResolverTest, NamesUnderInvalidFailWithoutAQuery)
{
    Responder responder(nullptr);
    Target(responder);
    // Covers a longer name, upper case, the bare domain and a trailing dot.
    for (const char* name : {"nosuch.invalid", "a.b.INVALID", "invalid", "x.invalid."}) {
        addrinfo* list = reinterpret_cast<addrinfo*>(1);
        // The responder is silent, so a query that was sent would end in a time-out. Getting
        // FAILED instead shows that the name was refused before any waiting.
        EXPECT_EQ(KytGetAddrInfoEx(name, "80", nullptr, &list, 300, nullptr, KYT_RESOLVE_ALL), KYT_RESOLVE_FAILED)
            << name;
        EXPECT_EQ(list, nullptr) << name;
    }
    // A name that merely contains the word is asked for as usual.
    addrinfo* list = nullptr;
    EXPECT_EQ(KytGetAddrInfoEx("invalidation", "80", nullptr, &list, 300, nullptr, KYT_RESOLVE_MDNS),
              KYT_RESOLVE_TIMEOUT);
    // The responder's thread may record the query a little after the lookup has given up, so allow
    // up to 200 x 10 ms = 2 s.
    for (int i = 0; i < 200 && responder.Names().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The exact match also proves that none of the four names above reached the responder.
    EXPECT_EQ(responder.Names(), (std::vector<std::string>{"invalidation.local/1/1"}));
}

TEST_F(KytNameResolverTest, CancelAndRefusedQueries)
{
    Responder responder(nullptr);
    Target(responder);
    // Nothing signals the event later, so the lookup can end as cancelled only if the event is set
    // from the start. It is closed only after the call that uses it has returned.
    kyt_event cancel = kyt_event_create(true, true);
    addrinfo* list = nullptr;
    EXPECT_EQ(KytGetAddrInfoEx("myhost", "80", nullptr, &list, 20000, cancel, KYT_RESOLVE_MDNS), KYT_RESOLVE_CANCELLED);
    EXPECT_EQ(list, nullptr);
    kyt_event_close(cancel);

    struct Case {
        const char* host;
        const char* service;
        int family;
    } failing[] = {
        {nullptr, "80", AF_UNSPEC},    // no name to ask for
        {"myhost", "http", AF_UNSPEC}, // no port in the service text
        {"myhost", "70000", AF_UNSPEC},
        {"myhost", "80", AF_INET6}, // the answers are IPv4
    };
    // These take no part at once (-1); a query that went out would wait for the 20 s time-out.
    for (const auto& c : failing) {
        addrinfo hints{};
        hints.ai_family = c.family;
        EXPECT_EQ(KytGetAddrInfoEx(c.host, c.service, &hints, &list, 20000, nullptr, KYT_RESOLVE_MDNS),
                  KYT_RESOLVE_FAILED)
            << (c.host ? c.host : "null") << " " << c.service;
        EXPECT_EQ(list, nullptr);
    }
    // With no method selected there is nothing to wait for, so the call fails at once. A null
    // output pointer is refused in the same way.
    EXPECT_EQ(KytGetAddrInfoEx("myhost", "80", nullptr, &list, 20000, nullptr, 0), KYT_RESOLVE_FAILED);
    EXPECT_EQ(KytGetAddrInfoEx("myhost", "80", nullptr, nullptr, 20000, nullptr, KYT_RESOLVE_MDNS), KYT_RESOLVE_FAILED);
    // Only the multicast methods take a target, and the target must be a numeric address.
    EXPECT_FALSE(KytNameResolver_SetTarget(KYT_RESOLVE_GETADDRINFO, "127.0.0.1", 1));
    EXPECT_FALSE(KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, "not an address", 1));
}

// Needs a count of 0 at the start, which is why it does not use the fixture. Two Gets return the
// same object; after one Release lookups still work, and after the second they fail.
TEST(KytNameResolverLife, CountedReferences)
{
    KytNameResolver* first = KytNameResolver_Get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KytNameResolver_Get(), first);
    KytNameResolver_Release();
    addrinfo* list = nullptr;
    EXPECT_EQ(KytGetAddrInfo("localhost", nullptr, nullptr, &list, 20000, nullptr), KYT_RESOLVE_OK);
    KytFreeAddrInfo(list);
    KytNameResolver_Release();
    EXPECT_FALSE(KytNameResolver_SetTarget(KYT_RESOLVE_MDNS, "127.0.0.1", 1));
    EXPECT_EQ(KytGetAddrInfo("localhost", nullptr, nullptr, &list, 20000, nullptr), KYT_RESOLVE_FAILED);
    KytNameResolver_Release(); // never below 0
    // Shows that the extra Release changed nothing: had the count dropped to -1, this Get would
    // only bring it back to 0.
    ASSERT_NE(KytNameResolver_Get(), nullptr);
    KytNameResolver_Release();
}

} // namespace
