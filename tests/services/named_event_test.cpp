// The named manual-reset event: state shared by handles of one process and, through its file in the runtime
// folder, by other processes.
#include "services/named_event.h"

#include "services/ipc_names.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class NamedEvent : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
    std::string FileOf(const char* name) const { return dir_.Path("drex") + "/" + name; }
    char Byte(const char* name) const
    {
        char c = '?';
        int fd = open(FileOf(name).c_str(), O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, &c, 1, 0) != 1)
                c = '?';
            close(fd);
        }
        return c;
    }
    kyt_test::TempDir dir_{"kyt_event"};
};

TEST_F(NamedEvent, UserActivityStateIsShared)
{
    KytIpcName* ipcName = KytIpc_GetObjectName(static_cast<uint32_t>(IpcObject::UserActivity));
    const std::string name = KytIpc_GetObjectNameString(ipcName);
    KytIpc_FreeObjectName(ipcName);

    EXPECT_EQ(KytNamedEvent_Open(name.c_str()), nullptr); // nobody made it yet
    // The main window makes it signalled; a viewer session window resets it.
    KytNamedEvent* owner = KytNamedEvent_Create(name.c_str(), true);
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(KytNamedEvent_IsSet(owner));
    EXPECT_EQ(kyt_wait_single(KytNamedEvent_GetEvent(owner), 0), KYT_WAIT_OBJECT_0);
    EXPECT_EQ(Byte(name.c_str()), '1');
    struct stat st {};
    ASSERT_EQ(stat(FileOf(name.c_str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    KytNamedEvent* other = KytNamedEvent_Open(name.c_str());
    ASSERT_EQ(other, owner); // one object per name in the process
    ASSERT_TRUE(KytNamedEvent_Reset(other));
    EXPECT_FALSE(KytNamedEvent_IsSet(owner));
    EXPECT_EQ(kyt_wait_single(KytNamedEvent_GetEvent(owner), 0), KYT_WAIT_TIMEOUT);
    EXPECT_EQ(Byte(name.c_str()), '0');

    // Another process sets it through the file.
    int fd = open(FileOf(name.c_str()).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "1", 1, 0), 1);
    close(fd);
    EXPECT_TRUE(KytNamedEvent_IsSet(owner));
    EXPECT_EQ(kyt_wait_single(KytNamedEvent_GetEvent(owner), 0), KYT_WAIT_OBJECT_0);

    KytNamedEvent_Free(other);
    EXPECT_EQ(access(FileOf(name.c_str()).c_str(), F_OK), 0); // a handle is still open
    KytNamedEvent_Free(owner);
    EXPECT_NE(access(FileOf(name.c_str()).c_str(), F_OK), 0); // the maker's last handle removes it
    KytNamedEvent_Free(nullptr);
}

TEST_F(NamedEvent, NamesAndFilesThatAreRefused)
{
    for (const char* name : {"", ".", "..", "a/b", "/abs"})
        EXPECT_EQ(KytNamedEvent_Create(name, false), nullptr) << name;
    EXPECT_EQ(KytNamedEvent_Create(nullptr, false), nullptr);
    // An event file that others may write is not trusted.
    KytNamedEvent* e = KytNamedEvent_Create("probe", false);
    ASSERT_NE(e, nullptr);
    KytNamedEvent_Free(e);
    int fd = open(FileOf("loose").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    EXPECT_EQ(KytNamedEvent_Open("loose"), nullptr);
    EXPECT_EQ(KytNamedEvent_Create("loose", true), nullptr);
    ASSERT_EQ(symlink(FileOf("loose").c_str(), FileOf("link").c_str()), 0);
    EXPECT_EQ(KytNamedEvent_Open("link"), nullptr);
}

} // namespace
