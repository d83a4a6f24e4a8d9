// The file dialog: a small description run through the common item dialog,
// with the classic dialogs as fallback where that dialog class is missing.
// Texts in are UTF-8; the chosen path comes back as UTF-8. UI thread.
#pragma once

#include "platform/ui/shell.h"

#include <cstddef>
#include <cstdint>

struct KytFileDialog;

// Filters beyond this many are refused (AddFilter answers -1).
constexpr int32_t KYT_FILE_DIALOG_MAX_FILTERS = 16;
// The option that asks for a folder instead of a file.
constexpr kyt::win::DWORD KYT_FILE_DIALOG_PICK_FOLDERS = 0x20;

// An empty description; saveDialog 1 makes a save dialog.
KytFileDialog* KytFileDialog_New(int saveDialog);
// Null is ignored.
void KytFileDialog_Free(KytFileDialog* dialog);
// The new count; -1 for a null description, a failed conversion or a full
// list (nothing added); the current count when either text is null.
int32_t KytFileDialog_AddFilter(KytFileDialog* dialog, const char* name, const char* pattern);
// ORs FILEOPENDIALOGOPTIONS bits into the options.
void KytFileDialog_AddOptions(KytFileDialog* dialog, kyt::win::DWORD options);
// Replace the value; null clears it.
void KytFileDialog_SetDefaultExtension(KytFileDialog* dialog, const char* extension);
void KytFileDialog_SetFileName(KytFileDialog* dialog, const char* fileName);
void KytFileDialog_SetTitle(KytFileDialog* dialog, const char* title);
// Runs the dialog modally; true when a path was chosen and written to out
// (capacity bytes) as UTF-8.
bool KytFileDialog_Run(KytFileDialog* dialog, kyt::win::HWND owner, char* out, size_t capacity);
// The common item dialog alone; its HRESULT.
kyt::win::HRESULT KytFileDialog_RunIFileDialog(KytFileDialog* dialog, kyt::win::HWND owner, char* out, size_t capacity);
// The classic dialogs alone; true when a path was chosen.
bool KytFileDialog_RunLegacy(KytFileDialog* dialog, kyt::win::HWND owner, char* out, size_t capacity);
