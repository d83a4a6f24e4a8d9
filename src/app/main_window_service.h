// The main window in service mode: while the unattended service runs, it hosts this machine's sessions and the
// window follows it through the service-control client (services/service_control.h). The window keeps copies of
// the service's channel, sharer and access-control states, shows the service's broker state, and hands the user's
// settings and actions to it.
//
// Contract:
// - KytMainWindow_StartServiceMode takes the process's service client, registers the window's eight handlers (in
//   the order "OnVazStateChange", "OnChannelStateChange", "OnAccessControlStateChange", "OnSharerStateChange",
//   "OnClientBrandingChange", "OnPfpNegotiate", "OnConnect", "OnDisconnect") and connects; the service may come
//   up, go away and come back while the window lives. False when a copy or the client cannot be made.
// - The handlers run on the client's threads: they touch the copies under one lock and reach the window only by
//   posting its private messages (broker state 34769, sharing 34770/34771, paused 34772, health check 34775,
//   branding 34777). The copies are read on the UI thread through the functions below.
// - KytMainWindow_StopServiceMode ends the client's requests (a fetch under way ends at once, so closing the
//   window waits for no request's time-out), ends the worker, drops the window's reference on the client (the
//   application's only one; should another remain, the handlers are unregistered) and frees the copies. No
//   handler runs after it returns. Safe without a service mode.
#pragma once

#include <cstdint>
#include <string>

struct KytMainWindow;

// Whether the window is to run in service mode: the unattended service ran when the process's single-instance
// guard was made (KytSingleton_HasServiceInstance; a guard made here for the call when none is held).
bool KytMainWindow_ServiceRuns();
bool KytMainWindow_StartServiceMode(KytMainWindow* window);
void KytMainWindow_StopServiceMode(KytMainWindow* window);

// The service's sharing and paused flags as last reported (false, false without service mode).
bool KytMainWindow_ServiceIsSharing(KytMainWindow* window, bool* paused);
// The copy's state of a channel: 7 (invalid channel) when the service never told it, or without service mode.
int32_t KytMainWindow_ServiceChannelState(KytMainWindow* window, const char* name);
// The copy's flags of an access-control item; -1 when the service never told it, or without service mode.
int KytMainWindow_ServiceAccessFlags(KytMainWindow* window, uint16_t kind);
// The service's broker id and URL of its last state ("" before one).
std::string KytMainWindow_ServiceVazId(KytMainWindow* window);
std::string KytMainWindow_ServiceVazUrl(KytMainWindow* window);
