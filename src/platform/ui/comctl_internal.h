// Inside the common controls of the seam: how a control window hosts its Qt
// widget and offers that widget's input to its subclass chain first.
#pragma once

#include "platform/ui/commctrl.h"
#include "platform/ui/seam_internal.h"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>

namespace kyt::win::detail {

// The class procedures' default processing of a bridged input message: Qt
// handles the event it came from.
void PassInputToQt();

// Offers the Qt input of widget (and of its viewport when it is a scroll
// area) to hwnd's procedure chain before Qt sees it: key presses go through
// the running loop's dialog filter first, then WM_KEYDOWN / WM_KEYUP; mouse
// buttons become their messages in hwnd's client coordinates. Mouse input
// while another window holds the capture goes to that window.
void BridgeInput(HWND hwnd, QWidget* widget);

// A Qt widget whose input stops at it: an event Qt leaves unaccepted would
// otherwise go on to the control's own window and reach its procedure twice.
template <typename W> class InputSink : public W {
public:
    using W::W;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        W::keyPressEvent(e);
        e->accept();
    }
    void keyReleaseEvent(QKeyEvent* e) override
    {
        W::keyReleaseEvent(e);
        e->accept();
    }
    void mousePressEvent(QMouseEvent* e) override
    {
        W::mousePressEvent(e);
        e->accept();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        W::mouseReleaseEvent(e);
        e->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        W::mouseDoubleClickEvent(e);
        e->accept();
    }
};

// Sends WM_NOTIFY with the header (filled from hwnd) to hwnd's parent.
LRESULT SendNotify(HWND hwnd, NMHDR* header, UINT code);

// Registrations of the classes (comctl.cpp calls them).
void RegisterProgressClass();
void RegisterListViewClass();
void RegisterTreeViewClass();
void RegisterTrackbarClass();

// The state of each control window of one class, keyed by handle; freed at
// WM_NCDESTROY. UI thread only.
template <typename State> class ControlTable {
public:
    State* Find(HWND hwnd)
    {
        auto it = states_.find(hwnd);
        return it == states_.end() ? nullptr : it->second.get();
    }
    State* Add(HWND hwnd)
    {
        auto& slot = states_[hwnd];
        slot = std::make_unique<State>();
        return slot.get();
    }
    void Remove(HWND hwnd) { states_.erase(hwnd); }

private:
    std::map<HWND, std::unique_ptr<State>> states_;
};

// Appends an image (scaled to the list's size); its index, -1 on failure.
int ImageListAddImage(HIMAGELIST list, const QImage& image);
// A copy of an image of the list (null when there is none).
QImage ImageListImage(HIMAGELIST list, int index);

// The widget of a window (null for stale handles).
QWidget* WindowWidget(HWND hwnd);

} // namespace kyt::win::detail
