/*
 * Takes the exec companion on construction and releases it on destruction: a fixed companion comes
 * first, then the link's session, then the one sessionOf names.
 */
#include "app/exec_link.h"

#include "channel/channel.h"
#include "channel/companions.h"

KytExecUse::KytExecUse(const KytExecLink& link)
{
    if (link.companion) {
        companion_ = link.companion;
    } else {
        KytShareeEx* session = link.session;
        if (!session && link.sessionOf)
            session = link.sessionOf(link.user);
        if (!session)
            return;
        companion_ = static_cast<KytExecChannelEx*>(KytShareeEx_AcquireCompanion(session, KYT_CHANNEL_NAME_EXEC));
        if (!companion_)
            return;
        // Set only after a successful acquire, so the destructor releases nothing else.
        session_ = session;
    }
    if (link.onUse)
        link.onUse(link.user, companion_);
}

KytExecUse::~KytExecUse()
{
    if (session_)
        KytShareeEx_ReleaseCompanion(session_, KYT_CHANNEL_NAME_EXEC);
}
