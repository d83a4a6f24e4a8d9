/*
 * Converts mouse messages between their stream form and a message record, with a subtype byte and
 * a flags byte ahead of a body chosen by the subtype. Cursor bodies carry a fixed head, three
 * block lengths in a 16-bit or 32-bit form, then the blocks themselves. Reading a cursor allocates
 * its blocks, which the receiver of the record releases with the free function here. Sizes are
 * checked against the stream before each group of fields is read or written.
 */
#include "core/mouse.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Two single bytes and five 16-bit fields.
constexpr size_t CURSOR_HEAD_SIZE = 12;  // format to height
constexpr size_t SMALL_LENGTHS_SIZE = 6; // three 16-bit lengths
constexpr size_t LARGE_LENGTHS_SIZE = 12;
constexpr uint32_t SMALL_LENGTH_MAX = 0xFFFF;
// The platform's capture hands over the record as is: a 24-byte head, then the three block pointers.
static_assert(offsetof(KytMouseCursorDef, mask) == 24, "cursor head layout");

// ---- Cursor definition on the wire ----

int ReadCursor(KytStream* s, KytMouseCursorDef* out)
{
    if (!KytStream_CheckSafeRead(s, CURSOR_HEAD_SIZE))
        return -1;
    // Zeroed so that a failure part way can free all three pointers, and filled locally so that
    // the caller's record changes only on success.
    KytMouseCursorDef cursor{};
    cursor.format = KytStream_Read_UINT8(s);
    cursor.flags = KytStream_Read_UINT8(s);
    cursor.reserved = KytStream_Read_UINT16(s);
    cursor.hotspotX = KytStream_Read_UINT16(s);
    cursor.hotspotY = KytStream_Read_UINT16(s);
    cursor.width = KytStream_Read_UINT16(s);
    cursor.height = KytStream_Read_UINT16(s);
    uint32_t* lengths[] = {&cursor.maskLength, &cursor.colorLength, &cursor.imageLength};
    uint8_t** blocks[] = {&cursor.mask, &cursor.color, &cursor.image};
    // The sender's flag alone selects the width of the lengths; reading the wrong form would shift
    // everything after it.
    if (cursor.flags & KYT_MOUSE_CURSOR_FLAG_LARGE) {
        if (!KytStream_CheckSafeRead(s, LARGE_LENGTHS_SIZE))
            return -1;
        for (uint32_t* length : lengths)
            *length = KytStream_Read_UINT32(s);
    } else {
        if (!KytStream_CheckSafeRead(s, SMALL_LENGTHS_SIZE))
            return -1;
        for (uint32_t* length : lengths)
            *length = KytStream_Read_UINT16(s);
    }
    for (size_t i = 0; i < std::size(blocks); ++i) {
        const size_t n = *lengths[i];
        // Checked before allocating, so a length larger than the remaining data never reaches
        // malloc. Blocks already read are freed on failure.
        if (!KytStream_CheckSafeRead(s, n)) {
            KytProto_FreeMouseCursorDef(&cursor);
            return -1;
        }
        // An empty block keeps a null pointer, which the writer accepts for a length of 0.
        if (n == 0)
            continue;
        *blocks[i] = static_cast<uint8_t*>(std::malloc(n));
        if (!*blocks[i]) {
            KytProto_FreeMouseCursorDef(&cursor);
            return -1;
        }
        KytStream_Read(s, *blocks[i], n);
    }
    *out = cursor;
    return 1;
}

// May set the large flag in the caller's record, which is why the cursor isn't const. A large flag
// already set is kept even for a small cursor.
int WriteCursor(KytStream* s, KytMouseCursorDef* cursor)
{
    const uint32_t lengths[] = {cursor->maskLength, cursor->colorLength, cursor->imageLength};
    const uint8_t* blocks[] = {cursor->mask, cursor->color, cursor->image};
    size_t total = CURSOR_HEAD_SIZE;
    bool longBlock = false;
    for (size_t i = 0; i < std::size(blocks); ++i) {
        // A length without its block is refused before any part of the cursor is written.
        if (lengths[i] && !blocks[i])
            return -1;
        longBlock = longBlock || lengths[i] > SMALL_LENGTH_MAX;
        total += lengths[i];
    }
    // A length cut to 16 bits would desynchronise the reader, so a long block forces the large form as well.
    if (cursor->width > KYT_MOUSE_CURSOR_SMALL_MAX_SIZE || cursor->height > KYT_MOUSE_CURSOR_SMALL_MAX_SIZE ||
        longBlock)
        cursor->flags |= KYT_MOUSE_CURSOR_FLAG_LARGE;
    // Taken after the flag is final, so the size, the flags byte and the width of the lengths
    // agree. Blocks of 128, 0 and 70000 bytes take the large form: 12 + 12 + 70128 = 70152 bytes.
    const bool large = cursor->flags & KYT_MOUSE_CURSOR_FLAG_LARGE;
    total += large ? LARGE_LENGTHS_SIZE : SMALL_LENGTHS_SIZE;
    if (!KytStream_CheckSafeWrite(s, total))
        return -1;
    KytStream_Write_UINT8(s, cursor->format);
    KytStream_Write_UINT8(s, cursor->flags);
    KytStream_Write_UINT16(s, cursor->reserved);
    KytStream_Write_UINT16(s, cursor->hotspotX);
    KytStream_Write_UINT16(s, cursor->hotspotY);
    KytStream_Write_UINT16(s, cursor->width);
    KytStream_Write_UINT16(s, cursor->height);
    for (uint32_t length : lengths) {
        if (large)
            KytStream_Write_UINT32(s, length);
        else
            KytStream_Write_UINT16(s, static_cast<uint16_t>(length));
    }
    for (size_t i = 0; i < std::size(blocks); ++i)
        KytStream_Write(s, blocks[i], lengths[i]);
    return 1;
}

} // namespace

int KytProto_ReadMouseMsg(KytStream* s, KytProtoMouseMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    switch (subtype) {
    case KYT_MOUSE_MSG_POSITION: {
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        const uint16_t x = KytStream_Read_UINT16(s);
        msg->y = KytStream_Read_UINT16(s);
        msg->x = x;
        break;
    }
    case KYT_MOUSE_MSG_CURSOR:
        // Overwrites the record's block pointers without freeing them, so a reused record must
        // have its cursor freed first.
        if (ReadCursor(s, &msg->cursor) != 1)
            return -1;
        break;
    case KYT_MOUSE_MSG_MODE:
    case KYT_MOUSE_MSG_STATE:
        if (!KytStream_CheckSafeRead(s, 1))
            return -1;
        (subtype == KYT_MOUSE_MSG_MODE ? msg->mode : msg->state) = KytStream_Read_UINT8(s);
        break;
    // An unknown subtype still succeeds, with its body left unread in the stream.
    default:
        break;
    }
    // Stored only once the body has been read, so a failed read leaves the record as it was.
    msg->subtype = subtype;
    msg->flags = flags;
    return 1;
}

int KytProto_WriteMouseMsg(KytStream* s, KytProtoMouseMsg* msg)
{
    if (!s || !msg)
        return -1;
    // Every subtype but the cursor has a fixed size: room for the largest of them up front.
    if (!KytStream_CheckSafeWrite(s, 6))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    switch (msg->subtype) {
    case KYT_MOUSE_MSG_POSITION:
        KytStream_Write_UINT16(s, msg->x);
        KytStream_Write_UINT16(s, msg->y);
        return 1;
    case KYT_MOUSE_MSG_CURSOR:
        // Checks its own room, since a cursor's size varies. On failure the subtype and flags
        // bytes are already in the stream, so the caller can't send what it holds.
        return WriteCursor(s, &msg->cursor);
    case KYT_MOUSE_MSG_MODE:
        KytStream_Write_UINT8(s, msg->mode);
        return 1;
    case KYT_MOUSE_MSG_STATE:
        KytStream_Write_UINT8(s, msg->state);
        return 1;
    default:
        return 1;
    }
}

void KytProto_FreeMouseCursorDef(KytMouseCursorDef* cursor)
{
    if (!cursor)
        return;
    std::free(cursor->mask);
    std::free(cursor->color);
    std::free(cursor->image);
    // Cleared so that a second call on the same record does nothing; the record itself stays with
    // the caller.
    cursor->mask = cursor->color = cursor->image = nullptr;
    cursor->maskLength = cursor->colorLength = cursor->imageLength = 0;
}
