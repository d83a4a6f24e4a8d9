// Capabilities: the named capability sets (capsets) that both session ends exchange once after association in the
// CAPABILITIES message (type 5). A KytCapabilities object holds each session's two capset lists, its own (local) and
// the peer's (remote), and the storage of both sides' capsets, one fixed slot per known capset; the lists point into
// the slots, so nothing is allocated while reading.
//
// CAPABILITIES body: 32-bit reserved (0), 8-bit count n, n capsets. A capset is {16-bit size of the whole capset,
// String64 name, 32-bit flags} followed by the data its name selects; a capset with an unknown name is skipped by its
// size, and so are bytes a known capset carries beyond the fields this end knows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/input.h"
#include "core/proto.h"
#include "core/proto_display.h"
#include "core/surface.h"
#include "utils/stream.h"

// Sides of a capabilities object.
constexpr uint8_t KYT_CAPABILITIES_VIEWER = 0;
constexpr uint8_t KYT_CAPABILITIES_SHARER = 1;

// The names of the known capsets.
constexpr const char* KYT_CAPSET_TRANSPORT = "KytTransport";
constexpr const char* KYT_CAPSET_SURFACE = "KytSurface";
constexpr const char* KYT_CAPSET_UPDATE = "KytUpdate";
constexpr const char* KYT_CAPSET_INPUT = "KytInput";
constexpr const char* KYT_CAPSET_MOUSE = "KytMouse";
constexpr const char* KYT_CAPSET_ACCESS = "KytAccess";
constexpr const char* KYT_CAPSET_NETWORK = "KytNetwork";
constexpr const char* KYT_CAPSET_SYSTEM = "KytSystem";

// Capset flags. "KytMouse" is sent with 1; "KytTransport", "KytUpdate", "KytInput" and "KytAccess" with 0.
constexpr uint32_t KYT_CAPSET_SURFACE_FLAG_LIST = 0x01;   // the surface list follows
constexpr uint32_t KYT_CAPSET_SURFACE_FLAG_SELECT = 0x02; // the sharer lets the viewer select the surface
constexpr uint32_t KYT_CAPSET_SURFACE_FLAG_MULTI = 0x04;  // the sharer can share several surfaces
constexpr uint32_t KYT_CAPSET_FLAG_DATA = 0x01;           // "KytNetwork", "KytSystem": the data follows
constexpr uint32_t KYT_CAPSET_MOUSE_FLAGS = 0x01;
constexpr uint8_t KYT_CAPSET_MOUSE_VALUE = 1;

// Desktop-effect flags of "KytUpdate".
constexpr uint32_t KYT_DESKTOP_EFFECT_DISABLE_WALLPAPER = 0x01;
constexpr uint32_t KYT_DESKTOP_EFFECT_DISABLE_FULL_WINDOW_DRAG = 0x02;
constexpr uint32_t KYT_DESKTOP_EFFECT_DISABLE_MENU_ANIMATIONS = 0x04;

// The JPEG flag of a codec definition (the codec ids are KYT_CODEC_JPEG and KYT_CODEC_GFWX); GFWX has flags 0.
constexpr uint32_t KYT_CODEC_JPEG_FLAG_YCOCGR = 0x01; // the YCoCg-R colour planes
// The environment variable that, when true, makes the JPEG definition go without KYT_CODEC_JPEG_FLAG_YCOCGR.
constexpr const char* KYT_CODEC_JPEG_STANDARD_ENV = "CODEC_JPEG_STANDARD";

constexpr int KYT_CAPSET_MAX_COUNT = 255;   // capsets in one list
constexpr int KYT_CAPSET_MAX_CODECS = 255;  // codec definitions in "KytUpdate"
constexpr int KYT_ACCESS_CONTROL_MAX = 255; // entries of an access-control list
constexpr uint16_t KYT_CODEC_DEF_SIZE = 8;

// One codec definition: 8 bytes on the wire, always written with size 8; a read size below 8 fails, bytes beyond 8
// are skipped.
struct KytCodecDef {
    uint16_t size;
    uint16_t codecId;
    uint32_t flags;
};

// The common part of every capset. Each known capset is the first member of its slot record below.
struct KytCapset {
    uint16_t size; // the whole capset on the wire, this field included; set by the writer and the reader
    KytProtoString64 name;
    uint32_t flags;
};

// The access-control list, of the same form as the input action list (core/input.h): per access-control kind
// (1 Viewing to 6 Chat) the flags the sharer offers for it.
struct KytAccessControlDef {
    uint16_t kind;
    uint8_t flags;
    uint8_t reserved;
};

struct KytAccessControlList {
    uint8_t count;
    KytAccessControlDef entries[KYT_ACCESS_CONTROL_MAX];
};

struct KytTransportCapset {
    KytCapset capset;
};

struct KytSurfaceCapset {
    KytCapset capset;
    KytProtoSurfaceMsg surfaces; // a SURFACE list body (subtype 1), present when flags bit 0 is set
};

struct KytUpdateCapset {
    KytCapset capset;
    uint8_t qualityMode;
    uint8_t maxFrameRate;
    uint16_t codecId;
    uint32_t desktopEffects; // KYT_DESKTOP_EFFECT_*
    uint8_t codecCount;
    KytCodecDef codecs[KYT_CAPSET_MAX_CODECS];
};

struct KytInputCapset {
    KytCapset capset;
    uint32_t reserved;
    KytInputActionList actions;
};

struct KytMouseCapset {
    KytCapset capset;
    uint8_t mouse; // 1
    uint8_t reserved1;
    uint16_t reserved2;
};

struct KytAccessCapset {
    KytCapset capset;
    uint32_t reserved;
    KytAccessControlList list;
};

struct KytNetworkCapset {
    KytCapset capset;
    KytProtoNetworkMsg network; // a NETWORK body (subtype 1), present when flags bit 0 is set
};

struct KytSystemCapset {
    KytCapset capset;
    KytSystemInfo info; // of type 1, present when flags bit 0 is set
};

// The storage of one side's capsets, one slot per known capset.
struct KytCapsets {
    KytTransportCapset transport;
    KytSurfaceCapset surface;
    KytUpdateCapset update;
    KytInputCapset input;
    KytMouseCapset mouse;
    KytAccessCapset access;
    KytNetworkCapset network;
    KytSystemCapset system;
};

// Capsets in the order in which they were added or received; the list does not own them.
struct KytCapsetList {
    uint8_t count;
    KytCapset* capsets[KYT_CAPSET_MAX_COUNT];
};

// The CAPABILITIES message record: the long-header mirror, the reserved value and the capsets to write.
struct KytProtoCapabilitiesMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint32_t reserved;
    KytCapsetList* list;
};

struct KytCapabilities;

// side: KYT_CAPABILITIES_SHARER or KYT_CAPABILITIES_VIEWER. A zero-filled object; null when memory runs out.
KytCapabilities* KytCapabilities_New(uint8_t side);
void KytCapabilities_Free(KytCapabilities* capabilities);
KytCapsetList* KytCapabilities_GetLocalList(KytCapabilities* capabilities);
KytCapsetList* KytCapabilities_GetRemoteList(KytCapabilities* capabilities);
// The slots the session fills before sending (local) and the reader fills (remote).
KytCapsets* KytCapabilities_GetLocalCapsets(KytCapabilities* capabilities);
KytCapsets* KytCapabilities_GetRemoteCapsets(KytCapabilities* capabilities);
// The capset of that name in the local or remote list, or null.
KytCapset* KytCapabilities_GetLocalCapset(KytCapabilities* capabilities, const char* name);
KytCapset* KytCapabilities_GetRemoteCapset(KytCapabilities* capabilities, const char* name);
// The lists in the sharer's "KytAccess" and "KytInput" slots (the local ones on a sharer, the remote ones on a viewer).
KytAccessControlList* KytCapabilities_GetAccessControlList(KytCapabilities* capabilities);
KytInputActionList* KytCapabilities_GetInputActionList(KytCapabilities* capabilities);
// The first entry of that list with that kind or action code, or null.
KytAccessControlDef* KytCapabilities_GetAccessControlDef(KytCapabilities* capabilities, uint16_t kind);
KytInputActionEntry* KytCapabilities_GetInputActionDef(KytCapabilities* capabilities, uint16_t code);
// Reads a CAPABILITIES body into the remote slots and appends each newly seen known capset to the remote list; a
// repeated name overwrites its slot without being listed twice. 1, or -1 (capsets read before stay listed).
int KytCapabilities_Recv(KytCapabilities* capabilities, KytStream* s);

// With a name, stores it in the capset's name field (cut to 63 characters); then appends the capset. false for a
// null list or capset, or a full list.
bool KytCapsetList_Add(KytCapsetList* list, KytCapset* capset, const char* name);
// The first capset whose name equals the text exactly, or null.
KytCapset* KytCapsetList_Find(KytCapsetList* list, const char* name);

// Writes the body: the reserved value, the count and each capset in list order, storing each capset's size in it.
// A capset with a known name must be the first member of its slot record. 1, or -1 (also for a null list).
int KytProto_WriteCapabilitiesMsg(KytStream* s, const KytProtoCapabilitiesMsg* msg);
// The first of count definitions with that codec id, or null.
KytCodecDef* KytProto_FindCodecDef(KytCodecDef* definitions, size_t count, uint16_t codecId);
