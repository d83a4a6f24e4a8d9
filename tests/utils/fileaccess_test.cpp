/*
 * These tests create real files and folders in a temporary directory, call the access and copy
 * functions on them, and read back the permission bits from the file system. The fixture's helpers
 * set up exact starting modes, so a changed mode can be put down to the call under test. The
 * functions answer 1 for success and -1 for failure, and the failure cases also check that
 * existing files keep their contents or mode.
 */
#include "utils/fileaccess.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class FileAccessTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test works on paths below a
    // directory that was not created.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    std::string Path(const std::string& name) const { return root_.Path(name); }
    // The mode is set with a separate chmod because, unlike the mode given when a file is created,
    // it is not reduced by the umask. The ASSERT macros return from this helper only; the calling
    // test carries on.
    void Write(const std::string& name, const std::string& data, mode_t mode) const
    {
        ASSERT_TRUE(KytFile_Save(Path(name).c_str(), data.data(), data.size()));
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
    // Uses lstat so that a link would report its own mode and not its target's. The mask 07777
    // drops the file type bits but keeps setuid, setgid and sticky, so a stray special bit would
    // also break the comparisons.
    static mode_t Mode(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    // GoogleTest builds a new fixture object for each test, so names such as "source" can be
    // reused without clashes.
    kyt_test::TempDir root_{"kyt_fs_test"};
};

TEST_F(FileAccessTest, RestrictLeavesOnlyTheOwner)
{
    Write("key.pem", "secret", 0666);
    EXPECT_EQ(KytFs_RestrictAccess(Path("key.pem").c_str()), 1);
    EXPECT_EQ(Mode(Path("key.pem")), 0600u);
    struct stat st {};
    ASSERT_EQ(stat(Path("key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    // No extended access list is left to grant more than the owner bits.
    EXPECT_LT(getxattr(Path("key.pem").c_str(), "system.posix_acl_access", nullptr, 0), 0);

    // mkdir applies the umask to its mode, so the chmod that follows is what guarantees a start at
    // 0777.
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0777), 0);
    ASSERT_EQ(chmod(Path("folder").c_str(), 0777), 0);
    EXPECT_EQ(KytFs_RestrictAccess(Path("folder").c_str()), 1);
    EXPECT_EQ(Mode(Path("folder")), 0700u);

    EXPECT_EQ(KytFs_RestrictAccess(Path("missing").c_str()), -1);
    EXPECT_EQ(KytFs_RestrictAccess(nullptr), -1);
}

TEST_F(FileAccessTest, RestrictRefusesLinks)
{
    Write("target", "x", 0644);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(KytFs_RestrictAccess(Path("link").c_str()), -1);
    // chmod follows symbolic links, so a version that went through the link would have turned 0644
    // into 0600 here.
    EXPECT_EQ(Mode(Path("target")), 0644u);
}

TEST_F(FileAccessTest, ResetTakesTheNewFoldersProtection)
{
    // The umask belongs to the whole process, so the old value is kept and put back at the end.
    // 027 removes group write and all rights for others.
    const mode_t mask = umask(027);
    ASSERT_EQ(mkdir(Path("private").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("shared").c_str(), 0775), 0);
    // Under umask 027 the mkdir above yields only 0750; chmod brings the folder to the 0775 that
    // the expected values are computed from.
    ASSERT_EQ(chmod(Path("shared").c_str(), 0775), 0);
    Write("moved", "data", 0600);

    ASSERT_TRUE(KytFile_Move(Path("moved").c_str(), Path("shared/moved").c_str(), false));
    EXPECT_EQ(KytFs_ResetAccess(Path("shared/moved").c_str()), 1);
    EXPECT_EQ(Mode(Path("shared/moved")), 0640u); // 0775 without execute bits, less the umask 027

    // The file now has 0640, so this second move shows that a reset can also take rights away:
    // 0700 without execute bits is 0600.
    ASSERT_TRUE(KytFile_Move(Path("shared/moved").c_str(), Path("private/moved").c_str(), false));
    EXPECT_EQ(KytFs_ResetAccess(Path("private/moved").c_str()), 1);
    EXPECT_EQ(Mode(Path("private/moved")), 0600u);

    ASSERT_EQ(mkdir(Path("shared/sub").c_str(), 0700), 0);
    EXPECT_EQ(KytFs_ResetAccess(Path("shared/sub").c_str()), 1);
    EXPECT_EQ(Mode(Path("shared/sub")), 0750u); // a folder keeps the execute bits

    EXPECT_EQ(KytFs_ResetAccess(Path("missing").c_str()), -1);
    EXPECT_EQ(KytFs_ResetAccess(nullptr), -1);
    umask(mask);
}

TEST_F(FileAccessTest, CopyFile)
{
    Write("source", "contents", 0600);
    ASSERT_EQ(KytFs_CopyFile(Path("source").c_str(), Path("copy").c_str()), 1);
    size_t size = 0;
    uint8_t* data = KytFile_Load(Path("copy").c_str(), &size, 0);
    ASSERT_NE(data, nullptr);
    // Building the string from pointer and size makes the comparison cover the exact length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "contents");
    std::free(data);
    EXPECT_EQ(Mode(Path("copy")), 0600u);

    // An existing, more open destination is replaced and takes the source's bits.
    Write("open", "old and longer text", 0666);
    ASSERT_EQ(KytFs_CopyFile(Path("source").c_str(), Path("open").c_str()), 1);
    // The old text has 19 characters and the new one 8, so a copy that overwrote without
    // truncating would leave a longer file.
    EXPECT_EQ(KytFile_Size(Path("open").c_str()), 8u);
    EXPECT_EQ(Mode(Path("open")), 0600u);
}

TEST_F(FileAccessTest, CopyFileFailures)
{
    // The capture must exist before the calls whose messages are counted below.
    kyt_test::LogCapture log;
    Write("source", "contents", 0600);
    // The byte 0xFF cannot occur in valid UTF-8.
    const std::string bad = Path("bad\xff");
    ASSERT_EQ(KytFile_Save(bad.c_str(), "x", 1), false); // cannot be made through the UTF-8 wrappers
    EXPECT_EQ(KytFs_CopyFile(bad.c_str(), Path("copy").c_str()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "path isn't a valid utf8 string"), 1);
    EXPECT_EQ(KytFs_CopyFile(Path("source").c_str(), bad.c_str()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "dest isn't a valid utf8 string"), 1);
    EXPECT_FALSE(KytFile_Exists(Path("copy").c_str()));

    EXPECT_EQ(KytFs_CopyFile(Path("missing").c_str(), Path("copy").c_str()), -1);
    EXPECT_FALSE(KytFile_Exists(Path("copy").c_str()));
    EXPECT_EQ(KytFs_CopyFile(Path("source").c_str(), Path("no/folder/copy").c_str()), -1);

    // Copying a file onto itself must not empty it.
    EXPECT_EQ(KytFs_CopyFile(Path("source").c_str(), Path("source").c_str()), -1);
    EXPECT_EQ(KytFile_Size(Path("source").c_str()), 8u);
    // A hard link gives the same file a second name, so comparing the path texts would not detect
    // this case.
    ASSERT_EQ(link(Path("source").c_str(), Path("hard").c_str()), 0);
    EXPECT_EQ(KytFs_CopyFile(Path("source").c_str(), Path("hard").c_str()), -1);
    EXPECT_EQ(KytFile_Size(Path("source").c_str()), 8u);
    EXPECT_GE(log.Count(KYT_LOG_ERROR, "same file"), 2);
}

} // namespace
