// The branding archive's items: its "manifest.json" names replacement texts,
// language files, icons, images and colours, each looked up by a dotted path
// ("strings", "languages.<code>", "icons.<name>", "images.<name>",
// "colors.<name>"). The manifest and the archive are untrusted: a missing,
// mistyped or unreadable item answers none (or -1) and leaves the caller with
// its default; only a missing or invalid manifest fails the whole archive.
// Log lines go to the logger "KytResourceArchive".
#pragma once

#include "platform/ui/gdi.h"
#include "utils/archive.h"

#include <cstddef>

struct KytResourceArchive;

// Reads and parses "manifest.json" of the archive (which stays the
// caller's). Null without archive, without a readable manifest ("archive does
// not contain a valid manifest") or when it does not parse ("archive manifest
// is not valid").
KytResourceArchive* KytResourceArchive_Init(KytArchive* archive);
// Frees the parsed manifest and the wrapper, not the archive; null does nothing.
void KytResourceArchive_Free(KytResourceArchive* resources);
// The "strings" item as a new JSON text (free()); its length with the
// terminating zero, or -1 when there is none.
int KytResourceArchive_GetStrings(KytResourceArchive* resources, char** text);
// The archive file named by "languages.<language>", read as a new text
// (free()); what the archive's text read answers (its length with the zero, 0
// when unreadable), or -1 when the item is missing or not a text.
int KytResourceArchive_GetLanguage(KytResourceArchive* resources, const char* language, char** text);
// The text of "colors.<name>" (owned by the manifest), or null when missing
// or not a text.
const char* KytResourceArchive_GetColor(KytResourceArchive* resources, const char* name);
// The icon in the archive file named by "icons.<name>", loaded at the default
// icon size through a private temporary file that is always deleted; null on
// any failure. The caller destroys it.
kyt::win::HICON KytResourceArchive_GetIcon(KytResourceArchive* resources, const char* name);
// The PNG in the archive file named by "images.<name>" as a 32-bit bitmap with
// premultiplied alpha; null on any failure. The caller deletes it.
kyt::win::HBITMAP KytResourceArchive_GetImage(KytResourceArchive* resources, const char* name);

// A resource archive over a manifest given as text and no archive (the
// archive's files then all read as missing); null when it does not parse.
// For tools and tests.
KytResourceArchive* KytResourceArchive_Parse(const char* manifest, size_t length);
// The premultiplied 32-bit bitmap of a PNG in memory; null when it does not
// decode (result of the decoder in *decoderResult when given).
kyt::win::HBITMAP KytResourceArchive_DecodePng(const uint8_t* data, size_t size, int* decoderResult);
