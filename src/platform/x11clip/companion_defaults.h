// The application's channel companions, registered in one place: the X11 clipboard companion for "KytClipboard", the
// transfer companion for "KytFileTransfer", the chat companion for "KytChat" and the exec companion for "KytExec".
#pragma once

// Registers the companion operations of every channel that has one with KytChannelCompanions_Set; 1 when all were
// registered. Safe to call more than once. Without an X display the clipboard companion cannot be made: its create
// operation then logs that and returns null, and the clipboard channel runs without one.
int KytChannelCompanions_RegisterDefaults();
// Registers the clipboard companion's operations alone; 1 when registered.
int KytChannelCompanions_RegisterClipboard();
// Registers what the sharing end needs to serve transfers and executions: the transfer companion for the sharing
// end only (the viewer's end gets one once there are transfer windows to show what arrives) and the exec
// companion; 1 when both were registered.
int KytChannelCompanions_RegisterSharing();
// Registers the chat companion for both ends (the window it shows comes through the chat window hooks); 1 when
// registered.
int KytChannelCompanions_RegisterChat();
