// Surfaces: each display of the sharer is a surface described by a SurfaceDescriptor. The SURFACE message (type 65)
// carries the sharer's surface list and the viewer's choice; the surface manager keeps the peer's list, the selected
// surface and the selection rules of one session; the capture surface holds the frame buffers in which a display is
// captured and encoded (one RGB frame and two 4:2:0 plane sets, swapped after each encoded frame).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "utils/callback.h"
#include "utils/stream.h"

// ---- Surface descriptor ----

constexpr int KYT_SURFACE_MAX = 16;                  // surfaces in a list
constexpr uint16_t KYT_SURFACE_DESCRIPTOR_SIZE = 32; // a full descriptor
constexpr uint16_t KYT_SURFACE_ENTRY_SIZE = 16;      // the part of a descriptor carried on the wire

constexpr uint16_t KYT_SURFACE_FLAG_PRIMARY = 0x01;
constexpr uint16_t KYT_SURFACE_FLAG_SELECTED = 0x08; // the surface being shared
constexpr uint16_t KYT_SURFACE_FLAG_DEFAULT = 0x10;  // default candidate

// One display as a surface. The first 16 bytes travel in SURFACE messages; DPI, scale and the physical rectangle
// stay with the sharer.
struct SurfaceDescriptor {
    uint16_t size; // 32 for a full descriptor; as received for a list entry
    uint16_t flags;
    uint16_t index;    // the surface id
    uint16_t rotation; // degrees
    KytEdgeRect logical;
    uint16_t dpiX;
    uint16_t dpiY;
    uint16_t scaleX; // percent
    uint16_t scaleY; // percent
    KytEdgeRect physical;
};
static_assert(sizeof(SurfaceDescriptor) == KYT_SURFACE_DESCRIPTOR_SIZE);

// ---- SURFACE (type 65) ----

enum KytSurfaceSubtype : uint8_t {
    KYT_SURFACE_LIST_REQUEST = 1,    // sharer to viewer: the surface list
    KYT_SURFACE_LIST_RESPONSE = 2,   // value
    KYT_SURFACE_LIST_REQUEST2 = 3,   // the fields of a list request, sent by no end
    KYT_SURFACE_LIST_RESPONSE2 = 4,  // the fields of a list response, sent by no end
    KYT_SURFACE_SELECT_REQUEST = 5,  // viewer to sharer: the chosen surface
    KYT_SURFACE_SELECT_RESPONSE = 6, // sent by no end
};

struct KytProtoSurfaceMsg {
    uint32_t msgSize;
    uint8_t msgFlags;
    uint8_t msgType;
    uint8_t subtype; // not 0 before a read: the subtype demanded
    uint8_t flags;
    uint16_t layout; // the sharer's count of display enumerations
    // Subtypes 1 and 3: the selected surface's logical size and the list. An entry read keeps the size it had on
    // the wire and its first 16 bytes; its other fields are 0.
    uint16_t width;
    uint16_t height;
    uint8_t count; // at most 16
    SurfaceDescriptor surfaces[KYT_SURFACE_MAX];
    // Subtypes 2 and 4.
    uint32_t value;
    // Subtype 5: reserved (0) and the chosen surface id; subtype 6: two values.
    uint16_t selectReserved;
    uint16_t surfaceId;
};

int KytProto_ReadSurfaceMsg(KytStream* s, KytProtoSurfaceMsg* msg);
// Each list entry is written with size 16, which is stored back into its descriptor.
int KytProto_WriteSurfaceMsg(KytStream* s, KytProtoSurfaceMsg* msg);

// ---- Surface manager ----

struct KytSurfaceManager;
struct KytShared;

// "Write" receives every framed message the manager sends: message length bytes from the first header byte.
using KytSurfaceWriteFn = int (*)(void* context, KytSurfaceManager* manager, const uint8_t* message, uint32_t length);
// "OnListReq", "OnListRsp", "OnSelectReq" and "OnSelectRsp" receive the message read; their result is RecvMsg's.
using KytSurfaceMsgFn = int (*)(void* context, KytSurfaceManager* manager, const KytProtoSurfaceMsg* msg);

// Side 1 sharer, 0 viewer. An empty manager with select enabled; null when memory runs out.
KytSurfaceManager* KytSurfaceManager_New(uint8_t side);
void KytSurfaceManager_Free(KytSurfaceManager* manager); // null ignored
// Names: "OnListReq", "OnListRsp", "OnSelectReq", "OnSelectRsp" (KytSurfaceMsgFn), "Write" (KytSurfaceWriteFn).
bool KytSurfaceManager_RegisterCallback(KytSurfaceManager* manager, const char* name, KytCallbackFunction function,
                                        void* context);
void KytSurfaceManager_SetShared(KytSurfaceManager* manager, KytShared* shared);
void KytSurfaceManager_SetSelectEnabled(KytSurfaceManager* manager, bool enabled);
bool KytSurfaceManager_IsSelectEnabled(KytSurfaceManager* manager);
void KytSurfaceManager_SetMultiEnabled(KytSurfaceManager* manager, bool enabled);
bool KytSurfaceManager_IsMultiEnabled(KytSurfaceManager* manager);
// Keeps the first 16 descriptors; the last one flagged selected gives the selected surface id. 1, or -1 without a
// manager or with descriptors missing for a count above 0.
int KytSurfaceManager_SetSurfaceList(KytSurfaceManager* manager, const SurfaceDescriptor* surfaces, int count);
// Copies the first min(maximum, count) descriptors and returns that number.
int KytSurfaceManager_GetSurfaces(KytSurfaceManager* manager, SurfaceDescriptor* surfaces, int maximum);
// The descriptor at that position inside the manager, or null when the position is not below the count.
const SurfaceDescriptor* KytSurfaceManager_GetSurface(KytSurfaceManager* manager, int position);
uint16_t KytSurfaceManager_GetSurfaceCount(KytSurfaceManager* manager);
uint16_t KytSurfaceManager_GetSurfaceId(KytSurfaceManager* manager); // the selected surface id
// The index of the first descriptor flagged default candidate, or -1.
int KytSurfaceManager_GetDefaultSurfaceId(const SurfaceDescriptor* surfaces, int count);
// Writes "[number] WIDTHxHEIGHT+LEFT+TOP" (no "+" before a negative position) into a 64-byte buffer; 1, or -1
// without a descriptor or buffer.
int KytSurfaceManager_GetSurfaceName(KytSurfaceManager* manager, const SurfaceDescriptor* surface, int number,
                                     char* name);
// Viewer: sends a select request with the layout number of the last list through "Write" and returns its result
// (-1 without "Write"). Sharer: nothing, 1.
int KytSurfaceManager_SelectSurface(KytSurfaceManager* manager, uint16_t id);
// Handles one SURFACE body: a list request replaces the list and keeps its layout number, then each subtype goes to
// its callback, whose result is the result; 1 for a body that does not read, another subtype or no callback.
int KytSurfaceManager_RecvMsg(KytSurfaceManager* manager, KytStream* s);

// ---- Capture surface ----

struct KytSurface;

struct KytSurfaceRgbBuffer {
    uint32_t stride;
    uint32_t size;
    uint8_t* data; // 16-byte aligned, 4 bytes per pixel
};

// A 4:2:0 plane set: Y, then the two chroma planes, in one 16-byte-aligned block.
struct KytSurfacePlanes {
    uint32_t strides[3];
    uint32_t sizes[3];
    uint8_t* planes[3];
};

KytSurface* KytSurface_New();              // null when memory runs out
void KytSurface_Free(KytSurface* surface); // also frees the buffers; null ignored
void KytSurface_SetSize(KytSurface* surface, uint32_t width, uint32_t height);
uint32_t KytSurface_GetWidth(KytSurface* surface);
uint32_t KytSurface_GetHeight(KytSurface* surface);
uint32_t KytSurface_GetRgbSize(KytSurface* surface);
// Allocates the buffers for the stored size, replacing earlier ones: RGB stride 4w + (4w mod 16), not cleared;
// plane strides w, w/2, w/2 and sizes w*h, (h/2)*(w/2) twice, cleared. 1, or -1 when memory runs out or a size
// does not fit 32 bits.
int KytSurface_Create(KytSurface* surface);
int KytSurface_Destroy(KytSurface* surface); // frees the buffers and clears their pointers (strides and sizes stay); 1
bool KytSurface_GetRgbBuffer(KytSurface* surface, KytSurfaceRgbBuffer* buffer);
bool KytSurface_GetPrevBuffer(KytSurface* surface, KytSurfacePlanes* planes);
bool KytSurface_GetNextBuffer(KytSurface* surface, KytSurfacePlanes* planes);
// Swaps the previous and the next plane sets after a frame has been encoded.
void KytSurface_UpdatePreviousFrame(KytSurface* surface);
