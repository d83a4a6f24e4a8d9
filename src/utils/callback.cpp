/*
 * Keeps tables of named callbacks that end at an entry without a name. A table is copied from a
 * template, then functions are registered and removed by name, each with its context and a tag for
 * its function type, which the templates in the header compare before a call. Nothing here locks,
 * so threads sharing a table must coordinate themselves.
 */
#include "utils/callback.h"

#include "utils/log.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr const char* TAG = "KytCallback";
}

size_t KytCallback_Count(const KytCallback* table)
{
    size_t n = 0;
    while (table && table[n].name)
        ++n;
    return n;
}

bool KytCallback_Init(KytCallback* destination, const KytCallback* templ)
{
    // The extra entry is the terminator that the searches here rely on to stop, so destination
    // needs room for it too.
    std::memcpy(destination, templ, (KytCallback_Count(templ) + 1) * sizeof(KytCallback));
    return true;
}

KytCallback* KytCallback_New(const KytCallback* templ)
{
    size_t n = KytCallback_Count(templ) + 1;
    auto* table = static_cast<KytCallback*>(std::calloc(n, sizeof(KytCallback)));
    if (table)
        std::memcpy(table, templ, n * sizeof(KytCallback));
    return table;
}

int KytCallback_IndexOf(const KytCallback* table, const char* name)
{
    if (!table || !name)
        return -1;
    for (int i = 0; table[i].name; ++i) {
        if (std::strcmp(table[i].name, name) == 0)
            return i;
    }
    return -1;
}

KytCallback* KytCallback_Find(KytCallback* table, const char* name, bool onlyRegistered)
{
    const int index = KytCallback_IndexOf(table, name);
    if (index < 0)
        return nullptr;
    KytCallback* e = &table[index];
    return (onlyRegistered && !e->function) ? nullptr : e;
}

bool KytCallback_Register(KytCallback* table, const char* name, KytCallbackFunction function, void* context)
{
    KytCallback* e = KytCallback_Find(table, name, false);
    if (!e) {
        KYT_LOG_W(TAG, "KytCallback_Register(%s) failure", name ? name : "(null)");
        return false;
    }
    // An entry without a declared type takes any function, and a null function skips the test
    // because it empties the entry.
    if (function.function && e->declared && function.type != e->declared) {
        KYT_LOG_E(TAG, "KytCallback_Register(%s) refused: the function's type differs from the callback's", name);
        return false;
    }
    e->function = function.function;
    // Context and type are cleared along with the function, so an emptied entry keeps nothing of
    // the earlier registration.
    e->context = function.function ? context : nullptr;
    e->type = function.function ? function.type : nullptr;
    return true;
}

bool KytCallback_Unregister(KytCallback* table, const char* name)
{
    KytCallback* e = KytCallback_Find(table, name, false);
    if (!e)
        return false;
    e->function = nullptr;
    e->context = nullptr;
    e->type = nullptr;
    return true;
}

KytCallbackFunction KytCallback_FunctionOf(const KytCallback& entry)
{
    KytCallbackFunction f;
    f.function = entry.function;
    f.type = entry.function ? entry.type : nullptr;
    return f;
}

void KytCallback_TypeMismatch(const KytCallback& entry)
{
    KYT_LOG_E(TAG, "callback %s not called: registered with another function type", entry.name ? entry.name : "(null)");
}
