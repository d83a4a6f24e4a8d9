// The dialogs' text helpers: a language table's template is filled as text, never read as a printf format, and
// cuts never split a UTF-8 sequence.
#include "app/dialog_look.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DialogLookTest, FormatFillsTheFirstPlaceholderOnlyAndCuts)
{
    struct Case {
        const char* format;
        const char* argument;
        size_t size;
        std::string expected;
    } cases[] = {
        {"%s - Remote Exec", "DrexKyt", 64, "DrexKyt - Remote Exec"},
        {"Title", "DrexKyt", 64, "Title"},
        // Conversions a translated table might carry are shown as they stand, not read from missing arguments.
        {"%s %s %d %n", "A", 64, "A %s %d %n"},
        {"100%% %s", "x", 64, "100%% x"},
        {"%s", "abcdef", 4, "abc"},
        {"%s", "\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"}, // three bytes allowed: the second é does not fit whole
        {nullptr, "x", 8, ""},
        {"%s!", nullptr, 8, "!"},
        {"abc", "x", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytDialogLook_Format(c.format, c.argument, c.size), c.expected) << (c.format ? c.format : "null");
}

} // namespace
