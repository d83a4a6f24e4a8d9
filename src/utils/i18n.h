// Texts that the user sees, looked up by dotted key ("size.byte") in a list
// of language tables searched from index 0: the branding tables, the chosen
// language, then "en". Tables come from "<code>.json" in the languages folder
// or, failing that, from the embedded "i18n" bundle. One context per process.
#pragma once

#include <cstdint>

constexpr int KYT_I18N_MAX_LANGUAGES = 8; // tables one context holds
constexpr const char KYT_I18N_FALLBACK_LANGUAGE[] = "en";
constexpr const char KYT_I18N_BRANDING_FORMAT[] = "%s-branding"; // of "en", the chosen code or "defaults"

struct KytLang;
struct KytI18n;

// A new context made the current one, with the embedded bundle open; runs KytI18n_Init when init is set.
KytI18n* KytI18n_New(bool init);
// Without create: the current context with one more reference, else a new uninitialised one (one reference).
// With create: NULL when a context exists, else a new initialised one (one reference).
KytI18n* KytI18n_Get(bool create);
// Drops a reference (never below 0); at 0 frees the current context. The remaining count.
int KytI18n_Release();
// Forgets it as the current context, frees every table, closes the bundle.
void KytI18n_Free(KytI18n* context);
int KytI18n_SetLanguage(KytI18n* context, const char* code);       // keeps a copy; 1
int KytI18n_SetLanguagePath(KytI18n* context, const char* folder); // keeps a copy; 1
// Appends the chosen language (when set) and then "en" unless held already; 1 when this call loaded "en", else -1.
int KytI18n_Init(KytI18n* context);
// Parses the JSON text as the table named by the code and puts it first; the new table count, or -1 when the
// context is full or the text is not a JSON object.
int KytI18n_InsertLanguage(KytI18n* context, const char* code, const char* json);

// A table without texts; the code (at most 63 bytes kept) decides its plural rule.
KytLang* KytLang_New(const char* code);
// Parses the file (comments allowed); 1, or -1 when it does not parse or is not an object.
int KytLang_LoadFromFile(KytLang* lang, const char* path);
int KytLang_LoadFromString(KytLang* lang, const char* json);
void KytLang_Free(KytLang* lang);

// The text of the key, owned by its table; "" without a context or a table, NULL when no table has the key.
const char* KytT(const char* key);
// The same for a count: where a table's rule says plural, "<key>_plural" is tried before the key.
const char* KytT_P(const char* key, int32_t count);
