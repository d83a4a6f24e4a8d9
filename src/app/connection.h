// The viewer's road from a target to an open session window: the connect
// requests of the main window, the modal connection window with its marquee
// and Cancel button, and the connect thread that drives the session from the
// connection through handshake, negotiation, authentication and association
// up to Active. The session's questions (credentials, an untrusted
// certificate, taking over an active session) are asked on the UI thread,
// owned by the connection window: the connect thread hands each prompt to the
// UI through the seam's RunOnUiThread within the attempt's scope, and the UI
// cancels that scope before it joins the thread, so every prompt the UI can no
// longer show answers -1, which always counts as "no".
#pragma once

#include "core/proto_control.h"
#include "core/status.h"
#include "platform/ui/win_types.h"
#include "utils/event.h"

#include <cstddef>
#include <cstdint>

struct KytAuth;
struct KytGuid;
struct KytSettings;
struct KytSharee;
struct KytCert;
struct KytConnectionWindow;
struct KytMainWindow; // the main window record (app/main_window_internal.h)

// ---- Connect requests of the main window (UI thread) ----

// Connects to the target text (blanks removed) or, without one and with a
// bookmark, to what the connect window asks for. The result of
// KytMainWindow_StartSession, or -1.
int KytMainWindow_ConnectToTarget(KytMainWindow* window, const char* target, const KytGuid* bookmark);
// The single-instance guard's "OnConnect": a command line handed over by a
// second start of the program. As above.
int KytMainWindow_OnSingletonConnect(KytMainWindow* window, int argc, char** argv);
// Runs a connection attempt for the sharee (which it takes over) and opens its
// session window: 1 when a session window was opened, else -1 (the sharee is
// then freed).
int KytMainWindow_StartSession(KytMainWindow* window, KytSharee* sharee, bool interactive);

// ---- Checking a target before any name lookup ----

// What is wrong with a target text, if anything. A target is an id or host name (letters, digits, '.', '-', '_'),
// an IPv4 address, an IPv6 address (bare, or in brackets when a port follows), with an optional ":port" of 1 to
// 65535 in decimal digits.
enum class KytTargetProblem {
    None,
    Empty,       // nothing was typed (blanks only)
    NoHost,      // a port without a host (":4489", "[]:1")
    BadPort,     // a port that is not 1 to 65535 in digits ("host:", "host:0", "host:-5", "host:70000")
    BadHost,     // characters no host name or address has ("a b::", "h/st", "a:b:c")
};
// The problem of the text as typed; `cleaned` (may be null) receives the target to connect to: the text without
// leading and trailing blanks and, for an id typed in groups of digits ("123 456 789"), without the inner blanks.
KytTargetProblem KytConnectionWindow_CheckTarget(const char* text, char* cleaned, size_t size);
// The text key of the message for a problem (none for KytTargetProblem::None).
const char* KytConnectionWindow_TargetProblemKey(KytTargetProblem problem);

// ---- The connection window ----

// The record of one attempt, with its cancel and done events and a credential
// store reference; null on failure. The settings are the sharee's (borrowed).
KytConnectionWindow* KytConnectionWindow_New(KytSettings* settings, bool interactive, kyt::win::HWND owner);
void KytConnectionWindow_SetAuthType(KytConnectionWindow* connection, uint32_t type);
// Stores the sharee and its authentication object and registers the flow's
// callbacks on both.
void KytConnectionWindow_SetSharee(KytConnectionWindow* connection, KytSharee* sharee);
// Runs the attempt: 1 Active reached, 0 cancelled, negative failed.
int KytConnectionWindow_Run(KytConnectionWindow* connection);
void KytConnectionWindow_Free(KytConnectionWindow* connection);
// The number of connection records that exist (UI thread).
int KytConnectionWindow_GetCount();

// ---- The steps of an attempt (callable without the window) ----

// The connect thread's work: KytSharee_ConnectUrl with the connect time-out,
// then protocol steps every event or at most 1000 ms until Active (1), Final
// (0 when cancelled, else -1) or a cancel (0).
int KytConnectionWindow_RunProtocol(KytSharee* sharee, const char* target, kyt_event cancel);
constexpr uint32_t KYT_CONNECTION_STEP_TIMEOUT = 1000; // ms

// The failure rule: -1 (no new pass) for the account statuses that another
// password cannot mend, else 1 (another pass).
int KytConnectionWindow_FailureRule(KytStatus status);
// The types of the offered order (SRP, SRD, PFP) that the authentication
// supports; their count.
size_t KytConnectionWindow_OfferedTypes(const KytAuth* auth, uint8_t* types, size_t capacity);
// The verdict on an untrusted certificate from the prompt's result: only
// Accept (1) trusts (1); every other result refuses (0).
int KytConnectionWindow_CertificateVerdict(int promptResult);

// The record's state as the tests read it.
uint32_t KytConnectionWindow_GetFailures(const KytConnectionWindow* connection);
uint32_t KytConnectionWindow_GetAuthType(const KytConnectionWindow* connection);
kyt::win::HWND KytConnectionWindow_GetHandle(const KytConnectionWindow* connection);
