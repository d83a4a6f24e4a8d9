// The system report window: a modal window of the viewing side that builds an HTML report about the remote machine
// from the system query tool the sharer runs (the exec channel's system query, style 128). It lists the tool's
// tables; the user checks tables (or writes an SQL query), gives a title and presses Generate. The query runs on the
// sharer, its JSON output lands in a temporary file of this window, a worker thread parses it and fills the table
// list or writes the report page into the temporary folder, which the report view (sysreport_view.h) shows. The
// page carries its tables as HTML and the packaged styles and scripts it uses (sysreport_page.h).
//
// The window starts its executions with its own handle as their context, so their events come to it as the
// messages of app/exec_events.h. The worker returns its results only by posting; the UI thread owns everything
// else. UI thread only.
#pragma once

#include "app/exec_link.h"

#include "platform/ui/win_types.h"

#include <cstdint>

struct KytExecChannelEx;
struct KytSondrReportWindow;
class KytUiElement;

// The window's states.
enum KytSondrReportState : int32_t {
    KYT_SONDR_IDLE = 0,
    KYT_SONDR_EXECUTING = 1,
    KYT_SONDR_PROCESSING = 2,
    KYT_SONDR_DONE = 3,
    KYT_SONDR_CANCELLED = 4,
    KYT_SONDR_ERROR = 5,
};

// The worker's messages, lParam 1 or -1: the tables parsed and the report written (the results wait in the
// window's mailbox, so that a message that never arrives loses nothing).
constexpr kyt::win::UINT KYT_SONDR_MSG_TABLES = kyt::win::WM_USER + 2;
constexpr kyt::win::UINT KYT_SONDR_MSG_REPORT = kyt::win::WM_USER + 3;

// The record, its worker and its output file (a new temporary file "out..."), the window, and the table listing
// started; null after giving back everything taken (the output file is deleted).
KytSondrReportWindow* KytSondrReportWindow_New(kyt::win::HWND owner, KytExecChannelEx* companion);
// The same over a link to the session's exec companion (app/exec_link.h): each execution and cancel takes the
// companion for its length, so a channel that closes while the window is open frees nothing the window holds.
KytSondrReportWindow* KytSondrReportWindow_NewForLink(kyt::win::HWND owner, const KytExecLink& link);
// Runs the window modally and frees the record afterwards (the window's destruction has stopped the worker,
// cancelled a running execution and deleted the output file); -1 without a window.
int KytSondrReportWindow_RunDialog(KytSondrReportWindow* window);

// What the tests reach.
struct KytSondrReportView {
    kyt::win::HWND window = nullptr;
    KytUiElement* title = nullptr;
    KytUiElement* customQuery = nullptr;
    KytUiElement* links = nullptr;
    KytUiElement* query = nullptr;
    KytUiElement* tables = nullptr; // the list view
    KytUiElement* generate = nullptr;
    KytUiElement* status = nullptr;
    KytUiElement* spinner = nullptr;
    KytUiElement* errorImage = nullptr;
    KytUiElement* tablesPanel = nullptr;
    KytUiElement* queryPanel = nullptr;
};
bool KytSondrReportWindow_GetView(KytSondrReportWindow* window, KytSondrReportView* view);
int32_t KytSondrReportWindow_GetState(KytSondrReportWindow* window);
const char* KytSondrReportWindow_GetOutputPath(KytSondrReportWindow* window);
// Called with the window once it is built, before its loop runs (null removes it).
using KytSondrReportHook = void (*)(void* user, KytSondrReportWindow* window);
void KytSondrReportWindow_SetTestHook(KytSondrReportHook hook, void* user);
// The least time a worker step takes before its result is posted (1000 ms; tests shorten it).
void KytSondrReportWindow_SetMinimumStepTime(uint32_t milliseconds);
// The folder the report pages' styles and scripts are read from (KYT_SYSREPORT_ASSET_FOLDER; null restores it).
void KytSondrReportWindow_SetAssetFolder(const char* folder);
