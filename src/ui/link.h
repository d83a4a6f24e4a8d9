// KytUiSysLink: a text with links over the control "SysLink". The markup is
// plain text with anchors <a href="URL">text</a> or <a id="ID">text</a>; a
// click on an enabled link raises "OnUrl" with its URL or, for a link
// without one, "OnAction" with its id. UI thread only.
#pragma once

#include "ui/element.h"

// The link events' handler: (link, user value, UTF-8 URL or id).
using KytUiLinkHandler = int (*)(KytUiElement* link, void* user, const char* text);

class KytUiSysLink : public KytUiElement {
public:
    explicit KytUiSysLink(KytUiElement* parent);
    ~KytUiSysLink() override;

    // The links' enabled state follows the element's.
    void SetEnabled(int enabled) override;
    int Create() override;
    void Measure(const KytUiSize* available) override;
    void Arrange(const KytUiRect& rect) override;
    int HandleMessage(KytUiMessage* msg) override;
    // "OnUrl" and "OnAction" (KytUiLinkHandler) only.
    int RegisterCallback(const char* name, KytUiAnyFn fn, void* user) override;
    using KytUiElement::RegisterCallback;
    int Init() override;

    // The markup and the number of links in it; each link gets the links'
    // enabled state.
    void SetText(const char* markup, int32_t linkCount);
    void SetAutoWidth(int32_t flag) { autoWidth_ = flag; }
    int32_t GetLinkCount() const { return linkCount_; }

private:
    void SetNames();
    void ApplyLinkStates();

    int32_t linksEnabled_ = 1;
    int32_t autoWidth_ = 1;
    int32_t linkCount_ = 0;
    KytUiLinkHandler onAction_ = nullptr;
    void* onActionUser_ = nullptr;
    KytUiLinkHandler onUrl_ = nullptr;
    void* onUrlUser_ = nullptr;
};
