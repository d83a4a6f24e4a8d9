// Inside the seam's system controls: a control is a window whose widget hosts
// a Qt widget (the editor, the combo box, the list). Input that reaches the
// hosted widget runs the window's procedure chain first, as messages; the
// end of the chain, the control's own procedure, lets Qt handle the event by
// calling QtHandles. A message no procedure passed on consumes the event.
#pragma once

#include "platform/ui/edit.h"
#include "platform/ui/seam_internal.h"

#include <QObject>

class QWidget;

namespace kyt::win::detail {

// Called by a control's procedure for an input message: true when a Qt event
// of that window is being offered (its default handling will then run).
bool QtHandles(HWND hwnd);

// Offers the hosted widget's key, focus and wheel events to the window's
// procedure chain (see above). Owned by the hosted widget.
class HostedInput : public QObject {
public:
    HostedInput(HWND hwnd, QWidget* hosted);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    HWND hwnd_;
    QObject* hosted_;
};

// TrackMouseEvent with TME_LEAVE | TME_NONCLIENT: false for a window whose
// class has no frame of its own.
bool TrackNonClientLeave(HWND hwnd);
// Whether that leave is asked for; the control clears the request when it
// delivers the leave.
bool TracksNonClientLeave(HWND hwnd);
void EndNonClientLeave(HWND hwnd);
// The window is gone: its requests go with it.
void ForgetMouseTracking(HWND hwnd);

// Registers "EDIT", "COMBOBOX" and "LISTBOX"; answers whether the window is an edit.
void RegisterEditClass();
bool IsEditWindow(HWND hwnd);
void RegisterComboBoxClass();
void RegisterListBoxClass();

} // namespace kyt::win::detail
