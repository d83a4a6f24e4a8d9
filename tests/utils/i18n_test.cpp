/*
 * Checks text lookup by dotted key through one context that the whole process shares. Get or New
 * makes the context, the language is chosen, Init loads the tables, and KytT and KytT_P then ask
 * them from front to back; InsertLanguage puts a further table in front. The tests use the
 * embedded tables and files written to a temporary folder. Because the context outlives a test
 * unless it is released, the fixture drops it after each one.
 */
#include "utils/i18n.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string BrandingName(const char* code)
{
    char name[80];
    std::snprintf(name, sizeof(name), KYT_I18N_BRANDING_FORMAT, code);
    return name;
}

// A null result becomes visible text, since building a std::string from a null pointer is
// undefined.
std::string Text(const char* text)
{
    return text ? text : "(null)";
}

class I18nTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override
    {
        // References a test left over, also after a failed assertion, are dropped here so that the
        // next test starts without a context. Release returns 0 when there is nothing left to
        // free, which ends the loop.
        while (KytI18n_Release() > 0) {
        }
    }

    // A current context over the embedded tables with the language chosen.
    KytI18n* Start(const char* language)
    {
        // Get(false) leaves the tables unloaded, so the language can still be set before Init
        // reads it. The check is an EXPECT because gtest's ASSERT macros need a function returning
        // void.
        KytI18n* context = KytI18n_Get(false);
        EXPECT_NE(context, nullptr);
        KytI18n_SetLanguage(context, language);
        return context;
    }

    void WriteFile(const std::string& name, const std::string& text)
    {
        std::ofstream out(dir_.Path(name), std::ios::binary | std::ios::trunc);
        out << text;
    }

    kyt_test::TempDir dir_{"kyt_i18n"};
};

TEST_F(I18nTest, PluralRulesFollowTheCode)
{
    struct Case {
        const char* language;
        int32_t count;
        const char* expected;
    };
    // French takes the singular for -1, 0 and 1, German only for exactly 1, so -1 gives "Bytes"
    // there. INT32_MIN has no positive counterpart in 32 bits, so the rule cannot rely on negating
    // the count.
    const Case cases[] = {
        {"fr", 0, "octet"},   {"fr", 1, "octet"},          {"fr", -1, "octet"}, {"fr", 2, "octets"},
        {"fr", -2, "octets"}, {"fr", INT32_MIN, "octets"}, {"de", 0, "Bytes"},  {"de", 1, "Byte"},
        {"de", -1, "Bytes"},  {"de", -2, "Bytes"},         {"en", 1, "byte"},   {"en", 2, "bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.count));
        KytI18n* context = Start(c.language);
        EXPECT_EQ(KytI18n_Init(context), 1);
        EXPECT_EQ(Text(KytT_P("size.byte", c.count)), c.expected);
        // The count must reach 0 so that the next row starts with a new context.
        EXPECT_EQ(KytI18n_Release(), 0);
    }
    // A branding table of a French code counts like French.
    KytI18n* context = Start("de");
    KytI18n_Init(context);
    // Init left two tables, "de" and "en", so this one makes 3. The plural text is stored under
    // the key with "_plural" appended.
    ASSERT_EQ(KytI18n_InsertLanguage(context, "fr-branding", R"({"k": "one", "k_plural": "many"})"), 3);
    EXPECT_EQ(Text(KytT_P("k", 0)), "one");
    EXPECT_EQ(Text(KytT_P("k", 2)), "many");
    EXPECT_EQ(Text(KytT("k")), "one");
}

TEST_F(I18nTest, TablesAreSearchedBrandingFirstThenTheLanguageThenEnglish)
{
    KytI18n* context = Start("de");
    ASSERT_EQ(KytI18n_Init(context), 1);
    EXPECT_EQ(KytI18n_Init(context), -1); // "en" is held already
    EXPECT_EQ(Text(KytT("size.byte")), "Byte");
    EXPECT_EQ(Text(KytT("accessControl.mnuViewing")), "Viewing"); // only in "en"
    // With tables loaded, a missing text is a null pointer; without a context or a table the
    // lookup gives an empty string instead.
    EXPECT_EQ(KytT("accessControl.noSuchKey"), nullptr);
    EXPECT_EQ(KytT("accessControl"), nullptr); // an object is not a text
    EXPECT_EQ(KytT_P("no.such.key", 2), nullptr);

    // The start-up order: en-branding, the chosen language's branding, then the defaults, each put in front.
    ASSERT_EQ(KytI18n_InsertLanguage(context, BrandingName("en").c_str(),
                                     R"({"size": {"byte": "EB"}, "a": "en-branding", "b": "en-branding"})"),
              3);
    EXPECT_EQ(Text(KytT("size.byte")), "EB"); // hides the chosen language's text
    ASSERT_EQ(KytI18n_InsertLanguage(context, BrandingName("de").c_str(),
                                     R"({"a": "de-branding", "b": "de-branding", "size": {"byte": 7}})"),
              4);
    // The order is now defaults, de-branding, en-branding, de, en. "b" is missing in the first and
    // found in the second; "size.byte" is a number in the second and so comes from the third.
    ASSERT_EQ(KytI18n_InsertLanguage(context, BrandingName("defaults").c_str(), R"({"a": "defaults"})"), 5);
    EXPECT_EQ(Text(KytT("a")), "defaults");
    EXPECT_EQ(Text(KytT("b")), "de-branding");
    EXPECT_EQ(Text(KytT("size.byte")), "EB");      // a number does not count as the text
    EXPECT_EQ(Text(KytT_P("size.byte", 5)), "EB"); // a front table's singular beats a later table's plural
    EXPECT_EQ(Text(KytT("accessControl.mnuViewing")), "Viewing");
}

TEST_F(I18nTest, InitLoadsOnlyWhatExists)
{
    struct Case {
        const char* language;
        int tablesAfterInit;
    };
    // "en" is not loaded a second time, and a language without a table leaves just "en".
    const Case cases[] = {{"en", 1}, {"xx", 1}, {"", 1}, {"zh-TW", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        KytI18n* context = Start(c.language);
        EXPECT_EQ(KytI18n_Init(context), 1);
        // The count InsertLanguage returns shows how many tables Init left.
        EXPECT_EQ(KytI18n_InsertLanguage(context, "probe", "{}"), c.tablesAfterInit + 1);
        EXPECT_EQ(Text(KytT("accessControl.mnuViewing")), "Viewing");
        EXPECT_EQ(KytI18n_Release(), 0);
    }
}

TEST_F(I18nTest, InsertRefusesAFullListAndBadText)
{
    KytI18n* context = Start("en");
    ASSERT_EQ(KytI18n_Init(context), 1);
    EXPECT_EQ(KytI18n_InsertLanguage(context, "bad", "[1, 2]"), -1);
    EXPECT_EQ(KytI18n_InsertLanguage(context, "bad", "{\"a\": "), -1);
    EXPECT_EQ(KytI18n_InsertLanguage(context, "bad", nullptr), -1);
    // Starts at 2 because "en" is table 1; that the first insert returns 2 also shows the refused
    // ones above left nothing behind.
    for (int i = 2; i <= KYT_I18N_MAX_LANGUAGES; ++i) {
        const std::string json = "{\"front\": \"" + std::to_string(i) + "\"}";
        ASSERT_EQ(KytI18n_InsertLanguage(context, "t", json.c_str()), i);
    }
    // A full list refuses the new table rather than dropping an old one: the last accepted text
    // stays in front and "en" stays reachable at the end.
    EXPECT_EQ(KytI18n_InsertLanguage(context, "t", R"({"front": "overflow"})"), -1);
    EXPECT_EQ(Text(KytT("front")), std::to_string(KYT_I18N_MAX_LANGUAGES));
    EXPECT_EQ(Text(KytT("size.byte")), "byte");
}

TEST_F(I18nTest, FolderTableReplacesTheEmbeddedOneAsAWhole)
{
    WriteFile("de.json", "// a comment\n{\"size\": {\"kilobyte\": \"Datei-KB\" /* inline */}}\n");
    WriteFile("fr.json", "{ not json");
    for (const char* language : {"de", "fr"}) {
        SCOPED_TRACE(language);
        KytI18n* context = Start(language);
        // The folder must be set before Init, which reads the files. It holds no en.json, so "en"
        // comes from the embedded table.
        KytI18n_SetLanguagePath(context, dir_.path().c_str());
        ASSERT_EQ(KytI18n_Init(context), 1);
        if (std::string(language) == "de") {
            EXPECT_EQ(Text(KytT("size.kilobyte")), "Datei-KB");
            EXPECT_EQ(Text(KytT("size.byte")), "byte"); // from "en", not from the embedded "de"
            EXPECT_EQ(Text(KytT_P("size.byte", 2)), "bytes");
        } else {
            EXPECT_EQ(Text(KytT("size.byte")), "octet"); // the malformed file gave way to the embedded table
        }
        EXPECT_EQ(KytI18n_Release(), 0);
    }
}

TEST_F(I18nTest, LookupsWithoutContextOrTables)
{
    // Must exist before the lookups, whose warnings it counts.
    kyt_test::LogCapture log;
    EXPECT_STREQ(KytT("size.byte"), "");
    EXPECT_STREQ(KytT_P("size.byte", 2), "");
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytT(size.byte) context not initialized"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytT_P(size.byte) context not initialized"), 1);

    KytI18n* context = KytI18n_Get(false); // not initialised: no table
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(KytT("size.byte"), "");
    EXPECT_STREQ(KytT_P("size.byte", 1), "");
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytT(size.byte) no language available"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "KytT_P(size.byte) no language available"), 1);
}

TEST_F(I18nTest, ReferenceCounting)
{
    EXPECT_EQ(KytI18n_Release(), 0); // never below 0
    KytI18n* first = KytI18n_Get(false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KytI18n_Get(false), first);
    // The refused call adds no reference: two are held, and the releases below count down to 1 and
    // 0.
    EXPECT_EQ(KytI18n_Get(true), nullptr); // one exists already
    EXPECT_EQ(KytI18n_Release(), 1);
    EXPECT_EQ(KytI18n_Release(), 0);
    EXPECT_STREQ(KytT("size.byte"), ""); // freed: no context

    KytI18n* created = KytI18n_Get(true); // a new initialised one
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(Text(KytT("size.byte")), "byte");
    EXPECT_EQ(KytI18n_Release(), 0);

    // A context made with New and freed directly is forgotten as the current one.
    KytI18n* direct = KytI18n_New(true);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(Text(KytT("size.byte")), "byte");
    KytI18n_Free(direct);
    EXPECT_STREQ(KytT("size.byte"), "");
}

TEST_F(I18nTest, LangLoadsObjectsOnly)
{
    KytLang* lang = KytLang_New("de");
    ASSERT_NE(lang, nullptr);
    // The same object is loaded again and again; a refused text or file does not stop a later load
    // from succeeding.
    EXPECT_EQ(KytLang_LoadFromString(lang, "/* c */ {\"a\": \"b\"} // end"), 1);
    EXPECT_EQ(KytLang_LoadFromString(lang, "\"text\""), -1);
    EXPECT_EQ(KytLang_LoadFromString(lang, "{"), -1);
    EXPECT_EQ(KytLang_LoadFromFile(lang, dir_.Path("missing.json").c_str()), -1);
    WriteFile("array.json", "[]");
    EXPECT_EQ(KytLang_LoadFromFile(lang, dir_.Path("array.json").c_str()), -1);
    WriteFile("object.json", "{\"x\": {\"y\": \"z\"}}");
    EXPECT_EQ(KytLang_LoadFromFile(lang, dir_.Path("object.json").c_str()), 1);
    KytLang_Free(lang);
}

} // namespace
