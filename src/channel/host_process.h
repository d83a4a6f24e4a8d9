// The channel host process ("DrexHost"): a standalone channel host that dials the control channel of the session's
// channel manager, loads the server channels through the host companion and runs until the manager goes away or
// the process is told to end (SIGTERM, SIGINT).
//
// Command line: DrexHost [--owner NAME] [--control URL]. Without --control the control channel is the IPC object
// "drex_control_channels" of NAME, or of this user's session when no owner is given.
#pragma once

#include <cstdint>

#include "channel/channel.h"

// Runs the process; entries null loads the build's server channels. Returns the exit code: 0 after a clean end, 1
// when the host could not start or load, 2 for a bad command line.
int KytChannelHostProcess_Run(int argc, char** argv, const KytChannelEntryFn* entries, int32_t count);
