// The bookmark store: the viewer's saved connection targets, one small JSON file per bookmark ("<folder>/<id
// text>.drex", or named after the label made safe for file names), in memory a singly linked list in the user's
// display order ("index"). A bookmark file holds "id", "index", "label", "targetId" and "uniqueId" (GUID text or
// null); every other member found in the file or set through the typed value functions is kept and written back.
// Typed value names are dotted paths ("a.b": member b of object a, made as needed when setting).
//
// Files are outside input: a file that is not a regular file (a link, a folder), larger than
// KYT_BOOKMARK_FILE_MAX_SIZE, nested deeper than KYT_BOOKMARK_FILE_MAX_DEPTH, not valid JSON or not a JSON object
// does not load and is skipped by the list load with a warning; members of the wrong type read as absent. A
// file is written under a temporary name in its folder, flushed and then renamed over the old one, so a failed
// write leaves the previous file whole and no half-written one. A path that does not fit in
// KYT_BOOKMARK_PATH_SIZE bytes is refused, never cut.
//
// Results: booleans (TRUE on success) unless said otherwise. Not synchronised: one thread at a time per
// bookmark or list. Several processes may load and save one folder at once: each file is replaced whole.
#pragma once

#include "utils/guid.h"

#include <cstddef>
#include <cstdint>

struct KytBookmark;

constexpr size_t KYT_BOOKMARK_PATH_SIZE = 512;               // path buffers: at most 511 bytes and the NUL
constexpr size_t KYT_BOOKMARK_ID_TEXT_SIZE = 40;             // the id text field
constexpr uint64_t KYT_BOOKMARK_FILE_MAX_SIZE = 1024 * 1024; // a larger bookmark file is not read
constexpr int KYT_BOOKMARK_FILE_MAX_DEPTH = 64;              // nesting of a bookmark file's values
constexpr const char* KYT_BOOKMARK_EXTENSION = ".drex";      // of every bookmark file
constexpr uint32_t KYT_BOOKMARK_SAVE_BY_ID = 1;              // KytBookmarkList_Save: files named by id text

// Comparison of two bookmarks: negative, 0 or positive.
using KytBookmarkCompareFn = int (*)(const KytBookmark* a, const KytBookmark* b);
// Predicate of KytBookmarkList_Find.
using KytBookmarkPredicateFn = bool (*)(const KytBookmark* bookmark, void* user);

// ---- bookmark ----

// A new bookmark with a random id and the document {"id", "index": 0, "label": "", "uniqueId": null}.
KytBookmark* KytBookmark_New();
void KytBookmark_Free(KytBookmark* bookmark); // null ignored
// With a path, it becomes the bookmark's path first. FALSE when the file cannot be read or is not a JSON object
// (the bookmark then unchanged). A valid "id" GUID text becomes the id and is rewritten in canonical form;
// otherwise the bookmark keeps its id. The path becomes the loaded path.
bool KytBookmark_Load(KytBookmark* bookmark, const char* path);
// The reading of a bookmark file's bytes, as KytBookmark_Load does after reading the file (the paths untouched).
bool KytBookmark_Parse(KytBookmark* bookmark, const char* data, size_t size);
// With a path, it becomes the bookmark's path. Makes the folder when missing; moves a file loaded from another
// path to the new one first (never over an existing file); then writes the document. TRUE when written.
bool KytBookmark_Save(KytBookmark* bookmark, const char* path);
// With a path, it becomes the bookmark's path; deletes that file. TRUE when it was deleted.
bool KytBookmark_Delete(KytBookmark* bookmark, const char* path);
// The id text; the binary id copied to guid when given. Null for a null bookmark.
const char* KytBookmark_GetId(const KytBookmark* bookmark, KytGuid* guid);
// From the GUID or, without one, from the text (FALSE when it does not parse); "id" is rewritten.
bool KytBookmark_SetId(KytBookmark* bookmark, const KytGuid* guid, const char* text);
const char* KytBookmark_GetLabel(const KytBookmark* bookmark);    // null unless "label" is a string
const char* KytBookmark_GetTargetId(const KytBookmark* bookmark); // null unless "targetId" is a string
bool KytBookmark_SetLabel(KytBookmark* bookmark, const char* text);
bool KytBookmark_SetTargetId(KytBookmark* bookmark, const char* text);
// FALSE when "uniqueId" is not a string; with an output, whether it parses into it.
bool KytBookmark_GetUniqueId(const KytBookmark* bookmark, KytGuid* guid);
// A null or nil GUID writes "uniqueId": null.
bool KytBookmark_SetUniqueId(KytBookmark* bookmark, const KytGuid* guid);
// The member of that JSON type (string, number, boolean) with found = 1; else null, 0 or FALSE with found = 0.
// A number is read as a double and truncated to 32 bits.
const char* KytBookmark_GetStrValue(const KytBookmark* bookmark, const char* name, int* found);
int32_t KytBookmark_GetIntValue(const KytBookmark* bookmark, const char* name, int* found);
bool KytBookmark_GetBoolValue(const KytBookmark* bookmark, const char* name, int* found);
bool KytBookmark_SetStrValue(KytBookmark* bookmark, const char* name, const char* text);
// Written as the unsigned 32-bit value (-1 as 4294967295); read back as the same 32-bit value.
bool KytBookmark_SetIntValue(KytBookmark* bookmark, const char* name, int32_t value);
bool KytBookmark_SetBoolValue(KytBookmark* bookmark, const char* name, bool flag);
const char* KytBookmark_GetFilename(const KytBookmark* bookmark);
// FALSE (path unchanged) for a path of KYT_BOOKMARK_PATH_SIZE bytes or more.
bool KytBookmark_SetFilename(KytBookmark* bookmark, const char* path);
// path = folder "/" name extension; FALSE (path unchanged) for an empty folder, a name holding a "/" or a path
// that does not fit.
bool KytBookmark_SetFile(KytBookmark* bookmark, const char* folder, const char* name, const char* extension);
KytBookmark* KytBookmark_Next(const KytBookmark* bookmark);
// Labels compared with ASCII letters folded to lower case; a missing label is "".
int KytBookmark_Compare_Alpha(const KytBookmark* a, const KytBookmark* b);
// "index" (0 when absent or not a number) compared as unsigned 32-bit numbers: -1, 0 or 1.
int KytBookmark_Compare_Index(const KytBookmark* a, const KytBookmark* b);

// ---- list (a pointer to the first bookmark; null is the empty list) ----

// Every "*.drex" file of the folder in "index" order, equal indexes in label order, then in listing order;
// files that do not load are skipped with a warning. Null for an empty or missing folder.
KytBookmark* KytBookmarkList_Load(const char* folder);
// Renumbers "index" 0, 1, 2 ...; with a folder, names each file by id text (KYT_BOOKMARK_SAVE_BY_ID) or label;
// saves every bookmark. TRUE only when all were saved; all are tried.
bool KytBookmarkList_Save(KytBookmark* first, const char* folder, uint32_t flags);
void KytBookmarkList_SetIndices(KytBookmark* first);
void KytBookmarkList_Free(KytBookmark** list);
bool KytBookmarkList_Delete(KytBookmark* first); // deletes every bookmark's file; TRUE
bool KytBookmarkList_Append(KytBookmark** list, KytBookmark* bookmark);
bool KytBookmarkList_Prepend(KytBookmark** list, KytBookmark* bookmark);
// Before the bookmark at position (0 = front), at the end for position = length; FALSE when larger.
bool KytBookmarkList_InsertAt(KytBookmark** list, KytBookmark* bookmark, int position);
// Before the first bookmark comparing greater (after all equal ones); KytBookmark_Compare_Alpha for null.
bool KytBookmarkList_Insert(KytBookmark** list, KytBookmark* bookmark, KytBookmarkCompareFn compare);
// Unlinks the bookmark (not freed) and returns it; null (the list unchanged) when it is not in it.
KytBookmark* KytBookmarkList_Remove(KytBookmark** list, KytBookmark* bookmark);
bool KytBookmarkList_Swap(KytBookmark** list, KytBookmark* a, KytBookmark* b);
// Stable; KytBookmark_Compare_Alpha for null.
bool KytBookmarkList_Sort(KytBookmark** list, KytBookmarkCompareFn compare);
bool KytBookmarkList_SortByAlpha(KytBookmark** list);
bool KytBookmarkList_SortByIndex(KytBookmark** list);
int KytBookmarkList_Count(const KytBookmark* first);
KytBookmark* KytBookmarkList_Tail(KytBookmark* first);
KytBookmark* KytBookmarkList_Prev(KytBookmark* first, const KytBookmark* bookmark);
int KytBookmarkList_GetIndex(const KytBookmark* first, const KytBookmark* bookmark); // -1 when absent
KytBookmark* KytBookmarkList_Find(KytBookmark* first, KytBookmarkPredicateFn predicate, void* user);
KytBookmark* KytBookmarkList_FindById(KytBookmark* first, const KytGuid* id);
