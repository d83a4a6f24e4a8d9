// The system report view: a resizable, modeless window that shows a finished report (an HTML file the system report
// window wrote to the temporary folder) in the toolkit's web view, with a busy indicator while the page loads, a
// button that opens the file in the desktop's browser (where the page's scripts let its tables fold; our web view runs
// no script and shows the tables the page holds as HTML) and a button that saves a copy. The report file is deleted when the
// window closes. UI thread only.
#pragma once

#include "platform/ui/win_types.h"

class KytUiElement;

// Creates and shows the window and starts loading the file: 1. -1 (nothing shown) when the file does not exist or
// the window cannot be made.
int KytSondrReportViewWindow_Show(const char* title, const char* path);
// The Export button's handler: the save dialog, then a copy of the report at the chosen path (replacing a file
// there); a failed copy is told in a warning and keeps the window open.
int KytSondrReportViewWindow_OnSave(KytUiElement* button, void* user, intptr_t arg);

// What the tests reach of the view shown last (null fields once it is closed).
struct KytSondrReportViewParts {
    kyt::win::HWND window = nullptr;
    KytUiElement* webView = nullptr;
    KytUiElement* spinner = nullptr;
    KytUiElement* open = nullptr;
    KytUiElement* save = nullptr;
    const char* path = nullptr;
};
bool KytSondrReportViewWindow_GetLast(KytSondrReportViewParts* parts);
