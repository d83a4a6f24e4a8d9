// Calls a named callback that returns nothing: function(context, object, args...), nothing when unregistered
// or when the registered function has another type.
#pragma once

#include "utils/callback.h"

template <typename Object, typename... A> void KytSession_Notify(const KytCallback& entry, Object* object, A... args)
{
    KytCallback_Notify<void(void*, Object*, A...)>(entry, object, args...);
}
