// What the gallery's picture sources share: writing a PNG of a window or of a widget into the gallery's folder
// (gallery.cpp), and the pages of pictures each source adds.
#pragma once

#include "platform/ui/win_types.h"

#include <string>

class QWidget;

// gallery_save.cpp, shared by the gallery programs.
// The run's folder (the first argument, "gallery" without one; made when missing) and DPI (DREX_UI_DPI, 96 when
// unset); false, with a message, when the folder cannot be made.
bool GalleryBegin(int argc, char** argv);
int GalleryDpi();
const std::string& GalleryFolder();
// The pictures written so far.
int GalleryWritten();
// Runs Qt's events a few rounds and flushes the seam's posted work.
void GallerySettle(int rounds = 5);
// Lets the window system settle, then writes <folder>/<name>_<dpi>.png of the window (or the widget).
void GallerySaveWindow(kyt::win::HWND hwnd, const char* name);
void GallerySaveWidget(QWidget* widget, const char* name);

// The sharer window and the notification icon's menu (presence.cpp).
void GalleryPresence();

// The bookmarks window and the bookmark editor (bookmarks.cpp).
void GalleryBookmarks();

// The invitation window in share and open mode (invitation_gallery.cpp).
void GalleryInvitation();

// The element inspector, its overlay and its editor (inspector_gallery.cpp).
void GalleryInspector();

// The OAuth window and the sign-in and machine status lines (oauth_gallery.cpp).
void GalleryOAuth();

// The connect window, the credentials windows, the certificate prompt, details and exceptions, and the credential
// store dialog (connect_gallery.cpp).
void GalleryConnection();

// The main window, the connection window and the session window (main_gallery.cpp).
void GalleryMainRoad();
