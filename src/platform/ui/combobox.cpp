/*
 * Implements two Win32-style window classes, a combo box and a list box, by turning messages into
 * calls on a Qt widget and Qt signals back into WM_COMMAND for the parent. WM_CREATE builds the
 * widget and a state entry keyed by HWND, later messages look that entry up again, and
 * WM_NCDESTROY erases it. Item and selection changes made by the program run with the state's
 * quiet flag set, because Qt emits its signals during the change and they would otherwise reach
 * the parent as user choices. For owner-drawn items the parent supplies both height and picture:
 * measured heights are kept in the state or on the item, and the delegate reads them back when Qt
 * lays out. The state tables have no lock and belong to the UI thread.
 */
#include "platform/ui/combobox.h"

#include "platform/ui/controls_internal.h"
#include "platform/ui/hosted_input.h"
#include "platform/ui/monitor.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <map>
#include <memory>

namespace kyt::win::detail {
namespace {

const char16_t kComboClass[] = u"COMBOBOX";
const char16_t kListClass[] = u"LISTBOX";

// The item height a list item keeps (owner-drawn lists).
constexpr int kHeightRole = Qt::UserRole + 1;
// The item data of CB_SETITEMDATA / LB_SETITEMDATA (and LB_ADDSTRING without strings).
constexpr int kDataRole = Qt::UserRole;

struct ComboState {
    HWND hwnd = nullptr;
    // The host widget owns the box as its Qt parent. The QPointer turns null if Qt deletes the box
    // first, so code has to test the box as well as the state.
    QPointer<QComboBox> box;
    HFONT font = nullptr;
    // Height in pixels of the closed field alone; ClosedHeight adds the edges to get the window
    // height.
    int fieldHeight = 0;
    // One height for every drop-down item, read by OwnerDraw::sizeHint. Unlike the list box, the
    // combo box keeps no height per item.
    int itemHeight = 0;
    bool quiet = false; // the program changes the items or the choice
};

struct ListState {
    HWND hwnd = nullptr;
    QPointer<QListWidget> list;
    HFONT font = nullptr;
    // Height of the rows that carry no kHeightRole value of their own.
    int defaultHeight = 0;
    bool quiet = false;
    int chosen = -1; // the choice LB_GETCURSEL answered when it last changed (told or set)
};

// An entry lives from WM_CREATE to WM_NCDESTROY. The state sits behind a unique_ptr, so the raw
// pointers captured by the signal handlers keep their address when the entry is moved into the
// table.
std::map<HWND, std::unique_ptr<ComboState>> g_combos; // UI thread
std::map<HWND, std::unique_ptr<ListState>> g_lists;   // UI thread

template <typename T> T* Find(std::map<HWND, std::unique_ptr<T>>& table, HWND hwnd)
{
    auto it = table.find(hwnd);
    return it == table.end() ? nullptr : it->second.get();
}

// The list's choice: its current row when that row is selected, else -1.
int ChoiceOf(const QListWidget* list)
{
    // A row can be current without being selected, for instance halfway through a click, so both
    // are tested. LB_GETCURSEL and the change handler in CreateList share this one definition.
    return list && list->currentRow() >= 0 && list->currentItem() && list->currentItem()->isSelected()
               ? list->currentRow()
               : -1;
}

QString Wide(LPARAM text)
{
    return WideToQString(reinterpret_cast<const WCHAR*>(text), -1);
}

LRESULT CopyOut(const QString& text, WCHAR* buffer, size_t capacity)
{
    if (!buffer)
        return CB_ERR;
    // SIZE_MAX means the message carries no buffer size (CB_GETLBTEXT, LB_GETTEXT), so the caller
    // must have made room for the whole text and its terminator. Otherwise capacity counts the
    // terminator: "hello" into 4 units gives "hel" plus the zero, and the answer is 3.
    const auto n = capacity == SIZE_MAX ? static_cast<size_t>(text.size())
                                        : std::min(static_cast<size_t>(text.size()), capacity - 1);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = text[static_cast<qsizetype>(i)].unicode();
    buffer[n] = 0;
    return static_cast<LRESULT>(n);
}

void Notify(HWND hwnd, WORD code)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !rec->parent)
        return;
    // The id goes in the low word and the code in the high word: id 5 with CBN_SELCHANGE (1) gives
    // 0x00010005. The send is synchronous, so the parent's handler runs before this returns and
    // may change the control or destroy it.
    SendMessageW(rec->parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(rec->id), code), reinterpret_cast<LPARAM>(hwnd));
}

// Asks the parent for an item's height; fallback when it answers nothing.
int MeasureItem(HWND hwnd, UINT type, UINT item, uintptr_t data, int fallback)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec || !rec->parent)
        return fallback;
    MEASUREITEMSTRUCT mis;
    mis.CtlType = type;
    mis.CtlID = static_cast<UINT>(rec->id);
    mis.itemID = item;
    // The fallback is filled in beforehand, so a parent that ignores the message leaves it
    // standing. An answer of 0 is replaced as well: with fallback 16, an answer of 24 gives 24 and
    // an answer of 0 gives 16.
    mis.itemHeight = static_cast<UINT>(fallback);
    mis.itemData = data;
    SendMessageW(rec->parent, WM_MEASUREITEM, static_cast<WPARAM>(rec->id), reinterpret_cast<LPARAM>(&mis));
    return mis.itemHeight > 0 ? static_cast<int>(mis.itemHeight) : fallback;
}

// Paints items through the parent's WM_DRAWITEM; sizes them by the control's rules.
class OwnerDraw : public QAbstractItemDelegate {
public:
    OwnerDraw(HWND hwnd, UINT type, QObject* parent) : QAbstractItemDelegate(parent), hwnd_(hwnd), type_(type) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        RecordPtr rec = Lookup(hwnd_);
        if (!rec || !rec->parent)
            return;
        DRAWITEMSTRUCT dis;
        dis.CtlType = type_;
        dis.CtlID = static_cast<UINT>(rec->id);
        dis.itemID = static_cast<UINT>(index.row());
        dis.itemAction = ODA_DRAWENTIRE;
        if (option.state & QStyle::State_Selected)
            dis.itemState |= ODS_SELECTED;
        if (!(option.state & QStyle::State_Enabled))
            dis.itemState |= ODS_DISABLED;
        if (option.state & QStyle::State_HasFocus)
            dis.itemState |= ODS_FOCUS;
        dis.hwndItem = hwnd_;
        // QRect::right() and bottom() name the last pixel inside, while a RECT ends one past it.
        // An item at left 0 and 100 wide has right() 99 and needs 100 here.
        dis.rcItem = RECT{option.rect.left(), option.rect.top(), option.rect.right() + 1, option.rect.bottom() + 1};
        // An item without stored data yields an invalid QVariant, which converts to 0.
        dis.itemData = static_cast<uintptr_t>(index.data(kDataRole).toULongLong());
        // The context draws through Qt's painter, so it is opened just for this item and closed
        // once the synchronous WM_DRAWITEM has returned. The parent must not keep hDC.
        HDC dc = BeginPainterDc(painter, hwnd_, DpiOfWindow(hwnd_));
        if (!dc)
            return;
        // The font is asked for by message, so the same code serves both classes. Without one the
        // context keeps the font it came with.
        const HFONT font = reinterpret_cast<HFONT>(SendMessageW(hwnd_, WM_GETFONT, 0, 0));
        if (font)
            SelectObject(dc, font);
        dis.hDC = dc;
        SendMessageW(rec->parent, WM_DRAWITEM, static_cast<WPARAM>(rec->id), reinterpret_cast<LPARAM>(&dis));
        EndPainterDc(dc);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        int h = 0;
        // One delegate class serves both controls, and the table that holds the window decides the
        // rule. A list row's own kHeightRole wins over the list's default height.
        if (ComboState* c = Find(g_combos, hwnd_))
            h = c->itemHeight;
        else if (ListState* l = Find(g_lists, hwnd_))
            h = index.data(kHeightRole).isValid() ? index.data(kHeightRole).toInt() : l->defaultHeight;
        // A height of 0, as when neither table knows the window, would make the row vanish, so 1
        // pixel is the least.
        return QSize(option.rect.width(), std::max(h, 1));
    }

private:
    HWND hwnd_;
    UINT type_;
};

// ---- COMBOBOX ----

bool IsDropDown(const WindowRecord& rec)
{
    // The low two bits hold the kind as a number, not as separate flags: CBS_DROPDOWNLIST (3)
    // contains the bits of CBS_SIMPLE (1) and CBS_DROPDOWN (2), so testing single bits would mix
    // them up. Style 0x0203 & 0x3 is 3, a drop-down list.
    return (rec.style & 0x3) == CBS_DROPDOWN || (rec.style & 0x3) == CBS_DROPDOWNLIST;
}

// A drop-down combo box is its field and an edge above and below.
int ClosedHeight(const WindowRecord& rec, const ComboState& st)
{
    // The edge is 3 pixels at 96 DPI and grows with the window's DPI. A 20-pixel field gives 20 +
    // 2 * 3 = 26 at 96 DPI and 20 + 2 * 6 = 32 at 192 DPI.
    return st.fieldHeight + 2 * MulDiv(3, DpiOfWindow(rec.handle), 96);
}

void RelayoutCombo(const RecordPtr& rec, ComboState& st)
{
    if (!st.box)
        return;
    // The box is a child of the host widget, so it starts at 0, 0 and takes only the size from the
    // window's rectangle.
    st.box->setGeometry(0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
}

void ResizeToField(const RecordPtr& rec, const ComboState& st)
{
    // Skipped when the height already fits, which spares a needless round of position messages. A
    // CBS_SIMPLE box keeps the height it was given.
    if (IsDropDown(*rec) && rec->rect.bottom - rec->rect.top != ClosedHeight(*rec, st))
        SetWindowPos(rec->handle, nullptr, 0, 0, rec->rect.right - rec->rect.left, ClosedHeight(*rec, st),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CreateCombo(const RecordPtr& rec)
{
    auto st = std::make_unique<ComboState>();
    const HWND hwnd = rec->handle;
    st->hwnd = hwnd;
    auto* box = new QComboBox(rec->widget);
    box->setEditable((rec->style & 0x3) != CBS_DROPDOWNLIST);
    if (box->isEditable()) {
        // The field is a plain edit: no completion, and Enter adds no item.
        box->setInsertPolicy(QComboBox::NoInsert);
        box->setCompleter(nullptr);
    }
    box->setContextMenuPolicy(Qt::NoContextMenu);
    box->setMaxVisibleItems(30);
    st->box = box;
    ComboState* raw = st.get();
    // The state goes into the table before the parent is asked for heights, so messages the parent
    // sends to the combo box while answering already find it.
    g_combos[hwnd] = std::move(st);
    // The font's line height stands until the parent or CB_SETITEMHEIGHT says otherwise.
    const int fallback = box->fontMetrics().height();
    raw->fieldHeight = raw->itemHeight = fallback;
    if (rec->style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) {
        box->setItemDelegate(new OwnerDraw(hwnd, ODT_COMBOBOX, box));
        // The field first, then the items: the parent answers both while the box is created.
        raw->fieldHeight = MeasureItem(hwnd, ODT_COMBOBOX, static_cast<UINT>(-1), 0, fallback);
        // The parent runs its own code while it answers and may destroy the window, so the setup
        // goes no further once the window or its state is gone.
        if (!IsLive(hwnd) || !Find(g_combos, hwnd))
            return;
        raw->itemHeight = MeasureItem(hwnd, ODT_COMBOBOX, 0, 0, fallback);
        if (!IsLive(hwnd) || !Find(g_combos, hwnd))
            return;
    }
    // The signal reports the program's changes as well as the user's, and only the quiet flag
    // tells them apart. Code that changes items or the index must therefore go through Quietly.
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [raw](int) {
        if (!raw->quiet)
            Notify(raw->hwnd, CBN_SELCHANGE);
    });
    // Focus given to the host widget lands on the box, which is the widget that handles the keys.
    rec->widget->setFocusProxy(box);
    new HostedInput(hwnd, box);
    box->show();
    RelayoutCombo(rec, *raw);
}

// Runs a change the program makes: no CBN_SELCHANGE; an item added or
// removed never changes which one is chosen when none was.
template <typename F> LRESULT Quietly(ComboState& st, F change, bool keepNone = false)
{
    // The choice is noted before the change because Qt may make an item current by itself. Adding
    // the first item to an empty box moves the index from -1 to 0; with keepNone it is put back to
    // -1 while the flag is still set, so the parent hears of neither step.
    const int before = st.box->currentIndex();
    // The old value is restored, not simply cleared, so a nested call does not end the quiet of
    // the outer one.
    const bool saved = st.quiet;
    st.quiet = true;
    const LRESULT r = change();
    if (keepNone && before < 0 && st.box->currentIndex() >= 0)
        st.box->setCurrentIndex(-1);
    st.quiet = saved;
    return r;
}

LRESULT ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return 0;
    ComboState* st = Find(g_combos, hwnd);
    QComboBox* box = st ? st->box.data() : nullptr;
    // The cast goes through intptr_t so that a WPARAM of -1 arrives as -1, which several messages
    // use for "none", "the end" or "the field".
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    switch (msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CREATE:
        if (!rec->widget)
            return -1;
        CreateCombo(rec);
        return 0;
    case WM_NCDESTROY:
        g_combos.erase(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_WINDOWPOSCHANGING: {
        auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
        // The requested height is replaced before it takes effect: a drop-down box with a 20-pixel
        // field asked to be 200 high at 96 DPI becomes 26. Moves without a size change pass
        // untouched.
        if (st && pos && !(pos->flags & SWP_NOSIZE) && IsDropDown(*rec))
            pos->cy = ClosedHeight(*rec, *st);
        return 0;
    }
    case WM_WINDOWPOSCHANGED:
        if (st)
            RelayoutCombo(rec, *st);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // Keys and focus changes end here whether or not Qt used them; only the wheel below goes
        // on to default processing.
        QtHandles(hwnd);
        return 0;
    case WM_MOUSEWHEEL:
        // A turn the control does not use goes on to the parent.
        return QtHandles(hwnd) ? 0 : DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_GETDLGCODE:
        // Keeps a dialog from taking the arrow keys and characters for its own navigation.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
        if (st) {
            st->font = reinterpret_cast<HFONT>(wParam);
            if (box) {
                box->setFont(QFontOf(st->font));
                // The drop-down list is a view of its own and is given the font separately.
                box->view()->setFont(QFontOf(st->font));
            }
        }
        return 0;
    case WM_GETFONT:
        return st ? reinterpret_cast<LRESULT>(st->font) : 0;
    case WM_GETTEXT:
        return box ? CopyOut(box->currentText(), reinterpret_cast<WCHAR*>(lParam), static_cast<size_t>(wParam)) : 0;
    case WM_GETTEXTLENGTH:
        return box ? static_cast<LRESULT>(box->currentText().size()) : 0;
    case WM_SETTEXT:
        // A CBS_DROPDOWNLIST box has no editable field, so its text follows the chosen item and
        // setting it fails.
        if (box && box->isEditable()) {
            box->setEditText(Wide(lParam));
            return TRUE;
        }
        return CB_ERR;
    case CB_ADDSTRING:
        if (!box)
            return CB_ERR;
        return Quietly(
            *st,
            [&] {
                box->addItem(Wide(lParam));
                return static_cast<LRESULT>(box->count() - 1);
            },
            true);
    case CB_INSERTSTRING:
        // An index equal to the count is allowed and appends; a negative one appends too. With 3
        // items, 3 and -1 both insert at row 3, while 4 fails.
        if (!box || index > box->count())
            return CB_ERR;
        return Quietly(
            *st,
            [&] {
                const int at = index < 0 ? box->count() : index;
                box->insertItem(at, Wide(lParam));
                return static_cast<LRESULT>(at);
            },
            true);
    case CB_DELETESTRING:
        if (!box || index < 0 || index >= box->count())
            return CB_ERR;
        return Quietly(
            *st,
            [&] {
                box->removeItem(index);
                return static_cast<LRESULT>(box->count());
            },
            true);
    case CB_RESETCONTENT:
        if (box)
            Quietly(*st, [&] {
                box->clear();
                return LRESULT(0);
            });
        return 0;
    case CB_GETCOUNT:
        return box ? box->count() : 0;
    case CB_GETCURSEL:
        return box && box->currentIndex() >= 0 ? box->currentIndex() : CB_ERR;
    case CB_SETCURSEL:
        if (!box)
            return CB_ERR;
        return Quietly(*st, [&] {
            // Index -1 is the way to clear the choice, yet it answers CB_ERR like any index out of
            // range. Callers clearing the choice should not take that for a failure.
            if (index < 0 || index >= box->count()) {
                box->setCurrentIndex(-1);
                return CB_ERR;
            }
            box->setCurrentIndex(index);
            return static_cast<LRESULT>(index);
        });
    case CB_GETLBTEXTLEN:
        if (!box || index < 0 || index >= box->count())
            return CB_ERR;
        return static_cast<LRESULT>(box->itemText(index).size());
    case CB_GETLBTEXT:
        if (!box || index < 0 || index >= box->count())
            return CB_ERR;
        return CopyOut(box->itemText(index), reinterpret_cast<WCHAR*>(lParam), SIZE_MAX);
    case CB_GETITEMDATA:
        if (!box || index < 0 || index >= box->count())
            return CB_ERR;
        return static_cast<LRESULT>(box->itemData(index, kDataRole).toULongLong());
    case CB_SETITEMDATA:
        if (!box || index < 0 || index >= box->count())
            return CB_ERR;
        box->setItemData(index, QVariant::fromValue(static_cast<qulonglong>(lParam)), kDataRole);
        return TRUE;
    case CB_FINDSTRINGEXACT:
        if (!box)
            return CB_ERR;
        // The search starts after the given row: -1 starts at row 0 and 2 starts at row 3. The
        // whole text must match, letter case aside.
        for (int i = std::max(0, index + 1); i < box->count(); ++i)
            if (box->itemText(i).compare(Wide(lParam), Qt::CaseInsensitive) == 0)
                return i;
        return CB_ERR;
    case CB_SETITEMHEIGHT:
        // Heights from 1 to 255 are accepted, for the field as for the items.
        if (!st || lParam <= 0 || lParam > 255)
            return CB_ERR;
        if (index == -1) {
            st->fieldHeight = static_cast<int>(lParam);
            // The window's height depends on the field, so the window is resized along with it.
            // The item height only matters inside the drop-down list, which is laid out again
            // below.
            ResizeToField(rec, *st);
        } else {
            st->itemHeight = static_cast<int>(lParam);
            if (box)
                box->view()->doItemsLayout();
        }
        return 0;
    case CB_GETITEMHEIGHT:
        if (!st)
            return CB_ERR;
        return index == -1 ? st->fieldHeight : st->itemHeight;
    case CB_SHOWDROPDOWN:
        if (box) {
            if (wParam)
                box->showPopup();
            else
                box->hidePopup();
        }
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return box && box->view()->isVisible() ? TRUE : FALSE;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// ---- LISTBOX ----

void CreateList(const RecordPtr& rec)
{
    auto st = std::make_unique<ListState>();
    const HWND hwnd = rec->handle;
    st->hwnd = hwnd;
    auto* list = new QListWidget(rec->widget);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Rows of an LBS_OWNERDRAWVARIABLE list differ in height, so the view must ask for each row's
    // size instead of reusing the first one's.
    list->setUniformItemSizes(false);
    list->setFrameShape((rec->style & WS_BORDER) ? QFrame::Box : QFrame::NoFrame);
    list->setLineWidth(1);
    list->setVerticalScrollBarPolicy((rec->style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setContextMenuPolicy(Qt::NoContextMenu);
    st->list = list;
    st->defaultHeight = list->fontMetrics().height();
    ListState* raw = st.get();
    // An item view does not take ownership of its delegate; the list is passed as the delegate's
    // QObject parent so that it deletes it.
    if (rec->style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE))
        list->setItemDelegate(new OwnerDraw(hwnd, ODT_LISTBOX, list));
    // The choice is the current row once it is selected: a click makes the row current first and selects it
    // after, the keys select first. Between the two a row is selected that is not the current one: no choice yet.
    // One LBN_SELCHANGE for each change of the choice the user makes, whatever the order of the two.
    const auto moved = [raw] {
        const int now = ChoiceOf(raw->list);
        // Example with row 1 chosen and a click on row 3: the current row becomes 3 while row 1 is
        // still selected, so there is no choice but a selection exists, and the handler waits.
        // Once row 3 is selected the choice is 3 and one message goes out. With an empty
        // selection, -1 is accepted as a real change.
        if (now == raw->chosen || (now < 0 && raw->list && !raw->list->selectedItems().isEmpty()))
            return;
        // Stored even while quiet, so the next change by the user is compared with what the
        // program set. After LB_SETCURSEL to 2, a click on row 2 reports no change.
        raw->chosen = now;
        RecordPtr r = Lookup(raw->hwnd);
        if (!raw->quiet && r && (r->style & LBS_NOTIFY))
            Notify(raw->hwnd, LBN_SELCHANGE);
    };
    QObject::connect(list, &QListWidget::currentRowChanged, list, [moved](int) { moved(); });
    QObject::connect(list, &QListWidget::itemSelectionChanged, list, moved);
    QObject::connect(list, &QListWidget::itemDoubleClicked, list, [raw](QListWidgetItem*) {
        RecordPtr r = Lookup(raw->hwnd);
        if (r && (r->style & LBS_NOTIFY))
            Notify(raw->hwnd, LBN_DBLCLK);
    });
    g_lists[hwnd] = std::move(st);
    rec->widget->setFocusProxy(list);
    new HostedInput(hwnd, list);
    list->show();
    list->setGeometry(0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
}

bool HasStrings(const WindowRecord& rec)
{
    // A list that is not owner-drawn has strings whatever LBS_HASSTRINGS says. Only an owner-drawn
    // list without that flag keeps the bare lParam as item data.
    return (rec.style & LBS_HASSTRINGS) || !(rec.style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE));
}

// A new item at row (-1: the end); owner-drawn items are measured as they come.
LRESULT InsertItem(const RecordPtr& rec, ListState& st, int row, LPARAM lParam)
{
    QListWidget* list = st.list;
    if (!list || row > list->count())
        return LB_ERR;
    const int at = row < 0 ? list->count() : row;
    auto* item = new QListWidgetItem();
    const bool strings = HasStrings(*rec);
    if (strings)
        item->setText(Wide(lParam));
    else
        item->setData(kDataRole, QVariant::fromValue(static_cast<qulonglong>(lParam)));
    const bool saved = st.quiet;
    // Inserting can shift or set the current row, and the parent must not hear of that as a
    // choice.
    st.quiet = true;
    list->insertItem(at, item);
    st.quiet = saved;
    // A variable list asks for the height of each new item and stores it on that item. A fixed
    // list asks only when its first item arrives, and that answer holds for all its rows; after
    // the list has been emptied, the next first item asks again.
    if (rec->style & LBS_OWNERDRAWVARIABLE) {
        const int h = MeasureItem(rec->handle, ODT_LISTBOX, static_cast<UINT>(at),
                                  strings ? 0 : static_cast<uintptr_t>(lParam), st.defaultHeight);
        // The parent may have destroyed the control or removed items while answering, so the
        // state, the list and the row are looked up again before the height is stored.
        if (ListState* still = Find(g_lists, rec->handle); still && still->list && at < still->list->count())
            still->list->item(at)->setData(kHeightRole, h);
    } else if ((rec->style & LBS_OWNERDRAWFIXED) && list->count() == 1) {
        st.defaultHeight = MeasureItem(rec->handle, ODT_LISTBOX, 0, 0, st.defaultHeight);
    }
    return at;
}

LRESULT ListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    RecordPtr rec = Lookup(hwnd);
    if (!rec)
        return 0;
    ListState* st = Find(g_lists, hwnd);
    QListWidget* list = st ? st->list.data() : nullptr;
    const int index = static_cast<int>(static_cast<intptr_t>(wParam));
    // Computed once for the messages whose wParam is a row. It is false without a list, so a case
    // that tests it may use list and st directly.
    const bool valid = list && index >= 0 && index < list->count();
    switch (msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CREATE:
        if (!rec->widget)
            return -1;
        CreateList(rec);
        return 0;
    case WM_NCDESTROY:
        g_lists.erase(hwnd);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_WINDOWPOSCHANGED:
        if (list)
            list->setGeometry(0, 0, rec->rect.right - rec->rect.left, rec->rect.bottom - rec->rect.top);
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        QtHandles(hwnd);
        return 0;
    case WM_MOUSEWHEEL:
        // A turn the control does not use goes on to the parent.
        return QtHandles(hwnd) ? 0 : DefWindowProcW(hwnd, msg, wParam, lParam);
    case WM_GETDLGCODE:
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFONT:
        if (st) {
            st->font = reinterpret_cast<HFONT>(wParam);
            if (list)
                list->setFont(QFontOf(st->font));
        }
        return 0;
    case WM_GETFONT:
        return st ? reinterpret_cast<LRESULT>(st->font) : 0;
    case LB_ADDSTRING:
        return st ? InsertItem(rec, *st, -1, lParam) : LB_ERR;
    case LB_INSERTSTRING:
        return st ? InsertItem(rec, *st, index, lParam) : LB_ERR;
    case LB_DELETESTRING:
        if (!valid)
            return LB_ERR;
        st->quiet = true;
        // takeItem hands the item over to the caller, which has to delete it.
        delete list->takeItem(index);
        st->quiet = false;
        return list->count();
    case LB_RESETCONTENT:
        if (list) {
            st->quiet = true;
            list->clear();
            st->quiet = false;
        }
        return 0;
    case LB_GETCOUNT:
        return list ? list->count() : 0;
    case LB_GETCURSEL: {
        const int choice = ChoiceOf(list);
        return choice >= 0 ? choice : LB_ERR;
    }
    case LB_SETCURSEL:
        if (!list)
            return LB_ERR;
        st->quiet = true;
        if (valid)
            list->setCurrentRow(index);
        else {
            // Clearing the current row and clearing the selection are separate matters in Qt, so
            // both are done to leave no row highlighted and no choice.
            list->setCurrentRow(-1);
            list->clearSelection();
        }
        st->quiet = false;
        return valid ? index : LB_ERR;
    case LB_GETTEXTLEN:
        if (!valid)
            return LB_ERR;
        // Without strings an item's "text" is its data value, so the length is the size of that
        // value in bytes, 8 on a 64-bit build. LB_GETTEXT writes the same number of bytes.
        return HasStrings(*rec) ? static_cast<LRESULT>(list->item(index)->text().size())
                                : static_cast<LRESULT>(sizeof(uintptr_t));
    case LB_GETTEXT:
        if (!valid || !lParam)
            return LB_ERR;
        if (!HasStrings(*rec)) {
            *reinterpret_cast<uintptr_t*>(lParam) =
                static_cast<uintptr_t>(list->item(index)->data(kDataRole).toULongLong());
            return static_cast<LRESULT>(sizeof(uintptr_t));
        }
        return CopyOut(list->item(index)->text(), reinterpret_cast<WCHAR*>(lParam), SIZE_MAX);
    case LB_GETITEMDATA:
        if (!valid)
            return LB_ERR;
        return static_cast<LRESULT>(list->item(index)->data(kDataRole).toULongLong());
    case LB_SETITEMDATA:
        if (!valid)
            return LB_ERR;
        list->item(index)->setData(kDataRole, QVariant::fromValue(static_cast<qulonglong>(lParam)));
        return TRUE;
    case LB_SETITEMHEIGHT:
        if (!list || lParam <= 0 || lParam > 255)
            return LB_ERR;
        // In a variable list the height belongs to one row, which must exist. In other lists the
        // index is ignored and the height applies to all rows, hence the new layout.
        if (rec->style & LBS_OWNERDRAWVARIABLE) {
            if (!valid)
                return LB_ERR;
            list->item(index)->setData(kHeightRole, static_cast<int>(lParam));
        } else {
            st->defaultHeight = static_cast<int>(lParam);
            list->doItemsLayout();
        }
        return 0;
    case LB_GETITEMHEIGHT:
        if (!list)
            return LB_ERR;
        if ((rec->style & LBS_OWNERDRAWVARIABLE) && valid && list->item(index)->data(kHeightRole).isValid())
            return list->item(index)->data(kHeightRole).toInt();
        return st->defaultHeight;
    case LB_GETITEMRECT: {
        auto* r = reinterpret_cast<RECT*>(lParam);
        if (!valid || !r)
            return LB_ERR;
        const QRect v = list->visualItemRect(list->item(index));
        // visualItemRect is relative to the viewport, which lies inside the frame, while the
        // caller expects client coordinates of the window. With a 1-pixel frame, a 20-pixel top
        // row at viewport y 0 becomes 1 to 21.
        const QPoint at = list->viewport()->mapTo(rec->widget.data(), v.topLeft());
        *r = RECT{at.x(), at.y(), at.x() + v.width(), at.y() + v.height()};
        return 1;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterComboBoxClass()
{
    WNDCLASSEXW wc;
    // CS_DBLCLKS lets windows of the class receive double-click messages. Registration has to come
    // before the first window of the class is created.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = ComboProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kComboClass);
    RegisterClassExW(&wc);
}

void RegisterListBoxClass()
{
    WNDCLASSEXW wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = ListProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kListClass);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win {

BOOL GetComboBoxInfo(HWND hwnd, COMBOBOXINFO* info)
{
    using namespace detail;
    // The caller states the structure's size first, and a mismatch fails before anything is
    // written. The struct's default initializer sets the right value.
    if (!info || info->cbSize != sizeof(COMBOBOXINFO))
        return FALSE;
    RecordPtr rec = LookupOrFail(hwnd);
    if (!rec || !Find(g_combos, hwnd))
        return FALSE;
    // The rectangles are calculated from the window's size and the scroll bar width, not asked of
    // Qt. At 96 DPI, a window of 200 by 26 with a 17-pixel scroll bar has the field from x 3 to
    // 180 and the button from 180 to 197, both from y 3 to 23.
    const int w = rec->rect.right - rec->rect.left;
    const int h = rec->rect.bottom - rec->rect.top;
    const int bar = MulDiv(GetSystemMetrics(SM_CXVSCROLL), DpiOfWindow(hwnd), 96);
    const int edge = MulDiv(3, DpiOfWindow(hwnd), 96);
    // The limits keep a very small window from giving negative positions or a rectangle that ends
    // before it starts.
    info->rcButton = RECT{std::max(0, w - bar - edge), edge, std::max(0, w - edge), std::max(edge, h - edge)};
    info->rcItem = RECT{edge, edge, std::max(edge, w - bar - edge), std::max(edge, h - edge)};
    info->stateButton = 0;
    info->hwndCombo = hwnd;
    info->hwndItem = hwnd;
    info->hwndList = nullptr;
    return TRUE;
}

} // namespace kyt::win
