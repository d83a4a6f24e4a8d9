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

KytCallback* KytCallback_Find(KytCallback* table, const char* name, bool onlyRegistered)
{
    if (!table || !name)
        return nullptr;
    for (KytCallback* e = table; e->name; ++e) {
        if (std::strcmp(e->name, name) == 0)
            return (onlyRegistered && !e->function) ? nullptr : e;
    }
    return nullptr;
}

bool KytCallback_Register(KytCallback* table, const char* name, KytCallbackFn function, void* context)
{
    KytCallback* e = KytCallback_Find(table, name, false);
    if (!e) {
        KYT_LOG_W(TAG, "KytCallback_Register(%s) failure", name ? name : "(null)");
        return false;
    }
    e->function = function;
    e->context = context;
    return true;
}

bool KytCallback_Unregister(KytCallback* table, const char* name)
{
    KytCallback* e = KytCallback_Find(table, name, false);
    if (!e)
        return false;
    e->function = nullptr;
    e->context = nullptr;
    return true;
}
