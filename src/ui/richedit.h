// KytUiRichEdit: the rich text control ("RICHEDIT50W" of msftedit.dll) with
// formatted runs of text put at the end, at the selection or at the start,
// each with its bold, italic, underline and protected flags, its colour (or
// the automatic one), its paragraph alignment and an indent in twips used as
// the paragraph's start and right indent; a click on a detected link raises
// "OnUrl". Without the library the element has no window and every call does
// nothing.
//
// KytUiChatBox: the read-only transcript of a chat built on it. A message is
// an empty line, the local time of day and the sender's name (bold, in the
// peer's or the own colour), an empty line and the text, indented; a notice
// is a centred line between "***" marks. Every run is protected. Web
// addresses (http and https only) become links. The transcript never shows a
// caret, scrolls by a line with the Up and Down keys, and once it holds more
// than 125000 characters loses its oldest 25000 and the rest of the message
// or notice the 25000th lies in (a single message longer than that: to the
// end of that line) behind an "End of chat history" notice; it always shows
// its last line.
// UI thread only.
//
// Event: "OnUrl", a KytUiLinkHandler (element, user value, UTF-8 link text).
#pragma once

#include "platform/ui/richedit.h"
#include "ui/element.h"
#include "ui/link.h"

#include <cstdint>
#include <deque>

class KytUiRichEdit : public KytUiElement {
public:
    explicit KytUiRichEdit(KytUiElement* parent);
    ~KytUiRichEdit() override;

    int Create() override;
    int HandleMessage(KytUiMessage* msg) override;
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override; // "OnUrl" only
    using KytUiElement::RegisterCallback;
    // 0 when the library is not there, else 1 (the window made).
    int Init() override;

    // One run: UTF-8 text, flags, a colour (null: the automatic colour), PFA_LEFT, PFA_RIGHT or PFA_CENTER,
    // and the indent in twips. Nothing happens for a null text or one that is no valid UTF-8.
    void AppendText(const char* text, int bold, int italic, int underline, int protect,
                    const kyt::win::COLORREF* color, int alignment, int indent);
    void InsertFormatted(const char* text, int bold, int italic, int underline, int protect,
                         const kyt::win::COLORREF* color, int alignment, int indent);
    void InsertAtStart(const char* text, int bold, int italic, int underline, int protect,
                       const kyt::win::COLORREF* color, int alignment, int indent);
    // Deletes the selected text, also in a read-only control.
    void ClearSelection();
    void SetSelection(int start, int end);
    int GetTextLength();            // UTF-16 units
    int GetLineLength(int index);   // EM_LINELENGTH: index -1 for the unselected rest of the selection's lines
    void ScrollToBottom();
    void SetReadOnly(int flag);
    void SetAutoUrlDetect(int flag);
    bool HasLibrary() const { return library_ != nullptr; }

protected:
    // For the chat box: the rich edit part without its window (the chat box makes the one window).
    struct NoWindow {};
    KytUiRichEdit(KytUiElement* parent, NoWindow);

private:
    void Construct();

    kyt::win::HMODULE library_ = nullptr;
    KytUiLinkHandler onUrl_ = nullptr;
    void* onUrlUser_ = nullptr;
};

// AppendNotice's kinds.
constexpr int KYT_CHAT_NOTICE = 0;
constexpr int KYT_CHAT_NOTICE_ERROR = 1;

constexpr int KYT_CHAT_HISTORY_LIMIT = 125000; // units kept before trimming
constexpr int KYT_CHAT_HISTORY_CUT = 25000;    // units trimmed at least (to the end of that entry)

class KytUiChatBox : public KytUiRichEdit {
public:
    explicit KytUiChatBox(KytUiElement* parent);
    ~KytUiChatBox() override;

    int Create() override;
    int Init() override;

    // time: seconds since 1970; fromPeer: the peer's message (else the local user's).
    void AppendMessage(int64_t time, int fromPeer, const char* sender, const char* text);
    // kind KYT_CHAT_NOTICE, KYT_CHAT_NOTICE_ERROR, any other: the automatic colour. The time is not shown.
    void AppendNotice(int64_t time, int kind, const char* text);
    void TrimHistory();

    // The chat procedure (subclass id 1).
    static kyt::win::LRESULT ChatProc(kyt::win::HWND hwnd, kyt::win::UINT msg, kyt::win::WPARAM wParam,
                                      kyt::win::LPARAM lParam, kyt::win::UINT_PTR id, kyt::win::UINT_PTR refData);

private:
    void CollapseSelection();
    void ForgetChangedEntries();

    int32_t headerIndent_ = 0;
    int32_t bodyIndent_ = 0;
    kyt::win::COLORREF bodyColor_ = 0;
    kyt::win::COLORREF timeColor_ = 0;
    kyt::win::COLORREF peerColor_ = 0;
    kyt::win::COLORREF ownColor_ = 0;
    kyt::win::COLORREF errorColor_ = 0;
    kyt::win::COLORREF noticeColor_ = 0;
    // Where each message and notice ends (units), oldest first: the cut keeps whole entries.
    std::deque<int> entryEnds_;
};
