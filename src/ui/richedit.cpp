/*
 * Drives the Windows rich text control for formatted runs of text and builds a bounded chat
 * transcript on top. Every insertion goes through InsertFormatted, which works on the current
 * selection; AppendText and InsertAtStart only place that selection first. The chat box composes a
 * message or notice from such runs, records where it ends, trims the oldest entries and collapses
 * the selection. Link clicks come back as a notification to HandleMessage, which reads the link's
 * text and calls the registered handler. Since the selection is shared working state, each step
 * that needs one sets it anew.
 */
#include "ui/richedit.h"

#include "platform/ui/datetime.h"
#include "platform/ui/dialog.h"
#include "ui/utilities.h"
#include "utils/i18n.h"
#include "utils/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytUiRichEdit";
// Loading this library registers the window class named below, so it has to be loaded before a
// window is created.
constexpr const char* kLibrary = "msftedit.dll";
constexpr const char* kNativeClass = "RICHEDIT50W";
// The terminating zero counts, so a line holds at most 255 bytes.
constexpr size_t kLineBytes = 256; // a sender line or a notice, formatted

// The chat box's table.
constexpr int kHeaderIndent = 200;
// In twips, 20 to a point: the header is indented by 10 points and the body by 20.
constexpr int kBodyIndent = 400;
constexpr const char* kBodyColor = "#000000";
constexpr const char* kTimeColor = "#545454";
constexpr const char* kPeerColor = "#009FD4";
constexpr const char* kOwnColor = "#00AA55";
constexpr const char* kErrorColor = "#DC2A2A";
constexpr const char* kNoticeColor = "#4B5555";

// The length of the longest start of text, at most limit bytes, that ends at a character boundary.
size_t Utf8Prefix(const char* text, size_t limit)
{
    // For "aé" (3 bytes) and a limit of 2, text[2] is the second byte of "é", so the cut steps
    // back to 1 and only "a" is kept. A text within the limit is returned whole.
    size_t n = std::strlen(text);
    if (n <= limit)
        return n;
    n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n; // text[n] continues a character: cut before it starts
    return n;
}

// before + argument + after in at most size - 1 bytes, the argument shortened at a character boundary (a cut
// in the middle of a character would leave a text that no longer converts, and nothing would be shown).
std::string Bounded(const char* before, const char* argument, const char* after, size_t size)
{
    // A notice has 6 bytes before and 6 after its text, so with a size of 256 the text gets at
    // most 256 - 1 - 12 = 243 bytes. The marks after the text are kept because only the argument
    // is shortened.
    const size_t fixed = std::strlen(before) + std::strlen(after);
    std::string out = before;
    if (fixed + 1 < size)
        out.append(argument ? argument : "", Utf8Prefix(argument ? argument : "", size - 1 - fixed));
    out += after;
    // Applies only when the fixed parts alone are longer than the bound.
    if (out.size() > size - 1)
        out.resize(Utf8Prefix(out.c_str(), size - 1));
    return out;
}

// The local time of day of a time in seconds since 1970 in the user's format; empty when it does not convert.
std::string TimeOfDay(int64_t seconds)
{
    constexpr int64_t kEpochDifference = 11644473600; // seconds from 1601 to 1970
    constexpr int64_t kTicksPerSecond = 10000000;
    // Times before 1601 would turn negative and wrap in the unsigned ticks, and times too far
    // ahead would overflow the multiplication below. Both are refused before any arithmetic on the
    // input.
    if (seconds < -kEpochDifference || seconds > INT64_MAX / kTicksPerSecond - kEpochDifference)
        return {};
    // File times count units of 100 nanoseconds from 1601: second 0 of 1970 becomes
    // 116444736000000000.
    const auto ticks = static_cast<uint64_t>((seconds + kEpochDifference) * kTicksPerSecond);
    FILETIME utc;
    utc.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    FILETIME local;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
        return {};
    WCHAR buffer[256] = {};
    // One unit less than the buffer holds is offered, so its last element stays zero.
    if (GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 255) <= 0)
        return {};
    char* utf8 = KytUiUtilities_Utf16ToUtf8(buffer, -1);
    if (!utf8)
        return {};
    std::string out = utf8;
    std::free(utf8);
    return out;
}

} // namespace

// ---- KytUiRichEdit ----

KytUiRichEdit::KytUiRichEdit(KytUiElement* parent) : KytUiElement(parent)
{
    Construct();
    if (library_) {
        uiClass_ = "KytUiRichEdit";
        SetWindowClassName(kNativeClass);
        Create();
    }
}

// Loads the library but makes no window, so that the chat box can create the single window with
// its own style and class name.
KytUiRichEdit::KytUiRichEdit(KytUiElement* parent, NoWindow) : KytUiElement(parent)
{
    Construct();
}

void KytUiRichEdit::Construct()
{
    onUrl_ = nullptr;
    onUrlUser_ = nullptr;
    library_ = LoadLibraryA(kLibrary);
}

KytUiRichEdit::~KytUiRichEdit() = default;

int KytUiRichEdit::Init()
{
    KytUiElement::Init();
    Construct();
    if (!library_)
        return 0;
    uiClass_ = "KytUiRichEdit";
    SetWindowClassName(kNativeClass);
    Create();
    return 1;
}

int KytUiRichEdit::Create()
{
    KytUiElement* w = GetParentWindow();
    if (!w) {
        KYT_LOG_W(TAG, "KytUiRichEdit::Create: root element must be a window");
        return 0;
    }
    // Bits already in style_ are kept: the chat box puts its own there before it calls this
    // method.
    style_ |= GetBaseStyle() | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN;
    hwnd_ = CreateWindowExX(0, kNativeClass, text_.c_str(), style_, 0, 0, 0, 0, w->GetHandle(),
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(controlId_)), classRecord_.instance, nullptr);
    KytUiElement::Create();
    return 1;
}

// A new registration replaces the old one, and a null function turns the event off. The function
// is cast back to KytUiLinkHandler, so it must have exactly that signature.
int KytUiRichEdit::RegisterCallback(const char* name, KytUiAnyFn fn, void* user)
{
    if (!name || std::strcmp(name, "OnUrl") != 0)
        return 0;
    onUrl_ = reinterpret_cast<KytUiLinkHandler>(fn);
    onUrlUser_ = user;
    return 1;
}

// Takes only link notifications from this element's own control and leaves all other messages
// unhandled with 0. Any mouse message over a link arrives here, but only the release of the left
// button reports it. The result 0 lets the control go on with its own handling of the mouse
// message.
int KytUiRichEdit::HandleMessage(KytUiMessage* msg)
{
    if (!hwnd_ || msg->message != WM_NOTIFY)
        return 0;
    const auto* header = reinterpret_cast<const NMHDR*>(msg->lParam);
    if (!header || header->hwndFrom != hwnd_ || header->code != EN_LINK)
        return 0;
    msg->result = 0;
    const auto* link = reinterpret_cast<const ENLINK*>(msg->lParam);
    if (link->msg != WM_LBUTTONUP || !onUrl_)
        return 1;
    // The link's text is read by selecting it, so the user's selection is saved here and put back
    // before the handler runs.
    DWORD savedStart = 0, savedEnd = 0;
    SendMessageW(hwnd_, EM_GETSEL, reinterpret_cast<WPARAM>(&savedStart), reinterpret_cast<LPARAM>(&savedEnd));
    const int32_t from = link->chrg.cpMin;
    const int32_t to = link->chrg.cpMax;
    // A link from 10 to 30 needs 20 units and one for the terminating zero. An empty or reversed
    // range gets a single zero, which ends the method below.
    std::vector<WCHAR> buffer(to > from ? static_cast<size_t>(to - from) + 1 : 1, 0);
    if (to > from) {
        SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(from), to);
        SendMessageW(hwnd_, EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(buffer.data()));
        buffer.back() = 0;
    }
    SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(savedStart), static_cast<LPARAM>(savedEnd));
    if (buffer[0] == 0)
        return 1; // an empty link is not reported
    char* url = KytUiUtilities_Utf16ToUtf8(buffer.data(), -1);
    if (url && *url)
        onUrl_(this, onUrlUser_, url);
    // The text is freed as soon as the handler returns, so a handler that needs it longer must
    // copy it.
    std::free(url);
    return 1;
}

// Replaces the selection with one formatted run and leaves that run selected. The text is
// converted before anything in the control changes, so a failed conversion leaves text and
// selection as they were. Character format goes in before the text, paragraph format after it.
void KytUiRichEdit::InsertFormatted(const char* text, int bold, int italic, int underline, int protect,
                                    const COLORREF* color, int alignment, int indent)
{
    if (!text || !hwnd_)
        return;
    WCHAR* wide = KytUiUtilities_Utf8ToUtf16(text, nullptr);
    if (!wide)
        return;
    CHARFORMATW cf;
    cf.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_PROTECTED | CFM_COLOR;
    SendMessageW(hwnd_, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&cf));
    // The query overwrites the mask with the attributes it found, so the mask is set again to
    // apply all five.
    cf.dwMask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_PROTECTED | CFM_COLOR;
    auto effect = [&cf](DWORD bit, int on) { cf.dwEffects = on ? (cf.dwEffects | bit) : (cf.dwEffects & ~bit); };
    effect(CFE_BOLD, bold);
    effect(CFE_ITALIC, italic);
    effect(CFE_UNDERLINE, underline);
    effect(CFE_PROTECTED, protect);
    if (color) {
        // While the automatic colour flag is set the control ignores crTextColor. Without a given
        // colour, the default format's colour stays.
        cf.dwEffects &= ~CFE_AUTOCOLOR;
        cf.crTextColor = *color;
    }
    DWORD start = 0;
    SendMessageW(hwnd_, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
    // Set before the text goes in, so that the new text takes this format; the rest of the
    // transcript keeps its own.
    SendMessageW(hwnd_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&cf));
    SendMessageW(hwnd_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(wide));
    std::free(wide);
    DWORD end = 0;
    SendMessageW(hwnd_, EM_GETSEL, 0, reinterpret_cast<LPARAM>(&end));
    // After the replacement the insertion point is behind the new text. Selecting from the old
    // start to there makes the paragraph format reach every paragraph of the run, not just the
    // last.
    SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
    PARAFORMAT2 pf;
    pf.dwMask = PFM_STARTINDENT | PFM_RIGHTINDENT | PFM_OFFSET | PFM_ALIGNMENT;
    SendMessageW(hwnd_, EM_GETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&pf));
    pf.dwMask = PFM_STARTINDENT | PFM_RIGHTINDENT | PFM_OFFSET | PFM_ALIGNMENT;
    pf.wAlignment = static_cast<WORD>(alignment);
    pf.dxStartIndent = indent;
    pf.dxRightIndent = indent;
    SendMessageW(hwnd_, EM_SETPARAFORMAT, 0, reinterpret_cast<LPARAM>(&pf));
}

void KytUiRichEdit::AppendText(const char* text, int bold, int italic, int underline, int protect,
                               const COLORREF* color, int alignment, int indent)
{
    if (!hwnd_)
        return;
    // An empty selection behind the last character makes the insertion replace nothing.
    SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(GetTextLength()), -1);
    InsertFormatted(text, bold, italic, underline, protect, color, alignment, indent);
}

void KytUiRichEdit::InsertAtStart(const char* text, int bold, int italic, int underline, int protect,
                                  const COLORREF* color, int alignment, int indent)
{
    if (!hwnd_)
        return;
    SendMessageW(hwnd_, EM_SETSEL, 0, 0);
    InsertFormatted(text, bold, italic, underline, protect, color, alignment, indent);
}

void KytUiRichEdit::ClearSelection()
{
    if (!hwnd_)
        return;
    if (GetWindowLongPtrW(hwnd_, GWL_STYLE) & ES_READONLY) {
        // The control ignores WM_CLEAR while it is read-only, so the flag is lifted for the
        // deletion and set again afterwards.
        SendMessageW(hwnd_, EM_SETREADONLY, 0, 0);
        SendMessageW(hwnd_, WM_CLEAR, 0, 0);
        SendMessageW(hwnd_, EM_SETREADONLY, 1, 0);
    } else {
        SendMessageW(hwnd_, WM_CLEAR, 0, 0);
    }
}

// From 0 to -1 selects the whole text; equal values only place the insertion point, as
// CollapseSelection does.
void KytUiRichEdit::SetSelection(int start, int end)
{
    if (hwnd_)
        SendMessageW(hwnd_, EM_SETSEL, static_cast<WPARAM>(static_cast<intptr_t>(start)), end);
}

int KytUiRichEdit::GetTextLength()
{
    return hwnd_ ? GetWindowTextLengthW(hwnd_) : 0;
}

int KytUiRichEdit::GetLineLength(int index)
{
    return hwnd_ ? static_cast<int>(SendMessageW(hwnd_, EM_LINELENGTH, static_cast<WPARAM>(static_cast<intptr_t>(index)), 0))
                 : 0;
}

void KytUiRichEdit::ScrollToBottom()
{
    if (hwnd_)
        SendMessageW(hwnd_, EM_SCROLL, SB_BOTTOM, 0);
}

void KytUiRichEdit::SetReadOnly(int flag)
{
    if (hwnd_)
        SendMessageW(hwnd_, EM_SETREADONLY, flag ? 1 : 0, 0);
}

void KytUiRichEdit::SetAutoUrlDetect(int flag)
{
    if (!hwnd_)
        return;
    if (flag) {
        // Without ENM_LINK the control colours links but sends no EN_LINK, and HandleMessage would
        // never see a click. The other event bits are read first and kept.
        const auto mask = static_cast<LPARAM>(SendMessageW(hwnd_, EM_GETEVENTMASK, 0, 0));
        SendMessageW(hwnd_, EM_SETEVENTMASK, 0, mask | ENM_LINK);
    }
    SendMessageW(hwnd_, EM_AUTOURLDETECT, flag ? 1 : 0, 0);
}

// ---- KytUiChatBox ----

KytUiChatBox::KytUiChatBox(KytUiElement* parent) : KytUiRichEdit(parent, NoWindow{})
{
    KytUiChatBox::Init();
}

KytUiChatBox::~KytUiChatBox()
{
    // The window may have been destroyed before the element, for instance with its parent; only a
    // living one still has the procedure to remove.
    if (hwnd_ && kyt::win::IsWindow(hwnd_))
        RemoveWindowSubclass(hwnd_, &KytUiChatBox::ChatProc, 1);
}

int KytUiChatBox::Init()
{
    uiClass_ = "KytUiChatBox";
    SetWindowClassName(kNativeClass);
    const int created = HasLibrary() ? Create() : 0;
    headerIndent_ = kHeaderIndent;
    bodyIndent_ = kBodyIndent;
    bodyColor_ = KytUiUtilities_ParseColor(kBodyColor);
    timeColor_ = KytUiUtilities_ParseColor(kTimeColor);
    peerColor_ = KytUiUtilities_ParseColor(kPeerColor);
    ownColor_ = KytUiUtilities_ParseColor(kOwnColor);
    errorColor_ = KytUiUtilities_ParseColor(kErrorColor);
    noticeColor_ = KytUiUtilities_ParseColor(kNoticeColor);
    return created;
}

int KytUiChatBox::Create()
{
    // ES_DISABLENOSCROLL keeps the scroll bar visible but disabled while the text fits, so the
    // text width does not jump when scrolling begins.
    style_ = ES_DISABLENOSCROLL;
    const int created = KytUiRichEdit::Create();
    // The base answers 1 even when no window came about, so the handle is checked as well.
    if (created != 1 || !hwnd_)
        return created;
    SetWindowSubclass(hwnd_, &KytUiChatBox::ChatProc, 1, reinterpret_cast<UINT_PTR>(this));
    SetReadOnly(1);
    SetAutoUrlDetect(1);
    return 1;
}

// Works from the window handle alone and does not touch the element. The control handles each
// message first, because it may show the caret or move the insertion point while doing so; hiding
// and scrolling come after that.
LRESULT KytUiChatBox::ChatProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, UINT_PTR)
{
    const LRESULT result = DefSubclassProc(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_PAINT:
    case WM_CHILDACTIVATE:
    case WM_LBUTTONDOWN:
        HideCaret(hwnd);
        break;
    case WM_KEYDOWN:
        if (wParam == VK_UP) {
            SendMessageW(hwnd, WM_VSCROLL, SB_LINEUP, 0);
            HideCaret(hwnd);
        } else if (wParam == VK_DOWN) {
            SendMessageW(hwnd, WM_VSCROLL, SB_LINEDOWN, 0);
            HideCaret(hwnd);
        }
        break;
    // The subclass has to be removed before the window is gone, and this is the last message it
    // receives.
    case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, &KytUiChatBox::ChatProc, id);
        break;
    default:
        break;
    }
    return result;
}

void KytUiChatBox::AppendMessage(int64_t time, int fromPeer, const char* sender, const char* text)
{
    // Has to come before the first append: it compares the text length with the end of the last
    // entry, and any new text would make them differ.
    ForgetChangedEntries();
    const std::string at = TimeOfDay(time);
    // When the time cannot be converted, the line break stays and the sender's name opens the
    // line.
    const std::string timeLine = at.empty() ? std::string("\r\n") : "\r\n" + at + " ";
    AppendText(timeLine.c_str(), 0, 0, 0, 1, &timeColor_, PFA_LEFT, headerIndent_);
    const std::string senderLine = Bounded("", sender, ":\r\n\r\n", kLineBytes);
    AppendText(senderLine.c_str(), 1, 0, 0, 1, fromPeer ? &peerColor_ : &ownColor_, PFA_LEFT, headerIndent_);
    AppendText(text, 0, 0, 0, 1, &bodyColor_, PFA_LEFT, bodyIndent_);
    AppendText("\r\n", 0, 0, 0, 1, nullptr, PFA_LEFT, 0);
    // Recorded after the closing line break, so a cut at this point removes the entry whole.
    entryEnds_.push_back(GetTextLength());
    TrimHistory();
    CollapseSelection();
}

void KytUiChatBox::AppendNotice(int64_t, int kind, const char* text)
{
    ForgetChangedEntries();
    const std::string line = Bounded("\r\n*** ", text, " ***\r\n", kLineBytes);
    const COLORREF* color = kind == KYT_CHAT_NOTICE ? &noticeColor_ : kind == KYT_CHAT_NOTICE_ERROR ? &errorColor_ : nullptr;
    AppendText(line.c_str(), 0, 0, 0, 1, color, PFA_CENTER, 0);
    entryEnds_.push_back(GetTextLength());
    // Trimming changes the selection and scrolls, so the selection is collapsed only afterwards.
    TrimHistory();
    CollapseSelection();
}

// The last text appended stays selected; the rich text control of Windows hides a selection while it has no focus,
// this one would show it: the selection becomes the insertion point at the end.
void KytUiChatBox::CollapseSelection()
{
    const int end = GetTextLength();
    SetSelection(end, end);
}

// The entries are known only while the text is what the appends left: after another change (the transcript
// emptied at a new sync) they are forgotten, and a cut in the text before the next entry goes to a line's end.
void KytUiChatBox::ForgetChangedEntries()
{
    if (!entryEnds_.empty() && entryEnds_.back() != GetTextLength())
        entryEnds_.clear();
}

// Example: 130000 units with entries ending at 24000, 26000 and 130000. If the line at 25000 runs
// on for 300 units, lineEnd is 25300 and the cut goes to 26000. A notice of 40 units in front
// leaves 104040, and the recorded ends become 40 and 104040.
void KytUiChatBox::TrimHistory()
{
    ForgetChangedEntries();
    // A single long text can hold more than one cut: the transcript is cut until it is within its bound.
    for (int length = GetTextLength(); hwnd_ && length > KYT_CHAT_HISTORY_LIMIT;) {
        SetSelection(0, KYT_CHAT_HISTORY_CUT);
        // With the selection starting at 0, the unselected rest is what follows unit 25000 on its
        // line.
        const int lineEnd = KYT_CHAT_HISTORY_CUT + GetLineLength(-1);
        // The cut goes on to the end of the message or notice that line belongs to, so that no text is left
        // without its time and sender; a single entry longer than that is cut at the line's end.
        int cut = lineEnd;
        for (int end : entryEnds_)
            if (end >= lineEnd) {
                // An entry that reaches the end of the text would take the whole transcript with
                // it, so the line's end is used instead.
                cut = end < length ? end : lineEnd;
                break;
            }
        SetSelection(0, cut);
        ClearSelection();
        const std::string line = Bounded("\r\n*** ", KytT("wndChat.lblEndOfHistory"), " ***\r\n", kLineBytes);
        InsertAtStart(line.c_str(), 0, 0, 0, 1, &noticeColor_, PFA_CENTER, 0);
        const int now = GetTextLength();
        // The entries after the cut move by what the notice put in front less what went.
        const int notice = now - (length - cut);
        std::deque<int> kept;
        // The notice becomes the oldest entry itself, so a later cut removes it like any other.
        kept.push_back(notice);
        for (int end : entryEnds_)
            if (end > cut)
                kept.push_back(end - cut + notice);
        // The last end again equals the text length, which ForgetChangedEntries relies on at the
        // next append.
        entryEnds_.swap(kept);
        // Without this check a text that does not shrink would keep the loop running forever.
        if (now >= length)
            break; // nothing could be cut
        length = now;
    }
    ScrollToBottom();
}
