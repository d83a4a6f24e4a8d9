/*
 * Implements the EDIT window class by hosting a Qt editor, QLineEdit for one line and
 * QPlainTextEdit for several, inside the window's widget. WM_CREATE builds the editor and its
 * EditState, which the other messages find by handle until WM_NCDESTROY removes it. EditProc
 * translates Win32 messages into calls on the editor, and the editor's textChanged goes back to
 * the parent as EN_CHANGE. The frame around the editor stays with the window procedure: Recalc
 * asks it for the client rectangle, and FrameInput turns Qt paint and mouse events there into
 * non-client messages.
 */
#include "platform/ui/edit.h"

#include "platform/ui/controls_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi_internal.h"
#include "platform/ui/hosted_input.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QRegularExpressionValidator>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <map>
#include <memory>

namespace kyt::win::detail {
namespace {

const char16_t kEditClass[] = u"EDIT";

// The password character of a one-line editor comes from its style.
class EchoStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the base style, so the caller must not delete it or share it.
    explicit EchoStyle(QStyle* base) : QProxyStyle(base) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override
    {
        // A zero character falls back to the default, so the style never hands Qt a null character
        // to draw. Other hints go to the base style.
        if (hint == SH_LineEdit_PasswordCharacter)
            return passwordChar ? passwordChar : EDIT_PASSWORD_CHAR;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
    WCHAR passwordChar = EDIT_PASSWORD_CHAR;
};

// What an edit remembers beyond its window record. CreateEditor sets either line or multi, and
// both are QPointers because the window's widget owns the editors and may delete them before this
// state goes.
struct EditState {
    HWND hwnd = nullptr;
    QPointer<QLineEdit> line;
    QPointer<QPlainTextEdit> multi;
    EchoStyle* echo = nullptr; // the line editor's style
    // The handle as WM_SETFONT gave it, returned by WM_GETFONT. It is not owned here.
    HFONT font = nullptr;
    WCHAR passwordChar = 0;
    // The greatest text length in UTF-16 units. QLineEdit enforces it itself; for several lines
    // the textChanged handler does.
    int limit = EDIT_DEFAULT_LIMIT;
    QString cue;
    // Whether the cue stays visible in an empty field that has the focus.
    bool cueFocused = false;
    QRect client;       // the editor's place in the window
    bool quiet = false; // no EN_CHANGE
};

// The states are held by pointer so that their addresses stay fixed as the map changes: the
// textChanged handlers keep raw pointers to them.
std::map<HWND, std::unique_ptr<EditState>> g_edits; // UI thread

// Null until CreateEditor has finished and again after WM_NCDESTROY, so EditProc must expect null
// in between other messages.
EditState* StateOf(HWND hwnd)
{
    auto it = g_edits.find(hwnd);
    return it == g_edits.end() ? nullptr : it->second.get();
}

QWidget* EditorOf(const EditState& st)
{
    if (st.line)
        return st.line;
    return st.multi;
}

// Several lines come joined by a single line feed, and each break counts as one unit in lengths
// and positions.
QString TextOf(const EditState& st)
{
    if (st.line)
        return st.line->text();
    if (st.multi)
        return st.multi->toPlainText();
    return {};
}

// The parent hears of the change at once, inside the call that changed the text. The low word is
// the edit's id, the high word EN_CHANGE. An edit without a parent stays silent.
void NotifyChange(const EditState& st)
{
    if (st.quiet)
        return;
    RecordPtr rec = Lookup(st.hwnd);
    if (!rec || !rec->parent)
        return;
    SendMessageW(rec->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(rec->id), EN_CHANGE),
                 reinterpret_cast<LPARAM>(st.hwnd));
}

void SetEditorText(EditState& st, const QString& text, bool quiet)
{
    // Quiet is only ever added here and then put back, so a call inside an already quiet stretch
    // does not end that stretch.
    const bool saved = st.quiet;
    st.quiet = st.quiet || quiet;
    if (st.line)
        st.line->setText(text);
    else if (st.multi)
        st.multi->setPlainText(text);
    st.quiet = saved;
}

void ApplyCue(EditState& st)
{
    if (!st.line)
        return;
    // Depends on the focus as well as the cue, so it has to run again on each focus change as well
    // as on EM_SETCUEBANNER.
    const bool hide = st.line->hasFocus() && !st.cueFocused;
    st.line->setPlaceholderText(hide ? QString() : st.cue);
}

// Places the editor where WM_NCCALCSIZE leaves the client rectangle.
void Recalc(const RecordPtr& rec, EditState& st)
{
    // The first rectangle goes in as the whole window and comes back as the client area, in the
    // same coordinates as the record's rectangle. A procedure that widens the frame moves the
    // editor this way.
    NCCALCSIZE_PARAMS p;
    p.rgrc[0] = rec->rect;
    p.rgrc[1] = rec->rect;
    p.rgrc[2] = rec->rect;
    WINDOWPOS pos{rec->handle,
                  nullptr,
                  rec->rect.left,
                  rec->rect.top,
                  rec->rect.right - rec->rect.left,
                  rec->rect.bottom - rec->rect.top,
                  0};
    p.lppos = &pos;
    Dispatch(rec, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&p));
    // The procedure may have destroyed the window, and the state with it, so nothing of st may be
    // used then.
    if (!IsLive(rec->handle))
        return;
    const int w = rec->rect.right - rec->rect.left;
    const int h = rec->rect.bottom - rec->rect.top;
    const RECT& c = p.rgrc[0];
    // Made relative to the window and kept inside it. A window from (10,10) to (110,34) with a
    // border of 1 returns (11,11) to (109,33), so the editor sits at (1,1) with 98 by 22. Clamping
    // right from left upwards keeps the width from going negative.
    const int left = std::clamp(c.left - rec->rect.left, 0, w);
    const int top = std::clamp(c.top - rec->rect.top, 0, h);
    const int right = std::clamp(c.right - rec->rect.left, left, w);
    const int bottom = std::clamp(c.bottom - rec->rect.top, top, h);
    // Also kept for WM_NCHITTEST, which tells the editor from the frame by it.
    st.client = QRect(left, top, right - left, bottom - top);
    if (QWidget* editor = EditorOf(st))
        editor->setGeometry(st.client);
    if (rec->widget)
        rec->widget->update();
}

// The field's colours from the parent, as the edit paints.
void ColoursFromParent(const RecordPtr& rec, EditState& st)
{
    QWidget* editor = EditorOf(st);
    if (!editor || !rec->parent)
        return;
    // A read-only or disabled field asks with the message for static text, and its fallback
    // background is the button face and not the window colour.
    const bool stat = (rec->style & (ES_READONLY | WS_DISABLED)) != 0;
    HDC dc = GetDC(rec->handle);
    auto brush =
        reinterpret_cast<HBRUSH>(SendMessageW(rec->parent, stat ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT,
                                              reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(rec->handle)));
    // The parent sets the text colour on this device context, so it must be read before the
    // context is released.
    const COLORREF text = GetTextColor(dc);
    ReleaseDC(rec->handle, dc);
    if (!IsLive(rec->handle))
        return;
    if (!brush)
        brush = GetSysColorBrush(stat ? COLOR_BTNFACE : COLOR_WINDOW);
    LOGBRUSH lb;
    // Only a solid brush can become a palette colour. With other brushes the editor keeps the
    // colours it has.
    if (!brush || GetObjectW(brush, sizeof(lb), &lb) != sizeof(lb) || lb.lbStyle != BS_SOLID)
        return;
    QPalette pal = editor->palette();
    const QColor base(GetRValue(lb.lbColor), GetGValue(lb.lbColor), GetBValue(lb.lbColor));
    const QColor fore(GetRValue(text), GetGValue(text), GetBValue(text));
    // This runs from a paint event, and setting a palette schedules a repaint. Setting it only on
    // a change keeps one paint from causing the next.
    if (pal.color(QPalette::Base) != base || pal.color(QPalette::Text) != fore) {
        pal.setColor(QPalette::Base, base);
        pal.setColor(QPalette::Text, fore);
        editor->setPalette(pal);
    }
}

// The window's own widget: the frame's painting and mouse input; and the
// editor's enter (the mouse left the frame).
class FrameInput : public QObject {
public:
    // Keeps the handle and finds the record and state afresh on each event, because either may be
    // gone while Qt still delivers events.
    FrameInput(HWND hwnd, QObject* parent) : QObject(parent), hwnd_(hwnd) {}

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        RecordPtr rec = Lookup(hwnd_);
        EditState* st = StateOf(hwnd_);
        if (!rec || !st || rec->destroying)
            return false;
        // The same filter sits on the window's widget and on the editor; this tells which of them
        // the event is for.
        const bool own = watched == rec->widget.data();
        switch (e->type()) {
        case QEvent::Paint: {
            if (!own)
                return false;
            // Comes before the painter is opened, since it sends the parent a message whose
            // handler may destroy the window.
            ColoursFromParent(rec, *st);
            if (!IsLive(hwnd_) || !rec->widget)
                return true;
            QPainter painter(rec->widget.data());
            painter.setClipRegion(static_cast<QPaintEvent*>(e)->region());
            // The painter is lent to the window only for WM_NCPAINT and must be taken back before
            // it goes out of scope, or the window would keep a dangling pointer.
            SetWindowPainter(hwnd_, &painter);
            Dispatch(rec, WM_NCPAINT, 1, 0);
            SetWindowPainter(hwnd_, nullptr);
            // True ends the event here, so the widget's own painting does not run over the frame.
            return true;
        }
        // Qt sends a widget no leave event when the mouse moves onto its child, so the editor's
        // enter event stands for leaving the frame.
        case QEvent::Enter:
            if (!own)
                LeaveFrame(rec);
            return false;
        case QEvent::Leave:
            if (own)
                LeaveFrame(rec);
            return false;
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            // The editor's own mouse events pass through untouched; only those on the frame are
            // translated.
            return own ? FrameMouse(rec, static_cast<QMouseEvent*>(e)) : false;
        default:
            return false;
        }
    }

private:
    void LeaveFrame(const RecordPtr& rec)
    {
        // WM_NCMOUSELEAVE is sent only while tracking is on. Tracking ends before the message goes
        // out, so a handler that asks for it again is not undone and one request gives one
        // message.
        if (!TracksNonClientLeave(hwnd_))
            return;
        EndNonClientLeave(hwnd_);
        Dispatch(rec, WM_NCMOUSELEAVE, 0, 0);
    }

    bool FrameMouse(const RecordPtr& rec, QMouseEvent* me)
    {
        const QPoint p = me->position().toPoint();
        const QRect area(0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
        RECT wr{};
        GetWindowRect(hwnd_, &wr);
        // Non-client messages carry screen coordinates: with the window at (200,100), a point
        // (3,0) in the widget becomes (203,100).
        const LPARAM at = MAKELPARAM(wr.left + p.x(), wr.top + p.y());
        // Qt keeps sending moves outside the widget while a button is held. Such points count as
        // HTNOWHERE without asking the procedure.
        const LRESULT hit = area.contains(p) ? Dispatch(rec, WM_NCHITTEST, 0, at) : HTNOWHERE;
        if (!IsLive(hwnd_))
            return true;
        if (hit == HTCLIENT || hit == HTNOWHERE) {
            // Off the frame: it has left. While the button is held the frame
            // still hears of the mouse, as a window holding the capture would.
            LeaveFrame(rec);
            if (IsLive(hwnd_) && me->type() == QEvent::MouseMove && (me->buttons() & Qt::LeftButton))
                Dispatch(rec, WM_NCMOUSEMOVE, static_cast<WPARAM>(hit), at);
            else if (IsLive(hwnd_) && me->type() == QEvent::MouseButtonRelease && me->button() == Qt::LeftButton)
                Dispatch(rec, WM_NCLBUTTONUP, static_cast<WPARAM>(hit), at);
            return true;
        }
        // On the frame the hit code travels in wParam, so the procedure knows which part was
        // meant. Of the buttons only the left one is passed on, and the event ends here in each
        // case.
        const auto ht = static_cast<WPARAM>(hit);
        switch (me->type()) {
        case QEvent::MouseMove:
            Dispatch(rec, WM_NCMOUSEMOVE, ht, at);
            break;
        case QEvent::MouseButtonPress:
            if (me->button() == Qt::LeftButton)
                Dispatch(rec, WM_NCLBUTTONDOWN, ht, at);
            break;
        case QEvent::MouseButtonDblClick:
            if (me->button() == Qt::LeftButton)
                Dispatch(rec, WM_NCLBUTTONDBLCLK, ht, at);
            break;
        case QEvent::MouseButtonRelease:
            if (me->button() == Qt::LeftButton)
                Dispatch(rec, WM_NCLBUTTONUP, ht, at);
            break;
        default:
            break;
        }
        return true;
    }

    HWND hwnd_;
};

// Builds the editor from the window's style bits. The text is set before textChanged is connected,
// so the initial text sends no EN_CHANGE. The state enters the map last, and until then StateOf
// answers null for this window.
void CreateEditor(const RecordPtr& rec, const CREATESTRUCTW* cs)
{
    auto st = std::make_unique<EditState>();
    st->hwnd = rec->handle;
    const HWND hwnd = rec->handle;
    const QString text = cs && cs->lpszName ? WideToQString(cs->lpszName, -1) : QString();
    QWidget* editor = nullptr;
    if (rec->style & ES_MULTILINE) {
        auto* m = new QPlainTextEdit(rec->widget);
        m->setFrameShape(QFrame::NoFrame);
        // ES_AUTOHSCROLL means that long lines run on sideways; without it they wrap at the
        // editor's width.
        m->setLineWrapMode((rec->style & ES_AUTOHSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        m->setVerticalScrollBarPolicy((rec->style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        m->setHorizontalScrollBarPolicy((rec->style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        m->setReadOnly((rec->style & ES_READONLY) != 0);
        // Tab moves the focus on and is not typed into the text.
        m->setTabChangesFocus(true);
        m->setPlainText(text);
        // Stays valid after the state is moved into the map, because the move hands over the
        // pointer and leaves the object in place.
        EditState* raw = st.get();
        QObject::connect(m, &QPlainTextEdit::textChanged, m, [raw] {
            // The limit holds for pasted text too: what does not fit is dropped before the caret.
            const int over = raw->multi ? static_cast<int>(raw->multi->toPlainText().size()) - raw->limit : 0;
            // Removing the surplus fires textChanged again; quiet makes that nested call skip both
            // the cut and the notice, so the parent hears once. With a limit of 10, pasting 5
            // units after 8 leaves the caret at 13 and removes units 10 to 12. Text set quietly by
            // a program is not cut.
            if (over > 0 && !raw->quiet) {
                raw->quiet = true;
                QTextCursor c = raw->multi->textCursor();
                const int end = c.position();
                c.setPosition(std::max(0, end - over));
                c.setPosition(end, QTextCursor::KeepAnchor);
                c.removeSelectedText();
                raw->quiet = false;
            }
            NotifyChange(*raw);
        });
        st->multi = m;
        editor = m;
    } else {
        auto* l = new QLineEdit(rec->widget);
        l->setFrame(false);
        // Owned by the window's widget, which deletes it after the editor.
        st->echo = new EchoStyle(NewKytStyle());
        st->echo->setParent(rec->widget);
        l->setStyle(st->echo);
        l->setMaxLength(EDIT_DEFAULT_LIMIT);
        l->setReadOnly((rec->style & ES_READONLY) != 0);
        // The pattern also accepts the empty text, so the field can be cleared. Qt applies
        // validators to input but not to setText, so text set by a program may hold other
        // characters.
        if (rec->style & ES_NUMBER)
            l->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), l));
        if (rec->style & ES_PASSWORD) {
            st->passwordChar = EDIT_PASSWORD_CHAR;
            st->echo->passwordChar = st->passwordChar;
            l->setEchoMode(QLineEdit::Password);
        }
        l->setText(text);
        EditState* raw = st.get();
        QObject::connect(l, &QLineEdit::textChanged, l, [raw](const QString&) { NotifyChange(*raw); });
        st->line = l;
        editor = l;
    }
    editor->setContextMenuPolicy(Qt::NoContextMenu);
    // Focus given to the window's widget lands in the editor, so callers need not know that there
    // is an editor.
    rec->widget->setFocusProxy(editor);
    new HostedInput(hwnd, editor);
    auto* frame = new FrameInput(hwnd, rec->widget);
    rec->widget->installEventFilter(frame);
    editor->installEventFilter(frame);
    editor->show();
    g_edits[hwnd] = std::move(st);
}

// The window procedure of the class. The state may be null, before creation has finished or after
// removal, so each message that needs it tests it.
LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    EditState* st = StateOf(hwnd);
    if (!rec)
        return 0;
    switch (msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CREATE:
        // Without a Qt widget there is nothing to host the editor in, and -1 makes the window's
        // creation fail.
        if (!rec->widget)
            return -1;
        CreateEditor(rec, reinterpret_cast<const CREATESTRUCTW*>(lParam));
        // Looked up again, because st was read before CreateEditor put the state in the map.
        if (EditState* s = StateOf(hwnd))
            Recalc(rec, *s);
        return 0;
    case WM_NCDESTROY:
        ForgetMouseTracking(hwnd);
        g_edits.erase(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_WINDOWPOSCHANGED: {
        const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
        // A plain move changes nothing inside the window; only a new size or a changed frame calls
        // for a new client rectangle.
        if (st && pos && (!(pos->flags & SWP_NOSIZE) || (pos->flags & SWP_FRAMECHANGED)))
            Recalc(rec, *st);
        // Recalc dispatches a message of its own, which may have ended the window.
        return IsLive(hwnd) ? DefWindowProcW(hwnd, msg, wParam, lParam) : 0;
    }
    case WM_NCCALCSIZE: {
        // A nonzero wParam means that lParam points to NCCALCSIZE_PARAMS, otherwise to a single
        // rectangle. The border takes one unit from each side, and the max calls keep a tiny
        // window's rectangle from turning inside out.
        RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
        if (r && (rec->style & WS_BORDER)) {
            r->left += 1;
            r->top += 1;
            r->right = std::max(r->left, r->right - 1);
            r->bottom = std::max(r->top, r->bottom - 1);
        }
        return 0;
    }
    case WM_NCHITTEST: {
        RECT wr{};
        if (!GetWindowRect(hwnd, &wr))
            return HTNOWHERE;
        const int x = GET_X_LPARAM(lParam) - wr.left;
        const int y = GET_Y_LPARAM(lParam) - wr.top;
        if (x < 0 || y < 0 || x >= wr.right - wr.left || y >= wr.bottom - wr.top)
            return HTNOWHERE;
        // Whatever lies inside the window but outside the editor counts as border, also while
        // there is no state yet.
        return st && st->client.contains(x, y) ? HTCLIENT : HTBORDER;
    }
    case WM_NCPAINT:
        if (rec->style & WS_BORDER) {
            HDC dc = GetWindowDC(hwnd);
            DrawControlFrame(dc, *rec);
            ReleaseDC(hwnd, dc);
        }
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // The editor draws itself through Qt, so the pair only opens and closes the paint without
        // drawing.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Answers that the background is done, since the editor fills its own.
    case WM_ERASEBKGND:
        return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        if (st)
            ApplyCue(*st);
        QtHandles(hwnd);
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        QtHandles(hwnd);
        return 0;
    case WM_MOUSEWHEEL:
        // A turn the editor does not use goes on to the parent.
        return QtHandles(hwnd) ? 0 : DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_CHAR:
    case WM_SYSCHAR:
        // A character sent by a program is typed at the caret.
        if (!QtHandles(hwnd) && st && msg == WM_CHAR && wParam >= 0x20) {
            // The check for read-only is needed because Qt's insert calls change a read-only
            // editor too; that flag stops only the user. Control characters below 0x20 are not
            // inserted.
            const QString c(QChar(static_cast<char16_t>(wParam)));
            if (st->line && !st->line->isReadOnly())
                st->line->insert(c);
            else if (st->multi && !st->multi->isReadOnly())
                st->multi->insertPlainText(c);
        }
        return 0;
    case WM_GETDLGCODE: {
        // Enter, Esc and Tab stay with the dialog unless a multi-line edit has ES_WANTRETURN;
        // IsDialogMessageW then leaves all three to the editor.
        LRESULT code = DLGC_WANTCHARS | DLGC_WANTARROWS;
        if ((rec->style & ES_MULTILINE) && (rec->style & ES_WANTRETURN))
            code |= DLGC_WANTALLKEYS;
        return code;
    }
    case WM_SETTEXT:
        if (!st)
            return FALSE;
        // A multi-line edit reports no change for a text a program sets.
        SetEditorText(*st, WideToQString(reinterpret_cast<const WCHAR*>(lParam), -1), (rec->style & ES_MULTILINE) != 0);
        return TRUE;
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<WCHAR*>(lParam);
        // The size in wParam includes the terminator. Returning on 0 keeps the subtraction below
        // from wrapping round. For "hello" and a size of 4 the buffer gets "hel" with its
        // terminator and the answer is 3.
        if (!buffer || wParam == 0)
            return 0;
        const QString t = st ? TextOf(*st) : QString();
        const auto n = std::min(static_cast<size_t>(t.size()), static_cast<size_t>(wParam - 1));
        for (size_t i = 0; i < n; ++i)
            buffer[i] = t[static_cast<qsizetype>(i)].unicode();
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return st ? static_cast<LRESULT>(TextOf(*st).size()) : 0;
    case WM_SETFONT: {
        if (!st)
            return 0;
        st->font = reinterpret_cast<HFONT>(wParam);
        GdiPtr obj = LookupObject(st->font);
        // A handle that is no known font is still remembered for WM_GETFONT but leaves the
        // editor's font alone.
        if (obj && obj->kind == GdiKind::Font) {
            if (QWidget* editor = EditorOf(*st))
                editor->setFont(obj->font);
        }
        return 0;
    }
    case WM_GETFONT:
        return st ? reinterpret_cast<LRESULT>(st->font) : 0;
    case EM_LIMITTEXT:
        if (st) {
            // Zero asks for the greatest limit, and larger values are cut to it. A QLineEdit
            // shortens its present text to a lower limit at once; a multi-line edit does so at the
            // next change that is not quiet.
            st->limit = wParam == 0 ? EDIT_MAX_LIMIT : static_cast<int>(std::min<WPARAM>(wParam, EDIT_MAX_LIMIT));
            if (st->line)
                st->line->setMaxLength(st->limit);
        }
        return 0;
    case EM_GETLIMITTEXT:
        return st ? st->limit : 0;
    case EM_SETPASSWORDCHAR:
        if (st && st->line) {
            st->passwordChar = static_cast<WCHAR>(wParam);
            // Zero shows the text in the clear again. The style bit follows, so the record agrees
            // with what the editor shows.
            if (st->passwordChar) {
                st->echo->passwordChar = st->passwordChar;
                rec->style |= ES_PASSWORD;
                // The style's character is read when the echo mode is set.
                st->line->setEchoMode(QLineEdit::Normal);
                st->line->setEchoMode(QLineEdit::Password);
            } else {
                rec->style &= ~ES_PASSWORD;
                st->line->setEchoMode(QLineEdit::Normal);
            }
            st->line->update();
        }
        return 0;
    case EM_GETPASSWORDCHAR:
        return st ? st->passwordChar : 0;
    case EM_SETREADONLY:
        if (!st)
            return FALSE;
        // The bit in the record is what ColoursFromParent reads to choose its message, so the
        // repaint asked for below also brings the matching colours.
        if (wParam)
            rec->style |= ES_READONLY;
        else
            rec->style &= ~ES_READONLY;
        if (st->line)
            st->line->setReadOnly(wParam != 0);
        else if (st->multi)
            st->multi->setReadOnly(wParam != 0);
        if (rec->widget)
            rec->widget->update();
        return TRUE;
    case EM_SETSEL: {
        if (!st)
            return 0;
        const int len = static_cast<int>(TextOf(*st).size());
        // A negative start drops the selection, and a negative end or one past the text means its
        // end: 0 and -1 on five characters select all five. An end before the start selects
        // backwards, leaving the caret at the end given.
        int start = static_cast<int>(static_cast<intptr_t>(wParam));
        int end = static_cast<int>(lParam);
        if (st->line) {
            if (start < 0) {
                st->line->deselect();
                return 0;
            }
            if (end < 0 || end > len)
                end = len;
            start = std::min(start, len);
            st->line->setSelection(start, end - start);
        } else if (st->multi) {
            QTextCursor c = st->multi->textCursor();
            if (start < 0) {
                c.clearSelection();
            } else {
                if (end < 0 || end > len)
                    end = len;
                // The first call sets anchor and caret together, and the second moves only the
                // caret, which makes the selection.
                c.setPosition(std::min(start, len));
                c.setPosition(end, QTextCursor::KeepAnchor);
            }
            st->multi->setTextCursor(c);
        }
        return 0;
    }
    case EM_GETSEL: {
        int start = 0;
        int end = 0;
        if (st && st->line) {
            // Without a selection QLineEdit answers -1 as its start, so the caret's place is given
            // for both ends. QTextCursor does this by itself.
            if (st->line->hasSelectedText()) {
                start = st->line->selectionStart();
                end = st->line->selectionEnd();
            } else {
                start = end = st->line->cursorPosition();
            }
        } else if (st && st->multi) {
            const QTextCursor c = st->multi->textCursor();
            start = c.selectionStart();
            end = c.selectionEnd();
        }
        // Either pointer may be null and is then skipped. The return value has only 16 bits for
        // each end, so a position of 70000 shows there as 4464, while the pointers get it whole.
        if (auto* s = reinterpret_cast<DWORD*>(wParam))
            *s = static_cast<DWORD>(start);
        if (auto* e = reinterpret_cast<DWORD*>(lParam))
            *e = static_cast<DWORD>(end);
        return static_cast<LRESULT>(MAKEWPARAM(static_cast<WORD>(start), static_cast<WORD>(end)));
    }
    case EM_REPLACESEL:
        // Both calls replace the selected text, or insert at the caret when nothing is selected.
        // Neither is quiet, so the parent gets EN_CHANGE.
        if (st) {
            const QString t = WideToQString(reinterpret_cast<const WCHAR*>(lParam), -1);
            if (st->line)
                st->line->insert(t);
            else if (st->multi)
                st->multi->insertPlainText(t);
        }
        return 0;
    case EM_SETCUEBANNER:
        if (!st || !st->line)
            return FALSE;
        st->cue = WideToQString(reinterpret_cast<const WCHAR*>(lParam), -1);
        st->cueFocused = wParam != 0;
        ApplyCue(*st);
        return TRUE;
    case EM_GETCUEBANNER: {
        auto* buffer = reinterpret_cast<WCHAR*>(wParam);
        // The capacity includes the terminator. A cue that is too long is cut to fit and the
        // answer is still TRUE.
        const auto cap = static_cast<size_t>(lParam);
        if (!st || !st->line || !buffer || cap == 0)
            return FALSE;
        const auto n = std::min(static_cast<size_t>(st->cue.size()), cap - 1);
        for (size_t i = 0; i < n; ++i)
            buffer[i] = st->cue[static_cast<qsizetype>(i)].unicode();
        buffer[n] = 0;
        return TRUE;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

// Goes by the state and not the class name, so it is true only from the end of CreateEditor until
// WM_NCDESTROY.
bool IsEditWindow(HWND hwnd)
{
    return StateOf(hwnd) != nullptr;
}

// Must run before the first EDIT window is created, since creation finds EditProc through the
// class. CS_DBLCLKS asks for double-click messages.
void RegisterEditClass()
{
    WNDCLASSEXW wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = EditProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kEditClass);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail
