// The UI resource provider: one process-wide named-callback table through
// which the toolkit asks the application for the resources whose look is the
// application's (window icon, window background, the selection pen and
// brushes, named pictures). The handles stay the application's. Functions
// are registered with KytCallback_Register by entry name:
//   "OnGetNamedHImage"      HBITMAP (void* user, int imageId, int double)
//   "OnGetHIcon"            HICON   (void* user)
//   "OnGetHSelectedPen"     HPEN    (void* user)
//   "OnGetHWindowBrush"     HBRUSH  (void* user)
//   "OnGetHSelectedBrush"   HBRUSH  (void* user)
//   "OnGetHUnselectedBrush" HBRUSH  (void* user, int hot)
// UI thread only; no lock.
#pragma once

#include "platform/ui/gdi.h"
#include "utils/callback.h"

#include <cstdint>

using KytUiResources = KytCallback;

using KytUiResourcesNamedImageFn = kyt::win::HBITMAP (*)(void* user, int imageId, int doubleSize);
using KytUiResourcesIconFn = kyt::win::HICON (*)(void* user);
using KytUiResourcesPenFn = kyt::win::HPEN (*)(void* user);
using KytUiResourcesBrushFn = kyt::win::HBRUSH (*)(void* user);
using KytUiResourcesHotBrushFn = kyt::win::HBRUSH (*)(void* user, int hot);

// The provider, created on the first call; every call adds a reference. Null
// when it cannot be allocated.
KytUiResources* KytUiResources_Get();
// Removes one reference, never below 0; at 0 the provider and its
// registrations are freed.
void KytUiResources_Release();
// The process-wide provider the toolkit reads directly (no reference taken);
// null when none exists.
KytUiResources* KytUiResources_Current();
int32_t KytUiResources_RefCount();

// Each calls the registered function with its user value; null for a null
// provider or when nothing is registered.
kyt::win::HBITMAP KytUiResources_GetNamedImage(KytUiResources* provider, int imageId, int doubleSize);
kyt::win::HICON KytUiResources_GetIcon(KytUiResources* provider);
kyt::win::HPEN KytUiResources_GetSelectedPen(KytUiResources* provider);
kyt::win::HBRUSH KytUiResources_GetWindowBrush(KytUiResources* provider);
kyt::win::HBRUSH KytUiResources_GetSelectedBrush(KytUiResources* provider);
kyt::win::HBRUSH KytUiResources_GetUnselectedBrush(KytUiResources* provider, int hot);
