/*
 * Reads and writes SURFACE message bodies, keeps one session's surface list behind a lock, and
 * owns the frame buffers for capture. A received body is parsed into a local message, a list
 * request updates the manager, and the matching callback then runs outside the lock. A selection
 * goes the other way: it is framed in a stack buffer and handed to the Write callback, which must
 * be registered first. The capture surface is separate from the manager and takes no lock; its
 * size has to be set before its buffers are created, and the two plane sets trade places after
 * each frame.
 */
#include "core/surface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytSurface";

// KytSurfaceManager_GetSurfaceName takes no length, so each caller's buffer must have at least
// this many bytes.
constexpr size_t SURFACE_NAME_SIZE = 64;
constexpr size_t SURFACE_MSG_FIXED = 4;      // subtype, flags, layout number
// 2 + 2 + 1 bytes; the entries that follow are checked separately.
constexpr size_t SURFACE_LIST_FIXED = 5;     // width, height, count
// The body takes 4 fixed bytes and 4 for the selection, which leaves 56 for the framing.
constexpr size_t SURFACE_SELECT_BUFFER = 64; // a select request, framed
constexpr size_t BUFFER_ALIGNMENT = 16;

// The callback table, in the order of CallbackIndex.
enum CallbackIndex { CB_LIST_REQ, CB_LIST_RSP, CB_SELECT_REQ, CB_SELECT_RSP, CB_WRITE };
// The manager picks callbacks by CallbackIndex, so a new row needs its enum value at the same
// place, before the closing null row.
const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytSurfaceMsgFn>("OnListReq"),   KytCallback_Declare<KytSurfaceMsgFn>("OnListRsp"),
    KytCallback_Declare<KytSurfaceMsgFn>("OnSelectReq"), KytCallback_Declare<KytSurfaceMsgFn>("OnSelectRsp"),
    KytCallback_Declare<KytSurfaceWriteFn>("Write"),     {nullptr, nullptr, nullptr},
};
// Counts the closing null row too, 5 + 1 = 6, so the manager's own table is as long as this one.
constexpr size_t CALLBACK_COUNT = std::size(CALLBACKS);

// The reader and the writer both choose the body's form through these three tests, which keeps the
// two directions in step. A subtype that matches none of them has only the fixed part.
bool IsList(uint8_t subtype)
{
    return subtype == KYT_SURFACE_LIST_REQUEST || subtype == KYT_SURFACE_LIST_REQUEST2;
}

bool IsValue(uint8_t subtype)
{
    return subtype == KYT_SURFACE_LIST_RESPONSE || subtype == KYT_SURFACE_LIST_RESPONSE2;
}

bool IsSelect(uint8_t subtype)
{
    return subtype == KYT_SURFACE_SELECT_REQUEST || subtype == KYT_SURFACE_SELECT_RESPONSE;
}

// One list entry: its size, then the rest of the first 16 descriptor bytes when the size covers them.
int ReadSurfaceEntry(KytStream* s, SurfaceDescriptor* entry)
{
    if (!KytStream_CheckSafeRead(s, 2))
        return -1;
    const size_t start = KytStream_GetPosition(s);
    entry->size = KytStream_Read_UINT16(s);
    // The size counts its own 2 bytes. Values below 2 must be refused first, because the unsigned
    // subtraction would wrap for them.
    if (entry->size < 2 || !KytStream_CheckSafeRead(s, entry->size - 2u))
        return -1;
    // A shorter entry, of 2 to 15 bytes, is accepted but keeps only its size; its other fields
    // stay as the caller zeroed them.
    if (entry->size >= KYT_SURFACE_ENTRY_SIZE) {
        entry->flags = KytStream_Read_UINT16(s);
        entry->index = KytStream_Read_UINT16(s);
        entry->rotation = KytStream_Read_UINT16(s);
        KytProto_ReadEdgeRect(s, &entry->logical);
    }
    // Moves by the size stated on the wire, not by what was read: an entry of 32 bytes has 16 read
    // and 16 skipped, so the next entry starts at the right place.
    KytStream_SetPosition(s, start + entry->size);
    return 1;
}

} // namespace

// ---- SURFACE ----

int KytProto_ReadSurfaceMsg(KytStream* s, KytProtoSurfaceMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, SURFACE_MSG_FIXED))
        return -1;
    // Taken before parsing, as the caller's subtype is an input here; 0 accepts whatever subtype
    // arrives.
    const uint8_t demanded = msg->subtype;
    // Parsing fills a local copy, so a failed read leaves the caller's message untouched, though
    // the stream may have moved on. The three header fields are carried over because the final
    // assignment replaces the whole message.
    KytProtoSurfaceMsg read{};
    read.msgSize = msg->msgSize;
    read.msgFlags = msg->msgFlags;
    read.msgType = msg->msgType;
    read.subtype = KytStream_Read_UINT8(s);
    read.flags = KytStream_Read_UINT8(s);
    read.layout = KytStream_Read_UINT16(s);
    if (demanded != 0 && read.subtype != demanded)
        return -1;
    if (IsList(read.subtype)) {
        if (!KytStream_CheckSafeRead(s, SURFACE_LIST_FIXED))
            return -1;
        read.width = KytStream_Read_UINT16(s);
        read.height = KytStream_Read_UINT16(s);
        read.count = KytStream_Read_UINT8(s);
        // The count comes from the peer and can be up to 255, while the array holds 16; the loop
        // below relies on this test.
        if (read.count > KYT_SURFACE_MAX)
            return -1;
        for (int i = 0; i < read.count; ++i)
            if (ReadSurfaceEntry(s, &read.surfaces[i]) != 1)
                return -1;
    } else if (IsValue(read.subtype)) {
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        read.value = KytStream_Read_UINT32(s);
    } else if (IsSelect(read.subtype)) {
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        read.selectReserved = KytStream_Read_UINT16(s);
        read.surfaceId = KytStream_Read_UINT16(s);
    }
    *msg = read;
    return 1;
}

int KytProto_WriteSurfaceMsg(KytStream* s, KytProtoSurfaceMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, SURFACE_MSG_FIXED))
        return -1;
    // Tested before the first byte is written, and it also keeps the loop below inside the array.
    if (IsList(msg->subtype) && msg->count > KYT_SURFACE_MAX)
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    KytStream_Write_UINT16(s, msg->layout);
    if (IsList(msg->subtype)) {
        // Space for the whole list is checked at once: two entries need 5 + 16 * 2 = 37 bytes. A
        // failure here leaves the 4 fixed bytes already in the stream.
        if (!KytStream_CheckSafeWrite(s, SURFACE_LIST_FIXED + size_t{KYT_SURFACE_ENTRY_SIZE} * msg->count))
            return -1;
        KytStream_Write_UINT16(s, msg->width);
        KytStream_Write_UINT16(s, msg->height);
        KytStream_Write_UINT8(s, msg->count);
        for (int i = 0; i < msg->count; ++i) {
            SurfaceDescriptor* entry = &msg->surfaces[i];
            // A full descriptor may come in with size 32, but only 16 bytes go out, so the size
            // must be changed or the reader would skip into the next entry.
            entry->size = KYT_SURFACE_ENTRY_SIZE;
            KytStream_Write_UINT16(s, entry->size);
            KytStream_Write_UINT16(s, entry->flags);
            KytStream_Write_UINT16(s, entry->index);
            KytStream_Write_UINT16(s, entry->rotation);
            KytProto_WriteEdgeRect(s, &entry->logical);
        }
    } else if (IsValue(msg->subtype)) {
        if (!KytStream_CheckSafeWrite(s, 4))
            return -1;
        KytStream_Write_UINT32(s, msg->value);
    } else if (IsSelect(msg->subtype)) {
        if (!KytStream_CheckSafeWrite(s, 4))
            return -1;
        KytStream_Write_UINT16(s, msg->selectReserved);
        KytStream_Write_UINT16(s, msg->surfaceId);
    }
    return 1;
}

// ---- Surface manager ----

struct KytSurfaceManager {
    uint8_t side = 0;
    KytCallback callbacks[CALLBACK_COUNT]{};
    KytShared* shared = nullptr;
    bool selectEnabled = true;
    bool multiEnabled = false;
    // Follows the selected flag in received or set lists; sending a select request does not change
    // it.
    uint16_t surfaceId = 0;
    uint16_t layout = 0;
    uint16_t count = 0;
    SurfaceDescriptor surfaces[KYT_SURFACE_MAX]{};
    // The receive thread replaces the list while the viewer's window may read it or select a surface.
    std::recursive_mutex lock;
};

KytSurfaceManager* KytSurfaceManager_New(uint8_t side)
{
    auto* manager = new (std::nothrow) KytSurfaceManager();
    if (!manager)
        return nullptr;
    manager->side = side;
    KytCallback_Init(manager->callbacks, CALLBACKS);
    return manager;
}

// Frees the manager only; the shared pointer set on it is left alone.
void KytSurfaceManager_Free(KytSurfaceManager* manager)
{
    delete manager;
}

bool KytSurfaceManager_RegisterCallback(KytSurfaceManager* manager, const char* name, KytCallbackFunction function,
                                        void* context)
{
    if (!manager)
        return false;
    // Callbacks are copied out under the same lock, so a function is not paired with another
    // registration's context.
    std::lock_guard guard(manager->lock);
    return KytCallback_Register(manager->callbacks, name, function, context);
}

void KytSurfaceManager_SetShared(KytSurfaceManager* manager, KytShared* shared)
{
    if (manager)
        manager->shared = shared;
}

void KytSurfaceManager_SetSelectEnabled(KytSurfaceManager* manager, bool enabled)
{
    if (manager)
        manager->selectEnabled = enabled;
}

bool KytSurfaceManager_IsSelectEnabled(KytSurfaceManager* manager)
{
    return manager && manager->selectEnabled;
}

void KytSurfaceManager_SetMultiEnabled(KytSurfaceManager* manager, bool enabled)
{
    if (manager)
        manager->multiEnabled = enabled;
}

bool KytSurfaceManager_IsMultiEnabled(KytSurfaceManager* manager)
{
    return manager && manager->multiEnabled;
}

int KytSurfaceManager_SetSurfaceList(KytSurfaceManager* manager, const SurfaceDescriptor* surfaces, int count)
{
    if (!manager || (count > 0 && !surfaces))
        return -1;
    // A count of 20 becomes 16 and one of -3 becomes 0, which empties the list.
    const int kept = std::clamp(count, 0, KYT_SURFACE_MAX);
    std::lock_guard guard(manager->lock);
    std::copy_n(surfaces, kept, manager->surfaces);
    // Clears the places behind the new list so that no descriptor of a longer earlier list
    // remains.
    std::fill(manager->surfaces + kept, std::end(manager->surfaces), SurfaceDescriptor{});
    manager->count = static_cast<uint16_t>(kept);
    // With several entries flagged the last one wins; with none flagged the earlier id stays, even
    // if the new list no longer has it.
    for (int i = 0; i < kept; ++i)
        if (manager->surfaces[i].flags & KYT_SURFACE_FLAG_SELECTED)
            manager->surfaceId = manager->surfaces[i].index;
    return 1;
}

int KytSurfaceManager_GetSurfaces(KytSurfaceManager* manager, SurfaceDescriptor* surfaces, int maximum)
{
    if (!manager || !surfaces || maximum <= 0)
        return 0;
    std::lock_guard guard(manager->lock);
    // Count and entries are taken under one lock, so the caller's copy comes from a single list
    // even if a new one arrives meanwhile.
    const int n = std::min<int>(maximum, manager->count);
    std::copy_n(manager->surfaces, n, surfaces);
    return n;
}

const SurfaceDescriptor* KytSurfaceManager_GetSurface(KytSurfaceManager* manager, int position)
{
    if (!manager)
        return nullptr;
    std::lock_guard guard(manager->lock);
    if (position < 0 || position >= manager->count)
        return nullptr;
    return &manager->surfaces[position];
}

uint16_t KytSurfaceManager_GetSurfaceCount(KytSurfaceManager* manager)
{
    if (!manager)
        return 0;
    std::lock_guard guard(manager->lock);
    return manager->count;
}

// 0 is also the answer before a selection is known, and 0 can be a real id, so the result alone
// does not tell these apart.
uint16_t KytSurfaceManager_GetSurfaceId(KytSurfaceManager* manager)
{
    if (!manager)
        return 0;
    std::lock_guard guard(manager->lock);
    return manager->surfaceId;
}

// Returns the descriptor's index field, not its position in the array. The int result keeps -1
// apart from the 16-bit ids.
int KytSurfaceManager_GetDefaultSurfaceId(const SurfaceDescriptor* surfaces, int count)
{
    if (!surfaces)
        return -1;
    for (int i = 0; i < count; ++i)
        if (surfaces[i].flags & KYT_SURFACE_FLAG_DEFAULT)
            return surfaces[i].index;
    return -1;
}

int KytSurfaceManager_GetSurfaceName(KytSurfaceManager* /*manager*/, const SurfaceDescriptor* surface, int number,
                                     char* name)
{
    if (!surface || !name)
        return -1;
    const KytEdgeRect& r = surface->logical;
    // Number 2 with left -1280, top 0, right 0 and bottom 1024 gives "[2] 1280x1024 -1280+0"; the
    // minus comes from the number itself, so only the plus has to be added.
    std::snprintf(name, SURFACE_NAME_SIZE, "[%d] %dx%d %s%d%s%d", number, r.right - r.left, r.bottom - r.top,
                  r.left >= 0 ? "+" : "", r.left, r.top >= 0 ? "+" : "", r.top);
    return 1;
}

int KytSurfaceManager_SelectSurface(KytSurfaceManager* manager, uint16_t id)
{
    if (!manager)
        return -1;
    if (manager->side != 0)
        return 1;
    KytCallback write{};
    KytProtoSurfaceMsg msg{};
    {
        // Callback and layout number are copied under the lock, which is released before Write
        // runs, so a slow Write does not hold up the receive thread.
        std::lock_guard guard(manager->lock);
        write = manager->callbacks[CB_WRITE];
        msg.layout = manager->layout;
    }
    if (!write.function) {
        KYT_LOG_W(TAG, "KytSurfaceManager_SelectSurface: no Write callback");
        return -1;
    }
    msg.msgType = KYT_SURFACE_MSG;
    msg.subtype = KYT_SURFACE_SELECT_REQUEST;
    msg.surfaceId = id;

    uint8_t buffer[SURFACE_SELECT_BUFFER];
    KytStream s{};
    KytStream_Init(&s, buffer, sizeof(buffer), false);
    KytProtoHeader header{};
    // The body writer wants a message it may change, hence the const_cast; msg is not a const
    // object, and the select branch does not alter it.
    const int written = KytProto_WriteMsg(
        &s, &header, KYT_SURFACE_MSG, 0,
        [](KytStream* stream, const void* body) {
            return KytProto_WriteSurfaceMsg(stream, static_cast<KytProtoSurfaceMsg*>(const_cast<void*>(body)));
        },
        &msg);
    KytStream_Uninit(&s);
    if (written != 1)
        return -1;
    // The bytes were framed in the local buffer, which ends with this call, so Write must send or
    // copy them before it returns.
    return KytCallback_Call<KytSurfaceWriteFn>(write, -1, manager, static_cast<const uint8_t*>(header.message),
                                               header.messageLength);
}

int KytSurfaceManager_RecvMsg(KytSurfaceManager* manager, KytStream* s)
{
    if (!manager || !s)
        return 1;
    KytProtoSurfaceMsg msg{};
    msg.msgType = KYT_SURFACE_MSG;
    // The zeroed msg demands no particular subtype. An unreadable body is logged and reported as
    // 1, so the caller does not see it as a failure.
    if (KytProto_ReadSurfaceMsg(s, &msg) != 1) {
        KYT_LOG_W(TAG, "KytSurfaceManager_RecvMsg: unreadable SURFACE message ignored");
        return 1;
    }
    CallbackIndex index = CB_LIST_REQ;
    switch (msg.subtype) {
    case KYT_SURFACE_LIST_REQUEST: {
        // Held over both changes so that no locked reader sees the list change halfway or between
        // layout and list. SetSurfaceList takes the lock again, which works only because the mutex
        // is recursive.
        std::lock_guard guard(manager->lock);
        manager->layout = msg.layout;
        KytSurfaceManager_SetSurfaceList(manager, msg.surfaces, msg.count);
        index = CB_LIST_REQ;
        break;
    }
    case KYT_SURFACE_LIST_RESPONSE:
        index = CB_LIST_RSP;
        break;
    case KYT_SURFACE_SELECT_REQUEST:
        index = CB_SELECT_REQ;
        break;
    case KYT_SURFACE_SELECT_RESPONSE:
        index = CB_SELECT_RSP;
        break;
    // Subtypes 3 and 4 end here too: they can be parsed, but they neither change the list nor
    // reach a callback.
    default:
        return 1;
    }
    KytCallback callback{};
    {
        // Only the copy is made under the lock; the callback runs without it. By then a list
        // request has already replaced the list, so OnListReq can query the manager for the new
        // one.
        std::lock_guard guard(manager->lock);
        callback = manager->callbacks[index];
    }
    return KytCallback_Call<KytSurfaceMsgFn>(callback, 1, manager, &msg);
}

// ---- Capture surface ----

struct KytSurface {
    uint32_t width = 0;
    uint32_t height = 0;
    KytSurfaceRgbBuffer rgb{};
    KytSurfacePlanes prev{};
    KytSurfacePlanes next{};
};

namespace {

// A 16-byte-aligned allocation of at least n bytes (at least one alignment unit); null when memory runs out.
uint8_t* AllocateAligned(size_t n)
{
    // Rounds up because aligned_alloc expects a multiple of the alignment: 100 bytes become 115 /
    // 16 * 16 = 112, and 0 becomes 16.
    const size_t rounded = (std::max<size_t>(n, 1) + BUFFER_ALIGNMENT - 1) / BUFFER_ALIGNMENT * BUFFER_ALIGNMENT;
    return static_cast<uint8_t*>(std::aligned_alloc(BUFFER_ALIGNMENT, rounded));
}

// One cleared block holding the Y plane and the two chroma planes behind it.
bool CreatePlanes(KytSurfacePlanes* planes, uint32_t width, uint32_t height)
{
    // Each half rounds down, so an odd last row or column has no chroma sample of its own: 5x3
    // gives 1 * 2 = 2 bytes for each chroma plane.
    const uint32_t chromaSize = (height / 2) * (width / 2);
    planes->strides[0] = width;
    planes->strides[1] = planes->strides[2] = width / 2;
    // This product is made in 32 bits and relies on the size test in KytSurface_Create. For
    // 1920x1080 it is 2073600, each chroma plane has 518400, and the block 3110400.
    planes->sizes[0] = width * height;
    planes->sizes[1] = planes->sizes[2] = chromaSize;
    const size_t total = size_t{planes->sizes[0]} + 2 * size_t{chromaSize};
    uint8_t* block = AllocateAligned(total);
    if (!block)
        return false;
    std::memset(block, 0, total);
    planes->planes[0] = block;
    planes->planes[1] = block + planes->sizes[0];
    planes->planes[2] = planes->planes[1] + chromaSize;
    return true;
}

// Frees the block; the strides and sizes stay.
void DestroyPlanes(KytSurfacePlanes* planes)
{
    // The first pointer is the start of the one allocation and the other two point inside it, so
    // only it may be freed. Clearing all three makes a second call harmless.
    std::free(planes->planes[0]);
    std::fill(std::begin(planes->planes), std::end(planes->planes), nullptr);
}

} // namespace

KytSurface* KytSurface_New()
{
    return new (std::nothrow) KytSurface();
}

void KytSurface_Free(KytSurface* surface)
{
    if (!surface)
        return;
    // The struct has no destructor, so the buffers must go before it does.
    KytSurface_Destroy(surface);
    delete surface;
}

// Only stores the numbers. Existing buffers keep their old dimensions until KytSurface_Create
// runs, so set the size first and create afterwards.
void KytSurface_SetSize(KytSurface* surface, uint32_t width, uint32_t height)
{
    if (!surface)
        return;
    surface->width = width;
    surface->height = height;
}

uint32_t KytSurface_GetWidth(KytSurface* surface)
{
    return surface ? surface->width : 0;
}

uint32_t KytSurface_GetHeight(KytSurface* surface)
{
    return surface ? surface->height : 0;
}

uint32_t KytSurface_GetRgbSize(KytSurface* surface)
{
    return surface ? surface->rgb.size : 0;
}

int KytSurface_Create(KytSurface* surface)
{
    if (!surface)
        return -1;
    // Earlier buffers go first, so a call that fails leaves the surface with none. It also nulls
    // the pointers, which the cleanup below relies on when only some allocations succeeded.
    KytSurface_Destroy(surface);
    // Worked out in 64 bits so that the test below can see a size that does not fit 32: 40000 by
    // 40000 needs 6400000000 bytes of RGB and is refused.
    const uint64_t w = surface->width;
    const uint64_t h = surface->height;
    const uint64_t rowBytes = 4 * w;
    const uint64_t stride = rowBytes + rowBytes % BUFFER_ALIGNMENT;
    // Every size is kept in 32 bits; the plane block holds w*h plus two quarter planes.
    if (stride * h > UINT32_MAX || w * h + 2 * ((h / 2) * (w / 2)) > UINT32_MAX) {
        KYT_LOG_W(TAG, "KytSurface_Create: %ux%u is too large", surface->width, surface->height);
        return -1;
    }
    surface->rgb.stride = static_cast<uint32_t>(stride);
    surface->rgb.size = static_cast<uint32_t>(stride * h);
    surface->rgb.data = AllocateAligned(surface->rgb.size);
    if (!surface->rgb.data || !CreatePlanes(&surface->prev, surface->width, surface->height) ||
        !CreatePlanes(&surface->next, surface->width, surface->height)) {
        KytSurface_Destroy(surface);
        return -1;
    }
    return 1;
}

int KytSurface_Destroy(KytSurface* surface)
{
    if (!surface)
        return 1;
    std::free(surface->rgb.data);
    surface->rgb.data = nullptr;
    DestroyPlanes(&surface->prev);
    DestroyPlanes(&surface->next);
    return 1;
}

// Copies the description, not the pixels: the data pointer is still the surface's own and ends
// with the next Create, Destroy or Free. Before Create the call still returns true, with a null
// pointer.
bool KytSurface_GetRgbBuffer(KytSurface* surface, KytSurfaceRgbBuffer* buffer)
{
    if (!surface || !buffer)
        return false;
    *buffer = surface->rgb;
    return true;
}

bool KytSurface_GetPrevBuffer(KytSurface* surface, KytSurfacePlanes* planes)
{
    if (!surface || !planes)
        return false;
    *planes = surface->prev;
    return true;
}

// A copy taken before KytSurface_UpdatePreviousFrame goes on naming the same memory, which is then
// the previous set, so fetch it again for each frame.
bool KytSurface_GetNextBuffer(KytSurface* surface, KytSurfacePlanes* planes)
{
    if (!surface || !planes)
        return false;
    *planes = surface->next;
    return true;
}

void KytSurface_UpdatePreviousFrame(KytSurface* surface)
{
    // Exchanges pointers, strides and sizes without copying pixels. The new next set still holds
    // the older frame until it is overwritten, and the RGB buffer is not touched.
    if (surface)
        std::swap(surface->prev, surface->next);
}
