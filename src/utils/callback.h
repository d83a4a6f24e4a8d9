// Named callbacks: a per-object table of {name, function, context} entries,
// copied from the object type's static template and filled by name.
//
// Every function is stored with its function type, and a table entry may declare the type it takes:
// registering a function of another type is refused, and a function is only ever called back through
// the type it was registered with (KytCallback_Get / KytCallback_Invoke check it; a mismatch yields no
// function). An object resolves a name to its entry's index once, at registration, and its hot paths
// read the entry by index.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

using KytCallbackFn = void (*)(); // the stored, type-erased form; never called as such

// One distinct address per function type.
using KytCallbackType = const void*;

namespace kyt_callback_detail {
template <typename F> inline constexpr char typeTag = 0;
template <typename F> using Function = std::remove_cv_t<std::remove_pointer_t<F>>;
template <typename F> struct Traits;
template <typename R, typename... P> struct Traits<R(P...)> {
    using Result = R;
};
template <typename F> using Result = typename Traits<Function<F>>::Result;
} // namespace kyt_callback_detail

// The tag of a function type, given as a function type or a pointer to one.
template <typename F> constexpr KytCallbackType KytCallback_TypeOf()
{
    using Fn = kyt_callback_detail::Function<F>;
    static_assert(std::is_function_v<Fn>, "a callback type is a function type");
    return &kyt_callback_detail::typeTag<Fn>;
}

// A function of any callback type together with its type.
struct KytCallbackFunction {
    KytCallbackFn function = nullptr;
    KytCallbackType type = nullptr;

    constexpr KytCallbackFunction() = default;
    constexpr KytCallbackFunction(std::nullptr_t) {}
    template <typename R, typename... A>
    KytCallbackFunction(R (*f)(A...))
        : function(reinterpret_cast<KytCallbackFn>(f)), type(f ? KytCallback_TypeOf<R(A...)>() : nullptr)
    {
    }
};

struct KytCallback {
    const char* name; // NULL ends a table; points at the template's text
    KytCallbackFn function;
    void* context;
    KytCallbackType declared = nullptr; // the type the entry takes; NULL: any (the first one registered is kept)
    KytCallbackType type = nullptr;     // the registered function's type
};

// A template entry taking functions of type F.
template <typename F> constexpr KytCallback KytCallback_Declare(const char* name)
{
    return KytCallback{name, nullptr, nullptr, KytCallback_TypeOf<F>(), nullptr};
}

bool KytCallback_Init(KytCallback* destination, const KytCallback* templ);
KytCallback* KytCallback_New(const KytCallback* templ); // freed with free()
size_t KytCallback_Count(const KytCallback* table);
KytCallback* KytCallback_Find(KytCallback* table, const char* name, bool onlyRegistered);
// The entry's index in the table, -1 for an unknown name.
int KytCallback_IndexOf(const KytCallback* table, const char* name);
// Fills the named entry; refuses an unknown name and a function whose type differs from the entry's.
// A null function empties the entry.
bool KytCallback_Register(KytCallback* table, const char* name, KytCallbackFunction function, void* context);
bool KytCallback_Unregister(KytCallback* table, const char* name);
// The entry's function with its type, for handing on to another table.
KytCallbackFunction KytCallback_FunctionOf(const KytCallback& entry);

// Logs a call attempted through another type than the registered one.
void KytCallback_TypeMismatch(const KytCallback& entry);

// The entry's function as a pointer of type F; NULL when none is registered or it has another type.
template <typename F> kyt_callback_detail::Function<F>* KytCallback_Get(const KytCallback& entry)
{
    using Fn = kyt_callback_detail::Function<F>;
    if (!entry.function)
        return nullptr;
    if (entry.type != KytCallback_TypeOf<Fn>()) {
        KytCallback_TypeMismatch(entry);
        return nullptr;
    }
    return reinterpret_cast<Fn*>(entry.function); // back to the type it was registered with
}

// A function handed over with its type, as a pointer of type F; NULL when it has another type.
template <typename F> kyt_callback_detail::Function<F>* KytCallback_As(KytCallbackFunction function)
{
    using Fn = kyt_callback_detail::Function<F>;
    if (!function.function || function.type != KytCallback_TypeOf<Fn>())
        return nullptr;
    return reinterpret_cast<Fn*>(function.function); // back to the type it was handed over with
}

// Calls the entry as a function(context, object, args...) returning R; `fallback` when nothing
// of that type is registered.
template <typename R, typename Object, typename... A>
R KytCallback_Invoke(const KytCallback& entry, R fallback, Object* object, A... args)
{
    auto* fn = KytCallback_Get<R(void*, Object*, A...)>(entry);
    return fn ? fn(entry.context, object, args...) : fallback;
}

// Calls the entry through its function type F (context first, then `args` converted to F's
// parameters); `fallback` when nothing of that type is registered.
template <typename F, typename... A>
kyt_callback_detail::Result<F> KytCallback_Call(const KytCallback& entry, kyt_callback_detail::Result<F> fallback,
                                                A&&... args)
{
    auto* fn = KytCallback_Get<F>(entry);
    return fn ? fn(entry.context, std::forward<A>(args)...) : fallback;
}

// Calls an entry of function type F that returns nothing; nothing happens when none is registered.
template <typename F, typename... A> void KytCallback_Notify(const KytCallback& entry, A&&... args)
{
    if (auto* fn = KytCallback_Get<F>(entry))
        fn(entry.context, std::forward<A>(args)...);
}
