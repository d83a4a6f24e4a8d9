// The clipboard companion on X11 (KytClipboardChannelEx): joins one clipboard channel end to the CLIPBOARD
// selection of an X display. It watches the selection's owner through XFixes and announces the formats of a new
// owner to the peer; when the peer announces formats it takes the selection with an invisible window of its own
// connection and fetches the bytes of a format from the peer only when an X client asks for them (a blocking fetch
// of at most KYT_CLIPBOARD_FETCH_TIMEOUT_MS); it answers the peer's data requests from the selection, with INCR
// transfers for large data both ways. Its thread serves the channel's queue and runs every handler.
//
// Formats and X targets: CF_UNICODETEXT is UTF8_STRING and "text/plain;charset=utf-8" (UTF-16LE with a NUL on the
// wire), CF_TEXT is STRING and TEXT (with a NUL on the wire), CF_DIB is image/bmp (the bitmap without its file
// header on the wire), the registered format "PNG" is image/png, "HTML Format" is text/html (with the fragment
// header on the wire); any other MIME target travels untouched as a registered format of its own name.
#pragma once

#include <cstdint>

#include "channel/clipboard/clipboard.h"

struct KytClipboardChannelEx;

// How long an X client's paste waits for the peer's data, and a fetch from the local selection waits for its owner.
constexpr uint32_t KYT_CLIPBOARD_FETCH_TIMEOUT_MS = 30000;
// Registered formats get ids from here on: this base plus the X atom of the format's name.
constexpr uint32_t KYT_CLIPBOARD_REGISTERED_BASE = 0xC000;

// A companion on the display named by DISPLAY, or on the named display; null for a null channel or when the
// display cannot be opened. It installs its handlers in the channel and points the channel's context at itself.
KytClipboardChannelEx* KytClipboardChannelEx_New(KytClipboardChannel* channel);
KytClipboardChannelEx* KytClipboardChannelEx_NewForDisplay(KytClipboardChannel* channel, const char* display);
// Starts the companion's thread unless it runs; 1, or -1 when the thread cannot be created.
int KytClipboardChannelEx_Start(KytClipboardChannelEx* companion);
// The session window gained or lost the keyboard focus (the client end may touch the local clipboard only while it
// has it; the server end always has it). Gaining it announces a clipboard that changed in the meantime.
void KytClipboardChannelEx_SetFocus(KytClipboardChannelEx* companion);
void KytClipboardChannelEx_KillFocus(KytClipboardChannelEx* companion);
bool KytClipboardChannelEx_HasFocus(KytClipboardChannelEx* companion);
// Stops and joins the thread, withdraws the selection and closes the display; the channel itself is left alone.
void KytClipboardChannelEx_Free(KytClipboardChannelEx* companion);
// Announces the formats of the current selection owner to the peer; on the companion's thread only. 1 when sent.
int KytClipboardChannelEx_SendFormatList(KytClipboardChannelEx* companion);
// The number of selection owner changes seen (the clipboard's sequence number).
uint32_t KytClipboardChannelEx_GetSequenceNumber(KytClipboardChannelEx* companion);
