// The exec channel companion's session events as window messages. The companion calls its named callbacks on the
// thread that starts an execution ("OnSessionCreated", inside KytExecChannelEx_Execute) and on the exec channel's
// thread (the others); these handlers only post, to the window whose handle the execution was started with as its
// context, so that the events of a window's own executions reach that window on the UI thread:
//   KYT_EXEC_MSG_CREATED    lParam: the KytExecSession
//   KYT_EXEC_MSG_RESULT     lParam: the result status (32-bit signed)
//   KYT_EXEC_MSG_OUTPUT     lParam: a KytExecOutputRecord the receiver frees with KytExecOutputRecord_Free
//   KYT_EXEC_MSG_ABORTED    lParam: the status
//   KYT_EXEC_MSG_CANCELLED  lParam: the status
// wParam holds the execution id in its low 16 bits. An event of an execution without a context window is dropped,
// as is one whose post fails (the record is freed then).
#pragma once

#include "app/exec_sessions_window.h"
#include "platform/ui/win_types.h"

#include <cstdint>

struct KytExecChannelEx;

// The same messages as the exec sessions window routes to the window an execution belongs to.
constexpr kyt::win::UINT KYT_EXEC_MSG_CREATED = KYT_EXEC_MSG_SESSION_CREATED;
constexpr kyt::win::UINT KYT_EXEC_MSG_RESULT = KYT_EXEC_MSG_SESSION_RESULT;
constexpr kyt::win::UINT KYT_EXEC_MSG_OUTPUT = KYT_EXEC_MSG_SESSION_OUTPUT;
constexpr kyt::win::UINT KYT_EXEC_MSG_ABORTED = KYT_EXEC_MSG_SESSION_ABORTED;
constexpr kyt::win::UINT KYT_EXEC_MSG_CANCELLED = KYT_EXEC_MSG_SESSION_CANCELLED;

// Registers the five handlers on the companion (replacing what was registered under those names). Null is ignored.
void KytExecEvents_RouteToContextWindows(KytExecChannelEx* companion);
