/*
 * Checks how capability sets, called capsets, are written to bytes, read back, listed and looked
 * up. A session fills the local slots and adds them to the local list. The writer turns that list
 * into a body of four reserved bytes, one count byte and the capsets, and the reader puts a peer's
 * body into the remote slots and list. The helpers at the top express bodies as hex, so the Fill
 * functions and the GOLDEN table can be used for writing, reading, truncation and lookup tests
 * alike. Tests that take a GOLDEN entry by index depend on the order of that table.
 */
#include "core/capabilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/wire.h"

namespace {

using kyt_test::Canonical;
using kyt_test::FromHex;
using kyt_test::ReadStream;
using kyt_test::ToHex;
using kyt_test::WriteStream;

using CapabilitiesPtr = std::unique_ptr<KytCapabilities, decltype(&KytCapabilities_Free)>;

// The result owns the whole object, and the lists and slots the tests fetch with the getters
// belong to it. Keep the pointer alive as long as any of those are in use. The free function is
// passed explicitly because a unique_ptr with a function pointer as its deleter has no usable
// default.
CapabilitiesPtr MakeCapabilities(uint8_t side)
{
    return CapabilitiesPtr(KytCapabilities_New(side), &KytCapabilities_Free);
}

// The stream is gone once this returns, while the tests go on to inspect the remote slots and
// names. They therefore rely on the capabilities object holding the received values itself. The
// result is 1 on success and -1 on failure.
int Recv(KytCapabilities* capabilities, const std::string& hex)
{
    ReadStream r(FromHex(hex));
    return KytCapabilities_Recv(capabilities, &r.s);
}

// Writing has a side effect the tests use: it stores the computed size in each listed capset. A
// failed write is reported with EXPECT, since the ASSERT macros return without a value and cannot
// be used in a function that returns a string.
std::string WriteList(KytCapsetList* list)
{
    WriteStream w;
    KytProtoCapabilitiesMsg msg{};
    msg.list = list;
    EXPECT_EQ(KytProto_WriteCapabilitiesMsg(&w.s, &msg), 1);
    return w.Written();
}

// Built from the stored length and not up to the first NUL, so a wrong length shows up in a
// comparison even when the text looks right.
std::string Name(const KytCapset* capset)
{
    return std::string(capset->name.text, capset->name.length);
}

// Names as they appear on the wire: the String64 length byte, the text, its NUL.
const std::string TRANSPORT = "0C 4B79745472616E73706F7274 00";
const std::string SURFACE = "0A 4B797453757266616365 00";
const std::string UPDATE = "09 4B7974557064617465 00";
const std::string INPUT = "08 4B7974496E707574 00";
const std::string MOUSE = "08 4B79744D6F757365 00";
const std::string ACCESS = "09 4B7974416363657373 00";
const std::string NETWORK = "0A 4B79744E6574776F726B 00";
const std::string SYSTEM = "09 4B797453797374656D 00";

// ---- Filling the local capsets as the sessions do, and the exact bytes they give ----

struct Golden {
    const char* what;
    // Receives the slots and the list of the same capabilities object. The list refers to the
    // slots by pointer, so values set after the add are still seen by a later write.
    void (*fill)(KytCapsets* capsets, KytCapsetList* list);
    std::string body; // the CAPABILITIES body
};

// The flags stay zero, so this capset is the smallest complete one: 2 size bytes, 14 name bytes
// and 4 flag bytes make 20, written as 1400.
void FillTransport(KytCapsets* c, KytCapsetList* list)
{
    KytCapsetList_Add(list, &c->transport.capset, KYT_CAPSET_TRANSPORT);
}

void FillMouse(KytCapsets* c, KytCapsetList* list)
{
    c->mouse.capset.flags = KYT_CAPSET_MOUSE_FLAGS;
    c->mouse.mouse = KYT_CAPSET_MOUSE_VALUE;
    KytCapsetList_Add(list, &c->mouse.capset, KYT_CAPSET_MOUSE);
}

// The two effect flags combine to 5, which goes out as 05000000. The capset takes 2 size, 11 name,
// 4 flag and 9 fixed bytes plus two definitions of 8, which is 42 or 2A00.
void FillUpdate(KytCapsets* c, KytCapsetList* list)
{
    c->update.qualityMode = 2;
    c->update.maxFrameRate = 30;
    c->update.codecId = KYT_CODEC_GFWX;
    c->update.desktopEffects = KYT_DESKTOP_EFFECT_DISABLE_WALLPAPER | KYT_DESKTOP_EFFECT_DISABLE_MENU_ANIMATIONS;
    c->update.codecCount = 2;
    c->update.codecs[0] = {0, KYT_CODEC_JPEG, KYT_CODEC_JPEG_FLAG_YCOCGR}; // size 0 goes out as 8
    c->update.codecs[1] = {8, KYT_CODEC_GFWX, 0};
    KytCapsetList_Add(list, &c->update.capset, KYT_CAPSET_UPDATE);
}

// The order of these calls is the order on the wire, and the golden body expects exactly
// transport, update, mouse.
void FillViewer(KytCapsets* c, KytCapsetList* list)
{
    FillTransport(c, list);
    FillUpdate(c, list);
    FillMouse(c, list);
}

// Code 19 is left out on purpose of the lookup test, which needs both a present and a missing
// action. Every entry takes 4 bytes, so the seven actions add 28 bytes and the six access entries
// add 24.
void FillInputAndAccess(KytCapsets* c, KytCapsetList* list)
{
    for (uint16_t code : {16, 17, 18, 20, 21, 22, 23})
        KytInputActionList_Add(&c->input.actions, code, 0);
    const uint8_t flags[] = {1, 2, 4, 1, 1, 1};
    c->access.list.count = 6;
    // Kinds run from 1 to 6, which leaves 0 and 7 as the nearest missing kinds for the lookup
    // test. Flags 2 and 4 on kinds 2 and 3 show whether a lookup returned the right entry.
    for (int i = 0; i < 6; ++i)
        c->access.list.entries[i] = {static_cast<uint16_t>(i + 1), flags[i], 0};
    KytCapsetList_Add(list, &c->input.capset, KYT_CAPSET_INPUT);
    KytCapsetList_Add(list, &c->access.capset, KYT_CAPSET_ACCESS);
}

// Each string is given with its length, and that length must match the text because it goes out as
// the byte in front of it: 05 before 19045 and 06 before Debian.
void FillSystem(KytCapsets* c, KytCapsetList* list)
{
    c->system.capset.flags = KYT_CAPSET_FLAG_DATA;
    KytSystemInfo& info = c->system.info;
    info.type = 7; // forced to 1 by the writer
    info.family = KYT_SYSTEM_FAMILY_LINUX;
    info.versionMajor = 6;
    info.versionMinor = 1;
    info.build = {5, "19045"};
    info.productName = {6, "Debian"};
    KytCapsetList_Add(list, &c->system.capset, KYT_CAPSET_SYSTEM);
}

// The port is a number and goes out low byte first, so 4489 (0x1189) becomes 8911. The address is
// copied as four bytes and keeps its order, 7F000001.
void FillNetwork(KytCapsets* c, KytCapsetList* list)
{
    c->network.capset.flags = KYT_CAPSET_FLAG_DATA;
    c->network.network.firstCount = 1;
    KytProtoAddress& address = c->network.network.first[0];
    address.kind = KYT_ADDRESS_IPV4;
    address.port = 4489;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(address.ipv4, loopback, 4);
    KytCapsetList_Add(list, &c->network.capset, KYT_CAPSET_NETWORK);
}

// Without the list flag the body ends after the flags, even though the slot has room for a surface
// list: 2 + 12 + 4 is 18, written as 1200.
void FillSurfaceWithoutList(KytCapsets* c, KytCapsetList* list)
{
    c->surface.capset.flags = KYT_CAPSET_SURFACE_FLAG_SELECT;
    KytCapsetList_Add(list, &c->surface.capset, KYT_CAPSET_SURFACE);
}

void FillSurfaceList(KytCapsets* c, KytCapsetList* list)
{
    c->surface.capset.flags = KYT_CAPSET_SURFACE_FLAG_LIST | KYT_CAPSET_SURFACE_FLAG_SELECT;
    KytProtoSurfaceMsg& surfaces = c->surface.surfaces;
    surfaces.subtype = 5; // forced to 1 by the writer
    surfaces.layout = 3;
    surfaces.width = 1920;
    surfaces.height = 1080;
    surfaces.count = 1;
    // A descriptor is 16 bytes on the wire: size, flags, the two zeros and one rectangle. The
    // values 96 and 100 and the other rectangle have no bytes in the golden body, so changing them
    // here would not change the expected output.
    surfaces.surfaces[0] = {KYT_SURFACE_DESCRIPTOR_SIZE,
                            KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_SELECTED,
                            0,
                            0,
                            {0, 0, 1920, 1080},
                            96,
                            96,
                            100,
                            100,
                            {0, 0, 1920, 1080}};
    KytCapsetList_Add(list, &c->surface.capset, KYT_CAPSET_SURFACE);
}

void FillNothing(KytCapsets*, KytCapsetList*)
{
}

// Must stay below the name strings: these bodies are built from them during start-up, and objects
// in one source file are initialized in the order they are defined. Other tests use entries 3, 4,
// 5, 6 and 8 by index, so add new entries at the end.
const Golden GOLDEN[] = {
    {"empty", FillNothing, "00000000 00"},
    {"transport", FillTransport, "00000000 01  1400" + TRANSPORT + "00000000"},
    {"mouse", FillMouse, "00000000 01  1400" + MOUSE + "01000000 01 00 0000"},
    {"viewer", FillViewer,
     "00000000 03  1400" + TRANSPORT + "00000000" + "  2A00" + UPDATE +
         "00000000 02 1E 0300 05000000 02 0800 0200 01000000 0800 0300 00000000" + "  1400" + MOUSE +
         "01000000 01 00 0000"},
    {"input and access", FillInputAndAccess,
     "00000000 02  3100" + INPUT + "00000000 00000000 07 1000 00 00 1100 00 00 1200 00 00 1400 00 00 1500 00 00" +
         "1600 00 00 1700 00 00" + "  2E00" + ACCESS + "00000000 00000000 06 0100 01 00 0200 02 00 0300 04 00" +
         "0400 01 00 0500 01 00 0600 01 00"},
    {"system", FillSystem,
     "00000000 01  2C00" + SYSTEM + "01000000 0100 0000 02 00 0600 0100 0000 05 3139303435 00 06 44656269616E 00"},
    {"network", FillNetwork, "00000000 01  2200" + NETWORK + "01000000 01 00 01 00 0C00 0200 0000 8911 7F000001"},
    {"surface without list", FillSurfaceWithoutList, "00000000 01  1200" + SURFACE + "02000000"},
    {"surface list", FillSurfaceList,
     "00000000 01  2B00" + SURFACE + "03000000 01 00 0300 8007 3804 01 1000 0900 0000 0000 0000 0000 8007 3804"},
};

TEST(CapabilitiesWire, GoldenEncodingsWriteAndReadBack)
{
    for (const Golden& g : GOLDEN) {
        SCOPED_TRACE(g.what);
        auto local = MakeCapabilities(KYT_CAPABILITIES_SHARER);
        KytCapsetList* list = KytCapabilities_GetLocalList(local.get());
        g.fill(KytCapabilities_GetLocalCapsets(local.get()), list);
        // This write has to come before the size checks below, because it is what fills in the
        // sizes.
        EXPECT_EQ(WriteList(list), Canonical(g.body));

        // The sizes written are stored in the capsets.
        auto bytes = FromHex(g.body);
        // Starts behind the four reserved bytes and the count byte. A capset's size includes its
        // own two size bytes, so adding it leads to the next size field. For the viewer body the
        // positions are 5, 25, 67 and finally 87, the length of the body.
        size_t position = 5;
        for (int i = 0; i < list->count; ++i) {
            EXPECT_EQ(list->capsets[i]->size, bytes[position] | (bytes[position + 1] << 8));
            position += list->capsets[i]->size;
        }
        EXPECT_EQ(position, bytes.size());

        // Read by the peer: the same capsets in the same order, and written again byte for byte.
        auto remote = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
        ASSERT_EQ(Recv(remote.get(), g.body), 1);
        KytCapsetList* received = KytCapabilities_GetRemoteList(remote.get());
        ASSERT_EQ(received->count, list->count);
        for (int i = 0; i < list->count; ++i) {
            EXPECT_EQ(Name(received->capsets[i]), Name(list->capsets[i]));
            EXPECT_EQ(received->capsets[i]->size, list->capsets[i]->size);
        }
        // Names and sizes alone would not reveal a field that was lost or read into the wrong
        // place. Writing the received list again compares the contents too.
        EXPECT_EQ(WriteList(received), Canonical(g.body));
    }
}

// Cuts each golden body at every length from 0 to one byte short. Each cut gets a fresh object, so
// nothing read from a longer or shorter prefix can influence the result. The position check makes
// sure the reader has not moved past the k bytes it was given.
TEST(CapabilitiesWire, EveryStrictPrefixIsRejected)
{
    for (const Golden& g : GOLDEN) {
        auto bytes = FromHex(g.body);
        for (size_t k = 0; k < bytes.size(); ++k) {
            auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
            ReadStream r(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(k)));
            EXPECT_EQ(KytCapabilities_Recv(capabilities.get(), &r.s), -1) << g.what << " prefix of " << k;
            EXPECT_LE(KytStream_GetPosition(&r.s), k) << g.what;
        }
    }
}

// One viewer receives four bodies in turn. The slots pointer is fetched once and reused, so the
// test also relies on the slots keeping their address from one receive to the next.
TEST(CapabilitiesWire, ReceivedFieldsReachTheSlots)
{
    auto viewer = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    ASSERT_EQ(Recv(viewer.get(), GOLDEN[3].body), 1);
    const KytCapsets* c = KytCapabilities_GetRemoteCapsets(viewer.get());
    EXPECT_EQ(c->update.qualityMode, 2);
    EXPECT_EQ(c->update.maxFrameRate, 30);
    EXPECT_EQ(c->update.codecId, KYT_CODEC_GFWX);
    EXPECT_EQ(c->update.desktopEffects, 5u);
    ASSERT_EQ(c->update.codecCount, 2);
    EXPECT_EQ(c->update.codecs[0].size, 8);
    EXPECT_EQ(c->update.codecs[0].flags, KYT_CODEC_JPEG_FLAG_YCOCGR);
    EXPECT_EQ(c->mouse.capset.flags, 1u);
    EXPECT_EQ(c->mouse.mouse, 1);

    // Type 7 was set when filling, but the body carries 1, so the value read here is the one the
    // writer put in.
    ASSERT_EQ(Recv(viewer.get(), GOLDEN[5].body), 1);
    EXPECT_EQ(c->system.info.type, KYT_SYSTEM_INFO_OS);
    EXPECT_STREQ(c->system.info.productName.text, "Debian");
    EXPECT_STREQ(c->system.info.build.text, "19045");

    ASSERT_EQ(Recv(viewer.get(), GOLDEN[6].body), 1);
    ASSERT_EQ(c->network.network.firstCount, 1);
    EXPECT_EQ(c->network.network.first[0].port, 4489);

    ASSERT_EQ(Recv(viewer.get(), GOLDEN[8].body), 1);
    EXPECT_EQ(c->surface.capset.flags, 3u);
    EXPECT_EQ(c->surface.surfaces.width, 1920);
    ASSERT_EQ(c->surface.surfaces.count, 1);
    EXPECT_EQ(c->surface.surfaces.surfaces[0].flags, 0x09);
    EXPECT_EQ(c->surface.surfaces.surfaces[0].logical.bottom, 1080);
}

// ---- Reading: skipping, repeats and the failures ----

TEST(CapabilitiesRecv, UnknownCapsetIsSkippedBySize)
{
    // "Foo" with size 80: 2 + 5 name bytes, then 73 bytes the reader does not know; then a transport capset.
    const std::string unknown = "5000 03 466F6F 00" + std::string(73 * 2, 'A');
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    ASSERT_EQ(Recv(capabilities.get(), "00000000 02 " + unknown + "1400" + TRANSPORT + "07000000"), 1);
    KytCapsetList* list = KytCapabilities_GetRemoteList(capabilities.get());
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(Name(list->capsets[0]), "KytTransport");
    EXPECT_EQ(list->capsets[0]->flags, 7u);
    EXPECT_EQ(KytCapabilities_GetRemoteCapset(capabilities.get(), "Foo"), nullptr);

    // A name is its length bytes: "KytTransport" with a NUL and more text behind it is another name.
    auto other = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    // The size is consistent, so the name alone decides: 2 size bytes, 18 for a name of 16
    // characters and 4 flag bytes make 24, or 1800. A comparison that stopped at the NUL would
    // take this for the transport capset and list it.
    ASSERT_EQ(Recv(other.get(), "00000000 01 1800 10 4B79745472616E73706F7274 00414243 00 00000000"), 1);
    EXPECT_EQ(KytCapabilities_GetRemoteList(other.get())->count, 0);
}

TEST(CapabilitiesRecv, KnownCapsetWithTrailingBytesIsSkippedToItsEnd)
{
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    // Size 1700 is 23, three more than the transport fields use, which covers AABBCC. If the
    // reader went on from the last field instead of the announced end, it would take AABB as the
    // size of the next capset and miss the mouse.
    ASSERT_EQ(Recv(capabilities.get(),
                   "00000000 02  1700" + TRANSPORT + "00000000 AABBCC  1400" + MOUSE + "01000000 01 00 0000"),
              1);
    EXPECT_EQ(KytCapabilities_GetRemoteList(capabilities.get())->count, 2);
    EXPECT_NE(KytCapabilities_GetRemoteCapset(capabilities.get(), KYT_CAPSET_MOUSE), nullptr);
}

TEST(CapabilitiesRecv, CodecDefinitionSizes)
{
    // The update capset has one definition and is 34 bytes (2200) with no extra bytes or 38 (2600)
    // with four. In the last case the definition claims 16 bytes but 12 are left in the capset, so
    // the reader must refuse to skip past its end.
    struct Case {
        const char* defSize;
        const char* extra;
        const char* capsetSize;
        int result;
    } cases[] = {
        {"0C00", "AABBCCDD", "2600", 1},                           // 4 bytes beyond the 8 known ones are skipped
        {"0800", "", "2200", 1},         {"0600", "", "2200", -1}, // shorter than a definition
        {"0000", "", "2200", -1},        {"1000", "AABBCCDD", "2600", -1}, // 8 extra bytes announced, 4 present
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defSize);
        auto capabilities = MakeCapabilities(KYT_CAPABILITIES_SHARER);
        const std::string body = std::string("00000000 01 ") + c.capsetSize + UPDATE +
                                 "00000000 01 0F 0200 00000000 01 " + c.defSize + "0200 01000000" + c.extra;
        ASSERT_EQ(Recv(capabilities.get(), body), c.result);
        if (c.result == 1) {
            const KytUpdateCapset& update = KytCapabilities_GetRemoteCapsets(capabilities.get())->update;
            ASSERT_EQ(update.codecCount, 1);
            EXPECT_EQ(update.codecs[0].codecId, KYT_CODEC_JPEG);
            EXPECT_EQ(update.codecs[0].flags, 1u);
            EXPECT_EQ(update.maxFrameRate, 15);
        } else {
            // A capset that fails partway is not listed, whatever may already have been read into
            // its slot.
            EXPECT_EQ(KytCapabilities_GetRemoteList(capabilities.get())->count, 0);
        }
    }
}

// Both capsets share one slot, so the list must hold it once. The first has two definitions and
// the second has one, which makes leftovers visible: unless the slot is cleared before the second
// read, codecs[1] would still hold codec 3.
TEST(CapabilitiesRecv, SecondCapsetOfTheSameNameOverwritesItsSlot)
{
    const std::string first = "2A00" + UPDATE + "00000000 02 1E 0300 00000000 02 0800 0200 01000000 0800 0300 00000000";
    const std::string second = "2200" + UPDATE + "00000000 04 0A 0200 00000000 01 0800 0200 00000000";
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_SHARER);
    ASSERT_EQ(Recv(capabilities.get(), "00000000 02 " + first + second), 1);
    KytCapsetList* list = KytCapabilities_GetRemoteList(capabilities.get());
    ASSERT_EQ(list->count, 1);
    const KytUpdateCapset& update = KytCapabilities_GetRemoteCapsets(capabilities.get())->update;
    EXPECT_EQ(list->capsets[0], &update.capset);
    EXPECT_EQ(update.qualityMode, 4);
    EXPECT_EQ(update.maxFrameRate, 10);
    EXPECT_EQ(update.codecCount, 1);
    EXPECT_EQ(update.codecs[1].codecId, 0); // nothing of the first capset's second definition is left
}

TEST(CapabilitiesRecv, MalformedBodiesFail)
{
    const std::string transport = "1400" + TRANSPORT + "00000000";
    // Sizes are chosen to reach the check in question. The name of 64 characters has a matching
    // size of 72 (4800), so it is the length that is refused. A size of 16 (1000) covers just the
    // size field and the transport name, leaving no room for the flags. The input capset of 25
    // bytes (1900) holds one action of 4 bytes while its count says 2.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty name", "00000000 01 0800 00 00 00000000"},
        {"name of 64 characters", "00000000 01 4800 40" + std::string(64 * 2, '4') + "00 00000000"},
        {"count beyond the capsets", "00000000 02 " + transport},
        {"size shorter than the fields read", "00000000 01 1000" + TRANSPORT + "00000000"},
        {"size zero", "00000000 01 0000" + TRANSPORT + "00000000"},
        {"unknown capset beyond the body", "00000000 01 5000 03 466F6F 00 AAAA"},
        {"input list beyond the capset", "00000000 01 1900" + INPUT + "00000000 00000000 02 1000 00 00"},
        {"surface list demanded but absent", "00000000 01 1200" + SURFACE + "01000000"},
        {"system info of type 2", "00000000 01 1500" + SYSTEM + "01000000 0200 0000"},
        {"network of subtype 2", "00000000 01 1600" + NETWORK + "01000000 02 00"},
    };
    for (const Case& c : cases) {
        auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
        EXPECT_EQ(Recv(capabilities.get(), c.body), -1) << c.what;
    }
}

// The second capset has an empty name and fails the receive, yet the first remains in the list. A
// caller must go by the return value, since a filled list does not mean that the body was
// accepted.
TEST(CapabilitiesRecv, CapsetsReadBeforeAFailureStayListed)
{
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    ASSERT_EQ(Recv(capabilities.get(), "00000000 02 1400" + TRANSPORT + "00000000 0800 00 00 00000000"), -1);
    KytCapsetList* list = KytCapabilities_GetRemoteList(capabilities.get());
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(Name(list->capsets[0]), "KytTransport");
}

TEST(CapabilitiesRecv, NullArgumentsFail)
{
    // The body is a valid empty one, so the null argument is the reason for the first failure.
    ReadStream r(FromHex("00000000 00"));
    EXPECT_EQ(KytCapabilities_Recv(nullptr, &r.s), -1);
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    EXPECT_EQ(KytCapabilities_Recv(capabilities.get(), nullptr), -1);
}

// ---- Writing ----

TEST(CapabilitiesWrite, Failures)
{
    WriteStream w;
    KytProtoCapabilitiesMsg msg{};
    EXPECT_EQ(KytProto_WriteCapabilitiesMsg(&w.s, &msg), -1); // no list

    // A stream that cannot grow (no capacity).
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_SHARER);
    KytCapsetList* list = KytCapabilities_GetLocalList(capabilities.get());
    FillViewer(KytCapabilities_GetLocalCapsets(capabilities.get()), list);
    msg.list = list;
    // The stream points at real storage but its capacity stays zero from the initializer. That
    // makes the failure come from the lack of room and not from a null buffer.
    uint8_t storage[1];
    KytStream fixed{};
    fixed.buffer = fixed.pointer = storage;
    EXPECT_EQ(KytProto_WriteCapabilitiesMsg(&fixed, &msg), -1);
}

TEST(CapabilitiesWrite, UnknownCapsetAndReservedValue)
{
    // The reserved value is written as given; an unknown capset gets nothing after its name.
    KytCapset unknown{};
    // The writer needs just a list, so no capabilities object is involved. The size of 7 is 2 size
    // bytes and 5 name bytes, and it reaches the local variable because the list holds a pointer
    // to it.
    KytCapsetList list{};
    ASSERT_TRUE(KytCapsetList_Add(&list, &unknown, "Foo"));
    WriteStream w;
    KytProtoCapabilitiesMsg msg{};
    msg.reserved = 0x04030201;
    msg.list = &list;
    ASSERT_EQ(KytProto_WriteCapabilitiesMsg(&w.s, &msg), 1);
    EXPECT_EQ(w.Written(), Canonical("01020304 01 0700 03 466F6F 00"));
    EXPECT_EQ(unknown.size, 7);
}

TEST(CapabilitiesWrite, CodecDefinitionAlwaysGoesOutAsEightBytes)
{
    // A definition held with a size of 12 (as read from a peer) carries only its 8 known bytes, so its size says 8.
    auto capabilities = MakeCapabilities(KYT_CAPABILITIES_SHARER);
    KytCapsets* c = KytCapabilities_GetLocalCapsets(capabilities.get());
    KytCapsetList* list = KytCapabilities_GetLocalList(capabilities.get());
    c->update.codecCount = 1;
    c->update.codecs[0] = {12, KYT_CODEC_GFWX, 0};
    KytCapsetList_Add(list, &c->update.capset, KYT_CAPSET_UPDATE);
    const std::string body = WriteList(list);
    EXPECT_EQ(body, Canonical("00000000 01 2200" + UPDATE + "00000000 00 00 0000 00000000 01 0800 0300 00000000"));
    auto peer = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    // Reading it back shows why the size matters: had 12 been written, the reader would expect 4
    // more bytes behind the definition and fail at the end of the capset.
    EXPECT_EQ(Recv(peer.get(), body), 1);
}

// ---- Lists and lookups ----

TEST(CapsetList, AddFindAndLimits)
{
    KytCapsetList list{};
    KytCapset a{}, b{};
    ASSERT_TRUE(KytCapsetList_Add(&list, &a, "KytUpdate"));
    // The length is set by hand here, because an add with a null name leaves the name untouched
    // and the lookup below depends on it.
    b.name = {3, "Foo"};
    ASSERT_TRUE(KytCapsetList_Add(&list, &b, nullptr)); // keeps its own name
    EXPECT_EQ(a.name.length, 9);
    EXPECT_EQ(KytCapsetList_Find(&list, "KytUpdate"), &a);
    EXPECT_EQ(KytCapsetList_Find(&list, "Foo"), &b);
    // One character less and one character more must both miss, so neither a prefix comparison nor
    // one limited to the stored length would pass.
    EXPECT_EQ(KytCapsetList_Find(&list, "KytUpdat"), nullptr);
    EXPECT_EQ(KytCapsetList_Find(&list, "KytUpdateX"), nullptr);
    EXPECT_EQ(KytCapsetList_Find(&list, nullptr), nullptr);
    EXPECT_EQ(KytCapsetList_Find(nullptr, "Foo"), nullptr);

    // A name beyond the area is cut to 63 characters.
    KytCapset c{};
    const std::string longName(70, 'n');
    ASSERT_TRUE(KytCapsetList_Add(&list, &c, longName.c_str()));
    EXPECT_EQ(c.name.length, 63);
    // Reading the text as a C string also requires a NUL directly after the 63 characters.
    EXPECT_EQ(std::string(c.name.text), longName.substr(0, 63));

    // The list holds 255 capsets; one more is refused and the list stays as it was.
    while (list.count < KYT_CAPSET_MAX_COUNT)
        ASSERT_TRUE(KytCapsetList_Add(&list, &a, nullptr));
    // The loop above added the same capset again and again, so the list itself does not refuse
    // duplicates. The limit of 255 is also the largest number the single count byte on the wire
    // can carry.
    EXPECT_FALSE(KytCapsetList_Add(&list, &b, "Foo"));
    EXPECT_EQ(list.count, KYT_CAPSET_MAX_COUNT);
    EXPECT_FALSE(KytCapsetList_Add(nullptr, &a, nullptr));
    EXPECT_FALSE(KytCapsetList_Add(&list, nullptr, nullptr));
}

TEST(Capabilities, RoleViewsTakeTheSharersLists)
{
    for (uint8_t side : {KYT_CAPABILITIES_VIEWER, KYT_CAPABILITIES_SHARER}) {
        SCOPED_TRACE(side);
        auto capabilities = MakeCapabilities(side);
        ASSERT_NE(capabilities, nullptr);
        // Access rules and input actions are the sharer's to announce. On the sharer's side they
        // are in the local slots, on the viewer's side in the slots received from the peer.
        KytCapsets* sharer = side == KYT_CAPABILITIES_SHARER ? KytCapabilities_GetLocalCapsets(capabilities.get())
                                                             : KytCapabilities_GetRemoteCapsets(capabilities.get());
        // Comparing addresses shows that the getters return the slot's own list, not a copy, so
        // changes made through one are seen through the other.
        EXPECT_EQ(KytCapabilities_GetAccessControlList(capabilities.get()), &sharer->access.list);
        EXPECT_EQ(KytCapabilities_GetInputActionList(capabilities.get()), &sharer->input.actions);
        EXPECT_NE(KytCapabilities_GetLocalCapsets(capabilities.get()),
                  KytCapabilities_GetRemoteCapsets(capabilities.get()));
        EXPECT_EQ(KytCapabilities_GetLocalList(capabilities.get())->count, 0);
    }
}

// The viewer receives the input and access capsets, so the lookups without a side in their name
// search what came from the sharer.
TEST(Capabilities, LookupsByCodeKindNameAndCodec)
{
    auto viewer = MakeCapabilities(KYT_CAPABILITIES_VIEWER);
    ASSERT_EQ(Recv(viewer.get(), GOLDEN[4].body), 1);
    struct Case {
        uint16_t kind;
        // Doubles as the expected flags value and the marker for a missing entry, which works
        // because -1 cannot be the value of an 8-bit unsigned flags field.
        int flags; // -1: no entry
    } access[] = {{1, 1}, {2, 2}, {3, 4}, {6, 1}, {0, -1}, {7, -1}};
    for (const Case& c : access) {
        const KytAccessControlDef* def = KytCapabilities_GetAccessControlDef(viewer.get(), c.kind);
        if (c.flags < 0) {
            EXPECT_EQ(def, nullptr) << c.kind;
        } else {
            ASSERT_NE(def, nullptr) << c.kind;
            EXPECT_EQ(def->flags, c.flags) << c.kind;
        }
    }
    ASSERT_NE(KytCapabilities_GetInputActionDef(viewer.get(), KYT_INPUT_ACTION_CTRL_Y), nullptr);
    EXPECT_EQ(KytCapabilities_GetInputActionDef(viewer.get(), KYT_INPUT_ACTION_SECURE_ATTENTION), nullptr);

    EXPECT_NE(KytCapabilities_GetRemoteCapset(viewer.get(), KYT_CAPSET_INPUT), nullptr);
    // The mouse slot exists in the remote capsets all the same. The lookup returns null because no
    // such capset was received, which lets a caller tell an absent capset from one whose fields
    // are zero.
    EXPECT_EQ(KytCapabilities_GetRemoteCapset(viewer.get(), KYT_CAPSET_MOUSE), nullptr);
    EXPECT_EQ(KytCapabilities_GetLocalCapset(viewer.get(), KYT_CAPSET_INPUT), nullptr);

    // The first definition with the id; a viewer preferring JPEG from a GFWX-only sharer falls back to GFWX.
    KytCodecDef defs[] = {{8, KYT_CODEC_GFWX, 0}, {8, KYT_CODEC_JPEG, 1}, {8, KYT_CODEC_JPEG, 0}};
    // Two definitions have the JPEG id and differ in their flags, so the address shows that the
    // earlier one wins. With a count of 1 the search must stop before reaching either of them.
    EXPECT_EQ(KytProto_FindCodecDef(defs, 3, KYT_CODEC_JPEG), &defs[1]);
    EXPECT_EQ(KytProto_FindCodecDef(defs, 1, KYT_CODEC_JPEG), nullptr);
    EXPECT_EQ(KytProto_FindCodecDef(defs, 0, KYT_CODEC_GFWX), nullptr);
    EXPECT_EQ(KytProto_FindCodecDef(nullptr, 3, KYT_CODEC_GFWX), nullptr);

    EXPECT_EQ(KytCapabilities_GetAccessControlDef(nullptr, 1), nullptr);
    EXPECT_EQ(KytCapabilities_GetLocalList(nullptr), nullptr);
}

} // namespace
