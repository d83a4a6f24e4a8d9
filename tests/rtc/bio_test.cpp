#include "rtc/bio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The working object of the test layers: bytes to hand out, what was written, and a record of calls.
struct MockContext {
    std::string name;
    std::string input; // bytes the layer hands out, chunk bytes per Read
    size_t chunk = 1 << 20;
    size_t position = 0;
    std::string written;
    int reads = 0;
    int waits = 0;
    uint32_t waitResult = KYT_WAIT_TIMEOUT;
    kyt_event event = nullptr;      // added to reactors by Event
    KytBipBuffer* buffer = nullptr; // answered to call 3002
    std::vector<std::string>* journal = nullptr;
};

MockContext* Ctx(KytBio* bio)
{
    return static_cast<MockContext*>(KytBio_GetContext(bio));
}

void Note(KytBio* bio, const char* what)
{
    MockContext* ctx = Ctx(bio);
    if (ctx && ctx->journal)
        ctx->journal->push_back(std::string(what) + ":" + ctx->name);
}

int MockInit(KytBio* bio, uint32_t flags)
{
    bio->def.flags |= flags;
    return 1;
}

int MockUninit(KytBio* bio)
{
    Note(bio, "uninit");
    return 1;
}

int MockEvent(KytBio* bio, KytBioReactor* reactor, uint32_t mask)
{
    if (Ctx(bio)->event && (mask & KYT_BIO_EVENT_READ))
        KytBioReactor_AddEvent(reactor, Ctx(bio)->event);
    return KytBio_GetNext(bio) ? KytBio_Event(KytBio_GetNext(bio), reactor, mask) : 1;
}

uint32_t MockWait(KytBio* bio, uint32_t, uint32_t)
{
    Ctx(bio)->waits++;
    return Ctx(bio)->waitResult;
}

int MockCall(KytBio* bio, int code, void* ptr, intptr_t)
{
    if (code == KYT_BIO_CTRL_GET_BIP_BUFFER && ptr && Ctx(bio)->buffer) {
        *static_cast<KytBipBuffer**>(ptr) = Ctx(bio)->buffer;
        return 0;
    }
    return 1;
}

// A bottom layer hands out its input; a layer with a next layer passes reads and writes down.
int MockRead(KytBio* bio, void* buffer, uint32_t size, uint32_t timeoutMs)
{
    if (KytBio_GetNext(bio))
        return KytBio_Read(KytBio_GetNext(bio), buffer, size, timeoutMs);
    MockContext* ctx = Ctx(bio);
    ctx->reads++;
    size_t n = std::min({static_cast<size_t>(size), ctx->chunk, ctx->input.size() - ctx->position});
    std::memcpy(buffer, ctx->input.data() + ctx->position, n);
    ctx->position += n;
    return static_cast<int>(n);
}

int MockWrite(KytBio* bio, const void* data, uint32_t size, uint32_t flags)
{
    if (KytBio_GetNext(bio))
        return KytBio_Write(KytBio_GetNext(bio), data, size, flags);
    Ctx(bio)->written.append(static_cast<const char*>(data), size);
    return static_cast<int>(size);
}

int MockClose(KytBio* bio, uint32_t)
{
    Note(bio, "close");
    return 1;
}

KytBioDef MakeDef(uint32_t type, const char* name, bool withWait)
{
    KytBioDef def{};
    def.type = type;
    std::snprintf(def.name, sizeof(def.name), "%s", name);
    def.Init = MockInit;
    def.Uninit = MockUninit;
    def.Event = MockEvent;
    def.Wait = withWait ? MockWait : nullptr;
    def.Call = MockCall;
    def.Read = MockRead;
    def.Write = MockWrite;
    def.Close = MockClose;
    return def;
}

const KytBioDef kBottomDef = MakeDef(KYT_BIO_TYPE_MOCK, "MockTransport", true);
const KytBioDef kUpperDef = MakeDef(KYT_BIO_TYPE_WEBSOCKET, "Upper", false);

// An upper layer with a receive buffer over a bottom layer that hands out `input`.
class BufferedChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        buffer = KytBipBuffer_New(4096, false);
        ASSERT_NE(buffer, nullptr);
        upperCtx.name = "upper";
        upperCtx.buffer = buffer;
        bottomCtx.name = "bottom";
        upper = KytBio_New(&kUpperDef);
        bottom = KytBio_New(&kBottomDef);
        ASSERT_TRUE(upper && bottom);
        KytBio_SetContext(upper, &upperCtx);
        KytBio_SetContext(bottom, &bottomCtx);
        KytBio_SetNext(upper, bottom);
    }
    void TearDown() override
    {
        KytBio_ChainFree(upper);
        KytBipBuffer_Free(buffer);
    }
    std::string Buffered()
    {
        size_t used = KytBipBuffer_UsedSize(buffer);
        uint8_t* data = KytBio_ViewData(upper, static_cast<uint32_t>(used));
        return data ? std::string(reinterpret_cast<char*>(data), used) : std::string();
    }

    KytBipBuffer* buffer = nullptr;
    MockContext upperCtx;
    MockContext bottomCtx;
    KytBio* upper = nullptr;
    KytBio* bottom = nullptr;
};

} // namespace

TEST(BioLayer, NewCopiesTheDefinitionAndInitAddsFlags)
{
    KytBio* bio = KytBio_New(&kBottomDef);
    ASSERT_NE(bio, nullptr);
    EXPECT_STREQ(KytBio_GetName(bio), "MockTransport");
    EXPECT_EQ(KytBio_GetType(bio), KYT_BIO_TYPE_MOCK);
    EXPECT_EQ(KytBio_GetFlags(bio), 0u);
    EXPECT_EQ(KytBio_GetNext(bio), nullptr);
    EXPECT_EQ(KytBio_GetContext(bio), nullptr);
    EXPECT_FALSE(KytBio_IsOwner(bio));
    EXPECT_EQ(KytBio_Init(bio, KYT_BIO_FLAG_OWNER), 1);
    EXPECT_TRUE(KytBio_IsOwner(bio));
    EXPECT_FALSE(KytBio_IsOwner(nullptr));
    EXPECT_EQ(KytBio_New(nullptr), nullptr);
    // Peek is empty in this definition: the dispatcher answers failure.
    char c = 0;
    EXPECT_EQ(KytBio_Peek(bio, &c, 1, 0), -1);
    KytBio_Free(bio);
    KytBio_Free(nullptr);
}

TEST(BioLayer, DefaultWaitCollectsTheChainsEventsAndOwnWaitIsKept)
{
    kyt_event event = kyt_event_create(true, false);
    MockContext upperCtx, bottomCtx;
    upperCtx.event = event;
    bottomCtx.waitResult = 7;
    KytBio* upper = KytBio_New(&kUpperDef);
    KytBio* bottom = KytBio_New(&kBottomDef);
    KytBio_SetContext(upper, &upperCtx);
    KytBio_SetContext(bottom, &bottomCtx);

    EXPECT_EQ(KytBio_Wait(upper, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_TIMEOUT);
    kyt_event_set(event);
    EXPECT_EQ(KytBio_Wait(upper, 0, KYT_BIO_EVENT_DEFAULT), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(KytBio_Wait(bottom, 0, KYT_BIO_EVENT_DEFAULT), 7u);
    EXPECT_EQ(bottomCtx.waits, 1);

    KytBio_Free(upper);
    KytBio_Free(bottom);
    kyt_event_close(event);
}

TEST(BioLayer, ReadAndWriteTravelDownTheChain)
{
    MockContext upperCtx, bottomCtx;
    bottomCtx.input = "from the wire";
    KytBio* upper = KytBio_New(&kUpperDef);
    KytBio* bottom = KytBio_New(&kBottomDef);
    KytBio_SetContext(upper, &upperCtx);
    KytBio_SetContext(bottom, &bottomCtx);
    KytBio_SetNext(upper, bottom);

    EXPECT_EQ(KytBio_Write(upper, "hello", 5, 0), 5);
    EXPECT_EQ(bottomCtx.written, "hello");
    char buffer[32] = {};
    EXPECT_EQ(KytBio_Read(upper, buffer, sizeof(buffer), 0), 13);
    EXPECT_STREQ(buffer, "from the wire");
    EXPECT_EQ(KytBio_FindByType(upper, KYT_BIO_TYPE_MOCK), bottom);
    EXPECT_EQ(KytBio_FindByType(upper, KYT_BIO_TYPE_WEBSOCKET), upper);
    EXPECT_EQ(KytBio_FindByType(upper, KYT_BIO_TYPE_TLS), nullptr);
    EXPECT_EQ(KytBio_GetBipBuffer(upper), nullptr);
    KytBio_ChainFree(upper);
}

TEST(BioLayer, ChainFreeClosesAndFreesEveryLayerTopFirst)
{
    std::vector<std::string> journal;
    MockContext a, b, c;
    a.name = "a", b.name = "b", c.name = "c";
    a.journal = b.journal = c.journal = &journal;
    KytBio* la = KytBio_New(&kUpperDef);
    KytBio* lb = KytBio_New(&kUpperDef);
    KytBio* lc = KytBio_New(&kBottomDef);
    KytBio_SetContext(la, &a);
    KytBio_SetContext(lb, &b);
    KytBio_SetContext(lc, &c);
    KytBio_SetNext(la, lb);
    KytBio_SetNext(lb, lc);
    KytBio_ChainFree(la);
    EXPECT_EQ(journal, (std::vector<std::string>{"close:a", "uninit:a", "close:b", "uninit:b", "close:c", "uninit:c"}));
    KytBio_ChainFree(nullptr);

    journal.clear();
    KytBio* single = KytBio_New(&kBottomDef);
    KytBio_SetContext(single, &a);
    KytBio_Free(single); // Uninit without Close
    EXPECT_EQ(journal, (std::vector<std::string>{"uninit:a"}));
}

TEST(BioReactor, HoldsSixtyFourHandlesAndRefusesTheNext)
{
    kyt_event event = kyt_event_create(true, true);
    KytBioReactor reactor;
    KytBioReactor_Init(&reactor);
    EXPECT_EQ(KytBioReactor_Wait(&reactor, 0), KYT_WAIT_FAILED); // nothing to wait for
    for (uint32_t i = 0; i < KYT_MAXIMUM_WAIT_OBJECTS; ++i)
        ASSERT_TRUE(KytBioReactor_AddEvent(&reactor, event)) << i;
    EXPECT_FALSE(KytBioReactor_AddEvent(&reactor, event));
    EXPECT_EQ(reactor.count, KYT_MAXIMUM_WAIT_OBJECTS);
    EXPECT_EQ(KytBioReactor_Wait(&reactor, 0), KYT_WAIT_OBJECT_0);
    EXPECT_FALSE(KytBioReactor_AddEvent(nullptr, event));
    KytBioReactor_Uninit(&reactor);
    EXPECT_EQ(reactor.count, 0u);
    EXPECT_FALSE(KytBioReactor_AddEvent(&reactor, nullptr));
    kyt_event_close(event);
}

TEST_F(BufferedChain, FillDataAppendsOneReadOfTheNextLayer)
{
    bottomCtx.input = "abcdef";
    bottomCtx.chunk = 4;
    EXPECT_EQ(KytBio_FillData(upper, 0), 4);
    EXPECT_EQ(KytBio_FillData(upper, 0), 2);
    EXPECT_EQ(KytBio_FillData(upper, 0), 0);
    EXPECT_EQ(Buffered(), "abcdef");
    EXPECT_EQ(KytBio_GetBipBuffer(upper), buffer);

    // Without a next layer or without a receive buffer the buffered operations refuse.
    KytBio_SetNext(upper, nullptr);
    EXPECT_EQ(KytBio_FillData(upper, 0), -1);
    EXPECT_EQ(KytBio_WaitData(upper, 1, 0), -1);
    EXPECT_EQ(KytBio_WaitMarker(upper, "x", 1, 0), -1);
    EXPECT_EQ(KytBio_FindMarker(upper, "x", 1), -1);
    KytBio_SetNext(upper, bottom);
    upperCtx.buffer = nullptr;
    EXPECT_EQ(KytBio_FillData(upper, 0), -1);
    EXPECT_EQ(KytBio_WaitData(upper, 1, 0), -1);
    EXPECT_EQ(KytBio_ViewData(upper, 1), nullptr);
    EXPECT_FALSE(KytBio_SeekData(upper, 1));
    EXPECT_EQ(KytBio_FindMarker(upper, "x", 1), 0);
}

TEST_F(BufferedChain, WaitDataCollectsChunksUntilCountIsBuffered)
{
    bottomCtx.input = "0123456789";
    bottomCtx.chunk = 3;
    bottomCtx.waitResult = KYT_WAIT_OBJECT_0; // more is always on its way
    EXPECT_EQ(KytBio_WaitData(upper, 8, 1000), 1);
    EXPECT_GE(KytBipBuffer_UsedSize(buffer), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(KytBio_ViewData(upper, 8)), 8), "01234567");
    EXPECT_TRUE(KytBio_SeekData(upper, 8));
    EXPECT_EQ(KytBio_ViewData(upper, 3), nullptr); // only one is left
    EXPECT_EQ(KytBio_WaitData(upper, 0, 0), 1);
}

TEST_F(BufferedChain, WaitDataWithZeroTimeOutPollsOnce)
{
    EXPECT_EQ(KytBio_WaitData(upper, 4, 0), 0);
    EXPECT_EQ(bottomCtx.reads, 1);
    EXPECT_EQ(bottomCtx.waits, 1);
}

TEST_F(BufferedChain, WaitDataEndsOnAFailedOrEmptyWait)
{
    // A failing wait below must not turn into an endless loop of empty reads.
    bottomCtx.waitResult = KYT_WAIT_FAILED;
    EXPECT_EQ(KytBio_WaitData(upper, 4, KYT_INFINITE), -1);
    // A wait that keeps reporting data which never comes ends once no time is left.
    bottomCtx.waitResult = KYT_WAIT_OBJECT_0;
    EXPECT_EQ(KytBio_WaitData(upper, 4, 0), 0);
}

TEST_F(BufferedChain, FindMarkerReportsTheFirstFullMatch)
{
    bottomCtx.input = "aaaab\r\n\r\nrest";
    ASSERT_GT(KytBio_FillData(upper, 0), 0);
    struct Case {
        const char* marker;
        uint32_t length;
        int expected;
    } cases[] = {
        {"aab", 3, 2},
        {"\r\n\r\n", 4, 5},
        {"b", 1, 4},
        {"zz", 2, 0},
        {"a", 0, 0},
        {nullptr, 3, 0},
        {"aaaab\r\n\r\nrest!", 15, 0}, // longer than the buffer
        {"aaaa", 4, 0},                // at the very start: reported as 0 like an absent marker
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytBio_FindMarker(upper, c.marker, c.length), c.expected) << (c.marker ? c.marker : "null");
}

TEST_F(BufferedChain, WaitMarkerCollectsUntilTheMarkerIsBuffered)
{
    bottomCtx.input = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
    bottomCtx.chunk = 5;
    bottomCtx.waitResult = KYT_WAIT_OBJECT_0;
    EXPECT_EQ(KytBio_WaitMarker(upper, "\r\n\r\n", 4, 1000), 1);
    EXPECT_EQ(KytBio_FindMarker(upper, "\r\n\r\n", 4), 23);
    // A marker at the first byte still ends the wait.
    KytBipBuffer_Clear(buffer);
    bottomCtx.input = "\r\n\r\n";
    bottomCtx.position = 0;
    EXPECT_EQ(KytBio_WaitMarker(upper, "\r\n\r\n", 4, 1000), 1);
    EXPECT_EQ(KytBio_WaitMarker(upper, "", 0, 1000), -1);
}

TEST_F(BufferedChain, WaitMarkerSleepsOnTheChainWhileNothingComes)
{
    // With nothing to read the wait goes to the layer below (which times out here) instead of
    // reading in a loop until the time-out has passed.
    bottomCtx.waitResult = KYT_WAIT_TIMEOUT;
    EXPECT_EQ(KytBio_WaitMarker(upper, "\r\n", 2, 60000), 0);
    EXPECT_EQ(bottomCtx.waits, 1);
    EXPECT_EQ(bottomCtx.reads, 1);
    EXPECT_EQ(KytBio_WaitMarker(upper, "\r\n", 2, 0), 0);
}

TEST_F(BufferedChain, SeekDataConsumesAcrossTheWrap)
{
    // Region A ends near the top of the ring and the rest wraps to its start.
    std::string data(6000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    size_t capacity = KytBipBuffer_BufferSize(buffer);
    ASSERT_EQ(KytBipBuffer_Write(buffer, reinterpret_cast<const uint8_t*>(data.data()), capacity - 100),
              static_cast<int64_t>(capacity - 100));
    std::vector<uint8_t> sink(capacity);
    ASSERT_EQ(KytBipBuffer_Read(buffer, sink.data(), capacity - 1000), static_cast<int64_t>(capacity - 1000));
    const size_t wrapped = 500;
    ASSERT_EQ(KytBipBuffer_Write(buffer, reinterpret_cast<const uint8_t*>(data.data()) + capacity - 100, wrapped),
              static_cast<int64_t>(wrapped));
    // 900 bytes before the wrap, 500 after it; consume 1000 of them.
    ASSERT_TRUE(KytBio_SeekData(upper, 1000));
    const size_t consumed = capacity - 1000 + 1000;
    EXPECT_EQ(KytBipBuffer_UsedSize(buffer), 400u);
    uint8_t* view = KytBio_ViewData(upper, 400);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 400), data.substr(consumed, 400));
}
