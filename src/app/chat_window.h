// The chat window of a session: the transcript (a chat box) above a message
// box and a Send button, the user interface of a chat companion
// (KytChatChannelEx). The application installs it as the chat window hooks
// (KytChatWindow_InstallHooks); the companion then makes it with
// KytChatWindow_New and destroys it with KytChatWindow_Destroy
// (channel/chat/chat_window.h).
//
// The window is built hidden. Until the peer's sync arrives the transcript
// holds a waiting notice ("Chat is not available" without a chat channel) and
// typing is disabled; the sync clears the transcript and enables the message
// box. A text from the peer is appended and shows the window; a name change
// appends a notice with the peer's new name; the companion's "OnShow" shows
// the window. Send (the button, or Return in the message box) sends a text
// that is not only white space, at most 512 characters: on success it is
// appended as the own message and the box is emptied, on failure an error
// notice is appended and the text stays. Closing only hides the window. A
// click on a link in the transcript opens it with the desktop's opener
// (xdg-open, started with an argument vector), for http and https addresses
// only: a peer's text cannot make this side open a file or another scheme.
//
// Threads: the window and its elements live on the UI thread. New and
// Destroy may be called from any thread: off the UI thread New queues the
// building there and answers at once, Destroy waits until no UI-thread call
// into the companion is running, then the native window is destroyed on the
// UI thread; after Destroy returns the window never calls the companion. The
// companion's callbacks (its chat worker's thread) only post to the window;
// a text's copy travels with its message. The peer's name is shown with
// control characters replaced by '?'.
#pragma once

#include "platform/ui/win_types.h"

struct KytChatWindow;
class KytUiChatBox;
class KytUiTextBox;
class KytUiButton;

// Installs the chat window hooks process-wide (idempotent).
void KytChatWindow_InstallHooks();

// What a test reaches of a built window (UI thread); false before the window
// is built or after it is gone.
struct KytChatWindowView {
    kyt::win::HWND window;
    KytUiChatBox* transcript;
    KytUiTextBox* message;
    KytUiButton* send;
};
bool KytChatWindow_GetView(KytChatWindow* window, KytChatWindowView* view);

// How a clicked link is opened: by default xdg-open; a test may put its own
// function (null restores the default). Called on the UI thread with a web
// address only.
using KytChatWindowOpener = bool (*)(void* user, const char* address);
void KytChatWindow_SetOpener(KytChatWindowOpener opener, void* user);
