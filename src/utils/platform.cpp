/*
 * Holds a table of replaceable entry points that are set and read by name and called through typed
 * wrappers. Callers may pass their own table, and null selects the process-wide one. An entry has
 * to be set before its wrapper does anything: with an empty slot the wrappers return null or -1,
 * or do nothing.
 */
#include "utils/platform.h"

#include <cstring>
#include <type_traits>

namespace {

KytPlatformTable g_table{}; // the process-wide table, empty until start-up fills it

KytPlatformTable& Pick(KytPlatformTable* table)
{
    return table ? *table : g_table;
}

// Calls visit(slot) with the entry of that name; FALSE for an unknown name.
template <typename Visit> bool VisitEntry(KytPlatformTable& table, const char* name, Visit&& visit)
{
    if (!name)
        return false;
    if (std::strcmp(name, "KytSystem") == 0)
        visit(table.systemNew);
    else if (std::strcmp(name, "KytChannelHost") == 0)
        visit(table.channelHostNew);
    else if (std::strcmp(name, "KytSystemHostServerNew") == 0)
        visit(table.systemHostServerNew);
    else if (std::strcmp(name, "KytSystemHostServerListen") == 0)
        visit(table.systemHostServerListen);
    else if (std::strcmp(name, "KytSystemHostServerFree") == 0)
        visit(table.systemHostServerFree);
    else if (std::strcmp(name, "KytServerNew") == 0)
        visit(table.serverNew);
    else
        return false;
    return true;
}

} // namespace

// Storing null empties the slot and still returns true; false means only that the name is null or
// unknown.
bool KytPlatform_SetEntry(KytPlatformTable* table, const char* name, KytPlatformFn function)
{
    return VisitEntry(Pick(table), name, [function](auto& slot) {
        // Casts to the slot's own type without checking the signature, so the function must really
        // have that type, or calling it through the wrapper is undefined behaviour.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(function);
    });
}

KytPlatformFn KytPlatform_GetEntry(KytPlatformTable* table, const char* name)
{
    KytPlatformFn function = nullptr;
    // The result of the visit is dropped, so an unknown name and an empty slot both give null. The
    // generic pointer must be cast back to its real type before a call.
    VisitEntry(Pick(table), name, [&function](auto& slot) { function = reinterpret_cast<KytPlatformFn>(slot); });
    return function;
}

KytSystem* KytPlatform_SystemNew(KytPlatformTable* table)
{
    auto hook = Pick(table).systemNew;
    return hook ? hook() : nullptr;
}

void* KytPlatform_ChannelHostNew(KytPlatformTable* table, KytChannelHost* host)
{
    auto hook = Pick(table).channelHostNew;
    return hook ? hook(host) : nullptr;
}

KytSystemHostServer* KytPlatform_SystemHostServerNew(KytPlatformTable* table, bool flag)
{
    auto hook = Pick(table).systemHostServerNew;
    return hook ? hook(flag) : nullptr;
}

int KytPlatform_SystemHostServerListen(KytPlatformTable* table, KytSystemHostServer* server)
{
    auto hook = Pick(table).systemHostServerListen;
    // A missing hook reports -1, which a caller cannot tell from a hook that returns -1 itself.
    return hook ? hook(server) : -1;
}

void KytPlatform_SystemHostServerFree(KytPlatformTable* table, KytSystemHostServer* server)
{
    auto hook = Pick(table).systemHostServerFree;
    if (hook)
        hook(server);
}
