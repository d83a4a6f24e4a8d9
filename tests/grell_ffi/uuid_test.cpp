/*
 * Checks that the accepted spellings of a UUID parse to one value and print in one canonical form,
 * and that near misses are refused. Each accepted text goes through parse, to_string, the raw GUID
 * fields and equality, so the stored layout is checked as well as the text.
 */
#include "grell_ffi/uuid.h"

#include <gtest/gtest.h>

namespace {

using grell_ffi::Uuid;

TEST(Uuid, ReadsTheThreeFormsInEitherCaseAndWritesHyphenatedLowerCase)
{
    const char* const kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const char* const accepted[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e55044-10B1-426f-9247-bB680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (const char* text : accepted) {
        const std::optional<Uuid> uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid) << text;
        EXPECT_EQ(uuid->to_string(), kCanonical) << text;
        // The first and last parts are checked directly, since a byte order mistake made alike in
        // parse and to_string would cancel out in the text.
        EXPECT_EQ(uuid->guid.Data1, 0x67e55044u) << text;
        EXPECT_EQ(uuid->guid.Data4[7], 0xc8) << text;
        EXPECT_EQ(*uuid, *Uuid::parse(kCanonical)) << text;
    }
    // The prefix is matched in lower case only and needs the hyphenated form after it, although
    // the hex digits may be in either case.
    const char* const refused[] = {
        "",
        "67e55044-10b1-426f-9247-bb680e5fe0c",    // one digit short
        "67e55044-10b1-426f-9247-bb680e5fe0c8a",  // one too many
        "67e5504-410b1-426f-9247-bb680e5fe0c8",   // hyphen out of place
        "67e55044+10b1-426f-9247-bb680e5fe0c8",   // not a hyphen
        "67e55044-10b1-426f-9247-bb680e5fe0g8",   // not hex
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", // braces
        " 67e55044-10b1-426f-9247-bb680e5fe0c8",  // white space
        "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "67e5504410b1426f9247bb680e5fe0cg",
        "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
    };
    for (const char* text : refused)
        EXPECT_FALSE(Uuid::parse(text)) << text;
    EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

} // namespace
