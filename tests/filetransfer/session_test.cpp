// Received names and their targets, the size and time texts and the rate meter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "channel/filetransfer/filetransfer.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/i18n.h"

namespace {

// Checks how a received name becomes a reserved file in the download folder, how sizes and times
// are worded, and how the rate meter averages. The target tests work in temporary folders, where
// Touch makes names count as taken by writing one byte, and Reserve returns the chosen path or an
// empty string for a refusal. The rest compare results with tables of expected values. One test
// adds a language to shared tables and has to release them before it ends.
void Touch(const std::string& path)
{
    std::ofstream(path) << "x";
}

// The path belongs to the caller and is released with free. A null result becomes an empty string,
// so a refusal can be compared like any other result.
std::string Reserve(const std::string& dir, const char* name)
{
    char* path = KytFileTransferSessionContext_GetSafeFile(dir.c_str(), name);
    std::string result = path ? path : "";
    free(path);
    return result;
}

TEST(FileTransferTargetTest, NamesACollisionAfterTheNextFreeNumber)
{
    struct Case {
        std::vector<std::string> existing;
        const char* received;
        const char* expected; // relative to the folder; null: refused
    };
    // Takes the plain name and the numbers 2 to 254. The matching case expects a refusal, not
    // "report - 255.pdf", so the search for a free number is bounded.
    std::vector<std::string> all;
    all.push_back("report.pdf");
    for (int i = 2; i <= 254; ++i)
        all.push_back("report - " + std::to_string(i) + ".pdf");
    // The number goes before the last dot, so "archive.tar.gz" gives "archive.tar - 2.gz", but a
    // leading dot starts no extension and ".profile" gets it at the end. Both kinds of slash split
    // a path and only the last part is kept; if that part is empty, "." or "..", the name is
    // refused.
    const std::vector<Case> cases = {
        {{}, "report.pdf", "report.pdf"},
        {{"report.pdf"}, "report.pdf", "report - 2.pdf"},
        {{"report.pdf", "report - 2.pdf"}, "report.pdf", "report - 3.pdf"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar - 2.gz"},
        {{".profile"}, ".profile", ".profile - 2"},
        {{"README"}, "README", "README - 2"},
        {all, "report.pdf", nullptr},
        {{}, "..\\..\\x.txt", "x.txt"},
        {{}, "../../y.txt", "y.txt"},
        {{}, "C:\\Data\\z.bin", "z.bin"},
        {{}, "", nullptr},
        {{}, ".", nullptr},
        {{}, "..", nullptr},
        {{}, "a\\..", nullptr},
        {{}, "dir/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        kyt_test::TempDir dir("kyt_ft_target");
        for (const std::string& name : c.existing)
            Touch(dir.Path(name));
        const std::string got = Reserve(dir.path(), c.received);
        if (!c.expected) {
            EXPECT_EQ(got, "");
            continue;
        }
        EXPECT_EQ(got, dir.Path(c.expected));
        // The name is taken at once, by an empty file.
        EXPECT_TRUE(PathFileExistsX(got.c_str()));
        // Size 0 also tells the reserved file from the taken ones, which hold one byte.
        EXPECT_EQ(KytFile_Size(got.c_str()), 0u);
    }
}

TEST(FileTransferTargetTest, NeverWritesThroughALinkOrOutsideTheFolder)
{
    kyt_test::TempDir outside("kyt_ft_outside");
    kyt_test::TempDir dir("kyt_ft_target");
    // A dangling link under the received name would send the reserve file outside if it were followed.
    const std::string victim = outside.Path("victim.txt");
    // The link has to count as a taken name although its target does not exist. A check that
    // follows links would find nothing there and pick "x.txt".
    ASSERT_EQ(symlink(victim.c_str(), dir.Path("x.txt").c_str()), 0);
    EXPECT_EQ(Reserve(dir.path(), "x.txt"), dir.Path("x - 2.txt"));
    EXPECT_FALSE(PathFileExistsX(victim.c_str()));
    // A missing folder is made with its parents.
    const std::string nested = dir.Path("a/b/c");
    EXPECT_EQ(Reserve(nested, "f.txt"), nested + "/f.txt");
}

TEST(FileTransferTextTest, SizeTexts)
{
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // A unit gives way to the next only above 1024, not at it: 1024 stays in bytes and 1025
    // becomes 1.0 KB, just as 1048576 is still 1024.0 KB.
    const Case cases[] = {
        {0, "0 bytes"},         {1, "1 byte"},       {1024, "1024 bytes"},   {1025, "1.0 KB"},
        {1048576, "1024.0 KB"}, {1048577, "1.0 MB"}, {1073741825, "1.0 GB"}, {1099511627777ull, "1.0 TB"},
        {5ull << 40, "5.0 TB"},
    };
    for (const Case& c : cases) {
        char out[KYT_FILE_TRANSFER_SIZE_STRING];
        EXPECT_EQ(KytFileTransfer_GetSizeString(c.bytes, out), 1);
        EXPECT_STREQ(out, c.text) << c.bytes;
    }
}

TEST(FileTransferTextTest, TimeTexts)
{
    struct Case {
        uint64_t ms;
        int units;
        const char* text;
    };
    // Texts are cut, not rounded: 90061000 ms is 1 day, 1 hour, 1 minute and 1 second, and two
    // units keep only the first two. 59999 ms stays at 59 seconds. A zero second unit is still
    // shown, as in "1 hour, 0 minutes", and zero takes the plural.
    const Case cases[] = {
        {90061000, 2, "1 day, 1 hour"},
        {90061000, 1, "1 day"},
        {59999, 2, "59 seconds"},
        {3600000, 2, "1 hour, 0 minutes"},
        {61000, 2, "1 minute, 1 second"},
        {7322000, 1, "2 hours"},
        {0, 2, "0 seconds"},
    };
    for (const Case& c : cases) {
        char out[KYT_FILE_TRANSFER_TIME_STRING];
        EXPECT_EQ(KytFileTransfer_GetTimeString(c.ms, out, c.units), 1);
        EXPECT_STREQ(out, c.text) << c.ms;
    }
}

TEST(FileTransferTextTest, UnitsComeFromTheLanguageTables)
{
    KytI18n* context = KytI18n_Get(false);
    ASSERT_NE(context, nullptr);
    ASSERT_GT(KytI18n_InsertLanguage(context, "fr",
                                     R"({"size": {"byte": "octet", "byte_plural": "octets", "KB": "Ko"},
                                         "time": {"hour": "heure", "hour_plural": "heures", "minute": "minute",
                                                  "minute_plural": "minutes"}})"),
              0);
    struct Case {
        uint64_t value;
        bool size;
        const char* text;
    };
    // The cases use only units that the inserted table defines. The last value is 3 hours plus
    // 60000 ms, which takes one plural and one singular word.
    const Case cases[] = {
        {5, true, "5 octets"},
        {1, true, "1 octet"},
        {2048, true, "2.0 Ko"},
        {3 * 3600000 + 60000, false, "3 heures, 1 minute"},
    };
    for (const Case& c : cases) {
        // One buffer serves both calls, so the time length must also be enough for a size text.
        char out[KYT_FILE_TRANSFER_TIME_STRING];
        if (c.size)
            KytFileTransfer_GetSizeString(c.value, out);
        else
            KytFileTransfer_GetTimeString(c.value, out, 2);
        EXPECT_STREQ(out, c.text);
    }
    // Pairs with KytI18n_Get above. The other text tests expect English units, so the French table
    // must not outlast this test.
    KytI18n_Release();
}

TEST(FileTransferRateTest, MovingMean)
{
    KytTransferRate* meter = KytTransferRate_New(3);
    ASSERT_NE(meter, nullptr);
    std::vector<int32_t> means;
    for (int32_t sample : {10, 20, 30, 40})
        means.push_back(KytTransferRate_Add(meter, sample));
    // Until the window of 3 is full, the mean covers the samples so far: 10, then 30 / 2 = 15,
    // then 60 / 3 = 20. The fourth sample pushes out the 10, giving (20 + 30 + 40) / 3 = 30.
    EXPECT_EQ(means, (std::vector<int32_t>{10, 15, 20, 30}));
    EXPECT_EQ(KytTransferRate_Reset(meter), 1);
    // Getting -6 back shows that the reset cleared both the sum and the sample count, and that
    // negative samples are accepted.
    EXPECT_EQ(KytTransferRate_Add(meter, -6), -6);
    KytTransferRate_Free(meter);
    EXPECT_EQ(KytTransferRate_New(0), nullptr); // would divide by zero
    KytTransferRate_Free(nullptr);
}

} // namespace
