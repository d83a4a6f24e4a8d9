// The session window's record, shared by the window (session_window.cpp) and the parts that plug into it: mouse
// and keyboard input, the command table with its menus, and the full-screen toolbar. Those parts reach the window
// through the hook table below, set once for the process (KytSessionWindow_SetHooks) before windows are made.
#pragma once

#include "app/session_view.h"
#include "app/session_window.h"
#include "platform/ui/gdi.h"
#include "platform/ui/window.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct KytUiDpi;
struct KytCodec;
struct KytViewerFrame;
struct KytInput;
struct KytSharing;
struct KytAccessControl;
struct KytSurfaceManager;
struct KytCert;
struct KytKeyboard;
struct KytSessionToolbar;
struct KytResource;
struct CommandTable;

// What the input, command and toolbar parts do for a window. Every entry may be null (the window then does
// without it); all run on the UI thread.
// The session window class's private messages beyond the three of its contract (session_window.h). The window
// and its parts share one list: the input hook sees every message first and keeps the ones it knows, so a part's
// number that equals one of the window's would swallow that message.
constexpr kyt::win::UINT KYT_SESSION_MSG_DAMAGE = 38772;       // the receive thread collected damage
constexpr kyt::win::UINT KYT_SESSION_MSG_SURFACE = 38773;      // a new surface size was applied to the buffers
constexpr kyt::win::UINT KYT_SESSION_MSG_CURSOR = 38774;       // a remote cursor was built (the pending cursor)
constexpr kyt::win::UINT KYT_SESSION_MSG_CURSOR_STATE = 38775; // the peer's mouse state (wParam: state)
constexpr kyt::win::UINT KYT_SESSION_MSG_MONITOR_MENU = 38776; // the surface list changed: rebuild the monitor menu

struct KytSessionWindowHooks {
    // KytSessionWindow_New, after the record is set up: the keyboard object, its callbacks and shortcuts, the
    // keyboard hook. -1 fails New.
    int (*OnNew)(KytSessionWindow* window);
    // KytSessionWindow_Free, before the session is freed: unhook, free the keyboard, the command table, the menus.
    void (*OnFree)(KytSessionWindow* window);
    // Creation step 5: the command table, its commands and shortcuts, the menu bar's and the context menu's popups.
    void (*CreateCommands)(KytSessionWindow* window);
    // Creation step 9: the toolbar (window->toolbar).
    void (*CreateToolbar)(KytSessionWindow* window);
    void (*ShowToolbar)(KytSessionWindow* window, bool visible);
    void (*SetToolbarDpi)(KytSessionWindow* window, uint32_t dpi);
    // The toolbar's rectangle in client coordinates; false when there is none.
    bool (*GetToolbarRect)(KytSessionWindow* window, kyt::win::RECT* rect);
    // Mouse, wheel, key, character, focus and cursor messages. True when handled (*result is the answer).
    bool (*HandleInput)(KytSessionWindow* window, kyt::win::UINT msg, kyt::win::WPARAM wParam, kyt::win::LPARAM lParam,
                        kyt::win::LRESULT* result);
    // WM_COMMAND. True when the command was known (otherwise the window's own few commands run).
    bool (*OnCommand)(KytSessionWindow* window, uint16_t id, uint16_t code);
    // WM_INITMENUPOPUP.
    void (*OnInitMenuPopup)(KytSessionWindow* window, kyt::win::HMENU popup);
    // After a surface-list message (receive thread: post to the UI thread when menus must change).
    void (*UpdateMonitorMenu)(KytSessionWindow* window);
};

// Sets the process's hook table (copied); null clears it. Windows made later use it.
void KytSessionWindow_SetHooks(const KytSessionWindowHooks* hooks);

// One damaged rectangle list, filled by the receive thread and drained by the UI thread.
struct KytSessionDamage {
    std::mutex lock;
    std::vector<kyt::win::RECT> rects; // client coordinates
    bool posted = false;               // a drain is queued on the UI thread
};

struct KytSessionWindow {
    // Native handles.
    kyt::win::HWND hwnd = nullptr;
    kyt::win::HDC hdc = nullptr; // GetDC, kept (measuring)
    kyt::win::HWND statusBar = nullptr;
    kyt::win::HICON statusIcon = nullptr;
    bool statusVisible = false;
    std::string statusText;

    // DPI state.
    KytUiDpi* dpiTable = nullptr;
    float scale = 1.0f;
    uint32_t dpiX = 96;
    uint32_t dpiY = 96;
    uint32_t previousDpi = 96;

    int32_t zoom = 100;
    bool autoZoom = false;

    std::string title;

    kyt::win::DWORD style = 0;
    kyt::win::DWORD exStyle = 0;
    bool maximized = false;
    bool fullscreen = false;
    kyt::win::WNDCLASSEXW windowClass{};

    // The session and what the window takes from it.
    KytSharee* sharee = nullptr;
    KytCodec* codec = nullptr;
    KytInput* input = nullptr;
    KytSharing* sharing = nullptr;
    KytAccessControl* accessControl = nullptr;
    KytSurfaceManager* surfaceManager = nullptr;
    KytCert* peerCertificate = nullptr;
    void* execCompanion = nullptr; // a fixed exec companion (tests), else the session's

    // The decoded remote surface: the session's viewer frame once a session is attached, the window's own before
    // (and after the session went); its listener draws each change into the bitmaps below.
    KytViewerFrame* frame = nullptr;
    bool ownsFrame = false;
    uint32_t surfaceWidth = 0;
    uint32_t surfaceHeight = 0;

    // Frame bitmap: the DPI-scaled surface, a top-down 32-bit section in its memory context.
    kyt::win::HDC frameDC = nullptr;
    kyt::win::HBITMAP frameBitmap = nullptr;
    kyt::win::HGDIOBJ frameOld = nullptr;
    uint8_t* frameBits = nullptr;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    uint32_t frameStride = 0;
    size_t frameSize = 0;

    // View size and the zoom bitmap (only while zoom is not 100): the frame bitmap at the zoom, kept current change by
    // change.
    int32_t viewWidth = 0;
    int32_t viewHeight = 0;
    int32_t zoomWidth = 0;
    int32_t zoomHeight = 0;
    kyt::win::HDC zoomDC = nullptr;
    kyt::win::HBITMAP zoomBitmap = nullptr;
    kyt::win::HGDIOBJ zoomOld = nullptr;
    uint8_t* zoomBits = nullptr;
    uint32_t zoomStride = 0;
    size_t zoomSize = 0;

    // Guards the surface size, both bitmaps, the DPI values and the zoom. Taken after the frame's lock where both are
    // held (the frame's listener runs under the frame's lock).
    std::mutex lock;

    // Client size; the height excludes a visible status bar.
    int32_t clientWidth = 0;
    int32_t clientHeight = 0;

    KytSessionView views[3]{};
    KytSessionView* current = nullptr;
    KytSessionView* previous = nullptr;

    int32_t vScrollWidth = 17;
    int32_t hScrollHeight = 17;

    // Cursors.
    kyt::win::HCURSOR remoteCursor = nullptr;
    kyt::win::HCURSOR arrowCursor = nullptr;
    bool remoteCursorSet = false;
    std::mutex cursorLock;                                // the pending cursor
    std::unique_ptr<KytSessionCursorImage> pendingCursor; // built on the receive thread, applied on the UI thread
    bool localCursorHidden = false;

    // Mouse state (input).
    int32_t mouseX = 0;
    int32_t mouseY = 0;
    uint8_t buttonMask = 0;
    int32_t lastX = -1;
    int32_t lastY = -1;
    uint8_t lastMask = 0;
    bool pointerInView = false;

    KytResource* resources = nullptr; // the theme set, one reference while the window lives (may be null)
    kyt::win::HBRUSH backgroundBrush = nullptr;
    // Overlays drawn over the view while sharing is paused / not allowed (the theme's premultiplied bitmaps, not
    // owned; null without a theme).
    kyt::win::HBITMAP pausedOverlay = nullptr;
    kyt::win::HBITMAP viewingOverlay = nullptr;

    // Keyboard (input part).
    KytKeyboard* keyboard = nullptr;
    int32_t applyKeyCombinations = 2;
    bool sendUnicode = false;

    // Menus, command table and toolbar (command part).
    kyt::win::HMENU menuBar = nullptr;
    kyt::win::HMENU contextMenu = nullptr;
    CommandTable* commandTable = nullptr;
    KytSessionToolbar* toolbar = nullptr;

    // The hooks in force for this window and the parts' own state.
    KytSessionWindowHooks hooks{};
    void* inputState = nullptr;
    void* commandState = nullptr;

    KytMainWindow* mainWindow = nullptr;
    void* execWindow = nullptr;

    // Receive-thread damage, drained on the UI thread.
    KytSessionDamage damage;
    // Receive-thread statistics (benchmarks and tests): updates decoded, updates refused before decoding.
    uint64_t updatesDecoded = 0;
    uint64_t updatesRefused = 0;
};

// The size of the remote surface at the window's DPI (MulDiv(v, dpi, 96)); the caller holds the lock.
int32_t KytSessionWindow_ScaledWidth(const KytSessionWindow* window);
int32_t KytSessionWindow_ScaledHeight(const KytSessionWindow* window);
// UI thread: invalidates every collected damaged rectangle (what the receive thread's post runs).
void KytSessionWindow_FlushDamage(KytSessionWindow* window);
