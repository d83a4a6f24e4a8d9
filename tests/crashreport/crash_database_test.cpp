// The report database's states and its refusals, on a folder of the test's own.
#include "crashreport/crash_database.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// An empty state is still a successful listing, so 1 is expected whatever the number of reports.
// The expectation does not end the calling test, which goes on with whatever was listed.
std::vector<KytCrashReportRecord> List(KytCrashDatabase* database, KytCrashReportState state)
{
    std::vector<KytCrashReportRecord> reports;
    EXPECT_EQ(KytCrashDatabase_List(database, state, &reports), 1);
    return reports;
}

// A report written into the database as the handler writes one.
KytCrashReportRecord NewReport(KytCrashDatabase* database)
{
    KytCrashReportRecord report;
    EXPECT_EQ(KytCrashDatabase_PrepareNewReport(database, &report), 1);
    // Creating the file is enough here: the report stays empty, because these tests look at states
    // and not at contents.
    FILE* file = std::fopen(report.path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file)
        std::fclose(file);
    // Closing the file comes first, then the report is declared finished; afterwards it is listed
    // as pending.
    EXPECT_EQ(KytCrashDatabase_FinishedWriting(database, &report), 1);
    return report;
}

TEST(CrashDatabaseTest, ReportsMoveThroughTheirStatesAndOnlyWhereAllowed)
{
    kyt_test::TempDir folder("kyt_crashdb");
    // Three levels are missing below the test folder, so opening with creation allowed has to make
    // the parents as well.
    const std::string path = folder.Path("a/b/diagnostics");
    EXPECT_EQ(KytCrashDatabase_Open(path.c_str(), false), nullptr) << "not there, not made";
    KytCrashDatabase* database = KytCrashDatabase_Open(path.c_str(), true);
    ASSERT_NE(database, nullptr);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A new database: a client id that stays, uploads off.
    std::string id;
    ASSERT_EQ(KytCrashDatabase_GetClientId(database, &id), 1);
    EXPECT_TRUE(KytCrashDatabase_IsValidId(id)) << id;
    // Starts as true so that a call which forgot to write its result would be noticed.
    bool enabled = true;
    ASSERT_EQ(KytCrashDatabase_GetUploadsEnabled(database, &enabled), 1);
    EXPECT_FALSE(enabled);
    // Opened a second time without creating, while the first is still open: the same id shows that
    // it is stored and not made per opening.
    KytCrashDatabase* again = KytCrashDatabase_Open(path.c_str(), false);
    std::string same;
    ASSERT_EQ(KytCrashDatabase_GetClientId(again, &same), 1);
    EXPECT_EQ(same, id);
    KytCrashDatabase_Free(again);

    const KytCrashReportRecord uploaded = NewReport(database);
    const KytCrashReportRecord kept = NewReport(database);
    EXPECT_EQ(List(database, KytCrashReportPending).size(), 2u);
    // Both reports end up completed, one with a remote id and the other skipped. The requests
    // below depend on that difference.
    EXPECT_EQ(KytCrashDatabase_RecordUploadAttempt(database, uploaded.id, true, "remote"), 1);
    EXPECT_EQ(KytCrashDatabase_SkipUpload(database, kept.id), 1);
    EXPECT_EQ(List(database, KytCrashReportPending).size(), 0u);
    ASSERT_EQ(List(database, KytCrashReportCompleted).size(), 2u);

    struct Case {
        const char* what;
        std::string id;
        int result;
    };
    // The order of the rows matters. The request for the kept report succeeds and moves it back to
    // pending, so repeating it in the last row is refused. The path row shows that an id is not
    // used as a file name unchecked.
    const Case cases[] = {
        {"uploaded already", uploaded.id, -1},
        {"unknown", "00000000-0000-0000-0000-000000000000", -1},
        {"a path", "../../../../etc/passwd", -1},
        {"upper case", "ABCDEF00-0000-0000-0000-000000000000", -1},
        {"not uploaded", kept.id, 1},
        {"asked for already (pending now)", kept.id, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytCrashDatabase_RequestUpload(database, c.id), c.result) << c.what;
    const std::vector<KytCrashReportRecord> pending = List(database, KytCrashReportPending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, kept.id);
    EXPECT_TRUE(pending[0].uploadRequested);
    // The path comes from a fresh listing, taken after the report changed state, and must name a
    // file that exists.
    EXPECT_EQ(access(pending[0].path.c_str(), F_OK), 0);
    const std::vector<KytCrashReportRecord> completed = List(database, KytCrashReportCompleted);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0].uploaded);
    EXPECT_EQ(completed[0].remoteId, "remote");
    EXPECT_EQ(completed[0].attempts, 1);
    KytCrashDatabase_Free(database);
}

} // namespace
