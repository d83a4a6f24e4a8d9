// Calls a named callback that returns nothing: function(context, object, args...), nothing when unregistered.
#pragma once

#include "utils/callback.h"

template <typename Object, typename... A> void KytSession_Notify(const KytCallback& entry, Object* object, A... args)
{
    if (!entry.function)
        return;
    auto fn = reinterpret_cast<void (*)(void*, Object*, A...)>(entry.function);
    fn(entry.context, object, args...);
}
