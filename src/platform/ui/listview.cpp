/*
 * Implements the SysListView32 control as a window procedure on top of a Qt tree view. One
 * ListView record per window, kept in a table by HWND, holds the items, columns, groups and the
 * list of shown rows; the model and the widget look it up there and keep no copy of the data.
 * Messages change the record, and Rebuild then maps items to rows and resets the model. Mouse and
 * key input ends in ChangeState, which asks the parent before it changes an item. A parent's
 * handler may destroy the window, so code that goes on using the record after a notification
 * checks Alive first.
 */
#include "platform/ui/listview.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi_internal.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeView>

#include <algorithm>
#include <numeric>

namespace kyt::win::detail {
namespace {

// What the control keeps for one entry. texts grows only when a sub-item is set and may be shorter
// than the column list, so read it through TextOf.
struct Item {
    std::vector<std::u16string> texts; // [0] the item's own text, then the sub-items
    int image = 0;
    // LVIS_ bits. Selection and focus are kept here, and Qt's selection model only mirrors them.
    // Bits 12 to 15 hold the state image number, so a checked item has 2 << 12 = 0x2000 set.
    UINT state = 0;
    LPARAM param = 0;
    // Matched against Group::id, not against a position in groups.
    int group = I_GROUPIDNONE;
    int indent = 0;
};

struct Column {
    std::u16string text;
    int width = 60;
    int fmt = LVCFMT_LEFT;
};

// The id is the caller's key, and InsertGroup keeps it unique. Rows refer to a group by its
// position instead, so a change in the order of groups needs a Rebuild.
struct Group {
    int id = 0;
    std::u16string header;
    UINT state = 0;
    UINT align = LVGA_HEADER_LEFT;
};

// A shown row: an item, or the header of a group.
struct Row {
    // -1 on a header row; this is how the rest of the code tells the two kinds of row apart.
    int item = -1;
    int group = -1; // index into groups for header rows
};

class ListWidget;

// State of one control window. items, columns and groups are the data, while rows and rowOfItem
// are derived from them by ListWidget::Rebuild. After items or groups are inserted, removed or
// reordered the rows must be rebuilt before Qt asks for data again, because the model follows the
// stored indexes as they stand.
struct ListView {
    HWND hwnd = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::vector<Item> items;
    std::vector<Column> columns;
    std::vector<Group> groups;
    // Takes effect only while there is at least one group; until then the items are listed
    // plainly.
    bool groupView = false;
    // Shown rows from top to bottom. With items 0 and 2 in the first group and item 1 in the
    // second, rows holds header, 0, 2, header, 1, and rowOfItem is 1, 4, 2.
    std::vector<Row> rows;
    std::vector<int> rowOfItem; // -1 while not shown
    // iItem is -1 for no mark. Inserting, deleting and sorting adjust it so that the mark stays
    // with its item.
    LVINSERTMARK mark;
    COLORREF markColor = 0;
    HIMAGELIST images[3] = {};
    WPARAM view = LV_VIEW_DETAILS;
    HFONT font = nullptr;
    // The view's font, taken at creation and on WM_SETFONT; the model derives the bold font of the
    // group headers from it.
    QFont qfont;
    // Turns null by itself when Qt deletes the view, for instance together with the host widget,
    // so it is tested before use.
    QPointer<ListWidget> widget;
    // What the last paint showed for an empty list, kept so that it can be read back without
    // looking at pixels.
    std::u16string emptyShown;
    bool emptyCentred = false;
    // the mouse
    int pressed = -1;
    QPoint pressAt; // viewport coordinates
    // Limits LVN_BEGINDRAG to one for each press, and keeps the release that ends a drag from
    // sending NM_CLICK.
    bool dragSent = false;
};

ControlTable<ListView>& Table()
{
    static ControlTable<ListView> table;
    return table;
}

QString Q(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Null gives an empty string. The default limit of 1 << 20 caps the copy at 1048576 units.
std::u16string Copy(const WCHAR* s, int max = 1 << 20)
{
    std::u16string out;
    for (int i = 0; s && s[i] && i < max; ++i)
        out.push_back(static_cast<char16_t>(s[i]));
    return out;
}

// Copies into a buffer of size units with a terminator; the units copied.
int CopyOut(const std::u16string& s, WCHAR* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    // One unit is kept for the terminator: with size 4, "abcdef" is cut to "abc" and the answer is
    // 3.
    const int n = std::min(static_cast<int>(s.size()), size - 1);
    for (int i = 0; i < n; ++i)
        buffer[i] = s[static_cast<size_t>(i)];
    buffer[n] = 0;
    return n;
}

// Folds a single UTF-16 unit, so characters stored as surrogate pairs are compared as they are,
// case included.
char16_t Fold(char16_t c)
{
    return static_cast<char16_t>(QChar(c).toCaseFolded().unicode());
}

// Compares unit by unit without regard to case. An empty prefix matches every text.
bool StartsWithFolded(const std::u16string& text, const std::u16string& prefix)
{
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Fold(text[i]) != Fold(prefix[i]))
            return false;
    return true;
}

// Equal length plus a matching prefix is full equality, because folding one unit always gives one
// unit.
bool EqualsFolded(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size() && StartsWithFolded(a, b);
}

// Range check for item indexes from messages and rows; -1, the usual value for "no item", fails it
// as well.
bool Valid(const ListView& lv, int item)
{
    return item >= 0 && item < static_cast<int>(lv.items.size());
}

// The list view behind hwnd when it is still the same one (a handler may
// have destroyed the window).
bool Alive(HWND hwnd, const ListView* lv)
{
    // lv is only compared, not followed, so a pointer whose record has been removed may be passed
    // here.
    return Table().Find(hwnd) == lv;
}

// The shared empty string lets a sub-item that was never set read as empty text while the function
// still returns a reference. That reference holds only until the item's texts change or the item
// moves.
const std::u16string& TextOf(const Item& item, int sub)
{
    static const std::u16string empty;
    return sub >= 0 && sub < static_cast<int>(item.texts.size()) ? item.texts[static_cast<size_t>(sub)] : empty;
}

// Grows texts as needed: setting sub-item 3 on an item with one text makes four, with 1 and 2
// empty. Indexes outside 0 to 4096 are ignored, which limits how much one message can make an item
// grow.
void SetText(Item& item, int sub, std::u16string text)
{
    if (sub < 0 || sub > 4096)
        return;
    if (static_cast<int>(item.texts.size()) <= sub)
        item.texts.resize(static_cast<size_t>(sub) + 1);
    item.texts[static_cast<size_t>(sub)] = std::move(text);
}

// Presents the ListView record to Qt as a flat table. It holds just the window handle and looks
// the record up on each call, so a call that comes after WM_NCDESTROY finds no record and gets an
// empty answer instead of following an old pointer.
class ListModel : public QAbstractTableModel {
public:
    ListModel(HWND hwnd, QObject* parent) : QAbstractTableModel(parent), hwnd_(hwnd) {}

    int rowCount(const QModelIndex& parent) const override
    {
        const ListView* lv = Table().Find(hwnd_);
        // A valid parent means Qt is asking for the children of a row, and in a flat list there
        // are none.
        return parent.isValid() || !lv ? 0 : static_cast<int>(lv->rows.size());
    }
    int columnCount(const QModelIndex& parent) const override
    {
        const ListView* lv = Table().Find(hwnd_);
        // At least one column, so that items show their own text even before the application has
        // inserted a column.
        return parent.isValid() || !lv ? 0 : std::max(1, static_cast<int>(lv->columns.size()));
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const ListView* lv = Table().Find(hwnd_);
        if (!lv || !index.isValid() || index.row() >= static_cast<int>(lv->rows.size()))
            return {};
        const Row& row = lv->rows[static_cast<size_t>(index.row())];
        // A header row has its text in column 0 only; Rebuild makes that cell span the whole
        // width.
        if (row.item < 0) {
            const Group& g = lv->groups[static_cast<size_t>(row.group)];
            if (index.column() == 0 && role == Qt::DisplayRole)
                return Q(g.header);
            if (role == Qt::FontRole) {
                QFont f = lv->qfont;
                f.setBold(true);
                return f;
            }
            return {};
        }
        const Item& item = lv->items[static_cast<size_t>(row.item)];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return Q(TextOf(item, index.column()));
        case Qt::CheckStateRole: {
            if (index.column() != 0 || !(lv->exStyle & LVS_EX_CHECKBOXES))
                return {};
            // State image 0 means no check box, 1 unchecked and 2 checked. A state of 0x2003 gives
            // (0x2003 & 0xF000) >> 12 = 2, so the box is ticked.
            const UINT image = (item.state & LVIS_STATEIMAGEMASK) >> 12;
            if (image == 0)
                return {};
            return image == 2 ? Qt::Checked : Qt::Unchecked;
        }
        case Qt::DecorationRole: {
            if (index.column() != 0 || !lv->images[LVSIL_SMALL])
                return {};
            const QImage img = ImageListImage(lv->images[LVSIL_SMALL], item.image);
            return img.isNull() ? QVariant() : QVariant(QPixmap::fromImage(img));
        }
        case Qt::TextAlignmentRole: {
            const int c = index.column();
            // Column 0 exists for Qt even when the application has no columns, so the index can
            // lie past the end of the list.
            if (c >= static_cast<int>(lv->columns.size()))
                return {};
            // The low two bits of fmt are the justification (0 left, 1 right, 2 centre); the mask
            // drops the other LVCFMT_ flags that may be set with them.
            const int fmt = lv->columns[static_cast<size_t>(c)].fmt & 3;
            return static_cast<int>((fmt == LVCFMT_RIGHT    ? Qt::AlignRight
                                     : fmt == LVCFMT_CENTER ? Qt::AlignHCenter
                                                            : Qt::AlignLeft) |
                                    Qt::AlignVCenter);
        }
        default:
            return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const ListView* lv = Table().Find(hwnd_);
        if (!lv || !index.isValid() || index.row() >= static_cast<int>(lv->rows.size()))
            return Qt::NoItemFlags;
        // A group header is drawn as enabled but cannot be selected or checked.
        if (lv->rows[static_cast<size_t>(index.row())].item < 0)
            return Qt::ItemIsEnabled;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (lv->exStyle & LVS_EX_CHECKBOXES)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        const ListView* lv = Table().Find(hwnd_);
        if (!lv || orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= static_cast<int>(lv->columns.size()))
            return {};
        return Q(lv->columns[static_cast<size_t>(section)].text);
    }
    // change must make its edits to rows inside the callback. Qt has to hear of the reset before
    // the row count moves and again after it, or the view would keep indexes into the old layout.
    void Reset(const std::function<void()>& change)
    {
        beginResetModel();
        change();
        endResetModel();
    }
    // Ignores -1, the rowOfItem value of an item that is not shown, so callers can pass entries of
    // rowOfItem straight in.
    void Changed(int row)
    {
        const int columns = columnCount(QModelIndex());
        if (row >= 0 && row < rowCount(QModelIndex()))
            emit dataChanged(index(row, 0), index(row, columns - 1));
    }
    void HeaderChanged()
    {
        const int columns = columnCount(QModelIndex());
        emit headerDataChanged(Qt::Horizontal, 0, columns - 1);
    }

private:
    HWND hwnd_;
};

bool ChangeState(HWND hwnd, ListView* lv, int item, UINT state, UINT mask);
void SendActivate(HWND hwnd, ListView* lv, UINT code, const QPoint& viewportPos);

// The Qt view that fills the control's window. It turns Qt events into state changes and
// notifications and draws from the record through ListModel. Qt's selection model is written by
// SyncSelection and is not read back here.
class ListWidget : public QTreeView {
public:
    ListWidget(HWND hwnd, QWidget* parent) : QTreeView(parent), hwnd_(hwnd)
    {
        // The view is the model's parent, so Qt deletes the model along with it.
        model_ = new ListModel(hwnd, this);
        setModel(model_);
        setRootIsDecorated(false);
        setItemsExpandable(false);
        // Lets Qt use the height of one row for all of them instead of measuring each row of a
        // long list.
        setUniformRowHeights(true);
        setAllColumnsShowFocus(true);
        setSelectionBehavior(QAbstractItemView::SelectRows);
        setSelectionMode(QAbstractItemView::NoSelection); // the control's states decide
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setDragEnabled(false);
        setAcceptDrops(false);
        setFocusPolicy(Qt::StrongFocus);
        header()->setStretchLastSection(false);
        header()->setSectionsMovable(false);
    }
    ListModel* Model() const { return model_; }
    // sizeHintForColumn is protected in QTreeView; this opens it to SetColumnWidth.
    int ContentWidth(int column) const { return sizeHintForColumn(column); }

    // Rows, spans and selection again from the control's state.
    void Rebuild(ListView& lv)
    {
        model_->Reset([&lv] {
            lv.rows.clear();
            // Items that get no row below keep -1.
            lv.rowOfItem.assign(lv.items.size(), -1);
            auto addItem = [&lv](int i) {
                lv.rowOfItem[static_cast<size_t>(i)] = static_cast<int>(lv.rows.size());
                lv.rows.push_back(Row{i, -1});
            };
            if (lv.groupView && !lv.groups.empty()) {
                for (size_t g = 0; g < lv.groups.size(); ++g) {
                    // A hidden group shows neither header nor items, while a collapsed one, tested
                    // below, keeps its header.
                    if (lv.groups[g].state & LVGS_HIDDEN)
                        continue;
                    lv.rows.push_back(Row{-1, static_cast<int>(g)});
                    if (lv.groups[g].state & LVGS_COLLAPSED)
                        continue;
                    // Within a group the items keep their order from lv.items. An item whose id
                    // matches no group gets no row at all. The scan runs over all items once for
                    // each open group.
                    for (size_t i = 0; i < lv.items.size(); ++i)
                        if (lv.items[i].group == lv.groups[g].id)
                            addItem(static_cast<int>(i));
                }
            } else {
                for (size_t i = 0; i < lv.items.size(); ++i)
                    addItem(static_cast<int>(i));
            }
        });
        // The model reset clears the view's spans, so they are set anew for each row.
        for (size_t r = 0; r < lv.rows.size(); ++r)
            setFirstColumnSpanned(static_cast<int>(r), QModelIndex(), lv.rows[r].item < 0);
        ApplyColumns(lv);
        // The reset clears Qt's selection too, so it has to be copied from the item states again
        // once the new rows exist.
        SyncSelection(lv);
    }

    void ApplyColumns(const ListView& lv)
    {
        for (size_t c = 0; c < lv.columns.size(); ++c)
            header()->resizeSection(static_cast<int>(c), std::max(0, lv.columns[c].width));
    }

    // Collects the selected and focused bits of the items and hands them to Qt in one call, so
    // that the view can draw them. Items without a row are passed over but keep their state, which
    // shows again when a later Rebuild gives them a row.
    void SyncSelection(const ListView& lv)
    {
        QItemSelection selection;
        QModelIndex focus;
        const int last = std::max(0, model_->columnCount(QModelIndex()) - 1);
        for (size_t i = 0; i < lv.items.size(); ++i) {
            const int row = lv.rowOfItem.size() > i ? lv.rowOfItem[i] : -1;
            if (row < 0)
                continue;
            if (lv.items[i].state & LVIS_SELECTED)
                selection.select(model_->index(row, 0), model_->index(row, last));
            if (lv.items[i].state & LVIS_FOCUSED)
                focus = model_->index(row, 0);
        }
        selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        // NoUpdate moves the current index without touching the selection just made, because the
        // focused item need not be a selected one.
        if (focus.isValid())
            selectionModel()->setCurrentIndex(focus, QItemSelectionModel::NoUpdate);
        viewport()->update();
    }

    // Answers -1 both for empty space and for a group header, so callers treat the two alike.
    int ItemAt(const ListView& lv, const QPoint& viewportPos) const
    {
        const QModelIndex index = indexAt(viewportPos);
        if (!index.isValid() || index.row() >= static_cast<int>(lv.rows.size()))
            return -1;
        return lv.rows[static_cast<size_t>(index.row())].item;
    }

    // The client point of a viewport point.
    QPoint ToClient(const QPoint& viewportPos) const
    {
        // The viewport lies below the column header inside the view, while the parent expects
        // points relative to the control's window. With a header of 20 pixels and no frame,
        // viewport point (5, 0) is client point (5, 20).
        QWidget* host = parentWidget();
        return host ? viewport()->mapTo(host, viewportPos) : viewportPos;
    }
    QPoint FromClient(const QPoint& client) const
    {
        QWidget* host = parentWidget();
        return host ? viewport()->mapFrom(host, client) : client;
    }

    // In viewport coordinates, and empty for an item that is not shown. Joining the first and last
    // cells covers the whole row, since the sections cannot be moved by the user.
    QRect RowRect(const ListView& lv, int item) const
    {
        if (!Valid(lv, item) || lv.rowOfItem[static_cast<size_t>(item)] < 0)
            return {};
        const int row = lv.rowOfItem[static_cast<size_t>(item)];
        const QRect first = visualRect(model_->index(row, 0));
        const int last = std::max(0, model_->columnCount(QModelIndex()) - 1);
        return first.united(visualRect(model_->index(row, last)));
    }

protected:
    // The base class is not called: selection, focus and check boxes are changed through
    // ChangeState, so that the parent is asked first and the item states stay in charge.
    void mousePressEvent(QMouseEvent* e) override
    {
        e->accept();
        ListView* lv = Table().Find(hwnd_);
        if (!lv)
            return;
        setFocus(Qt::MouseFocusReason);
        const QPoint pos = e->position().toPoint();
        const int item = ItemAt(*lv, pos);
        // Cleared before anything else, so that a press on a check box, which returns early,
        // leaves no drag pending.
        lv->pressed = -1;
        lv->dragSent = false;
        if (e->button() == Qt::LeftButton) {
            // A press on the check box changes the state image alone and leaves selection and
            // focus as they are: image 2 becomes 1, and any other image becomes 2.
            if (item >= 0 && OnCheckBox(*lv, item, pos)) {
                const UINT image = (lv->items[static_cast<size_t>(item)].state & LVIS_STATEIMAGEMASK) >> 12;
                ChangeState(hwnd_, lv, item, INDEXTOSTATEIMAGEMASK(image == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
                return;
            }
            const bool multi = !(lv->style & LVS_SINGLESEL);
            // Ctrl toggles this one item and leaves the others alone. In a single-selection list
            // Ctrl has no effect and the press selects as usual.
            if (item >= 0 && multi && (e->modifiers() & Qt::ControlModifier)) {
                const bool selected = lv->items[static_cast<size_t>(item)].state & LVIS_SELECTED;
                ChangeState(hwnd_, lv, item, (selected ? 0 : LVIS_SELECTED) | LVIS_FOCUSED,
                            LVIS_SELECTED | LVIS_FOCUSED);
            } else {
                // item is -1 on empty space or a group header, which just clears the selection.
                SelectOnly(lv, item);
            }
            if (!Alive(hwnd_, lv))
                return;
            lv->pressed = item;
            lv->pressAt = pos;
        } else if (e->button() == Qt::RightButton) {
            // A right press on an item that is already selected keeps the whole selection, so that
            // a context menu can apply to all of it.
            if (item >= 0 && !(lv->items[static_cast<size_t>(item)].state & LVIS_SELECTED))
                SelectOnly(lv, item);
        }
    }

    void mouseMoveEvent(QMouseEvent* e) override
    {
        e->accept();
        ListView* lv = Table().Find(hwnd_);
        if (!lv || !(e->buttons() & Qt::LeftButton) || lv->pressed < 0 || lv->dragSent)
            return;
        // The distance is |dx| + |dy|: with a start distance of 10, a move of 6 across and 5 down
        // makes 11 and starts the drag.
        if ((e->position().toPoint() - lv->pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        // Set before the notification, so that a handler which runs its own message loop does not
        // get a second LVN_BEGINDRAG from a later move.
        lv->dragSent = true;
        NMLISTVIEW nm;
        nm.iItem = lv->pressed;
        // The parent gets the point where the button went down, not the one where the distance was
        // reached.
        const QPoint client = ToClient(lv->pressAt);
        nm.ptAction = POINT{client.x(), client.y()};
        nm.lParam = Valid(*lv, lv->pressed) ? lv->items[static_cast<size_t>(lv->pressed)].param : 0;
        SendNotify(hwnd_, &nm.hdr, LVN_BEGINDRAG);
    }

    void mouseReleaseEvent(QMouseEvent* e) override
    {
        e->accept();
        ListView* lv = Table().Find(hwnd_);
        if (!lv)
            return;
        const QPoint pos = e->position().toPoint();
        if (e->button() == Qt::LeftButton) {
            // Read before it is reset, as it decides below whether this release counts as a click.
            const bool dragged = lv->dragSent;
            lv->pressed = -1;
            lv->dragSent = false;
            if (!dragged)
                SendActivate(hwnd_, lv, NM_CLICK, pos);
        } else if (e->button() == Qt::RightButton) {
            SendActivate(hwnd_, lv, NM_RCLICK, pos);
        }
    }

    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        e->accept();
        ListView* lv = Table().Find(hwnd_);
        if (!lv)
            return;
        if (e->button() == Qt::LeftButton)
            SendActivate(hwnd_, lv, NM_DBLCLK, e->position().toPoint());
    }

    void keyPressEvent(QKeyEvent* e) override
    {
        ListView* lv = Table().Find(hwnd_);
        if (!lv)
            return;
        const int count = static_cast<int>(lv->rows.size());
        // A focused item in a hidden or collapsed group has no row, so the keys act as if nothing
        // had the focus.
        int focusRow = -1;
        for (size_t i = 0; i < lv->items.size(); ++i)
            if ((lv->items[i].state & LVIS_FOCUSED) && lv->rowOfItem[i] >= 0)
                focusRow = lv->rowOfItem[i];
        // The navigation keys replace this with a row, or with -1 when there is no item in that
        // direction; then selection and focus stay where they are.
        int target = -2;
        switch (e->key()) {
        case Qt::Key_Up:
            // Without a focused row Up starts from below the last row and reaches the last item,
            // just as Down starts from -1 and reaches the first.
            target = NextItemRow(*lv, focusRow < 0 ? count : focusRow, -1);
            break;
        case Qt::Key_Down:
            target = NextItemRow(*lv, focusRow, +1);
            break;
        case Qt::Key_Home:
            target = NextItemRow(*lv, -1, +1);
            break;
        case Qt::Key_End:
            target = NextItemRow(*lv, count, -1);
            break;
        case Qt::Key_Space:
            if ((lv->exStyle & LVS_EX_CHECKBOXES) && focusRow >= 0) {
                // focusRow came out of rowOfItem, so this row is an item and not a header.
                const int item = lv->rows[static_cast<size_t>(focusRow)].item;
                const UINT image = (lv->items[static_cast<size_t>(item)].state & LVIS_STATEIMAGEMASK) >> 12;
                ChangeState(hwnd_, lv, item, INDEXTOSTATEIMAGEMASK(image == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
            }
            return;
        default:
            QTreeView::keyPressEvent(e);
            e->accept(); // the control's window must not see it again
            return;
        }
        if (target >= 0) {
            const int item = lv->rows[static_cast<size_t>(target)].item;
            SelectOnly(lv, item);
            if (Alive(hwnd_, lv))
                scrollTo(model_->index(target, 0));
        }
    }

    void keyReleaseEvent(QKeyEvent* e) override
    {
        QTreeView::keyReleaseEvent(e);
        // Accepting the event keeps Qt from passing the key on to the parent widget.
        e->accept();
    }

    // Turns off Qt's search by typing, which would move the current index without going through
    // ChangeState.
    void keyboardSearch(const QString&) override {}

    void paintEvent(QPaintEvent* e) override
    {
        QTreeView::paintEvent(e);
        ListView* lv = Table().Find(hwnd_);
        if (!lv)
            return;
        // The parent is asked for the empty text again on each paint of an empty list, so a
        // repaint is enough to pick up a new text. Once there are rows, the old text is gone.
        lv->emptyShown.clear();
        lv->emptyCentred = false;
        if (lv->rows.empty()) {
            NMLVEMPTYMARKUP nm;
            if (SendNotify(hwnd_, &nm.hdr, LVN_GETEMPTYMARKUP) && Alive(hwnd_, lv)) {
                // The terminator is forced into the last unit, so that Copy stops inside the array
                // whatever the parent wrote there.
                nm.szMarkup[L_MAX_URL_LENGTH - 1] = 0;
                lv->emptyShown = Copy(nm.szMarkup, L_MAX_URL_LENGTH);
                lv->emptyCentred = (nm.dwFlags & EMF_CENTERED) != 0;
                QPainter p(viewport());
                p.setPen(palette().color(QPalette::Text));
                const QRect area = viewport()->rect().adjusted(4, 8, -4, -4);
                p.drawText(area,
                           (lv->emptyCentred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop | Qt::TextWordWrap,
                           Q(lv->emptyShown));
            }
            return;
        }
        // Drawn after the base class has painted, so the mark lies on top of the rows.
        if (Valid(*lv, lv->mark.iItem)) {
            const QRect r = RowRect(*lv, lv->mark.iItem);
            if (r.isValid()) {
                QPainter p(viewport());
                const COLORREF c = lv->markColor;
                p.setPen(QPen(QColor(GetRValue(c), GetGValue(c), GetBValue(c)), 2));
                // Without antialiasing a pen 2 pixels wide covers y - 1 and y, so the extra pixel
                // at the top keeps the line inside the row.
                const int y = (lv->mark.dwFlags & LVIM_AFTER) ? r.bottom() : r.top() + 1;
                p.drawLine(r.left(), y, r.right(), y);
            }
        }
    }

private:
    // Asks the style where it would draw the indicator instead of assuming a place, so the hit
    // area follows the theme. The item must be a shown one, as its row is used for the index.
    bool OnCheckBox(const ListView& lv, int item, const QPoint& pos)
    {
        if (!(lv.exStyle & LVS_EX_CHECKBOXES))
            return false;
        const int row = lv.rowOfItem[static_cast<size_t>(item)];
        QStyleOptionViewItem opt;
        initViewItemOption(&opt);
        const QModelIndex index = model_->index(row, 0);
        opt.rect = visualRect(index);
        // The style leaves room for an indicator only when this flag is set.
        opt.features |= QStyleOptionViewItem::HasCheckIndicator;
        opt.index = index;
        const QRect box = style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, this);
        // Two pixels of slack on each side: a box 16 pixels wide accepts clicks over 20.
        return box.adjusted(-2, -2, 2, 2).contains(pos);
    }

    // The search begins one step away from from, which is itself not tested, and skips group
    // headers. So from may lie just outside the list: -1 with step +1 finds the first item, the
    // row count with step -1 the last.
    int NextItemRow(const ListView& lv, int from, int step) const
    {
        for (int r = from + step; r >= 0 && r < static_cast<int>(lv.rows.size()); r += step)
            if (lv.rows[static_cast<size_t>(r)].item >= 0)
                return r;
        return -1;
    }

    // Clears the selection of every other item, then selects and focuses item
    // (nothing more for -1).
    void SelectOnly(ListView* lv, int item)
    {
        // The size is read again on each pass, because a handler called through ChangeState may
        // add or delete items.
        for (int i = 0; i < static_cast<int>(lv->items.size()); ++i) {
            if (i == item || !(lv->items[static_cast<size_t>(i)].state & LVIS_SELECTED))
                continue;
            // When the parent refuses, that item stays selected and the loop goes on; only a
            // destroyed window ends it.
            if (!ChangeState(hwnd_, lv, i, 0, LVIS_SELECTED) && !Alive(hwnd_, lv))
                return;
        }
        // Where the selection is refused the focus still moves, so that the keys reach every item (Space checks it).
        if (item >= 0 && !ChangeState(hwnd_, lv, item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED) &&
            Alive(hwnd_, lv))
            ChangeState(hwnd_, lv, item, LVIS_FOCUSED, LVIS_FOCUSED);
    }

    HWND hwnd_;
    ListModel* model_ = nullptr;
};

// Offers a state change to the parent and applies it; false when it was
// refused or the window went away.
bool ChangeState(HWND hwnd, ListView* lv, int item, UINT state, UINT mask)
{
    if (!Valid(*lv, item))
        return false;
    const UINT old = lv->items[static_cast<size_t>(item)].state;
    // Only the bits in mask change. With old 0x2003, state 0 and mask LVIS_SELECTED (2), now is
    // 0x2001: the item loses the selection but stays checked and focused.
    const UINT now = (old & ~mask) | (state & mask);
    // No change counts as success and sends nothing, which keeps an LVN_ITEMCHANGED handler that
    // sets the same state again from going round in circles.
    if (now == old)
        return true;
    NMLISTVIEW nm;
    nm.iItem = item;
    nm.uChanged = LVIF_STATE;
    nm.uOldState = old;
    nm.uNewState = now;
    nm.lParam = lv->items[static_cast<size_t>(item)].param;
    // A nonzero answer refuses the change. Even when the answer is 0 the handler may have deleted
    // items, so the index is checked again before it is used.
    if (SendNotify(hwnd, &nm.hdr, LVN_ITEMCHANGING) || !Alive(hwnd, lv) || !Valid(*lv, item))
        return false;
    // One focused item; one selected item in a single-selection list.
    if ((now & LVIS_FOCUSED) && !(old & LVIS_FOCUSED))
        for (int i = 0; i < static_cast<int>(lv->items.size()); ++i)
            if (i != item && (lv->items[static_cast<size_t>(i)].state & LVIS_FOCUSED))
                lv->items[static_cast<size_t>(i)].state &= ~LVIS_FOCUSED;
    // The focus above moves without a notification, but the old selection is taken away by a
    // recursive call, so that the parent hears of it. The recursion goes one level deep, because
    // the inner call only clears LVIS_SELECTED and cannot get here itself.
    if ((now & LVIS_SELECTED) && !(old & LVIS_SELECTED) && (lv->style & LVS_SINGLESEL))
        for (int i = 0; i < static_cast<int>(lv->items.size()); ++i)
            if (i != item && (lv->items[static_cast<size_t>(i)].state & LVIS_SELECTED)) {
                if (!ChangeState(hwnd, lv, i, 0, LVIS_SELECTED) && !Alive(hwnd, lv))
                    return false;
            }
    // The inner notifications may have deleted items as well.
    if (!Valid(*lv, item))
        return false;
    // Stored before LVN_ITEMCHANGED goes out, so that a handler which queries the item finds the
    // new state.
    lv->items[static_cast<size_t>(item)].state = now;
    if (lv->widget) {
        lv->widget->Model()->Changed(lv->rowOfItem[static_cast<size_t>(item)]);
        lv->widget->SyncSelection(*lv);
    }
    // Starts from a fresh structure, so that nothing a handler wrote into the first notification
    // is carried into the second.
    nm = NMLISTVIEW{};
    nm.iItem = item;
    nm.uChanged = LVIF_STATE;
    nm.uOldState = old;
    nm.uNewState = now;
    nm.lParam = lv->items[static_cast<size_t>(item)].param;
    SendNotify(hwnd, &nm.hdr, LVN_ITEMCHANGED);
    return Alive(hwnd, lv);
}

// Reports a click together with the item under it. Clicks on empty space or on a group header are
// reported too, with iItem -1 and lParam 0.
void SendActivate(HWND hwnd, ListView* lv, UINT code, const QPoint& viewportPos)
{
    NMITEMACTIVATE nm;
    const int item = lv->widget ? lv->widget->ItemAt(*lv, viewportPos) : -1;
    nm.iItem = item;
    const QPoint client = lv->widget ? lv->widget->ToClient(viewportPos) : viewportPos;
    nm.ptAction = POINT{client.x(), client.y()};
    nm.lParam = Valid(*lv, item) ? lv->items[static_cast<size_t>(item)].param : 0;
    nm.uKeyFlags = static_cast<UINT>(GetKeyState(VK_SHIFT) ? 4 : 0) | (GetKeyState(VK_CONTROL) ? 8 : 0);
    const LRESULT answer = SendNotify(hwnd, &nm.hdr, code);
    // A right click that the parent answers with 0 goes on to the control as WM_CONTEXTMENU in
    // screen coordinates. Testing the window with IsLive is enough here, since lv is not used
    // after the notification.
    if (code == NM_RCLICK && !answer && IsLive(hwnd)) {
        POINT screen = nm.ptAction;
        ClientToScreen(hwnd, &screen);
        SendMessageW(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(screen.x, screen.y));
    }
}

// Resets the whole model, so the cost grows with the list. Needed when rows appear, vanish or
// change places; for new content in one row RowChanged is enough.
void Rebuild(ListView* lv)
{
    if (lv->widget)
        lv->widget->Rebuild(*lv);
}

void RowChanged(ListView* lv, int item)
{
    if (lv->widget && Valid(*lv, item))
        lv->widget->Model()->Changed(lv->rowOfItem[static_cast<size_t>(item)]);
}

int GroupIndex(const ListView& lv, int id)
{
    for (size_t g = 0; g < lv.groups.size(); ++g)
        if (lv.groups[g].id == id)
            return static_cast<int>(g);
    return -1;
}

LRESULT InsertItem(HWND hwnd, ListView* lv, const LVITEMW* in)
{
    // Only whole items can be inserted, so a sub-item index is refused, and the list stops growing
    // at one million items.
    if (!in || in->iSubItem != 0 || lv->items.size() >= 1000000)
        return -1;
    Item item;
    if (in->mask & LVIF_TEXT)
        SetText(item, 0, Copy(in->pszText));
    if (in->mask & LVIF_IMAGE)
        item.image = in->iImage;
    if (in->mask & LVIF_PARAM)
        item.param = in->lParam;
    // Selection and focus are held back here and set at the end through ChangeState, which
    // notifies the parent and keeps the focus on a single item. Setting the bits directly would
    // skip both.
    if (in->mask & LVIF_STATE)
        item.state = in->state & in->stateMask & ~(LVIS_SELECTED | LVIS_FOCUSED);
    if (in->mask & LVIF_GROUPID)
        item.group = in->iGroupId;
    if (in->mask & LVIF_INDENT)
        item.indent = in->iIndent;
    // With check boxes on, an item that brings no state image starts as unchecked (image 1); image
    // 0 would show no box.
    if ((lv->exStyle & LVS_EX_CHECKBOXES) && !(item.state & LVIS_STATEIMAGEMASK))
        item.state |= INDEXTOSTATEIMAGEMASK(1);
    // A position past the end appends: in a list of 3 items, iItem 100 becomes 3. A negative one
    // becomes 0.
    const int index = std::clamp(in->iItem, 0, static_cast<int>(lv->items.size()));
    lv->items.insert(lv->items.begin() + index, std::move(item));
    // An item inserted at or before the marked one pushes the mark down by one. A mark of -1 is
    // below every index and stays.
    if (lv->mark.iItem >= index)
        lv->mark.iItem++;
    Rebuild(lv);
    NMLISTVIEW nm;
    nm.iItem = index;
    nm.lParam = lv->items[static_cast<size_t>(index)].param;
    SendNotify(hwnd, &nm.hdr, LVN_INSERTITEM);
    if (Alive(hwnd, lv) && (in->mask & LVIF_STATE) && (in->stateMask & in->state & (LVIS_SELECTED | LVIS_FOCUSED)))
        ChangeState(hwnd, lv, index, in->state, in->stateMask & (LVIS_SELECTED | LVIS_FOCUSED));
    return index;
}

bool DeleteItem(HWND hwnd, ListView* lv, int index, bool notify)
{
    if (!Valid(*lv, index))
        return false;
    if (notify) {
        NMLISTVIEW nm;
        nm.iItem = index;
        nm.lParam = lv->items[static_cast<size_t>(index)].param;
        // Sent while the item is still in the list, so that the handler can read it and release
        // what lParam refers to. The handler may also change the list, hence the second check of
        // the index.
        SendNotify(hwnd, &nm.hdr, LVN_DELETEITEM);
        if (!Alive(hwnd, lv) || !Valid(*lv, index))
            return false;
    }
    lv->items.erase(lv->items.begin() + index);
    // A mark on the deleted item is dropped, and one further down moves up: deleting item 2 turns
    // a mark on 5 into 4.
    if (lv->mark.iItem == index)
        lv->mark.iItem = -1;
    else if (lv->mark.iItem > index)
        lv->mark.iItem--;
    Rebuild(lv);
    return true;
}

// Fills in only the fields named in mask. iSubItem picks the text alone; the other fields are
// those of the item whatever the sub-item.
LRESULT GetItem(const ListView& lv, LVITEMW* out)
{
    if (!out || !Valid(lv, out->iItem))
        return FALSE;
    const Item& item = lv.items[static_cast<size_t>(out->iItem)];
    if (out->mask & LVIF_TEXT)
        CopyOut(TextOf(item, out->iSubItem), out->pszText, out->cchTextMax);
    if (out->mask & LVIF_IMAGE)
        out->iImage = item.image;
    if (out->mask & LVIF_PARAM)
        out->lParam = item.param;
    if (out->mask & LVIF_STATE)
        out->state = item.state & out->stateMask;
    if (out->mask & LVIF_GROUPID)
        out->iGroupId = item.group;
    if (out->mask & LVIF_INDENT)
        out->iIndent = item.indent;
    return TRUE;
}

LRESULT SetItem(HWND hwnd, ListView* lv, const LVITEMW* in)
{
    if (!in || !Valid(*lv, in->iItem))
        return FALSE;
    Item& item = lv->items[static_cast<size_t>(in->iItem)];
    if (in->mask & LVIF_TEXT)
        SetText(item, in->iSubItem, Copy(in->pszText));
    // Image, lParam and indent belong to the item as a whole, so they are skipped when the call
    // names a sub-item.
    if (in->iSubItem == 0) {
        if (in->mask & LVIF_IMAGE)
            item.image = in->iImage;
        if (in->mask & LVIF_PARAM)
            item.param = in->lParam;
        if (in->mask & LVIF_INDENT)
            item.indent = in->iIndent;
    }
    // Another group means another row, so the rows are built again; without it a repaint of the
    // one row is enough.
    if (in->mask & LVIF_GROUPID) {
        item.group = in->iGroupId;
        Rebuild(lv);
    } else {
        RowChanged(lv, in->iItem);
    }
    // Comes last because it notifies the parent, whose handler may delete the item or the window;
    // the item reference is not used after it.
    if ((in->mask & LVIF_STATE) && in->iSubItem == 0)
        return ChangeState(hwnd, lv, in->iItem, in->state, in->stateMask) ? TRUE : FALSE;
    return TRUE;
}

LRESULT SetItemState(HWND hwnd, ListView* lv, int index, const LVITEMW* in)
{
    if (!in)
        return FALSE;
    // A negative index means all items.
    if (index >= 0)
        return ChangeState(hwnd, lv, index, in->state, in->stateMask) ? TRUE : FALSE;
    for (int i = 0; i < static_cast<int>(lv->items.size()); ++i) {
        // A refusal for one item does not stop the rest, and the answer is TRUE as long as the
        // window still exists.
        ChangeState(hwnd, lv, i, in->state, in->stateMask);
        if (!Alive(hwnd, lv))
            return FALSE;
    }
    return TRUE;
}

LRESULT FindItem(const ListView& lv, int start, const LVFINDINFOW* info)
{
    if (!info)
        return -1;
    const int n = static_cast<int>(lv.items.size());
    const std::u16string wanted =
        (info->flags & (LVFI_STRING | LVFI_SUBSTRING | LVFI_PARTIAL)) ? Copy(info->psz) : std::u16string();
    // LVFI_PARAM comes before the text flags. LVFI_SUBSTRING and LVFI_PARTIAL both test the start
    // of the text without regard to case, so "ab" finds "Abacus". With none of these flags nothing
    // matches.
    auto matches = [&](const Item& item) {
        if (info->flags & LVFI_PARAM)
            return item.param == info->lParam;
        const std::u16string& text = TextOf(item, 0);
        if (info->flags & (LVFI_SUBSTRING | LVFI_PARTIAL))
            return StartsWithFolded(text, wanted);
        if (info->flags & LVFI_STRING)
            return EqualsFolded(text, wanted);
        return false;
    };
    // The search begins after start: -1 covers the whole list, and 4 begins at item 5.
    const int first = start < -1 ? 0 : start + 1;
    for (int i = first; i < n; ++i)
        if (matches(lv.items[static_cast<size_t>(i)]))
            return i;
    // Going round covers item 0 up to and including start, so the starting item is tested last.
    // The min keeps a start beyond the end within the list.
    if (info->flags & LVFI_WRAP)
        for (int i = 0; i < std::min(first, n); ++i)
            if (matches(lv.items[static_cast<size_t>(i)]))
                return i;
    return -1;
}

LRESULT HitTest(const ListView& lv, LVHITTESTINFO* info)
{
    if (!info)
        return -1;
    // Set to "nowhere" first, so that the early returns below leave a defined result behind.
    info->iItem = -1;
    info->iSubItem = 0;
    info->flags = LVHT_NOWHERE;
    if (!lv.widget)
        return -1;
    const QPoint vp = lv.widget->FromClient(QPoint(info->pt.x, info->pt.y));
    // The point is in client coordinates, so it can lie on the column header or a scroll bar;
    // those hit no item.
    if (!lv.widget->viewport()->rect().contains(vp))
        return -1;
    const QModelIndex index = lv.widget->indexAt(vp);
    const int item = lv.widget->ItemAt(lv, vp);
    if (item < 0)
        return -1;
    info->iItem = item;
    info->iSubItem = index.column();
    // The whole row counts as label: icon, check box and text are not told apart.
    info->flags = LVHT_ONITEMLABEL;
    return item;
}

// Makes a one-image list from a picture of the row as it looks now. Only the part inside the
// viewport is taken, and a row scrolled out of sight gives 0. The record keeps no reference to the
// list, so it is the caller's to destroy.
LRESULT CreateDragImage(const ListView& lv, int item, POINT* origin)
{
    if (!lv.widget || !Valid(lv, item))
        return 0;
    const QRect r = lv.widget->RowRect(lv, item).intersected(lv.widget->viewport()->rect());
    if (r.isEmpty())
        return 0;
    const QImage image = lv.widget->viewport()->grab(r).toImage();
    HIMAGELIST list = ImageList_Create(r.width(), r.height(), ILC_COLOR32, 1, 0);
    if (!list)
        return 0;
    ImageListAddImage(list, image);
    if (origin) {
        // Where the picture sat in the control's window, so that the caller can work out the
        // offset from the mouse to the image.
        const QPoint client = lv.widget->ToClient(r.topLeft());
        *origin = POINT{client.x(), client.y()};
    }
    return reinterpret_cast<LRESULT>(list);
}

// less compares positions in the present item list, not items. The sort works on a list of
// indexes, and the items are moved only after it has finished.
template <typename Less> void SortItems(ListView* lv, Less less)
{
    std::vector<int> order(lv->items.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable and bounded even when the caller's comparison is not consistent.
    std::stable_sort(order.begin(), order.end(), less);
    std::vector<Item> sorted;
    sorted.reserve(order.size());
    int mark = -1;
    // order[i] is the old index of the item that goes to place i. Items C, A, B sorted by name
    // give the order 1, 2, 0, and a mark on C moves from 0 to 2.
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == lv->mark.iItem && mark < 0)
            mark = static_cast<int>(i);
        // Leaves emptied items behind in lv->items until the assignment after the loop, so no
        // callback may run in between.
        sorted.push_back(std::move(lv->items[static_cast<size_t>(order[i])]));
    }
    lv->items = std::move(sorted);
    if (lv->mark.iItem >= 0)
        lv->mark.iItem = mark;
    Rebuild(lv);
}

LRESULT SetColumnWidth(ListView* lv, int column, int width)
{
    if (column < 0 || column >= static_cast<int>(lv->columns.size()))
        return FALSE;
    int w = width;
    if ((width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) && lv->widget) {
        ListWidget* view = lv->widget;
        w = view->ContentWidth(column);
        if (width == LVSCW_AUTOSIZE_USEHEADER) {
            w = std::max(w, view->header()->sectionSizeHint(column));
            // In the last column LVSCW_AUTOSIZE_USEHEADER also takes up the space left over: a
            // viewport of 400 with other columns of 100 and 120 gives at least 180.
            if (column == static_cast<int>(lv->columns.size()) - 1) {
                int others = 0;
                for (int c = 0; c < column; ++c)
                    others += lv->columns[static_cast<size_t>(c)].width;
                w = std::max(w, view->viewport()->width() - others);
            }
        }
    } else if (width < 0) {
        // Any other negative width becomes 0, and so do the two LVSCW_ values when there is no
        // view to measure with.
        w = 0;
    }
    lv->columns[static_cast<size_t>(column)].width = w;
    if (lv->widget)
        lv->widget->ApplyColumns(*lv);
    return TRUE;
}

LRESULT InsertGroup(ListView* lv, int index, const LVGROUP* in)
{
    // The id is required and must be new, because items find their group by it.
    if (!in || !(in->mask & LVGF_GROUPID) || GroupIndex(*lv, in->iGroupId) >= 0 || lv->groups.size() >= 100000)
        return -1;
    Group g;
    g.id = in->iGroupId;
    if (in->mask & LVGF_HEADER)
        g.header = Copy(in->pszHeader);
    if (in->mask & LVGF_STATE)
        g.state = in->state & in->stateMask;
    if (in->mask & LVGF_ALIGN)
        g.align = in->uAlign;
    // A negative index appends and one past the end is cut back: with two groups, both -1 and 9
    // give position 2.
    const int at =
        index < 0 ? static_cast<int>(lv->groups.size()) : std::min(index, static_cast<int>(lv->groups.size()));
    lv->groups.insert(lv->groups.begin() + at, std::move(g));
    Rebuild(lv);
    return at;
}

void SetExtendedStyle(ListView* lv, DWORD mask, DWORD style)
{
    // A mask of 0 replaces the whole style; otherwise only the bits in the mask change. From 0x24,
    // mask 0x04 with style 0 leaves 0x20.
    const DWORD m = mask ? mask : 0xFFFFFFFFu;
    const DWORD now = (lv->exStyle & ~m) | (style & m);
    // True only when check boxes are being switched on by this call. Items without a state image
    // then get an unchecked box, while those that have one keep it.
    const bool checks = (now & LVS_EX_CHECKBOXES) && !(lv->exStyle & LVS_EX_CHECKBOXES);
    lv->exStyle = now;
    if (checks)
        for (Item& item : lv->items)
            if (!(item.state & LVIS_STATEIMAGEMASK))
                item.state |= INDEXTOSTATEIMAGEMASK(1);
    Rebuild(lv);
}

// Window procedure of the class. WM_CREATE makes the record and WM_NCDESTROY removes it; a message
// that arrives while there is none goes to DefWindowProcW.
LRESULT ListViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ListView* lv = Table().Find(hwnd);
    if (msg == WM_CREATE) {
        lv = Table().Add(hwnd);
        lv->hwnd = hwnd;
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        lv->style = cs ? static_cast<DWORD>(cs->style) : 0;
        lv->markColor = GetSysColor(COLOR_WINDOWTEXT);
        if (QWidget* host = WindowWidget(hwnd)) {
            // Made as a child of the host widget, which owns it; the record only watches it.
            auto* view = new ListWidget(hwnd, host);
            lv->widget = view;
            view->setGeometry(host->rect());
            lv->qfont = view->font();
            view->setHeaderHidden((lv->style & LVS_NOCOLUMNHEADER) != 0);
            // Focus given to the host goes on to the view, which is where the keys are handled.
            host->setFocusProxy(view);
            view->show();
            BridgeInput(hwnd, view);
            view->Rebuild(*lv);
        }
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        // Hidden rather than deleted, because a notification sent from one of the view's own event
        // handlers may have led here, and that handler still has to return.
        if (lv && lv->widget)
            lv->widget->hide();
        // From here on Alive answers false for this record, which is what the callers further up
        // the stack test for.
        Table().Remove(hwnd);
        return 0;
    }
    if (!lv)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_SIZE:
        if (lv->widget)
            lv->widget->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)),
                                    HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_SETFONT: {
        // Remembered for WM_GETFONT even if the handle turns out not to be a font; the view then
        // keeps the font it had.
        lv->font = reinterpret_cast<HFONT>(wParam);
        GdiPtr font = LookupObject(lv->font);
        if (font && font->kind == GdiKind::Font && lv->widget) {
            lv->qfont = font->font;
            lv->widget->setFont(font->font);
        }
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(lv->font);
    case WM_GETDLGCODE:
        // Tells the dialog code that arrow keys and characters are for the list and must not move
        // the focus to another control.
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
        // Mouse and key messages are not interpreted here; the event handlers of ListWidget do
        // that work.
        PassInputToQt();
        return 0;
    case LVM_GETITEMCOUNT:
        return static_cast<LRESULT>(lv->items.size());
    case LVM_INSERTITEMW:
        return InsertItem(hwnd, lv, reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_DELETEITEM:
        return DeleteItem(hwnd, lv, static_cast<int>(wParam), true) ? TRUE : FALSE;
    case LVM_DELETEALLITEMS: {
        NMLISTVIEW nm;
        nm.iItem = -1;
        // A nonzero answer spares the parent the LVN_DELETEITEM for each item that would otherwise
        // follow.
        const bool quiet = SendNotify(hwnd, &nm.hdr, LVN_DELETEALLITEMS) != 0;
        if (!Alive(hwnd, lv))
            return FALSE;
        if (!quiet)
            for (size_t i = 0; i < lv->items.size(); ++i) {
                NMLISTVIEW one;
                one.iItem = static_cast<int>(i);
                one.lParam = lv->items[i].param;
                // The items stay in place until all have been announced, so the indexes sent are
                // the ones the parent knows.
                SendNotify(hwnd, &one.hdr, LVN_DELETEITEM);
                if (!Alive(hwnd, lv))
                    return FALSE;
            }
        lv->items.clear();
        lv->mark.iItem = -1;
        Rebuild(lv);
        return TRUE;
    }
    case LVM_GETITEMW:
        return GetItem(*lv, reinterpret_cast<LVITEMW*>(lParam));
    case LVM_SETITEMW:
        return SetItem(hwnd, lv, reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_SETITEMTEXTW: {
        const auto* in = reinterpret_cast<const LVITEMW*>(lParam);
        const int index = static_cast<int>(wParam);
        if (!in || !Valid(*lv, index))
            return FALSE;
        SetText(lv->items[static_cast<size_t>(index)], in->iSubItem, Copy(in->pszText));
        if (lv->widget)
            lv->widget->Model()->Changed(lv->rowOfItem[static_cast<size_t>(index)]);
        return TRUE;
    }
    case LVM_GETITEMTEXTW: {
        auto* out = reinterpret_cast<LVITEMW*>(lParam);
        const int index = static_cast<int>(wParam);
        if (!out || !Valid(*lv, index))
            return 0;
        // Answers the units copied without the terminator, which is less than the text's length
        // when the buffer is short.
        return CopyOut(TextOf(lv->items[static_cast<size_t>(index)], out->iSubItem), out->pszText, out->cchTextMax);
    }
    case LVM_SETITEMSTATE:
        return SetItemState(hwnd, lv, static_cast<int>(wParam), reinterpret_cast<const LVITEMW*>(lParam));
    case LVM_GETITEMSTATE: {
        const int index = static_cast<int>(wParam);
        return Valid(*lv, index)
                   ? static_cast<LRESULT>(lv->items[static_cast<size_t>(index)].state & static_cast<UINT>(lParam))
                   : 0;
    }
    case LVM_GETNEXTITEM: {
        const UINT flags = LOWORD(static_cast<uintptr_t>(lParam));
        // Starts after wParam, so -1 finds the first match and passing each answer back in walks
        // through the rest.
        for (int i = static_cast<int>(wParam) < -1 ? 0 : static_cast<int>(wParam) + 1;
             i < static_cast<int>(lv->items.size()); ++i) {
            const UINT state = lv->items[static_cast<size_t>(i)].state;
            // An item must have each state asked for. With neither flag set, the very next index
            // is the answer.
            if (((flags & LVNI_SELECTED) && !(state & LVIS_SELECTED)) ||
                ((flags & LVNI_FOCUSED) && !(state & LVIS_FOCUSED)))
                continue;
            return i;
        }
        return -1;
    }
    case LVM_GETSELECTEDCOUNT:
        return std::count_if(lv->items.begin(), lv->items.end(),
                             [](const Item& item) { return (item.state & LVIS_SELECTED) != 0; });
    case LVM_INSERTCOLUMNW: {
        const auto* in = reinterpret_cast<const LVCOLUMNW*>(lParam);
        if (!in || lv->columns.size() >= 4096)
            return -1;
        Column c;
        if (in->mask & LVCF_TEXT)
            c.text = Copy(in->pszText);
        if (in->mask & LVCF_WIDTH)
            c.width = std::max(0, in->cx);
        if (in->mask & LVCF_FMT)
            c.fmt = in->fmt;
        // Clamped like an item position, so a large index appends. The answer is the position
        // really used.
        const int at = std::clamp(static_cast<int>(wParam), 0, static_cast<int>(lv->columns.size()));
        lv->columns.insert(lv->columns.begin() + at, std::move(c));
        Rebuild(lv);
        return at;
    }
    case LVM_GETCOLUMNWIDTH: {
        const int c = static_cast<int>(wParam);
        return c >= 0 && c < static_cast<int>(lv->columns.size()) ? lv->columns[static_cast<size_t>(c)].width : 0;
    }
    case LVM_SETCOLUMNWIDTH:
        // The width sits in the low word as a signed number, so 0xFFFF arrives as -1, which is
        // LVSCW_AUTOSIZE.
        return SetColumnWidth(lv, static_cast<int>(wParam),
                              static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam))));
    case LVM_INSERTGROUP:
        return InsertGroup(lv, static_cast<int>(wParam), reinterpret_cast<const LVGROUP*>(lParam));
    case LVM_GETGROUPCOUNT:
        return static_cast<LRESULT>(lv->groups.size());
    case LVM_HASGROUP:
        return GroupIndex(*lv, static_cast<int>(wParam)) >= 0 ? TRUE : FALSE;
    case LVM_ENABLEGROUPVIEW: {
        const bool on = wParam != 0;
        // Answers 0 when the mode is already as asked, which also saves a rebuild.
        if (on == lv->groupView)
            return 0;
        lv->groupView = on;
        Rebuild(lv);
        return 1;
    }
    case LVM_ISGROUPVIEWENABLED:
        return lv->groupView ? TRUE : FALSE;
    case LVM_SORTGROUPS: {
        auto compare = reinterpret_cast<PFNLVGROUPCOMPARE>(wParam);
        if (!compare)
            return FALSE;
        void* context = reinterpret_cast<void*>(lParam);
        // The callback gets the group ids, not positions, and a negative result puts a first.
        // Groups that compare equal keep their order.
        std::stable_sort(lv->groups.begin(), lv->groups.end(),
                         [&](const Group& a, const Group& b) { return compare(a.id, b.id, context) < 0; });
        Rebuild(lv);
        return TRUE;
    }
    case LVM_SORTITEMS: {
        auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
        if (!compare)
            return FALSE;
        // A copy of the data: the comparison may call back into the list.
        std::vector<LPARAM> data;
        for (const Item& item : lv->items)
            data.push_back(item.param);
        const LPARAM sort = static_cast<LPARAM>(wParam);
        // a and b are positions from before the sort; the callback sees the lParam values stored
        // for them.
        SortItems(lv, [&](int a, int b) {
            return compare(data[static_cast<size_t>(a)], data[static_cast<size_t>(b)], sort) < 0;
        });
        return Alive(hwnd, lv) ? TRUE : FALSE;
    }
    case LVM_SORTITEMSEX: {
        auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
        if (!compare)
            return FALSE;
        const LPARAM sort = static_cast<LPARAM>(wParam);
        const size_t count = lv->items.size();
        // The items stay where they are until the order is known, so the
        // indexes the comparison gets name the items it reads.
        bool changed = false;
        // Once the window is gone or the number of items has changed, the comparison is not called
        // any more: the sort runs out on false answers and its result is thrown away.
        auto less = [&](int a, int b) {
            if (!Alive(hwnd, lv) || lv->items.size() != count) {
                changed = true;
                return false;
            }
            return compare(a, b, sort) < 0;
        };
        std::vector<int> order(count);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), less);
        if (changed || !Alive(hwnd, lv) || lv->items.size() != count)
            return FALSE;
        // Turns the order round into a rank for each old index, so that SortItems can sort again
        // without calling the application. An order of 2, 0, 1 gives the ranks 1, 2, 0.
        std::vector<size_t> position(count);
        for (size_t i = 0; i < count; ++i)
            position[static_cast<size_t>(order[i])] = i;
        SortItems(lv, [&position](int a, int b) {
            return position[static_cast<size_t>(a)] < position[static_cast<size_t>(b)];
        });
        return TRUE;
    }
    case LVM_FINDITEMW:
        return FindItem(*lv, static_cast<int>(wParam), reinterpret_cast<const LVFINDINFOW*>(lParam));
    case LVM_HITTEST:
        return HitTest(*lv, reinterpret_cast<LVHITTESTINFO*>(lParam));
    case LVM_ENSUREVISIBLE: {
        const int index = static_cast<int>(wParam);
        if (!Valid(*lv, index))
            return FALSE;
        const int row = lv->rowOfItem[static_cast<size_t>(index)];
        if (lv->widget && row >= 0)
            lv->widget->scrollTo(lv->widget->Model()->index(row, 0));
        return TRUE;
    }
    case LVM_SETINSERTMARK: {
        const auto* in = reinterpret_cast<const LVINSERTMARK*>(lParam);
        if (!in || in->cbSize != sizeof(LVINSERTMARK))
            return FALSE;
        lv->mark.dwFlags = in->dwFlags;
        // An index that names no item removes the mark, and the call still succeeds.
        lv->mark.iItem = Valid(*lv, in->iItem) ? in->iItem : -1;
        if (lv->widget)
            lv->widget->viewport()->update();
        return TRUE;
    }
    case LVM_GETINSERTMARK: {
        auto* out = reinterpret_cast<LVINSERTMARK*>(lParam);
        if (!out || out->cbSize != sizeof(LVINSERTMARK))
            return FALSE;
        out->dwFlags = lv->mark.dwFlags;
        out->iItem = lv->mark.iItem;
        return TRUE;
    }
    case LVM_SETINSERTMARKCOLOR: {
        const COLORREF old = lv->markColor;
        lv->markColor = static_cast<COLORREF>(lParam);
        return static_cast<LRESULT>(old);
    }
    case LVM_GETINSERTMARKCOLOR:
        return static_cast<LRESULT>(lv->markColor);
    case LVM_CREATEDRAGIMAGE:
        return CreateDragImage(*lv, static_cast<int>(wParam), reinterpret_cast<POINT*>(lParam));
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        const DWORD old = lv->exStyle;
        SetExtendedStyle(lv, static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        return static_cast<LRESULT>(old);
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return static_cast<LRESULT>(lv->exStyle);
    case LVM_SETIMAGELIST: {
        // WPARAM is unsigned, so this one test keeps the index within the three entries of images;
        // LVSIL_STATE is 2.
        if (wParam > LVSIL_STATE)
            return 0;
        // The former list is handed back and not destroyed, so it stays the caller's to release.
        HIMAGELIST old = lv->images[wParam];
        lv->images[wParam] = reinterpret_cast<HIMAGELIST>(lParam);
        Rebuild(lv);
        return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETIMAGELIST:
        return wParam <= LVSIL_STATE ? reinterpret_cast<LRESULT>(lv->images[wParam]) : 0;
    case LVM_SETVIEW:
        if (wParam > LV_VIEW_TILE)
            return -1;
        lv->view = wParam; // shown in report view whatever the view
        return 1;
    case LVM_GETVIEW:
        return static_cast<LRESULT>(lv->view);
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

// Has to run before the first window of this class is created.
void RegisterListViewClass()
{
    static const char16_t kName[] = u"SysListView32";
    WNDCLASSEXW wc;
    // Without CS_DBLCLKS a window class gets a second button-down message in place of the
    // double-click message.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &ListViewProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win::test {

// Answers what the latest paint stored, so the control must have been painted while empty. centred
// is left untouched when hwnd is not a list view.
std::u16string ListViewEmptyText(HWND hwnd, bool* centred)
{
    const detail::ListView* lv = detail::Table().Find(hwnd);
    if (!lv)
        return {};
    if (centred)
        *centred = lv->emptyCentred;
    return lv->emptyShown;
}

// Gives the top left corner of the item's row in client coordinates; fails for an item that has no
// row.
bool ListViewItemPoint(HWND hwnd, int item, POINT* at)
{
    const detail::ListView* lv = detail::Table().Find(hwnd);
    if (!lv || !lv->widget || !at)
        return false;
    const QRect r = lv->widget->RowRect(*lv, item);
    if (!r.isValid())
        return false;
    const QPoint client = lv->widget->ToClient(r.topLeft());
    *at = POINT{client.x(), client.y()};
    return true;
}

// Mouse events have to be sent to the viewport, since that is the widget of a scroll area which
// receives them.
QWidget* ListViewViewport(HWND hwnd)
{
    const detail::ListView* lv = detail::Table().Find(hwnd);
    return lv && lv->widget ? lv->widget->viewport() : nullptr;
}

std::vector<std::u16string> ListViewRowTexts(HWND hwnd, int row, bool* header)
{
    const detail::ListView* lv = detail::Table().Find(hwnd);
    std::vector<std::u16string> out;
    if (!lv || !lv->widget || row < 0 || row >= static_cast<int>(lv->rows.size()))
        return out;
    const detail::ListModel* model = lv->widget->Model();
    if (header)
        *header = lv->rows[static_cast<size_t>(row)].item < 0;
    // Read through the model, so the texts are those the view draws. A header row gives its text
    // first and then an empty string for each further column.
    for (int c = 0; c < model->columnCount(QModelIndex()); ++c) {
        const QString s = model->data(model->index(row, c), Qt::DisplayRole).toString();
        out.emplace_back(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
    }
    return out;
}

int ListViewRowCount(HWND hwnd)
{
    const detail::ListView* lv = detail::Table().Find(hwnd);
    // Group headers are counted, items in hidden or collapsed groups are not.
    return lv ? static_cast<int>(lv->rows.size()) : 0;
}

} // namespace kyt::win::test
