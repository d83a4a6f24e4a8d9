// Named callbacks: a per-object table of {name, function, context} entries,
// copied from the object type's static template and filled by name.
#pragma once

#include <cstddef>

using KytCallbackFn = void (*)(); // cast back to the event's own type before calling

struct KytCallback {
    const char* name; // NULL ends a table; points at the template's text
    KytCallbackFn function;
    void* context;
};

bool KytCallback_Init(KytCallback* destination, const KytCallback* templ);
KytCallback* KytCallback_New(const KytCallback* templ); // freed with free()
size_t KytCallback_Count(const KytCallback* table);
KytCallback* KytCallback_Find(KytCallback* table, const char* name, bool onlyRegistered);
bool KytCallback_Register(KytCallback* table, const char* name, KytCallbackFn function, void* context);
bool KytCallback_Unregister(KytCallback* table, const char* name);

// Registers a function of any callback type.
template <typename R, typename... A>
bool KytCallback_Register(KytCallback* table, const char* name, R (*function)(A...), void* context)
{
    return KytCallback_Register(table, name, reinterpret_cast<KytCallbackFn>(function), context);
}

// Calls the entry as a function(context, object, args...) returning R; `fallback`
// when nothing is registered.
template <typename R, typename Object, typename... A>
R KytCallback_Invoke(const KytCallback& entry, R fallback, Object* object, A... args)
{
    if (!entry.function)
        return fallback;
    auto fn = reinterpret_cast<R (*)(void*, Object*, A...)>(entry.function);
    return fn(entry.context, object, args...);
}
