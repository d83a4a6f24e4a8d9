// The main window's client-control server and the proxy slots it fills (broker identity, closing the application,
// starting and stopping a viewer session), through which the local automation interface acts on the application.
// UI thread: New at the window's creation, Start as its last start-up step, Free first in its teardown.
#pragma once

struct KytMainWindow;

// Makes the scope, the proxy with slots 1-4 and the server (not started); false when one of them cannot be made.
bool KytMainWindow_NewClientControl(KytMainWindow* window);
// Starts the server; false when it cannot listen.
bool KytMainWindow_StartClientControl(KytMainWindow* window);
// Cancels the waits of running slots, frees the server (after its worker ended), then the proxy and the scope.
void KytMainWindow_FreeClientControl(KytMainWindow* window);
