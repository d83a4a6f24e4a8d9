/*
 * Runs a tree view on a QTreeWidget, with the address of a QTreeWidgetItem serving as the item
 * handle. A map per window holds the live items and the values Qt does not keep, and handles from
 * callers are checked against it before they are followed. TreeViewProc turns messages into
 * changes of the tree. Selection changes, by the user or by message, meet in ReportCaret, which
 * tells the parent once per change. DeleteItems tells the parent of the items while they still
 * exist and frees them afterwards.
 */
#include "platform/ui/treeview.h"

#include "platform/ui/comctl_internal.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi_internal.h"

#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QPixmap>
#include <QTreeWidget>

#include <functional>
#include <unordered_map>

namespace kyt::win::detail {
namespace {

// The values a caller gave that the Qt item does not hold; text, children and expansion are read
// from the item itself.
struct Node {
    LPARAM param = 0;
    int image = 0;
    int selectedImage = 0;
};

struct TreeView {
    HWND hwnd = nullptr;
    DWORD style = 0;
    QPointer<QTreeWidget> widget;
    // Being a key here is what makes a handle valid, so an entry has to go before its item is
    // freed.
    std::unordered_map<QTreeWidgetItem*, Node> nodes; // the live items
    HIMAGELIST images = nullptr;
    HFONT font = nullptr;
    // True while DeleteItems runs; it turns away nested deletions and holds back caret reports.
    bool deleting = false;
    // True while TVM_SELECTITEM changes the selection, so that the report gives TVC_UNKNOWN
    // instead of mouse or keyboard.
    bool byMessage = false;
    QTreeWidgetItem* caret = nullptr; // the selected item we last reported
};

ControlTable<TreeView>& Table()
{
    static ControlTable<TreeView> table;
    return table;
}

QTreeWidgetItem* ItemOf(HTREEITEM h)
{
    return reinterpret_cast<QTreeWidgetItem*>(h);
}
HTREEITEM HandleOf(QTreeWidgetItem* item)
{
    return reinterpret_cast<HTREEITEM>(item);
}

// Only looks the address up and does not follow it, so a handle to a deleted item gives null.
// TVI_ROOT is not a key either, so callers that accept it test for it first.
QTreeWidgetItem* Live(const TreeView& tv, HTREEITEM h)
{
    QTreeWidgetItem* item = ItemOf(h);
    return tv.nodes.count(item) ? item : nullptr;
}

std::u16string Copy(const WCHAR* s)
{
    std::u16string out;
    // Null gives an empty string, and a text without a terminator in reach is cut at 1,048,576
    // units.
    for (int i = 0; s && s[i] && i < (1 << 20); ++i)
        out.push_back(static_cast<char16_t>(s[i]));
    return out;
}

QString Q(const std::u16string& s)
{
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

bool Alive(HWND hwnd, const TreeView* tv)
{
    return Table().Find(hwnd) == tv;
}

// An index without a picture gives an empty icon, which also removes one set earlier. The item has
// to be in the map already, or nothing happens.
void ApplyIcon(const TreeView& tv, QTreeWidgetItem* item)
{
    auto it = tv.nodes.find(item);
    if (it == tv.nodes.end())
        return;
    const QImage img = ImageListImage(tv.images, it->second.image);
    item->setIcon(0, img.isNull() ? QIcon() : QIcon(QPixmap::fromImage(img)));
}

// Writes the handle and the fields named in mask, leaving the rest of out alone. The item has to
// be live, because at() throws for an unknown key.
void FillItem(const TreeView& tv, QTreeWidgetItem* item, UINT mask, TVITEMW* out)
{
    out->hItem = HandleOf(item);
    const Node& node = tv.nodes.at(item);
    if (mask & TVIF_PARAM)
        out->lParam = node.param;
    if (mask & TVIF_IMAGE)
        out->iImage = node.image;
    if (mask & TVIF_SELECTEDIMAGE)
        out->iSelectedImage = node.selectedImage;
    if (mask & TVIF_CHILDREN)
        out->cChildren = item->childCount() > 0 ? 1 : 0;
    if (mask & TVIF_STATE) {
        UINT state = 0;
        if (item->isExpanded())
            state |= TVIS_EXPANDED;
        if (tv.widget && tv.widget->currentItem() == item)
            state |= TVIS_SELECTED;
        // Only the bits the caller asked for: with TVIS_EXPANDED as the mask, a selected and
        // expanded item reports just the expansion.
        out->state = state & out->stateMask;
    }
    if ((mask & TVIF_TEXT) && out->pszText && out->cchTextMax > 0) {
        const QString text = item->text(0);
        // Leaves room for the terminator: with cchTextMax 5, "Folder" becomes "Fold" and a zero.
        const int n = std::min(static_cast<int>(text.size()), out->cchTextMax - 1);
        for (int i = 0; i < n; ++i)
            out->pszText[i] = text.at(i).unicode();
        out->pszText[n] = 0;
    }
}

// Reports a new caret (the selected item) to the parent.
void ReportCaret(HWND hwnd, TreeView* tv)
{
    // While items are being deleted the selection is unsettled; DeleteItems calls this again when
    // it is done.
    if (!tv->widget || tv->deleting)
        return;
    QTreeWidgetItem* now = tv->widget->currentItem();
    if (now && !tv->nodes.count(now))
        now = nullptr;
    // One change can lead here twice, through Qt's signal and through TVM_SELECTITEM; the second
    // call stops here.
    if (now == tv->caret)
        return;
    QTreeWidgetItem* old = tv->caret;
    // Stored before the parent is told, so that a selection change made in its handler is compared
    // with the new caret.
    tv->caret = now;
    NMTREEVIEWW nm;
    // Qt's signal does not say what caused the change, so a mouse button held down at this moment
    // counts as the mouse and anything else as the keyboard.
    nm.action = tv->byMessage ? TVC_UNKNOWN : QApplication::mouseButtons() ? TVC_BYMOUSE : TVC_BYKEYBOARD;
    nm.itemOld.mask = nm.itemNew.mask = TVIF_HANDLE | TVIF_PARAM;
    // The old caret may have been deleted, and then its details are left unfilled.
    if (old && tv->nodes.count(old))
        FillItem(*tv, old, TVIF_PARAM, &nm.itemOld);
    if (now)
        FillItem(*tv, now, TVIF_PARAM, &nm.itemNew);
    SendNotify(hwnd, &nm.hdr, TVN_SELCHANGEDW);
}

// Deletes an item and its subtree (all items for null), telling the parent
// of each, children first.
void DeleteItems(HWND hwnd, TreeView* tv, QTreeWidgetItem* item)
{
    // A request made by the parent while it is being told of a deletion ends here, so the pointers
    // collected below are not freed under the loop.
    if (!tv->widget || tv->deleting)
        return;
    std::vector<QTreeWidgetItem*> order;
    // Adds an item after its children: for A with children B and C, and D under B, the order is D,
    // B, C, A.
    std::function<void(QTreeWidgetItem*)> collect = [&](QTreeWidgetItem* i) {
        for (int c = 0; c < i->childCount(); ++c)
            collect(i->child(c));
        order.push_back(i);
    };
    // Only these are deleted directly, since a QTreeWidgetItem deletes its children with itself.
    std::vector<QTreeWidgetItem*> tops;
    if (item) {
        tops.push_back(item);
    } else {
        for (int t = 0; t < tv->widget->topLevelItemCount(); ++t)
            tops.push_back(tv->widget->topLevelItem(t));
    }
    for (QTreeWidgetItem* top : tops)
        collect(top);
    tv->deleting = true;
    for (QTreeWidgetItem* i : order) {
        NMTREEVIEWW nm;
        nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
        FillItem(*tv, i, TVIF_PARAM, &nm.itemOld);
        SendNotify(hwnd, &nm.hdr, TVN_DELETEITEMW);
        // The parent destroyed the control from its handler; the record is gone, so not even the
        // deleting flag may be reset.
        if (!Alive(hwnd, tv))
            return;
    }
    // The whole set leaves the map before the first item is freed, so no handle to freed memory
    // passes Live.
    for (QTreeWidgetItem* i : order)
        tv->nodes.erase(i);
    // With the old caret forgotten, the next report names no old item.
    if (tv->caret && !tv->nodes.count(tv->caret))
        tv->caret = nullptr;
    {
        // Keeps currentItemChanged from firing while the items are being freed.
        const QSignalBlocker quiet(tv->widget.data());
        for (QTreeWidgetItem* top : tops)
            delete top;
    }
    // Reset first, since ReportCaret does nothing while it is set. If no item is current any more,
    // as after deleting the whole tree, no report follows.
    tv->deleting = false;
    // The selection may have moved to another item.
    if (tv->widget->currentItem())
        ReportCaret(hwnd, tv);
}

// Returns the new handle, or 0 when the input is null, the widget is gone, the tree holds a
// million items or the parent handle is not live. These tests come before the item is allocated,
// so a refusal leaves nothing to free.
LRESULT InsertItem(TreeView* tv, const TVINSERTSTRUCTW* in)
{
    if (!in || !tv->widget || tv->nodes.size() >= 1000000)
        return 0;
    QTreeWidgetItem* parent = nullptr;
    if (in->hParent && in->hParent != TVI_ROOT) {
        parent = Live(*tv, in->hParent);
        if (!parent)
            return 0;
    }
    auto* item = new QTreeWidgetItem();
    Node node;
    const TVITEMW& it = in->item;
    if (it.mask & TVIF_TEXT)
        item->setText(0, Q(Copy(it.pszText)));
    if (it.mask & TVIF_PARAM)
        node.param = it.lParam;
    if (it.mask & TVIF_IMAGE)
        node.image = it.iImage;
    if (it.mask & TVIF_SELECTEDIMAGE)
        node.selectedImage = it.iSelectedImage;
    const int count = parent ? parent->childCount() : tv->widget->topLevelItemCount();
    // The end is the fallback: it also serves a null, unknown or deleted hInsertAfter and one that
    // belongs to another parent.
    int at = count;
    if (in->hInsertAfter == TVI_FIRST) {
        at = 0;
    } else if (in->hInsertAfter == TVI_SORT) {
        at = 0;
        // Stops at the first sibling with a greater text, so equal texts keep the order of
        // insertion: "b" goes to index 1 between "a" and "c". This relies on the siblings being
        // sorted already.
        while (at < count && (parent ? parent->child(at) : tv->widget->topLevelItem(at))->text(0) <= item->text(0))
            ++at;
    } else if (in->hInsertAfter && in->hInsertAfter != TVI_LAST && in->hInsertAfter != TVI_ROOT) {
        QTreeWidgetItem* after = Live(*tv, in->hInsertAfter);
        if (after && after->parent() == parent)
            at = (parent ? parent->indexOfChild(after) : tv->widget->indexOfTopLevelItem(after)) + 1;
    }
    // Has to come before ApplyIcon, which ignores items that are not in the map.
    tv->nodes[item] = node;
    {
        // Stops the widget's own signals, so that inserting reports no caret. The model is a
        // separate object whose signals still go out, so the view keeps up.
        const QSignalBlocker quiet(tv->widget.data());
        if (parent)
            parent->insertChild(at, item);
        else
            tv->widget->insertTopLevelItem(at, item);
    }
    ApplyIcon(*tv, item);
    // The bit has to be set in both the state and its mask. Expansion belongs to the view, so it
    // can be set only once the item is in the tree.
    if ((it.mask & TVIF_STATE) && (it.stateMask & it.state & TVIS_EXPANDED))
        item->setExpanded(true);
    return reinterpret_cast<LRESULT>(HandleOf(item));
}

// Finds the item related to another one; null means there is none, or that the code is not
// handled. The caller has checked the item already, and a null item stands for none given.
QTreeWidgetItem* Next(const TreeView& tv, WPARAM code, QTreeWidgetItem* item)
{
    QTreeWidget* w = tv.widget;
    if (!w)
        return nullptr;
    switch (code) {
    case TVGN_ROOT:
        return w->topLevelItemCount() ? w->topLevelItem(0) : nullptr;
    case TVGN_CARET:
        // With nothing selected currentItem() is null, which is not a key, so the answer is null
        // too.
        return tv.nodes.count(w->currentItem()) ? w->currentItem() : nullptr;
    case TVGN_CHILD:
        // Without an item the search starts at the invisible root, whose first child is the first
        // top-level item.
        if (!item)
            return w->topLevelItemCount() ? w->topLevelItem(0) : nullptr;
        return item->childCount() ? item->child(0) : nullptr;
    case TVGN_PARENT:
        return item ? item->parent() : nullptr;
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
        if (!item)
            return nullptr;
        QTreeWidgetItem* parent = item->parent();
        const int index = parent ? parent->indexOfChild(item) : w->indexOfTopLevelItem(item);
        // From the first sibling, previous gives -1, and from the last, next gives count; both are
        // outside and give null.
        const int other = index + (code == TVGN_NEXT ? 1 : -1);
        const int count = parent ? parent->childCount() : w->topLevelItemCount();
        if (other < 0 || other >= count)
            return nullptr;
        return parent ? parent->child(other) : w->topLevelItem(other);
    }
    default:
        return nullptr;
    }
}

void ApplyStyle(TreeView& tv)
{
    if (!tv.widget)
        return;
    // The expand signs of top-level items need both styles; either one alone leaves them without.
    tv.widget->setRootIsDecorated((tv.style & TVS_LINESATROOT) && (tv.style & TVS_HASBUTTONS));
    tv.widget->setItemsExpandable(true);
}

LRESULT TreeViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    TreeView* tv = Table().Find(hwnd);
    if (msg == WM_CREATE) {
        tv = Table().Add(hwnd);
        tv->hwnd = hwnd;
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // A copy taken at creation, which ApplyStyle reads below.
        tv->style = cs ? static_cast<DWORD>(cs->style) : 0;
        if (QWidget* host = WindowWidget(hwnd)) {
            auto* w = new InputSink<QTreeWidget>(host);
            tv->widget = w;
            w->setColumnCount(1);
            w->setHeaderHidden(true);
            w->setSelectionMode(QAbstractItemView::SingleSelection);
            w->setEditTriggers(QAbstractItemView::NoEditTriggers);
            w->setGeometry(host->rect());
            host->setFocusProxy(w);
            ApplyStyle(*tv);
            // The lambda keeps the handle and finds the record again at each signal, so it does
            // nothing once the record has been removed.
            QObject::connect(w, &QTreeWidget::currentItemChanged, w, [hwnd](QTreeWidgetItem*, QTreeWidgetItem*) {
                if (TreeView* t = Table().Find(hwnd))
                    ReportCaret(hwnd, t);
            });
            w->show();
            BridgeInput(hwnd, w);
        }
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        Table().Remove(hwnd);
        return 0;
    }
    if (!tv)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    // Done here rather than in WM_NCDESTROY because the record still exists, so the parent can
    // query an item while it hears of its deletion.
    case WM_DESTROY:
        // Every item goes with the window, and the parent hears of each.
        DeleteItems(hwnd, tv, nullptr);
        return 0;
    case WM_SIZE:
        if (tv->widget)
            tv->widget->setGeometry(0, 0, LOWORD(static_cast<uintptr_t>(lParam)),
                                    HIWORD(static_cast<uintptr_t>(lParam)));
        return 0;
    case WM_SETFONT: {
        // Kept even if it does not resolve to a font, so WM_GETFONT returns what was set.
        tv->font = reinterpret_cast<HFONT>(wParam);
        GdiPtr font = LookupObject(tv->font);
        if (font && font->kind == GdiKind::Font && tv->widget)
            tv->widget->setFont(font->font);
        return 0;
    }
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(tv->font);
    case WM_GETDLGCODE:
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
        // A selection made this way comes back through currentItemChanged and is reported from
        // there.
        PassInputToQt();
        return 0;
    case TVM_INSERTITEMW:
        return InsertItem(tv, reinterpret_cast<const TVINSERTSTRUCTW*>(lParam));
    case TVM_DELETEITEM: {
        const auto h = reinterpret_cast<HTREEITEM>(lParam);
        if (!h || h == TVI_ROOT) {
            DeleteItems(hwnd, tv, nullptr);
            return TRUE;
        }
        QTreeWidgetItem* item = Live(*tv, h);
        if (!item)
            return FALSE;
        // The record may be gone after this call, so nothing below it uses tv.
        DeleteItems(hwnd, tv, item);
        return TRUE;
    }
    case TVM_EXPAND: {
        QTreeWidgetItem* item = Live(*tv, reinterpret_cast<HTREEITEM>(lParam));
        if (!item)
            return FALSE;
        // The action sits in the two low bits; further flags are dropped.
        const WPARAM code = wParam & 3;
        if (code == TVE_EXPAND)
            item->setExpanded(true);
        else if (code == TVE_COLLAPSE)
            item->setExpanded(false);
        else if (code == TVE_TOGGLE)
            item->setExpanded(!item->isExpanded());
        return TRUE;
    }
    case TVM_GETCOUNT:
        return static_cast<LRESULT>(tv->nodes.size());
    case TVM_GETNEXTITEM: {
        QTreeWidgetItem* item = nullptr;
        // A null handle is allowed and reaches Next as no item, while a handle that is not live
        // ends the query with 0.
        if (lParam) {
            item = Live(*tv, reinterpret_cast<HTREEITEM>(lParam));
            if (!item)
                return 0;
        }
        return reinterpret_cast<LRESULT>(HandleOf(Next(*tv, wParam, item)));
    }
    case TVM_SELECTITEM: {
        if (wParam != TVGN_CARET || !tv->widget)
            return FALSE;
        QTreeWidgetItem* item = nullptr;
        if (lParam) {
            item = Live(*tv, reinterpret_cast<HTREEITEM>(lParam));
            if (!item)
                return FALSE;
        }
        // Set before the change because Qt's signal reports the caret from inside setCurrentItem.
        tv->byMessage = true;
        if (item) {
            // Opens each ancestor, so that the selected item is not hidden in a collapsed branch.
            for (QTreeWidgetItem* p = item->parent(); p; p = p->parent())
                p->setExpanded(true);
            tv->widget->setCurrentItem(item);
        } else {
            tv->widget->setCurrentItem(nullptr);
            tv->widget->clearSelection();
        }
        // The signal has usually reported by now, and the call below then finds nothing new. That
        // report may also have led the parent to destroy the control, hence the test.
        if (Alive(hwnd, tv)) {
            ReportCaret(hwnd, tv);
            tv->byMessage = false;
        }
        return TRUE;
    }
    case TVM_GETITEMW: {
        auto* out = reinterpret_cast<TVITEMW*>(lParam);
        QTreeWidgetItem* item = out ? Live(*tv, out->hItem) : nullptr;
        if (!item)
            return FALSE;
        FillItem(*tv, item, out->mask, out);
        return TRUE;
    }
    case TVM_SETITEMW: {
        const auto* in = reinterpret_cast<const TVITEMW*>(lParam);
        QTreeWidgetItem* item = in ? Live(*tv, in->hItem) : nullptr;
        if (!item)
            return FALSE;
        // Live has found the key, so this does not add an entry.
        Node& node = tv->nodes[item];
        if (in->mask & TVIF_TEXT)
            item->setText(0, Q(Copy(in->pszText)));
        if (in->mask & TVIF_PARAM)
            node.param = in->lParam;
        if (in->mask & TVIF_IMAGE)
            node.image = in->iImage;
        if (in->mask & TVIF_SELECTEDIMAGE)
            node.selectedImage = in->iSelectedImage;
        // The mask alone decides whether expansion changes, so a cleared state bit collapses the
        // item; on insertion it would be ignored.
        if ((in->mask & TVIF_STATE) && (in->stateMask & TVIS_EXPANDED))
            item->setExpanded((in->state & TVIS_EXPANDED) != 0);
        ApplyIcon(*tv, item);
        return TRUE;
    }
    case TVM_SETIMAGELIST: {
        if (wParam != TVSIL_NORMAL)
            return 0;
        HIMAGELIST old = tv->images;
        // Items store only an index, so each icon has to be made again from the new list. The
        // control frees neither list; the old one goes back to the caller.
        tv->images = reinterpret_cast<HIMAGELIST>(lParam);
        for (auto& entry : tv->nodes)
            ApplyIcon(*tv, entry.first);
        return reinterpret_cast<LRESULT>(old);
    }
    case TVM_GETIMAGELIST:
        return wParam == TVSIL_NORMAL ? reinterpret_cast<LRESULT>(tv->images) : 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void RegisterTreeViewClass()
{
    static const char16_t kName[] = u"SysTreeView32";
    WNDCLASSEXW wc;
    // Asks for double-click messages, which a window class does not get without this style.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &TreeViewProc;
    wc.lpszClassName = reinterpret_cast<const WCHAR*>(kName);
    RegisterClassExW(&wc);
}

} // namespace kyt::win::detail

namespace kyt::win::test {

// False for a collapsed item as well as for a handle that is not live.
bool TreeItemExpanded(HWND hwnd, HTREEITEM item)
{
    const detail::TreeView* tv = detail::Table().Find(hwnd);
    QTreeWidgetItem* i = tv ? detail::Live(*tv, item) : nullptr;
    return i && i->isExpanded();
}

// Empty for a handle that is not live, just as for an item without text.
std::u16string TreeItemText(HWND hwnd, HTREEITEM item)
{
    const detail::TreeView* tv = detail::Table().Find(hwnd);
    QTreeWidgetItem* i = tv ? detail::Live(*tv, item) : nullptr;
    if (!i)
        return {};
    const QString s = i->text(0);
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
}

QWidget* TreeViewWidget(HWND hwnd)
{
    const detail::TreeView* tv = detail::Table().Find(hwnd);
    return tv ? tv->widget.data() : nullptr;
}

HTREEITEM TreeItemAtRow(HWND hwnd, int row)
{
    const detail::TreeView* tv = detail::Table().Find(hwnd);
    if (!tv || !tv->widget || row < 0)
        return nullptr;
    QTreeWidgetItem* item = tv->widget->topLevelItemCount() ? tv->widget->topLevelItem(0) : nullptr;
    // Counts the rows as displayed, so children of collapsed items are skipped. With A holding B
    // and followed by C, row 1 is B while A is open and C while it is closed; a row past the end
    // gives null.
    for (int r = 0; item && r < row; ++r)
        item = tv->widget->itemBelow(item);
    return reinterpret_cast<HTREEITEM>(item);
}

} // namespace kyt::win::test
