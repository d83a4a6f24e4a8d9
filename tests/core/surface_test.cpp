/*
 * Exercises three layers: the byte encoding of surface messages, the manager that keeps the
 * display list and hands messages to callbacks, and the capture surface that owns the frame
 * buffers. The encoding tests write messages, compare them with hand-written hex and read that
 * back. The manager tests feed such bodies in through Recv, and a Recorder behind the registered
 * callbacks shows what was called or sent. The capture tests set a size before they create the
 * buffers, because the buffer layout follows from it.
 */
#include "core/surface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

// Fills more than a list entry carries. dpiX is nonzero here, so the 0 found after reading an
// entry shows that it was not sent.
SurfaceDescriptor Descriptor(uint16_t index, uint16_t flags, KytEdgeRect logical)
{
    SurfaceDescriptor d{};
    d.size = KYT_SURFACE_DESCRIPTOR_SIZE;
    d.flags = flags;
    d.index = index;
    d.logical = logical;
    d.dpiX = d.dpiY = 96;
    d.scaleX = d.scaleY = 100;
    d.physical = logical;
    return d;
}

// Two displays side by side: the primary (default candidate) and, left of it, the selected one turned by 90 degrees.
const char* LIST_HEX = "01 00 0300 8007 3804 02"
                       "1000 1100 0000 0000 0000 0000 8007 3804"
                       "1000 0800 0100 5A00 80F8 0000 0000 3804";

// Must stay in step with LIST_HEX. Numbers are little endian: 1920 (0x0780) is 8007, and the left
// edge -1920 (0xF880 in 16 bits) is 80F8. An entry is size, flags, index, rotation and four edges
// of two bytes each, 16 in all; with the 9 bytes ahead, the message has 41.
KytProtoSurfaceMsg ListMsg()
{
    KytProtoSurfaceMsg msg{};
    msg.subtype = KYT_SURFACE_LIST_REQUEST;
    msg.layout = 3;
    msg.width = 1920;
    msg.height = 1080;
    msg.count = 2;
    msg.surfaces[0] = Descriptor(0, KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT, {0, 0, 1920, 1080});
    msg.surfaces[1] = Descriptor(1, KYT_SURFACE_FLAG_SELECTED, {-1920, 0, 0, 1080});
    msg.surfaces[1].rotation = 90;
    return msg;
}

// ---- SURFACE ----

TEST(SurfaceMsgTest, GoldenEncodingsRoundTripAndPrefixesFail)
{
    struct Row {
        const char* what;
        KytProtoSurfaceMsg msg;
        std::string hex;
    };
    std::vector<Row> rows;
    rows.push_back({"list request", ListMsg(), LIST_HEX});
    KytProtoSurfaceMsg m{};
    m.subtype = KYT_SURFACE_LIST_RESPONSE;
    m.layout = 1;
    m.value = 0x12345678;
    rows.push_back({"list response", m, "02 00 0100 78563412"});
    m = KytProtoSurfaceMsg{};
    m.subtype = KYT_SURFACE_LIST_REQUEST2;
    m.layout = 9;
    m.width = 1024;
    m.height = 768;
    rows.push_back({"subtype 3, empty", m, "03 00 0900 0004 0003 00"});
    m = KytProtoSurfaceMsg{};
    m.subtype = KYT_SURFACE_LIST_RESPONSE2;
    m.value = 1;
    rows.push_back({"subtype 4", m, "04 00 0000 01000000"});
    m = KytProtoSurfaceMsg{};
    m.subtype = KYT_SURFACE_SELECT_REQUEST;
    m.layout = 3;
    m.surfaceId = 2;
    rows.push_back({"select request", m, "05 00 0300 0000 0200"});
    m = KytProtoSurfaceMsg{};
    m.subtype = KYT_SURFACE_SELECT_RESPONSE;
    m.layout = 1;
    m.selectReserved = 1;
    m.surfaceId = 2;
    rows.push_back({"select response", m, "06 00 0100 0100 0200"});
    m = KytProtoSurfaceMsg{};
    // A subtype without a body of its own is just four bytes: subtype, zero and layout. The reader
    // accepts it as well.
    m.subtype = 9;
    m.layout = 5;
    m.value = 7; // not carried
    rows.push_back({"other subtype", m, "09 00 0500"});

    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        WriteStream out;
        ASSERT_EQ(KytProto_WriteSurfaceMsg(&out.s, &row.msg), 1);
        EXPECT_EQ(out.Written(), Canonical(row.hex));

        const std::vector<uint8_t> wire = FromHex(row.hex);
        ReadStream in(wire);
        // The subtype is input too: the reader demands the one it finds here, and 0 accepts any. A
        // message reused from an earlier read would restrict the next one.
        KytProtoSurfaceMsg read{};
        ASSERT_EQ(KytProto_ReadSurfaceMsg(&in.s, &read), 1);
        EXPECT_EQ(KytStream_GetPosition(&in.s), wire.size());
        // Compared by writing again and not against row.msg, because a read list lacks fields such
        // as dpiX that the original has.
        WriteStream again;
        ASSERT_EQ(KytProto_WriteSurfaceMsg(&again.s, &read), 1);
        EXPECT_EQ(again.Written(), Canonical(row.hex));

        // Cuts the body at each length from 0 to one byte short. In the 41-byte list the later
        // cuts fall inside an entry, when the layout has already gone by. The marker must survive
        // those too, so a failed read may not leave a half-filled message.
        for (size_t k = 0; k < wire.size(); ++k) {
            ReadStream prefix(std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<long>(k)));
            KytProtoSurfaceMsg untouched{};
            untouched.layout = 0xBEEF;
            EXPECT_EQ(KytProto_ReadSurfaceMsg(&prefix.s, &untouched), -1) << "prefix of " << k << " bytes";
            EXPECT_EQ(untouched.layout, 0xBEEF);
        }
    }
}

TEST(SurfaceMsgTest, ListEntriesAsRead)
{
    ReadStream in(FromHex(LIST_HEX));
    KytProtoSurfaceMsg read{};
    ASSERT_EQ(KytProto_ReadSurfaceMsg(&in.s, &read), 1);
    ASSERT_EQ(read.count, 2);
    EXPECT_EQ(read.surfaces[1].size, KYT_SURFACE_ENTRY_SIZE);
    EXPECT_EQ(read.surfaces[1].index, 1);
    EXPECT_EQ(read.surfaces[1].rotation, 90);
    EXPECT_EQ(read.surfaces[1].logical.left, -1920);
    EXPECT_EQ(read.surfaces[1].logical.bottom, 1080);
    EXPECT_EQ(read.surfaces[1].dpiX, 0); // stays with the sharer

    // The writer sends 16 bytes of a full descriptor and stores that size.
    KytProtoSurfaceMsg msg = ListMsg();
    WriteStream out;
    // The call changes the message it sends, so a caller that still needs the full descriptor size
    // has to write a copy.
    ASSERT_EQ(KytProto_WriteSurfaceMsg(&out.s, &msg), 1);
    EXPECT_EQ(msg.surfaces[0].size, KYT_SURFACE_ENTRY_SIZE);
}

TEST(SurfaceMsgTest, ReaderChecks)
{
    // 0x10 is a count of 16, the most the reader accepts. This header text is 23 characters long,
    // which substr(23) below cuts off to reuse the entries behind a count of 0x11.
    std::string sixteen = "01 00 0000 0000 0000 10";
    for (int i = 0; i < 16; ++i)
        sixteen += "1000 0000 0000 0000 0000 0000 0100 0100";
    struct Row {
        const char* what;
        uint8_t demanded;
        std::string hex;
        int expected;
    };
    // The 17-entry body is complete, so only the limit can make it fail. Sizes 0 and 1 are smaller
    // than the two-byte size field itself, and size 0x20 claims 32 bytes where 16 are present. The
    // last row is a well-formed select body that fails because a list was demanded.
    const Row rows[] = {
        {"16 entries", 0, sixteen, 1},
        {"17 entries", 0, "01 00 0000 0000 0000 11" + sixteen.substr(23) + "1000 0000 0000 0000 0000 0000 0100 0100",
         -1},
        {"count 0", 0, "01 00 0100 0000 0000 00", 1},
        {"entry size 0", 0, "01 00 0100 0000 0000 01 0000", -1},
        {"entry size 1", 0, "01 00 0100 0000 0000 01 0100", -1},
        {"entry size beyond the body", 0, "01 00 0100 0000 0000 01 2000 0000 0000 0000 0000 0000 0100 0100", -1},
        {"demanded subtype matches", KYT_SURFACE_LIST_REQUEST, "01 00 0100 0000 0000 00", 1},
        {"demanded subtype differs", KYT_SURFACE_LIST_REQUEST, "05 00 0100 0000 0200", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReadStream in(FromHex(row.hex));
        KytProtoSurfaceMsg msg{};
        msg.subtype = row.demanded;
        EXPECT_EQ(KytProto_ReadSurfaceMsg(&in.s, &msg), row.expected);
    }

    // A 32-byte entry is read like a 16-byte one and its last 16 bytes skipped; an 8-byte entry keeps its fields 0.
    ReadStream in(FromHex("01 00 0100 0000 0000 03"
                          "2000 0800 0200 0000 0000 0000 0001 0001 6000 6000 6400 6400 0000 0000 0001 0001"
                          "0800 1000 0300 0000"
                          "1000 0000 0400 0000 0000 0000 0002 0002"));
    KytProtoSurfaceMsg msg{};
    ASSERT_EQ(KytProto_ReadSurfaceMsg(&in.s, &msg), 1);
    ASSERT_EQ(msg.count, 3);
    EXPECT_EQ(msg.surfaces[0].size, 32);
    EXPECT_EQ(msg.surfaces[0].index, 2);
    EXPECT_EQ(msg.surfaces[0].flags, KYT_SURFACE_FLAG_SELECTED);
    EXPECT_EQ(msg.surfaces[0].logical.right, 256);
    EXPECT_EQ(msg.surfaces[0].dpiX, 0);
    EXPECT_EQ(msg.surfaces[1].size, 8);
    // The 8-byte entry does hold flags 0x10 and index 3, but a short entry gives up only its size.
    // It still takes its place in the list.
    EXPECT_EQ(msg.surfaces[1].flags, 0);
    EXPECT_EQ(msg.surfaces[1].index, 0);
    EXPECT_EQ(msg.surfaces[1].logical.right, 0);
    // These values come out right only if the entries before were stepped over by their declared
    // 32 and 8 bytes.
    EXPECT_EQ(msg.surfaces[2].index, 4);
    EXPECT_EQ(msg.surfaces[2].logical.bottom, 512);

    // The writer refuses more than 16 entries.
    KytProtoSurfaceMsg tooMany{};
    tooMany.subtype = KYT_SURFACE_LIST_REQUEST;
    tooMany.count = 17;
    WriteStream out;
    EXPECT_EQ(KytProto_WriteSurfaceMsg(&out.s, &tooMany), -1);
}

// ---- Surface manager ----

struct ManagerDeleter {
    void operator()(KytSurfaceManager* m) const { KytSurfaceManager_Free(m); }
};
using ManagerPtr = std::unique_ptr<KytSurfaceManager, ManagerDeleter>;

TEST(SurfaceManagerTest, ListAndSelection)
{
    ManagerPtr manager(KytSurfaceManager_New(1));
    ASSERT_TRUE(manager);
    EXPECT_TRUE(KytSurfaceManager_IsSelectEnabled(manager.get()));
    EXPECT_FALSE(KytSurfaceManager_IsMultiEnabled(manager.get()));
    KytSurfaceManager_SetSelectEnabled(manager.get(), false);
    KytSurfaceManager_SetMultiEnabled(manager.get(), true);
    EXPECT_FALSE(KytSurfaceManager_IsSelectEnabled(manager.get()));
    EXPECT_TRUE(KytSurfaceManager_IsMultiEnabled(manager.get()));
    EXPECT_FALSE(KytSurfaceManager_IsSelectEnabled(nullptr));
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(nullptr), 0);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceId(nullptr), 0);
    EXPECT_EQ(KytSurfaceManager_GetSurface(nullptr, 0), nullptr);

    // 20 displays: 16 are kept; of two flagged selected the later one wins; one beyond 16 does not count.
    std::vector<SurfaceDescriptor> list;
    // Ids start at 100, so position 7 cannot be mistaken for id 107 below.
    for (uint16_t i = 0; i < 20; ++i)
        list.push_back(
            Descriptor(i + 100, 0, {static_cast<int16_t>(i * 100), 0, static_cast<int16_t>(i * 100 + 100), 50}));
    list[3].flags = KYT_SURFACE_FLAG_SELECTED;
    list[7].flags = KYT_SURFACE_FLAG_SELECTED;
    list[18].flags = KYT_SURFACE_FLAG_SELECTED;
    ASSERT_EQ(KytSurfaceManager_SetSurfaceList(manager.get(), list.data(), static_cast<int>(list.size())), 1);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(manager.get()), 16);
    // Entry 18 is cut off with the rest from 16 on, and 7 comes after 3, hence 107.
    EXPECT_EQ(KytSurfaceManager_GetSurfaceId(manager.get()), 107);

    SurfaceDescriptor out[20]{};
    // The result is the number copied, the smaller of the room given and the list length, and 0
    // for negative room.
    EXPECT_EQ(KytSurfaceManager_GetSurfaces(manager.get(), out, 0), 0);
    EXPECT_EQ(KytSurfaceManager_GetSurfaces(manager.get(), out, -1), 0);
    EXPECT_EQ(KytSurfaceManager_GetSurfaces(manager.get(), out, 2), 2);
    EXPECT_EQ(out[1].index, 101);
    EXPECT_EQ(out[2].index, 0); // not copied
    EXPECT_EQ(KytSurfaceManager_GetSurfaces(manager.get(), out, 20), 16);
    EXPECT_EQ(out[15].index, 115);

    ASSERT_NE(KytSurfaceManager_GetSurface(manager.get(), 15), nullptr);
    EXPECT_EQ(KytSurfaceManager_GetSurface(manager.get(), 15)->index, 115);
    EXPECT_EQ(KytSurfaceManager_GetSurface(manager.get(), 16), nullptr);
    EXPECT_EQ(KytSurfaceManager_GetSurface(manager.get(), -1), nullptr);

    // A shorter list replaces it whole; without a selected flag the id stays.
    ASSERT_EQ(KytSurfaceManager_SetSurfaceList(manager.get(), list.data(), 2), 1);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(manager.get()), 2);
    EXPECT_EQ(KytSurfaceManager_GetSurface(manager.get(), 2), nullptr);
    // 107 is no longer in the list, which now holds 100 and 101, so callers cannot assume that the
    // current id has an entry.
    EXPECT_EQ(KytSurfaceManager_GetSurfaceId(manager.get()), 107);
    // Null is an error only if the count claims entries; with 0 it empties the list.
    EXPECT_EQ(KytSurfaceManager_SetSurfaceList(manager.get(), nullptr, 1), -1);
    EXPECT_EQ(KytSurfaceManager_SetSurfaceList(manager.get(), nullptr, 0), 1);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(manager.get()), 0);
}

TEST(SurfaceManagerTest, DefaultSurfaceAndNames)
{
    const SurfaceDescriptor none[] = {Descriptor(0, KYT_SURFACE_FLAG_PRIMARY, {0, 0, 10, 10}),
                                      Descriptor(1, KYT_SURFACE_FLAG_SELECTED, {10, 0, 20, 10})};
    EXPECT_EQ(KytSurfaceManager_GetDefaultSurfaceId(none, 2), -1);
    const SurfaceDescriptor some[] = {Descriptor(4, 0, {0, 0, 10, 10}), Descriptor(5, KYT_SURFACE_FLAG_DEFAULT, {}),
                                      Descriptor(6, KYT_SURFACE_FLAG_DEFAULT, {})};
    // The first flagged entry wins here, unlike the selected flag, where the last one does.
    EXPECT_EQ(KytSurfaceManager_GetDefaultSurfaceId(some, 3), 5);
    EXPECT_EQ(KytSurfaceManager_GetDefaultSurfaceId(some, 1), -1);

    struct Row {
        int number;
        KytEdgeRect logical;
        const char* name;
    };
    // A name is the number, the size and the left top corner with explicit signs. Row 2 is 3200 -
    // 1920 = 1280 wide and 824 - (-200) = 1024 high. In the last row 32767 + 32768 = 65535 does
    // not fit a signed 16-bit value, so the difference needs a wider type.
    const Row rows[] = {
        {1, {-1920, 0, 0, 1080}, "[1] 1920x1080 -1920+0"},
        {0, {0, 0, 2560, 1440}, "[0] 2560x1440 +0+0"},
        {2, {1920, -200, 3200, 824}, "[2] 1280x1024 +1920-200"},
        {3, {-1080, -1920, 0, 0}, "[3] 1080x1920 -1080-1920"},
        {16, {-32768, -32768, 32767, 32767}, "[16] 65535x65535 -32768-32768"},
    };
    for (const Row& row : rows) {
        char name[64];
        // The terminator must come from the function, not from zeroed memory. No buffer size is
        // passed, so the caller provides the room; the longest name here takes 30 bytes.
        std::memset(name, 'x', sizeof(name));
        const SurfaceDescriptor d = Descriptor(0, 0, row.logical);
        ASSERT_EQ(KytSurfaceManager_GetSurfaceName(nullptr, &d, row.number, name), 1);
        EXPECT_STREQ(name, row.name);
    }
    char name[64];
    EXPECT_EQ(KytSurfaceManager_GetSurfaceName(nullptr, nullptr, 1, name), -1);
}

// Keeps what a manager sends and calls, in order. The callbacks return result, so an unusual value
// such as 7 shows whether the manager hands it on.
struct Recorder {
    std::vector<std::string> writes;
    std::vector<std::pair<std::string, KytProtoSurfaceMsg>> calls;
    int result = 1;
};

int RecordWrite(void* context, KytSurfaceManager*, const uint8_t* message, uint32_t length)
{
    auto* r = static_cast<Recorder*>(context);
    r->writes.push_back(ToHex(message, length));
    return r->result;
}

// A callback is not told under which name it was registered, so each name gets its own
// instantiation and N picks the label.
template <int N> int RecordCall(void* context, KytSurfaceManager*, const KytProtoSurfaceMsg* msg)
{
    static const char* names[] = {"OnListReq", "OnListRsp", "OnSelectReq", "OnSelectRsp"};
    auto* r = static_cast<Recorder*>(context);
    r->calls.emplace_back(names[N], *msg);
    return r->result;
}

// A failed ASSERT leaves only this helper, not the test that called it.
void RegisterAll(KytSurfaceManager* manager, Recorder* recorder)
{
    ASSERT_TRUE(KytSurfaceManager_RegisterCallback(manager, "Write", RecordWrite, recorder));
    ASSERT_TRUE(KytSurfaceManager_RegisterCallback(manager, "OnListReq", RecordCall<0>, recorder));
    ASSERT_TRUE(KytSurfaceManager_RegisterCallback(manager, "OnListRsp", RecordCall<1>, recorder));
    ASSERT_TRUE(KytSurfaceManager_RegisterCallback(manager, "OnSelectReq", RecordCall<2>, recorder));
    ASSERT_TRUE(KytSurfaceManager_RegisterCallback(manager, "OnSelectRsp", RecordCall<3>, recorder));
    EXPECT_FALSE(KytSurfaceManager_RegisterCallback(manager, "OnOther", RecordWrite, recorder));
}

// Takes a bare body that starts at the subtype; written messages have four more bytes in front.
int Recv(KytSurfaceManager* manager, const std::string& hex)
{
    ReadStream in(FromHex(hex));
    return KytSurfaceManager_RecvMsg(manager, &in.s);
}

TEST(SurfaceManagerTest, ViewerReceivesListAndSelects)
{
    ManagerPtr viewer(KytSurfaceManager_New(0));
    ASSERT_TRUE(viewer);
    EXPECT_EQ(KytSurfaceManager_SelectSurface(viewer.get(), 1), -1); // no Write yet

    Recorder recorder;
    RegisterAll(viewer.get(), &recorder);
    // Coming back from Recv, this shows that the callback's result becomes the result of RecvMsg.
    recorder.result = 7;
    EXPECT_EQ(Recv(viewer.get(), LIST_HEX), 7);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].first, "OnListReq");
    EXPECT_EQ(recorder.calls[0].second.layout, 3);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(viewer.get()), 2);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceId(viewer.get()), 1);
    ASSERT_NE(KytSurfaceManager_GetSurface(viewer.get(), 1), nullptr);
    EXPECT_EQ(KytSurfaceManager_GetSurface(viewer.get(), 1)->logical.left, -1920);

    // The select request carries the layout number of that list.
    recorder.result = 1;
    EXPECT_EQ(KytSurfaceManager_SelectSurface(viewer.get(), 1), 1);
    ASSERT_EQ(recorder.writes.size(), 1u);
    EXPECT_EQ(recorder.writes[0], Canonical("0800 41 80  05 00 0300 0000 0100"));

    // A body that does not read is ignored and the list stays.
    EXPECT_EQ(Recv(viewer.get(), "01 00 0400 0000 0000 11"), 1);
    EXPECT_EQ(Recv(viewer.get(), "01"), 1);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(viewer.get()), 2);
    EXPECT_EQ(recorder.calls.size(), 1u);

    // An empty list request clears the list and keeps its layout number.
    EXPECT_EQ(Recv(viewer.get(), "01 00 0400 0000 0000 00"), 1);
    EXPECT_EQ(KytSurfaceManager_GetSurfaceCount(viewer.get()), 0);
    // The id is sent without being looked up, as the list is empty here.
    EXPECT_EQ(KytSurfaceManager_SelectSurface(viewer.get(), 0), 1);
    EXPECT_EQ(recorder.writes.back(), Canonical("0800 41 80  05 00 0400 0000 0000"));
}

TEST(SurfaceManagerTest, SharerDispatchesBySubtype)
{
    ManagerPtr sharer(KytSurfaceManager_New(1));
    ASSERT_TRUE(sharer);
    EXPECT_EQ(Recv(sharer.get(), "05 00 0300 0000 0200"), 1); // no callback

    Recorder recorder;
    RegisterAll(sharer.get(), &recorder);
    recorder.result = 5;
    // A result of 1 and not the recorder's 5 fits with Write not being called.
    EXPECT_EQ(KytSurfaceManager_SelectSurface(sharer.get(), 2), 1); // nothing sent on the sharer
    EXPECT_TRUE(recorder.writes.empty());

    struct Row {
        const char* hex;
        const char* callback; // null: none called
        int result;
    };
    // 5 is the recorder's result, 1 the manager's own. Subtypes 3 and 4 are encoded like 1 and 2
    // but reach no callback.
    const Row rows[] = {
        {"02 00 0100 01000000", "OnListRsp", 5},    {"05 00 0300 0000 0200", "OnSelectReq", 5},
        {"06 00 0300 0100 0200", "OnSelectRsp", 5}, {"03 00 0300 0000 0000 00", nullptr, 1},
        {"04 00 0300 01000000", nullptr, 1},        {"09 00 0300", nullptr, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        recorder.calls.clear();
        EXPECT_EQ(Recv(sharer.get(), row.hex), row.result);
        if (row.callback) {
            ASSERT_EQ(recorder.calls.size(), 1u);
            EXPECT_EQ(recorder.calls[0].first, row.callback);
        } else {
            EXPECT_TRUE(recorder.calls.empty());
        }
    }
    recorder.calls.clear();
    Recv(sharer.get(), "05 00 0300 0000 0200");
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].second.surfaceId, 2);
}

// ---- Capture surface ----

struct SurfaceDeleter {
    // Frees the object itself, while KytSurface_Destroy drops its buffers and leaves the object
    // usable.
    void operator()(KytSurface* s) const { KytSurface_Free(s); }
};
using SurfacePtr = std::unique_ptr<KytSurface, SurfaceDeleter>;

TEST(CaptureSurfaceTest, StridesAndPlaneSizes)
{
    struct Row {
        uint32_t width;
        uint32_t height;
        uint32_t stride;
        uint32_t rgbSize;
        uint32_t lumaSize;
        uint32_t chromaSize;
    };
    // In each row the stride is 4 * (width + width % 4): width 7 gives 4 * (7 + 3) = 40, where
    // rounding up to four pixels would give 32. rgbSize is stride * height and luma is width *
    // height. Chroma is (width / 2) * (height / 2), both halves rounded down: 5x3 gives 2 * 1 = 2,
    // and 6x1 gives 0.
    const Row rows[] = {
        {1366, 768, 5472, 4202496, 1049088, 262272},
        {1920, 1080, 7680, 8294400, 2073600, 518400},
        {5, 3, 24, 72, 15, 2},
        {6, 1, 32, 32, 6, 0},
        {7, 2, 40, 80, 14, 3},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        SurfacePtr surface(KytSurface_New());
        ASSERT_TRUE(surface);
        KytSurface_SetSize(surface.get(), row.width, row.height);
        EXPECT_EQ(KytSurface_GetWidth(surface.get()), row.width);
        EXPECT_EQ(KytSurface_GetHeight(surface.get()), row.height);
        ASSERT_EQ(KytSurface_Create(surface.get()), 1);

        KytSurfaceRgbBuffer rgb{};
        ASSERT_TRUE(KytSurface_GetRgbBuffer(surface.get(), &rgb));
        EXPECT_EQ(rgb.stride, row.stride);
        EXPECT_EQ(rgb.size, row.rgbSize);
        EXPECT_EQ(KytSurface_GetRgbSize(surface.get()), row.rgbSize);
        // Holds for 0x0 too, so null means that there are no buffers, not that the frame is empty.
        ASSERT_NE(rgb.data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rgb.data) % 16, 0u);
        if (rgb.size)
            std::memset(rgb.data, 0xAB, rgb.size); // the whole frame is writable

        KytSurfacePlanes prev{};
        KytSurfacePlanes next{};
        ASSERT_TRUE(KytSurface_GetPrevBuffer(surface.get(), &prev));
        ASSERT_TRUE(KytSurface_GetNextBuffer(surface.get(), &next));
        for (const KytSurfacePlanes* p : {&prev, &next}) {
            EXPECT_EQ(p->strides[0], row.width);
            EXPECT_EQ(p->strides[1], row.width / 2);
            EXPECT_EQ(p->strides[2], row.width / 2);
            EXPECT_EQ(p->sizes[0], row.lumaSize);
            EXPECT_EQ(p->sizes[1], row.chromaSize);
            EXPECT_EQ(p->sizes[2], row.chromaSize);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p->planes[0]) % 16, 0u);
            // The planes follow each other without gaps, so only the first is checked for
            // alignment. For 7x2 they start at 0, 14 and 17 and end at 20.
            EXPECT_EQ(p->planes[1], p->planes[0] + row.lumaSize);
            EXPECT_EQ(p->planes[2], p->planes[1] + row.chromaSize);
            const size_t total = size_t{row.lumaSize} + 2 * size_t{row.chromaSize};
            EXPECT_EQ(std::vector<uint8_t>(p->planes[0], p->planes[0] + total), std::vector<uint8_t>(total, 0));
        }
        EXPECT_NE(prev.planes[0], next.planes[0]);

        // The two frames trade places, so plane pointers fetched earlier now belong to the other
        // role and have to be fetched again.
        KytSurface_UpdatePreviousFrame(surface.get());
        KytSurfacePlanes swapped{};
        ASSERT_TRUE(KytSurface_GetPrevBuffer(surface.get(), &swapped));
        EXPECT_EQ(swapped.planes[0], next.planes[0]);
        ASSERT_TRUE(KytSurface_GetNextBuffer(surface.get(), &swapped));
        EXPECT_EQ(swapped.planes[0], prev.planes[0]);

        // The getters still return true afterwards, so a caller must look at the pointer.
        // planes[2] is null as well, which it would not be if the offsets were added to a null
        // base.
        EXPECT_EQ(KytSurface_Destroy(surface.get()), 1);
        ASSERT_TRUE(KytSurface_GetRgbBuffer(surface.get(), &rgb));
        EXPECT_EQ(rgb.data, nullptr);
        ASSERT_TRUE(KytSurface_GetPrevBuffer(surface.get(), &prev));
        EXPECT_EQ(prev.planes[0], nullptr);
        EXPECT_EQ(prev.planes[2], nullptr);
    }
}

TEST(CaptureSurfaceTest, ResizeAndLimits)
{
    SurfacePtr surface(KytSurface_New());
    ASSERT_TRUE(surface);
    KytSurface_SetSize(surface.get(), 64, 32);
    ASSERT_EQ(KytSurface_Create(surface.get()), 1);
    // A second Create replaces the buffers (the sanitizer's leak check sees the first ones freed).
    KytSurface_SetSize(surface.get(), 128, 64);
    ASSERT_EQ(KytSurface_Create(surface.get()), 1);
    EXPECT_EQ(KytSurface_GetRgbSize(surface.get()), 512u * 64u);

    // Sizes that do not fit 32 bits are refused instead of wrapping.
    const uint32_t tooLarge[][2] = {{70000, 70000}, {0x40000000, 1}, {0xFFFFFFFF, 0xFFFFFFFF}};
    // 70000 * 70000 is 4900000000, above 2^32 even at one byte a pixel. 0x40000000 * 4 is exactly
    // 2^32 and would wrap to a stride of 0.
    for (const auto& size : tooLarge) {
        KytSurface_SetSize(surface.get(), size[0], size[1]);
        EXPECT_EQ(KytSurface_Create(surface.get()), -1);
        KytSurfaceRgbBuffer rgb{};
        ASSERT_TRUE(KytSurface_GetRgbBuffer(surface.get(), &rgb));
        // The 128x64 buffers are gone as well: a refused Create leaves none behind.
        EXPECT_EQ(rgb.data, nullptr);
    }
    // False stands for a null surface; one without buffers gives true and null data.
    EXPECT_FALSE(KytSurface_GetRgbBuffer(nullptr, nullptr));
    EXPECT_FALSE(KytSurface_GetPrevBuffer(nullptr, nullptr));
    EXPECT_EQ(KytSurface_Create(nullptr), -1);
}

} // namespace
