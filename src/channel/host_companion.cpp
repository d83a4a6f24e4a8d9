/*
 * Keeps one companion object for each server channel of a channel host and ties its life to the
 * channel's events. The constructor registers four named callbacks with the record as their
 * context and only then loads the channels, so an event raised during loading already finds the
 * record. A callback turns the channel name into a slot, looks up the ops for that name and
 * creates, starts, frees or returns the object in the slot; the local channel has a field and
 * functions of its own. Freeing the record releases whatever the close events left behind.
 */
#include "channel/host_companion.h"

#include <cstring>
#include <new>

#include "channel/companions.h"
#include "channel/host.h"
#include "channel/local.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytChannelHost";
constexpr const char* const SERVER_CHANNELS[] = {KYT_CHANNEL_NAME_LOCAL, KYT_CHANNEL_NAME_CLIPBOARD,
                                                 KYT_CHANNEL_NAME_FILE_TRANSFER, KYT_CHANNEL_NAME_EXEC,
                                                 KYT_CHANNEL_NAME_CHAT};

// These values index both SLOT_NAMES and the companions array, so the order here and in SLOT_NAMES
// has to stay the same. A new slot goes before SLOT_COUNT, which sizes both.
enum Slot { SLOT_CLIPBOARD, SLOT_FILE_TRANSFER, SLOT_EXEC, SLOT_CHAT, SLOT_COUNT };

constexpr const char* const SLOT_NAMES[SLOT_COUNT] = {KYT_CHANNEL_NAME_CLIPBOARD, KYT_CHANNEL_NAME_FILE_TRANSFER,
                                                      KYT_CHANNEL_NAME_EXEC, KYT_CHANNEL_NAME_CHAT};

// Answers -1 for a null name, which the loop condition keeps away from strcmp, and for any name
// without a slot, the local channel among them.
int SlotOf(const char* name)
{
    for (int i = 0; name && i < SLOT_COUNT; ++i) {
        if (std::strcmp(SLOT_NAMES[i], name) == 0)
            return i;
    }
    return -1;
}

} // namespace

// base has to stay the first member: the constructor hands out its address, and
// KytChannelHostProcess_Run passes that pointer to KytChannelHostEx_Free, which casts it to the
// whole record.
struct KytChannelHostEx {
    KytChannelHostCompanion base; // {the record, its free function}: what the channel manager releases
    KytChannelHost* host;
    KytLocalChannelEx* local;
    void* companions[SLOT_COUNT]; // clipboard, file transfer, exec, chat
    int loadResult;
};

namespace {

// An empty slot is skipped, so a close event followed by the release of the whole record frees a
// companion once.
void FreeSlot(KytChannelHostEx* companion, int slot)
{
    if (!companion->companions[slot])
        return;
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(SLOT_NAMES[slot]);
    if (ops.free)
        ops.free(companion->companions[slot]);
    companion->companions[slot] = nullptr;
}

// Answers -1 only when creating a companion failed. A null name, a channel without a slot and a
// repeated open count as handled and answer 1.
int OnOpen(void* context, const char* name, int32_t, void* channel)
{
    auto* companion = static_cast<KytChannelHostEx*>(context);
    if (!companion || !name)
        return 1;
    if (std::strcmp(name, KYT_CHANNEL_NAME_LOCAL) == 0) {
        if (companion->local)
            return 1;
        companion->local = KytLocalChannelEx_New(static_cast<KytLocalChannel*>(channel));
        return companion->local ? 1 : -1;
    }
    const int slot = SlotOf(name);
    if (slot < 0)
        return 1;
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    // Chat is the one slot filled before its open event, with an object made for a null channel,
    // so it is replaced by one made for the real channel. In the other slots a second open keeps
    // the first object.
    if (slot == SLOT_CHAT)
        FreeSlot(companion, slot); // the chat companion made before the channel opened gives way
    else if (companion->companions[slot])
        return 1;
    if (!ops.create)
        return 1; // this build has no companion for it
    companion->companions[slot] = ops.create(channel, true, nullptr);
    return companion->companions[slot] ? 1 : -1;
}

int OnStart(void* context, const char* name, int32_t, void*)
{
    auto* companion = static_cast<KytChannelHostEx*>(context);
    const int slot = SlotOf(name);
    // A null name ends here too, since SlotOf turns it into -1. An exec companion is not started
    // from here even if its ops have a start function.
    if (!companion || slot < 0 || slot == SLOT_EXEC || !companion->companions[slot])
        return 1;
    const KytChannelCompanionOps ops = KytChannelCompanions_Get(name);
    if (ops.start)
        ops.start(companion->companions[slot]);
    return 1;
}

int OnClose(void* context, const char* name, int32_t, void*)
{
    auto* companion = static_cast<KytChannelHostEx*>(context);
    if (!companion || !name)
        return 1;
    if (std::strcmp(name, KYT_CHANNEL_NAME_LOCAL) == 0) {
        KytLocalChannelEx_Free(companion->local);
        // Without this reset the next open would take the local channel for one that is already
        // open, and KytChannelHostEx_Free would release the object a second time.
        companion->local = nullptr;
        return 1;
    }
    const int slot = SlotOf(name);
    if (slot >= 0)
        FreeSlot(companion, slot);
    return 1;
}

void* OnGetByName(void* context, const char* name)
{
    return KytChannelHostEx_GetCompanion(static_cast<KytChannelHostEx*>(context), name);
}

} // namespace

void* KytChannelHostEx_NewWithChannels(KytChannelHost* host, const KytChannelEntryFn* entries, int32_t count)
{
    if (!host || count < 0 || (count > 0 && !entries))
        return nullptr;
    auto* companion = new (std::nothrow) KytChannelHostEx{};
    if (!companion)
        return nullptr;
    companion->base.object = companion;
    companion->base.free = KytChannelHostEx_Free;
    companion->host = host;
    // The sharer's chat window exists before any peer opens the chat channel.
    const KytChannelCompanionOps chat = KytChannelCompanions_Get(KYT_CHANNEL_NAME_CHAT);
    if (chat.create)
        companion->companions[SLOT_CHAT] = chat.create(nullptr, true, nullptr);
    KytChannelHost_RegisterCallback(host, "Open", OnOpen, companion);
    KytChannelHost_RegisterCallback(host, "Start", OnStart, companion);
    KytChannelHost_RegisterCallback(host, "Close", OnClose, companion);
    KytChannelHost_RegisterCallback(host, "GetByName", OnGetByName, companion);
    // A failed load does not fail the call: the caller gets the record with a negative result in
    // it, which KytChannelHostProcess_Run turns into exit code 1.
    companion->loadResult = KytChannelHost_LoadChannels(host, entries, count);
    if (companion->loadResult < 0)
        KYT_LOG_E(TAG, "the server channels were not loaded (%d)", companion->loadResult);
    return &companion->base;
}

void* KytChannelHostEx_New(KytChannelHost* host)
{
    // The size matches the number of names in SERVER_CHANNELS; a sixth name needs a larger array.
    KytChannelEntryFn entries[5] = {};
    int32_t count = 0;
    for (const char* name : SERVER_CHANNELS) {
        // A name without an entry leaves no gap: with three of the five found, entries[0] to
        // entries[2] are filled and count is 3.
        if (KytChannelEntryFn entry = KytChannel_FindEntry(KytChannel_GetEntryTable(true), name))
            entries[count++] = entry;
    }
    return KytChannelHostEx_NewWithChannels(host, entries, count);
}

void KytChannelHostEx_Free(void* object)
{
    auto* companion = static_cast<KytChannelHostEx*>(object);
    if (!companion)
        return;
    // The host may be gone already (the channel manager frees it first): it is not touched here.
    KytLocalChannelEx_Free(companion->local);
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        FreeSlot(companion, slot);
    delete companion;
}

bool KytChannelHostEx_RegisterPlatformEntry(KytPlatformTable* table)
{
    // The cast changes only the pointer's type, so a caller has to cast it back to the signature
    // of KytChannelHostEx_New before calling it.
    return KytPlatform_SetEntry(table, "KytChannelHost", reinterpret_cast<KytPlatformFn>(KytChannelHostEx_New));
}

void* KytChannelHostEx_GetCompanion(KytChannelHostEx* companion, const char* name)
{
    if (!companion || !name)
        return nullptr;
    if (std::strcmp(name, KYT_CHANNEL_NAME_LOCAL) == 0)
        return companion->local;
    const int slot = SlotOf(name);
    return slot >= 0 ? companion->companions[slot] : nullptr;
}

int KytChannelHostEx_GetLoadResult(KytChannelHostEx* companion)
{
    return companion ? companion->loadResult : -1;
}
