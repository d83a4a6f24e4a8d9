/*
 * Encodes and decodes the message in which two ends state their capsets, and keeps both ends'
 * capsets in one object. The text name of a capset selects its kind, and the kind selects the
 * record, the writer, the reader and the clearing step. On sending, a list of capset pointers is
 * walked and each capset is written behind a size filled in afterwards. On receiving, each known
 * capset is read into its fixed slot in the remote records and linked once into the remote list,
 * while an unknown one is stepped over by its declared size. Writer and reader of a kind must keep
 * the same field order.
 */
#include "core/capabilities.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <type_traits>

// Both ends' records are embedded here and the role views point into the same object, so an
// instance has to stay where KytCapabilities_New made it: the views of a plain copy would still
// point into the original.
struct KytCapabilities {
    uint8_t side;
    KytCapsetList localList;
    // KytCapabilities_Recv adds pointers into remoteCapsets here, one per known kind, in order of
    // first arrival.
    KytCapsetList remoteList;
    KytCapsets localCapsets;
    KytCapsets remoteCapsets;
    // Role views: the viewer's and the sharer's capsets (local and remote on a viewer, the reverse on a sharer).
    KytCapsetList* viewerList;
    KytCapsets* viewerCapsets;
    KytCapsetList* sharerList;
    KytCapsets* sharerCapsets;
};

namespace {

// The enumerators double as indexes into KNOWN_NAMES, because KindOf casts the matching position
// to a kind: a match at index 2 is Update. Both must keep one order, with Unknown last. A new kind
// also needs its case in SlotOf, ClearSlot, WriteCapsetData and ReadCapsetData.
enum class CapsetKind { Transport, Surface, Update, Input, Mouse, Access, Network, System, Unknown };

// The known names in the order of CapsetKind.
constexpr const char* KNOWN_NAMES[] = {KYT_CAPSET_TRANSPORT, KYT_CAPSET_SURFACE, KYT_CAPSET_UPDATE,  KYT_CAPSET_INPUT,
                                       KYT_CAPSET_MOUSE,     KYT_CAPSET_ACCESS,  KYT_CAPSET_NETWORK, KYT_CAPSET_SYSTEM};

// The text of a name record: its length bytes, bounded by the area.
std::string_view NameText(const KytProtoString64& name)
{
    // A length that reaches the size of the area is cut to one byte less than the area. The length
    // and not a NUL ends the text, so a NUL inside it counts as part of the name and prevents a
    // match.
    return std::string_view(name.text, name.length < sizeof(name.text) ? name.length : sizeof(name.text) - 1);
}

CapsetKind KindOf(const KytProtoString64& name)
{
    std::string_view text = NameText(name);
    for (size_t i = 0; i < std::size(KNOWN_NAMES); ++i)
        if (text == KNOWN_NAMES[i])
            return static_cast<CapsetKind>(i);
    // An unfamiliar name is no error: the writer sends such a capset as a bare name, and
    // KytCapabilities_Recv skips it.
    return CapsetKind::Unknown;
}

// The slot of a known kind; null for Unknown.
KytCapset* SlotOf(KytCapsets* capsets, CapsetKind kind)
{
    switch (kind) {
    case CapsetKind::Transport:
        return &capsets->transport.capset;
    case CapsetKind::Surface:
        return &capsets->surface.capset;
    case CapsetKind::Update:
        return &capsets->update.capset;
    case CapsetKind::Input:
        return &capsets->input.capset;
    case CapsetKind::Mouse:
        return &capsets->mouse.capset;
    case CapsetKind::Access:
        return &capsets->access.capset;
    case CapsetKind::Network:
        return &capsets->network.capset;
    case CapsetKind::System:
        return &capsets->system.capset;
    case CapsetKind::Unknown:
        break;
    }
    return nullptr;
}

// The slot record whose first member is the capset (every known capset is the first member of its slot).
template <typename Slot> Slot* SlotRecord(KytCapset* capset)
{
    // This proves only the position of the member. The cast also needs the capset to sit in a
    // Slot, which the callers conclude from its name: a capset named KYT_CAPSET_UPDATE must be the
    // first member of a KytUpdateCapset before it is written.
    static_assert(offsetof(Slot, capset) == 0, "the capset is the slot's first member");
    return reinterpret_cast<Slot*>(capset);
}

// The code of an entry: the action code of an input action, the kind of an access-control entry.
uint16_t& CodeOf(KytInputActionEntry& entry)
{
    return entry.code;
}

// WriteCodeList sees its entries as const and takes this overload; the one returning a reference
// lets ReadCodeList assign the code.
uint16_t CodeOf(const KytInputActionEntry& entry)
{
    return entry.code;
}

uint16_t& CodeOf(KytAccessControlDef& entry)
{
    return entry.kind;
}

uint16_t CodeOf(const KytAccessControlDef& entry)
{
    return entry.kind;
}

// ---- Input action and access-control lists: {8-bit count, count entries of {16-bit code, 8-bit flags, 8-bit}} ----

template <typename List> bool WriteCodeList(KytStream* s, const List& list)
{
    // One check covers the count byte and all entries, so the writes below need none: three
    // entries take 1 + 4 * 3 = 13 bytes.
    if (!KytStream_CheckSafeWrite(s, 1 + 4 * static_cast<size_t>(list.count)))
        return false;
    KytStream_Write_UINT8(s, list.count);
    for (int i = 0; i < list.count; ++i) {
        const auto& entry = list.entries[i];
        KytStream_Write_UINT16(s, CodeOf(entry));
        KytStream_Write_UINT8(s, entry.flags);
        KytStream_Write_UINT8(s, entry.reserved);
    }
    return true;
}

template <typename List> bool ReadCodeList(KytStream* s, List* list)
{
    if (!KytStream_CheckSafeRead(s, 1))
        return false;
    uint8_t count = KytStream_Read_UINT8(s);
    // The count alone tells the bytes needed, 12 for a count of 3. When they are not there, the
    // count byte is given back and the list is still untouched.
    if (!KytStream_CheckSafeRead(s, 4 * static_cast<size_t>(count))) {
        KytStream_Rewind(s, 1);
        return false;
    }
    list->count = count;
    for (int i = 0; i < count; ++i) {
        auto& entry = list->entries[i];
        CodeOf(entry) = KytStream_Read_UINT16(s);
        entry.flags = KytStream_Read_UINT8(s);
        entry.reserved = KytStream_Read_UINT8(s);
    }
    return true;
}

// The first entry with the code wins when it occurs twice. The result points into the list, so a
// change through it changes the stored entry. A null list is accepted so that the getters' results
// can be passed in unchecked.
template <typename List> auto* FindCode(List* list, uint16_t code)
{
    using Entry = std::remove_reference_t<decltype(list->entries[0])>;
    // The deduced return type must be the same in every return statement, and a bare nullptr has
    // no pointer type to deduce, hence the cast.
    if (!list)
        return static_cast<Entry*>(nullptr);
    for (int i = 0; i < list->count; ++i)
        if (CodeOf(list->entries[i]) == code)
            return &list->entries[i];
    return static_cast<Entry*>(nullptr);
}

// ---- Capset data writers, by kind (after the name) ----

bool WriteFlags(KytStream* s, const KytCapset* capset)
{
    if (!KytStream_CheckSafeWrite(s, 4))
        return false;
    KytStream_Write_UINT32(s, capset->flags);
    return true;
}

bool WriteUpdate(KytStream* s, const KytUpdateCapset* update)
{
    // The fixed part is 4 (flags) + 1 + 1 + 2 (codec id) + 4 (effects) + 1 (count) = 13 bytes; two
    // codecs make it 13 + 2 * 8 = 29.
    if (!KytStream_CheckSafeWrite(s, 13 + KYT_CODEC_DEF_SIZE * static_cast<size_t>(update->codecCount)))
        return false;
    KytStream_Write_UINT32(s, update->capset.flags);
    KytStream_Write_UINT8(s, update->qualityMode);
    KytStream_Write_UINT8(s, update->maxFrameRate);
    KytStream_Write_UINT16(s, update->codecId);
    KytStream_Write_UINT32(s, update->desktopEffects);
    KytStream_Write_UINT8(s, update->codecCount);
    for (int i = 0; i < update->codecCount; ++i) {
        // Only the 8 known bytes are written, so the size says 8 whatever the record holds.
        KytStream_Write_UINT16(s, KYT_CODEC_DEF_SIZE);
        KytStream_Write_UINT16(s, update->codecs[i].codecId);
        KytStream_Write_UINT32(s, update->codecs[i].flags);
    }
    return true;
}

// Shared by the input and access capsets, which differ only in the list's entry type. The check
// here covers the two 32-bit fields; WriteCodeList checks the room for the list itself.
template <typename Slot> bool WriteReservedAndList(KytStream* s, const Slot* slot, const auto& list)
{
    if (!KytStream_CheckSafeWrite(s, 8))
        return false;
    KytStream_Write_UINT32(s, slot->capset.flags);
    KytStream_Write_UINT32(s, slot->reserved);
    return WriteCodeList(s, list);
}

bool WriteMouse(KytStream* s, const KytMouseCapset* mouse)
{
    if (!KytStream_CheckSafeWrite(s, 8))
        return false;
    KytStream_Write_UINT32(s, mouse->capset.flags);
    KytStream_Write_UINT8(s, mouse->mouse);
    KytStream_Write_UINT8(s, mouse->reserved1);
    KytStream_Write_UINT16(s, mouse->reserved2);
    return true;
}

// For surface, network and system capsets a flag bit decides whether a body follows the flags.
// ReadCapsetData tests the same bit in the flags it receives, so a change to one condition must be
// made in both. The capset is not const because the subtype of a surface or network body is set on
// the way.
bool WriteCapsetData(KytStream* s, KytCapset* capset, CapsetKind kind)
{
    switch (kind) {
    case CapsetKind::Transport:
        return WriteFlags(s, capset);
    case CapsetKind::Surface: {
        auto* surface = SlotRecord<KytSurfaceCapset>(capset);
        if (!WriteFlags(s, capset))
            return false;
        if (!(capset->flags & KYT_CAPSET_SURFACE_FLAG_LIST))
            return true;
        // Overwrites whatever the caller left in the record, since the reader accepts this subtype
        // only.
        surface->surfaces.subtype = KYT_SURFACE_LIST_REQUEST;
        return KytProto_WriteSurfaceMsg(s, &surface->surfaces) == 1;
    }
    case CapsetKind::Update:
        return WriteUpdate(s, SlotRecord<KytUpdateCapset>(capset));
    case CapsetKind::Input: {
        auto* input = SlotRecord<KytInputCapset>(capset);
        return WriteReservedAndList(s, input, input->actions);
    }
    case CapsetKind::Mouse:
        return WriteMouse(s, SlotRecord<KytMouseCapset>(capset));
    case CapsetKind::Access: {
        auto* access = SlotRecord<KytAccessCapset>(capset);
        return WriteReservedAndList(s, access, access->list);
    }
    case CapsetKind::Network: {
        auto* network = SlotRecord<KytNetworkCapset>(capset);
        if (!WriteFlags(s, capset))
            return false;
        if (!(capset->flags & KYT_CAPSET_FLAG_DATA))
            return true;
        network->network.subtype = KYT_NETWORK_ADDRESS_LISTS;
        return KytProto_WriteNetworkMsg(s, &network->network) == 1;
    }
    case CapsetKind::System: {
        auto* system = SlotRecord<KytSystemCapset>(capset);
        if (!WriteFlags(s, capset))
            return false;
        if (!(capset->flags & KYT_CAPSET_FLAG_DATA))
            return true;
        return KytProto_WriteSystemInfo(s, &system->info, KYT_SYSTEM_INFO_OS) == 1;
    }
    case CapsetKind::Unknown:
        break;
    }
    return true; // an unknown capset carries nothing after its name
}

// The size comes first but is known last, so a 0 holds its place until the data is written. It
// counts from its own first byte: 2 bytes of size, then the name, then the data. On failure the
// bytes written so far stay in the stream.
bool WriteCapset(KytStream* s, KytCapset* capset)
{
    const size_t start = KytStream_GetPosition(s);
    if (!KytStream_CheckSafeWrite(s, 2))
        return false;
    KytStream_Write_UINT16(s, 0); // the size, filled in below
    if (KytProto_WriteString64(s, &capset->name) != 1)
        return false;
    if (!WriteCapsetData(s, capset, KindOf(capset->name)))
        return false;
    const size_t end = KytStream_GetPosition(s);
    // 65535 is the largest total the field can state; the cast below would turn 65536 into 0.
    if (end - start > UINT16_MAX)
        return false;
    capset->size = static_cast<uint16_t>(end - start);
    KytStream_SetPosition(s, start);
    KytStream_Write_UINT16(s, capset->size);
    // Returns behind the data; from the position after the size field, the next capset would
    // overwrite this one's name.
    KytStream_SetPosition(s, end);
    return true;
}

// ---- Capset data readers, by kind (after the name); each leaves the position behind what it read ----

bool ReadFlags(KytStream* s, KytCapset* capset)
{
    if (!KytStream_CheckSafeRead(s, 4))
        return false;
    capset->flags = KytStream_Read_UINT32(s);
    return true;
}

bool ReadUpdate(KytStream* s, KytUpdateCapset* update)
{
    if (!KytStream_CheckSafeRead(s, 13))
        return false;
    update->capset.flags = KytStream_Read_UINT32(s);
    update->qualityMode = KytStream_Read_UINT8(s);
    update->maxFrameRate = KytStream_Read_UINT8(s);
    update->codecId = KytStream_Read_UINT16(s);
    update->desktopEffects = KytStream_Read_UINT32(s);
    const uint8_t count = KytStream_Read_UINT8(s);
    for (int i = 0; i < count; ++i) {
        // Checked entry by entry, because each entry states its own length and the count does not
        // give the total.
        if (!KytStream_CheckSafeRead(s, KYT_CODEC_DEF_SIZE))
            return false;
        KytCodecDef& def = update->codecs[i];
        def.size = KytStream_Read_UINT16(s);
        def.codecId = KytStream_Read_UINT16(s);
        def.flags = KytStream_Read_UINT32(s);
        // The size includes its own field: 2 + 2 + 4 = 8 is the least possible. A smaller one must
        // be refused before the subtraction below, which is unsigned and would wrap. A size of 12
        // leaves 4 extra bytes.
        if (def.size < KYT_CODEC_DEF_SIZE)
            return false;
        const size_t extra = def.size - KYT_CODEC_DEF_SIZE; // a later version's fields: skipped
        if (!KytStream_CheckSafeRead(s, extra))
            return false;
        KytStream_Seek(s, extra);
    }
    // Set only after all entries were read. The slot was cleared beforehand, so a failure halfway
    // leaves a count of 0 and no partly read list shows.
    update->codecCount = count;
    return true;
}

template <typename Slot> bool ReadReservedAndList(KytStream* s, Slot* slot, auto* list)
{
    if (!KytStream_CheckSafeRead(s, 8))
        return false;
    slot->capset.flags = KytStream_Read_UINT32(s);
    slot->reserved = KytStream_Read_UINT32(s);
    return ReadCodeList(s, list);
}

bool ReadMouse(KytStream* s, KytMouseCapset* mouse)
{
    if (!KytStream_CheckSafeRead(s, 8))
        return false;
    mouse->capset.flags = KytStream_Read_UINT32(s);
    mouse->mouse = KytStream_Read_UINT8(s);
    mouse->reserved1 = KytStream_Read_UINT8(s);
    mouse->reserved2 = KytStream_Read_UINT16(s);
    return true;
}

// KytCapabilities_Recv calls this only for a kind that has a slot in remoteCapsets, so the record
// behind the capset has the type each case casts to. The position afterwards tells the caller how
// many bytes the known fields took.
bool ReadCapsetData(KytStream* s, KytCapset* capset, CapsetKind kind)
{
    switch (kind) {
    case CapsetKind::Transport:
        return ReadFlags(s, capset);
    case CapsetKind::Surface: {
        auto* surface = SlotRecord<KytSurfaceCapset>(capset);
        if (!ReadFlags(s, capset))
            return false;
        if (!(capset->flags & KYT_CAPSET_SURFACE_FLAG_LIST))
            return true;
        surface->surfaces.subtype = KYT_SURFACE_LIST_REQUEST; // the subtype demanded
        return KytProto_ReadSurfaceMsg(s, &surface->surfaces) == 1;
    }
    case CapsetKind::Update:
        return ReadUpdate(s, SlotRecord<KytUpdateCapset>(capset));
    case CapsetKind::Input: {
        auto* input = SlotRecord<KytInputCapset>(capset);
        return ReadReservedAndList(s, input, &input->actions);
    }
    case CapsetKind::Mouse:
        return ReadMouse(s, SlotRecord<KytMouseCapset>(capset));
    case CapsetKind::Access: {
        auto* access = SlotRecord<KytAccessCapset>(capset);
        return ReadReservedAndList(s, access, &access->list);
    }
    case CapsetKind::Network: {
        auto* network = SlotRecord<KytNetworkCapset>(capset);
        if (!ReadFlags(s, capset))
            return false;
        if (!(capset->flags & KYT_CAPSET_FLAG_DATA))
            return true;
        network->network.subtype = KYT_NETWORK_ADDRESS_LISTS; // the subtype demanded
        return KytProto_ReadNetworkMsg(s, &network->network) == 1;
    }
    case CapsetKind::System: {
        auto* system = SlotRecord<KytSystemCapset>(capset);
        if (!ReadFlags(s, capset))
            return false;
        // Without the data flag the capset ends after its flags, and info keeps the cleared state
        // from ClearSlot.
        if (!(capset->flags & KYT_CAPSET_FLAG_DATA))
            return true;
        return KytProto_ReadSystemInfo(s, &system->info, KYT_SYSTEM_INFO_OS) == 1;
    }
    case CapsetKind::Unknown:
        break;
    }
    return true;
}

// Clears a slot's record before a read, so a repeated capset leaves nothing of the one before.
void ClearSlot(KytCapsets* capsets, CapsetKind kind)
{
    switch (kind) {
    case CapsetKind::Transport:
        capsets->transport = {};
        break;
    case CapsetKind::Surface:
        capsets->surface = {};
        break;
    case CapsetKind::Update:
        capsets->update = {};
        break;
    case CapsetKind::Input:
        capsets->input = {};
        break;
    case CapsetKind::Mouse:
        capsets->mouse = {};
        break;
    case CapsetKind::Access:
        capsets->access = {};
        break;
    case CapsetKind::Network:
        capsets->network = {};
        break;
    case CapsetKind::System:
        capsets->system = {};
        break;
    case CapsetKind::Unknown:
        break;
    }
}

bool Contains(const KytCapsetList* list, const KytCapset* capset)
{
    // Comparing addresses is enough: a kind has one slot per side, so an equal pointer means that
    // the kind is already listed.
    for (int i = 0; i < list->count; ++i)
        if (list->capsets[i] == capset)
            return true;
    return false;
}

} // namespace

KytCapabilities* KytCapabilities_New(uint8_t side)
{
    // The braces zero the plain members, so both lists start with a count of 0.
    auto* capabilities = new (std::nothrow) KytCapabilities{};
    if (!capabilities)
        return nullptr;
    capabilities->side = side;
    // A side other than KYT_CAPABILITIES_SHARER is treated as a viewer. The side is fixed here, as
    // the views are not set again later.
    const bool sharer = side == KYT_CAPABILITIES_SHARER;
    capabilities->viewerList = sharer ? &capabilities->remoteList : &capabilities->localList;
    capabilities->viewerCapsets = sharer ? &capabilities->remoteCapsets : &capabilities->localCapsets;
    capabilities->sharerList = sharer ? &capabilities->localList : &capabilities->remoteList;
    capabilities->sharerCapsets = sharer ? &capabilities->localCapsets : &capabilities->remoteCapsets;
    return capabilities;
}

// Null is ignored. Pointers obtained from the getters lead into this object and end with it.
void KytCapabilities_Free(KytCapabilities* capabilities)
{
    delete capabilities;
}

// Null in gives null out, here and in the next three getters, which lets the lookup functions
// below chain them without a test of their own.
KytCapsetList* KytCapabilities_GetLocalList(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->localList : nullptr;
}

KytCapsetList* KytCapabilities_GetRemoteList(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->remoteList : nullptr;
}

KytCapsets* KytCapabilities_GetLocalCapsets(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->localCapsets : nullptr;
}

KytCapsets* KytCapabilities_GetRemoteCapsets(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->remoteCapsets : nullptr;
}

KytCapset* KytCapabilities_GetLocalCapset(KytCapabilities* capabilities, const char* name)
{
    return KytCapsetList_Find(KytCapabilities_GetLocalList(capabilities), name);
}

// Null until a capset of that name has been received and listed. KytCapabilities_GetRemoteCapsets,
// in contrast, returns the records whether or not anything arrived for them.
KytCapset* KytCapabilities_GetRemoteCapset(KytCapabilities* capabilities, const char* name)
{
    return KytCapsetList_Find(KytCapabilities_GetRemoteList(capabilities), name);
}

// The access rules are the sharer's on both ends: a viewer gets the list received from the other
// side, a sharer its own local one. The list is returned even when no access capset is listed. On
// a viewer, a later access capset overwrites it in place.
KytAccessControlList* KytCapabilities_GetAccessControlList(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->sharerCapsets->access.list : nullptr;
}

// Chosen by role like the access list: received on a viewer, local on a sharer.
KytInputActionList* KytCapabilities_GetInputActionList(KytCapabilities* capabilities)
{
    return capabilities ? &capabilities->sharerCapsets->input.actions : nullptr;
}

KytAccessControlDef* KytCapabilities_GetAccessControlDef(KytCapabilities* capabilities, uint16_t kind)
{
    return FindCode(KytCapabilities_GetAccessControlList(capabilities), kind);
}

KytInputActionEntry* KytCapabilities_GetInputActionDef(KytCapabilities* capabilities, uint16_t code)
{
    return FindCode(KytCapabilities_GetInputActionList(capabilities), code);
}

// Returns 1 when the whole message was read and -1 otherwise. Capsets read before a failure stay
// in the records and in the list, and the slot being read may be partly filled. The remote list is
// not emptied first, so a kind missing from a later message keeps its earlier data.
int KytCapabilities_Recv(KytCapabilities* capabilities, KytStream* s)
{
    if (!capabilities || !s || !KytStream_CheckSafeRead(s, 5))
        return -1;
    KytStream_Seek(s, 4); // reserved
    const uint8_t count = KytStream_Read_UINT8(s);
    for (int i = 0; i < count; ++i) {
        const size_t start = KytStream_GetPosition(s);
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        const uint16_t size = KytStream_Read_UINT16(s);
        KytProtoString64 name{};
        // The name is read into a local first, because it decides which slot, if any, receives the
        // capset. An empty name is refused.
        if (KytProto_ReadString64(s, &name) != 1 || name.length == 0)
            return -1;
        const CapsetKind kind = KindOf(name);
        KytCapset* slot = SlotOf(&capabilities->remoteCapsets, kind);
        if (slot) {
            // This also resets the slot's size and name, so both are assigned after it. The size
            // kept is the one the sender declared, including any bytes skipped below.
            ClearSlot(&capabilities->remoteCapsets, kind);
            slot->size = size;
            slot->name = name;
            if (!ReadCapsetData(s, slot, kind))
                return -1;
        }
        // The declared size must cover what its fields took and stay inside the body; moving back into the
        // capset, or beyond the body, would read the same bytes again or leave the stream.
        const size_t consumed = KytStream_GetPosition(s) - start;
        // Both sides count from the size field. With start at 100 and the fields ending at 115,
        // consumed is 15, so a size of 14 fails; in a stream of length 130 a size of 31 fails too.
        // As consumed is at least 2, a size of 0 cannot pass and the loop moves forward each time.
        if (size < consumed || size > s->length - start)
            return -1;
        // Linked only after the size check, so a capset that fails for the first time never enters
        // the list. A repeated one refreshes its record and keeps its place.
        if (slot && !Contains(&capabilities->remoteList, slot))
            capabilities->remoteList.capsets[capabilities->remoteList.count++] = slot;
        // With start at 100 and a size of 20, reading goes on at 120 even if the known fields
        // ended at 115. This passes over unknown capsets and over fields appended to known ones.
        KytStream_SetPosition(s, start + size);
    }
    return 1;
}

// Stores the pointer and not a copy, so the capset must live as long as the list is used.
// Duplicates are not looked for. A full list refuses the capset before its name is touched.
bool KytCapsetList_Add(KytCapsetList* list, KytCapset* capset, const char* name)
{
    if (!list || !capset || list->count >= KYT_CAPSET_MAX_COUNT)
        return false;
    // The name written here decides how WriteCapset treats the capset, so it must fit the record
    // that holds it. It is cut to leave room for the NUL, and a null name keeps the one already
    // set.
    if (name) {
        size_t length = strnlen(name, sizeof(capset->name.text) - 1);
        std::memcpy(capset->name.text, name, length);
        capset->name.text[length] = '\0';
        capset->name.length = static_cast<uint8_t>(length);
    }
    list->capsets[list->count++] = capset;
    return true;
}

// The whole name must match, case included, and the first match wins. Null entries are passed
// over.
KytCapset* KytCapsetList_Find(KytCapsetList* list, const char* name)
{
    if (!list || !name)
        return nullptr;
    for (int i = 0; i < list->count; ++i)
        if (list->capsets[i] && NameText(list->capsets[i]->name) == name)
            return list->capsets[i];
    return nullptr;
}

// Although msg is const, the listed capsets are updated on the way: WriteCapset stores each size.
// A null entry or a capset that does not fit ends the call with -1 and leaves the earlier bytes in
// the stream.
int KytProto_WriteCapabilitiesMsg(KytStream* s, const KytProtoCapabilitiesMsg* msg)
{
    if (!s || !msg || !msg->list || !KytStream_CheckSafeWrite(s, 5))
        return -1;
    KytCapsetList* list = msg->list;
    KytStream_Write_UINT32(s, msg->reserved);
    KytStream_Write_UINT8(s, list->count);
    for (int i = 0; i < list->count; ++i)
        if (!list->capsets[i] || !WriteCapset(s, list->capsets[i]))
            return -1;
    return 1;
}

// Returns the first match as a pointer into the caller's array, or null when the id does not occur
// in the first count entries.
KytCodecDef* KytProto_FindCodecDef(KytCodecDef* definitions, size_t count, uint16_t codecId)
{
    if (!definitions)
        return nullptr;
    for (size_t i = 0; i < count; ++i)
        if (definitions[i].codecId == codecId)
            return &definitions[i];
    return nullptr;
}
