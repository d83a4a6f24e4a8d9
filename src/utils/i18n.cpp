/*
 * Looks up translated texts by dotted keys in JSON tables, one table per loaded language. A
 * context holds its tables in search order, and KytT and KytT_P return the first hit from the
 * context that is current for the whole process. KytI18n_New makes its context the current one,
 * while KytI18n_Get and KytI18n_Release share it through a count. Setting a language or folder
 * only records it; KytI18n_Init does the loading, so the setters come first. Found texts belong to
 * the tables and end with KytI18n_Free.
 */
#include "utils/i18n.h"

#include "utils/bundle.h"
#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogger = "KytI18n";
constexpr size_t kCodeMax = 63;
constexpr const char kPluralSuffix[] = "_plural";
// An array and not a pointer, because LoadLanguage sizes its file name buffer with sizeof.
constexpr const char kTableFileFormat[] = "%s.json";

// Treats -1, 0 and 1 as singular, whereas DefaultPlural does so only for 1. A count of 0 therefore
// asks for different texts in the two.
bool FrenchPlural(int32_t count)
{
    const int64_t n = count;
    return n > 1 || n < -1;
}

bool DefaultPlural(int32_t count)
{
    return count != 1;
}

} // namespace

// root points at this object's own document, so a copied or moved object would still refer to its
// source; tables are passed around by pointer for that reason. It stays NULL until a load has
// succeeded.
struct KytLang {
    char code[kCodeMax + 1] = {};
    nlohmann::json document;
    const nlohmann::json* root = nullptr;
    bool (*isPlural)(int32_t count) = DefaultPlural;
};

// The first count entries of tables are set and owned by the context. A lower index is searched
// earlier and so takes precedence.
struct KytI18n {
    std::string folder;
    std::string language;
    int count = 0;
    KytLang* tables[KYT_I18N_MAX_LANGUAGES] = {};
};

namespace {

std::atomic<KytI18n*> gCurrent{nullptr};
std::mutex gReferenceLock;
int gReferences = 0;

bool ParseInto(KytLang* lang, nlohmann::json&& parsed)
{
    // Tested before anything is changed, so a refused text leaves an already loaded table as it
    // was.
    if (!parsed.is_object())
        return false;
    lang->document = std::move(parsed);
    lang->root = &lang->document;
    return true;
}

// The string at the dotted key, or NULL when a part is missing or the member is not a string.
const char* Lookup(const KytLang* lang, const std::string& key)
{
    const nlohmann::json* node = lang->root;
    if (!node)
        return nullptr;
    size_t start = 0;
    while (true) {
        // "menu.file" first finds the member "menu", then "file" inside it. A member whose own
        // name contains a dot can therefore not be reached.
        const size_t dot = key.find('.', start);
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object())
            return nullptr;
        const auto it = node->find(part);
        if (it == node->end())
            return nullptr;
        node = &*it;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Points into the stored JSON string without copying, so it is valid only while the table
    // exists and is not loaded again.
    return node->is_string() ? node->get_ref<const std::string&>().c_str() : nullptr;
}

bool HasTable(const KytI18n* context, const char* code)
{
    for (int i = 0; i < context->count; ++i) {
        if (std::strcmp(context->tables[i]->code, code) == 0)
            return true;
    }
    return false;
}

// Loads "<code>.json" from the languages folder, else from the embedded bundle, and appends it.
bool LoadLanguage(KytI18n* context, const char* code)
{
    if (context->count >= KYT_I18N_MAX_LANGUAGES)
        return false;
    KytLang* lang = KytLang_New(code);
    if (!lang)
        return false;
    // 63 + 8 = 71 bytes, enough for the longest code, ".json" and the terminator, which make 69.
    char fileName[kCodeMax + sizeof(kTableFileFormat)];
    std::snprintf(fileName, sizeof(fileName), kTableFileFormat, lang->code);
    bool loaded = false;
    char path[KYT_PATH_MAX_SIZE];
    if (!context->folder.empty() && KytPath_Combine(path, sizeof(path), context->folder.c_str(), fileName))
        loaded = KytLang_LoadFromFile(lang, path) == 1;
    // Reached as well when the file exists but does not parse, so a broken file falls back to the
    // embedded table.
    if (!loaded) {
        const auto* text = reinterpret_cast<const char*>(ruvo_bundle_find(&ruvo_bundle_i18n, fileName, nullptr));
        loaded = text && KytLang_LoadFromString(lang, text) == 1;
    }
    if (!loaded) {
        KytLang_Free(lang);
        return false;
    }
    context->tables[context->count++] = lang;
    return true;
}

const char* EmptyText()
{
    return "";
}

} // namespace

KytLang* KytLang_New(const char* code)
{
    auto* lang = new (std::nothrow) KytLang();
    if (!lang)
        return nullptr;
    // Copies at most 63 characters. strncpy adds no terminator when it fills that space, so the
    // zeroed last byte of code has to stay untouched.
    if (code)
        std::strncpy(lang->code, code, kCodeMax);
    // Only the first two characters count, so "fr-CA" gets the French rule too. A NULL code leaves
    // an empty one and the default rule.
    lang->isPlural = std::strncmp(lang->code, "fr", 2) == 0 ? FrenchPlural : DefaultPlural;
    return lang;
}

int KytLang_LoadFromFile(KytLang* lang, const char* path)
{
    if (!lang || !path)
        return -1;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return -1;
        // The arguments switch exceptions off and allow comments. Malformed text then gives a
        // discarded value, which ParseInto refuses because it is not an object.
        return ParseInto(lang, nlohmann::json::parse(in, nullptr, false, true)) ? 1 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

int KytLang_LoadFromString(KytLang* lang, const char* json)
{
    if (!lang || !json)
        return -1;
    try {
        return ParseInto(lang, nlohmann::json::parse(json, nullptr, false, true)) ? 1 : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

void KytLang_Free(KytLang* lang)
{
    delete lang;
}

KytI18n* KytI18n_New(bool init)
{
    auto* context = new (std::nothrow) KytI18n();
    if (!context)
        return nullptr;
    // Only logged, since tables can still come from the folder or from KytI18n_InsertLanguage.
    if (!ruvo_bundle_open(&ruvo_bundle_i18n))
        KYT_LOG_E(kLogger, "KytI18n_New: ruvo_bundle_open failure");
    gCurrent.store(context);
    if (init)
        KytI18n_Init(context);
    return context;
}

KytI18n* KytI18n_Get(bool create)
{
    // KytI18n_New is called here, and KytI18n_Free in KytI18n_Release, with this lock held.
    // Neither may take it itself, as std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(gReferenceLock);
    KytI18n* current = gCurrent.load();
    if (current) {
        // Asking to create is refused while a context is current; only callers that accept the
        // existing one are counted.
        if (create)
            return nullptr;
        ++gReferences;
        return current;
    }
    // create also decides whether tables are loaded now. With false the caller gets an empty
    // context, can set language and folder, and then calls KytI18n_Init.
    current = KytI18n_New(create);
    if (current)
        gReferences = 1;
    return current;
}

int KytI18n_Release()
{
    std::lock_guard<std::mutex> guard(gReferenceLock);
    if (gReferences > 0)
        --gReferences;
    // A context made directly by KytI18n_New and not fetched since has a count of 0, so a single
    // release frees it.
    if (gReferences == 0) {
        if (KytI18n* current = gCurrent.load())
            KytI18n_Free(current);
    }
    return gReferences;
}

void KytI18n_Free(KytI18n* context)
{
    if (!context)
        return;
    // The exchange clears the current pointer only if it still names this context; freeing another
    // one leaves the shared context and its count alone. It overwrites expected on a mismatch,
    // hence the separate variable.
    KytI18n* expected = context;
    if (gCurrent.compare_exchange_strong(expected, nullptr))
        gReferences = 0;
    for (int i = 0; i < context->count; ++i)
        KytLang_Free(context->tables[i]);
    ruvo_bundle_close(&ruvo_bundle_i18n);
    delete context;
}

int KytI18n_SetLanguage(KytI18n* context, const char* code)
{
    if (!context)
        return -1;
    try {
        context->language = code ? code : "";
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
}

int KytI18n_SetLanguagePath(KytI18n* context, const char* folder)
{
    if (!context)
        return -1;
    try {
        context->folder = folder ? folder : "";
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 1;
}

int KytI18n_Init(KytI18n* context)
{
    if (!context)
        return -1;
    // 1 is reserved for the call that loads the fallback. When that table is already present the
    // result is -1, even if the chosen language has just been added.
    if (HasTable(context, KYT_I18N_FALLBACK_LANGUAGE)) {
        if (!context->language.empty() && !HasTable(context, context->language.c_str()))
            LoadLanguage(context, context->language.c_str());
        return -1;
    }
    // A chosen "en" is the fallback itself and counts as this call's load of it.
    if (!context->language.empty() && LoadLanguage(context, context->language.c_str()) &&
        context->language == KYT_I18N_FALLBACK_LANGUAGE)
        return 1;
    // Loaded after the chosen language, so it is searched later and fills in the keys missing
    // there. It is also tried when the chosen one could not be loaded.
    return LoadLanguage(context, KYT_I18N_FALLBACK_LANGUAGE) ? 1 : -1;
}

int KytI18n_InsertLanguage(KytI18n* context, const char* code, const char* json)
{
    if (!context || context->count >= KYT_I18N_MAX_LANGUAGES)
        return -1;
    KytLang* lang = KytLang_New(code);
    if (!lang)
        return -1;
    if (KytLang_LoadFromString(lang, json) != 1) {
        KytLang_Free(lang);
        return -1;
    }
    // Shifts from the end so that no entry is overwritten before it has moved: with two tables, 1
    // goes to 2, then 0 to 1, and the new one takes index 0 ahead of the others. The capacity test
    // above keeps index count inside the array.
    for (int i = context->count; i > 0; --i)
        context->tables[i] = context->tables[i - 1];
    context->tables[0] = lang;
    return ++context->count;
}

// Tells two failures apart: an empty text when there is no context or no table, NULL when the key
// is NULL or no table has it.
const char* KytT(const char* key)
{
    const KytI18n* context = gCurrent.load();
    if (!context) {
        KYT_LOG_W(kLogger, "KytT(%s) context not initialized", key ? key : "");
        return EmptyText();
    }
    if (context->count == 0) {
        KYT_LOG_W(kLogger, "KytT(%s) no language available", key ? key : "");
        return EmptyText();
    }
    if (!key)
        return nullptr;
    const char* found = nullptr;
    try {
        const std::string name = key;
        for (int i = 0; i < context->count && !found; ++i) {
            found = Lookup(context->tables[i], name);
            if (!found)
                KYT_LOG_T(kLogger, "KytT(%s) string not found (%s)", key, context->tables[i]->code);
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    KYT_LOG_T(kLogger, "%s -> %s", key, found ? found : "(null)");
    return found;
}

const char* KytT_P(const char* key, int32_t count)
{
    const KytI18n* context = gCurrent.load();
    if (!context) {
        KYT_LOG_W(kLogger, "KytT_P(%s) context not initialized", key ? key : "");
        return EmptyText();
    }
    if (context->count == 0) {
        KYT_LOG_W(kLogger, "KytT_P(%s) no language available", key ? key : "");
        return EmptyText();
    }
    if (!key)
        return nullptr;
    try {
        const std::string name = key;
        // The suffix lands on the last part of a dotted key: "dialog.file" becomes
        // "dialog.file_plural", a sibling of "file".
        const std::string plural = name + kPluralSuffix;
        for (int i = 0; i < context->count; ++i) {
            const KytLang* lang = context->tables[i];
            // Each table applies its own rule and tries its singular text before the next table is
            // asked. A language without a plural form thus still wins over the plural of a later
            // one.
            const char* found = lang->isPlural(count) ? Lookup(lang, plural) : nullptr;
            if (!found)
                found = Lookup(lang, name);
            if (found)
                return found;
            KYT_LOG_T(kLogger, "KytT_P(%s) string not found (%s)", key, lang->code);
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return nullptr;
}
