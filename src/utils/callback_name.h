// A callback's name together with its function type, for registrations the compiler checks: a function
// registered through a KytCallbackName<F> must be exactly of type F.
#pragma once

#include "utils/callback.h"

#include <type_traits>

template <typename F> struct KytCallbackName {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>,
                  "a callback name carries a pointer-to-function type");
    using Function = F;
    const char* text;
};

// A template entry for the named callback, taking functions of its type.
template <typename F> constexpr KytCallback KytCallback_Declare(KytCallbackName<F> name)
{
    return KytCallback_Declare<F>(name.text);
}

// Registers a function of exactly the name's type (anything else does not compile).
template <typename F>
bool KytCallback_Register(KytCallback* table, KytCallbackName<F> name, std::type_identity_t<F> function, void* context)
{
    return KytCallback_Register(table, name.text, KytCallbackFunction(function), context);
}
