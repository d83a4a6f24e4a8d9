// The main window's invitations: the invite command's share-mode invitation window, held from its first run until
// an invitation login succeeds or the main window ends, and the open-invitation command's window. The sharing
// server's threads ask whether an invitation is held, take its password for a viewer that logs in with an
// invitation ("inv+" user names), and let the window go once such a login succeeded (an invitation admits one
// session). The invitation's password stays in memory only and is never logged.
#pragma once

#include <string>

struct KytInvitation;
struct KytMainWindow;

// The invite command (sharing role): creates and holds the share-mode window on the first call, then runs it.
// UI thread.
void KytMainWindow_CreateInvitation(KytMainWindow* window);
// The share-mode window's "OnNewInvitation": the sharing server takes the invitation's password for its login from
// now on; in service mode the service is handed it too. Answers 1. UI thread.
int KytMainWindow_OnNewInvitation(KytMainWindow* window, KytInvitation* invitation);
// The open-invitation command (viewer role): an open-mode window for this run. UI thread.
void KytMainWindow_OpenInvitation(KytMainWindow* window);
// The id an invitation of this machine carries: the broker's id while it knows this machine, else the address the
// Source ID box shows. UI thread; the invitation's worker reads it.
void KytMainWindow_SetInvitationTarget(KytMainWindow* window, const std::string& target);
// Any thread: whether an invitation window is held, and the password of its current invitation (false and
// nothing written when there is none).
bool KytMainWindow_HoldsInvitation(KytMainWindow* window);
bool KytMainWindow_GetInvitationPassword(KytMainWindow* window, std::string& password);
// Any thread: an invitation login succeeded; the held window is told to close and forgotten.
void KytMainWindow_InvitationUsed(KytMainWindow* window);
// The main window ends: the held window goes with it. UI thread.
void KytMainWindow_DropInvitation(KytMainWindow* window);
