/*
 * Holds the process-wide broker and recorder tables and supplies the broker used until another is
 * set. The default broker hands out the addresses of two static objects as opaque non-null
 * handles, which its own functions never read through. Both pointers are atomic, so a table may be
 * swapped while other threads fetch it; the table itself is not copied and must outlive its use.
 */
#include <atomic>

#include "session/broker.h"
#include "session/recorder.h"

namespace {

struct PlaceholderSession {
    int unused;
};

PlaceholderSession placeholderSession;
int placeholderVaz;

KytVazSession* SessionNew(KytVaz*)
{
    return reinterpret_cast<KytVazSession*>(&placeholderSession);
}

KytVaz* SessionGetVaz(KytVazSession*)
{
    return reinterpret_cast<KytVaz*>(&placeholderVaz);
}

int VazWait(KytVaz*, uint32_t, kyt_event)
{
    return 1;
}

int SessionInitiate(KytVazSession*, const char*, uint32_t, kyt_event)
{
    return KYT_VAZ_PEER_NOT_FOUND;
}

KytTransport* SessionGetTransport(KytVazSession*)
{
    return nullptr;
}

void SessionGetTargetPeerId(KytVazSession*, KytGuid* id)
{
    KytGuid_SetNil(id);
}

uint32_t Zero(KytVazSession*)
{
    return 0;
}

uint32_t VazGetVersion(KytVaz*)
{
    return 0;
}

void SessionNothing(KytVazSession*)
{
}

void VazNothing(KytVaz*)
{
}

// Filled by position, so the order must follow the fields of KytShareeBroker: the two Zero entries
// are the session's versions, and the paired no-ops are release and free, then add-reference and
// release.
const KytShareeBroker DEFAULT_BROKER{
    SessionNew, SessionGetVaz, VazWait,       SessionInitiate, SessionGetTransport, SessionGetTargetPeerId,
    Zero,       Zero,          VazGetVersion, SessionNothing,  SessionNothing,      VazNothing,
    VazNothing,
};

std::atomic<const KytShareeBroker*> broker{&DEFAULT_BROKER};
std::atomic<const KytShareeRecorder*> recorder{nullptr};

} // namespace

void KytShareeBroker_Set(const KytShareeBroker* table)
{
    broker = table ? table : &DEFAULT_BROKER;
}

const KytShareeBroker* KytShareeBroker_Get()
{
    return broker;
}

void KytShareeRecorder_Set(const KytShareeRecorder* table)
{
    recorder = table;
}

const KytShareeRecorder* KytShareeRecorder_Get()
{
    return recorder;
}
