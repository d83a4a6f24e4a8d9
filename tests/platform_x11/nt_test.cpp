// The user's temporary folder and the unique file names in it: a folder no other account can use, refused when it
// could be, and new files that never reuse a name.
#include <gtest/gtest.h>

#include "platform/x11/nt.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Points TMPDIR at a folder of the test for the test's length.
class TempEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        const char* old = std::getenv("TMPDIR");
        saved_ = old ? old : "";
        hadOld_ = old != nullptr;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override
    {
        if (hadOld_)
            setenv("TMPDIR", saved_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::string Private() const { return dir_.Path("drex-" + std::to_string(geteuid())); }

    kyt_test::TempDir dir_{"kyt_nt"};
    std::string saved_;
    bool hadOld_ = false;
};

TEST_F(TempEnvironment, TheTemporaryFolderIsThisUsersAlone)
{
    char path[260];
    const uint32_t n = KytNt_GetTempPath(sizeof(path), path);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::string(path, n), Private());
    struct stat st {};
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Again: the same folder.
    char again[260];
    EXPECT_EQ(KytNt_GetTempPath(sizeof(again), again), n);
    EXPECT_STREQ(again, path);
    // A buffer that cannot hold it and its terminator: nothing.
    char small[8] = "x";
    EXPECT_EQ(KytNt_GetTempPath(sizeof(small), small), 0u);
    EXPECT_EQ(KytNt_GetTempPath(n, path), 0u);
    EXPECT_EQ(KytNt_GetTempPath(0, nullptr), 0u);
}

TEST_F(TempEnvironment, AFolderOthersCouldUseIsRefused)
{
    // Open to others, or a link to a folder that is: either would let another account place files in it.
    struct Case {
        const char* what;
        void (*make)(const std::string& at, const std::string& elsewhere);
    } cases[] = {
        {"mode 0777",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chmod(at.c_str(), 0777), 0);
         }},
        {"a link",
         [](const std::string& at, const std::string& elsewhere) {
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), at.c_str()), 0);
         }},
        {"a file",
         [](const std::string& at, const std::string&) {
             FILE* f = std::fopen(at.c_str(), "w");
             ASSERT_NE(f, nullptr);
             std::fclose(f);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        setenv("TMPDIR", dir_.path().c_str(), 1); // each case's own folder inside the test's
        kyt_test::TempDir base("kyt_nt_case");
        ASSERT_TRUE(base.ok());
        setenv("TMPDIR", base.path().c_str(), 1);
        const std::string at = base.Path("drex-" + std::to_string(geteuid()));
        c.make(at, base.Path("elsewhere" + std::to_string(index++)));
        char path[260] = "unchanged";
        EXPECT_EQ(KytNt_GetTempPath(sizeof(path), path), 0u) << c.what;
        EXPECT_STREQ(path, "") << c.what;
    }
}

TEST_F(TempEnvironment, TemporaryFileNamesAreNewFilesOfThisUser)
{
    char folder[260];
    ASSERT_GT(KytNt_GetTempPath(sizeof(folder), folder), 0u);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        char path[260];
        const uint32_t unique = KytNt_GetTempFileName(folder, "output", 0, path, sizeof(path));
        ASSERT_NE(unique, 0u);
        const std::string name(path);
        EXPECT_EQ(name.rfind(std::string(folder) + "/out", 0), 0u) << name; // the prefix cut to three characters
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
        struct stat st {};
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 20u);
    char path[260] = "unchanged";
    EXPECT_EQ(KytNt_GetTempFileName(folder, "out", 7, path, sizeof(path)), 0u) << "a given number is not offered";
    EXPECT_EQ(KytNt_GetTempFileName(folder, "a/b", 0, path, sizeof(path)), 0u);
    EXPECT_EQ(KytNt_GetTempFileName(nullptr, "out", 0, path, sizeof(path)), 0u);
    char small[16];
    EXPECT_EQ(KytNt_GetTempFileName(folder, "out", 0, small, sizeof(small)), 0u);
    EXPECT_EQ(KytNt_GetTempFileName(dir_.Path("missing").c_str(), "out", 0, path, sizeof(path)), 0u);
}

} // namespace
