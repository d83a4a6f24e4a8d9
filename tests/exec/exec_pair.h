// Two exec channels joined back to back in one process, each with its companion: the viewing end's companion
// starts executions, the sharing end's runs them with the in-process exec service (real processes). Messages go
// straight from one end's send to the other's receive; the channels' own threads do the rest. The access check
// of both ends allows exec only.
#pragma once

#include "channel/channel.h"
#include "channel/exec/exec_channel_ex.h"

#include <cstdint>

namespace kyt_test {

class ExecPair {
public:
    // One end of the pair: its entry-point table first, so that the table is the end.
    struct End {
        KytChannelEntryPoints ep{};
        bool server = false;
        End* peer = nullptr;
        KytChannelInitEventFn entry = nullptr;
        KytExecChannel* channel = nullptr;
        KytChannelOpenEventFn event = nullptr;
    };

    // Both channels created, their companions made and both started.
    ExecPair();
    // Stopped, companions freed and channels destroyed.
    ~ExecPair();
    ExecPair(const ExecPair&) = delete;
    ExecPair& operator=(const ExecPair&) = delete;

    // Polls until the viewing end finished its key exchange (at most a minute).
    bool WaitNegotiated();
    // Polls until the viewing end knows the styles the sharing end offers (at most a minute).
    bool WaitCapabilities();

    End viewerEnd;
    End sharerEnd;
    KytExecChannelEx* viewer = nullptr;
    KytExecChannelEx* sharer = nullptr;

private:
    static void Event(End* end, uint32_t event);
};

} // namespace kyt_test
