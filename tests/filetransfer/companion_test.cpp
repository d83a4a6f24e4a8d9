// The companion between a file-transfer channel and the transfer window, with a fake window that records what
// it is told.
#include "channel/filetransfer/companion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "utils/app.h"
#include "core/settings.h"
#include "link.h"
#include "support/temp_dir.h"
#include "utils/file.h"

namespace {

using ft_test::Link;
using ft_test::WaitFor;

// The application's folders point into a private folder for the whole test program.
struct AppFolders {
    // Initialised before the constructor body runs, which already needs its paths.
    kyt_test::TempDir dir{"kyt_ft_app"};
    AppFolders()
    {
        // The last argument 1 overwrites a value inherited from the environment, so a developer's
        // own setting does not win over the private folder. setenv copies the string, so the
        // temporary from dir.Path may die at once.
        setenv("DREX_DATA_PATH", dir.Path("data").c_str(), 1);
        setenv("DREX_SYSTEM_PATH", dir.Path("system").c_str(), 1);
        setenv("DREX_DOWNLOAD_PATH", dir.Path("downloads").c_str(), 1);
    }
};
// Built during static initialisation, so the variables are in place before a test body asks for
// the application's folders.
AppFolders g_folders;

// A copy of the arguments of one AddEntry call. The path is held as a string, so it stays readable
// whatever happens to the caller's buffer.
struct Entry {
    uint16_t id;
    uint64_t size;
    std::string path;
    bool sending;
    size_t requestsSentBefore; // create requests the sending end had sent when the entry was added
};

// A copy of one notification. For a RESULT notice the fields take on other meanings: flag is the
// number of the request being answered, id the id it was asked for, value the id the transfer has
// afterwards, and result the command's return value.
struct Notice {
    uint32_t kind;
    uint16_t id;
    uint64_t value;
    uint8_t flag;
    std::string path;
    int32_t result = 0;
    bool posted = false; // handed over through Post, on the posting thread
};

// What every fake window was told, per window object.
struct FakeWindow {
    // Set to null when the window is destroyed. The record itself lives on, so the tests can still
    // read it and TearDown can check the destruction.
    KytFileTransferWindow* window = nullptr;
    int shows = 0;
    std::vector<Entry> entries;
    std::vector<Notice> notices;
};

// Guards g_windows and the contents of the records, which the callbacks fill on other threads
// while the tests poll them. It is not recursive: a test must let go of it before calling FakeOf,
// Kinds or Results, which take it themselves.
std::mutex g_lock;
// Owns the records. They are allocated one by one, so the pointers handed out as ui stay valid
// when the vector grows.
std::vector<FakeWindow*> g_windows;
std::string g_choice; // the file the dialog "chooses"; empty: dismissed
// The end whose create requests FakeAddEntry counts. Only the fixture sets it; in the tests
// without the fixture it is null and the count stays 0.
ft_test::End* g_sender = nullptr;

// The returned record comes back as ui in the other callbacks, which is how each window's calls
// land in its own record. The window pointer is kept so that FakeOf can find the record from a
// companion.
void* FakeCreate(KytFileTransferWindow* window, void*)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto* fake = new FakeWindow;
    fake->window = window;
    g_windows.push_back(fake);
    return g_windows.back();
}

// Clears the link to the window but does not delete the record: tests may still hold a pointer to
// it, and TearDown reads window to see that this call came.
void FakeDestroy(void* ui)
{
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<FakeWindow*>(ui)->window = nullptr;
}

void FakeShow(void* ui)
{
    std::lock_guard<std::mutex> guard(g_lock);
    ++static_cast<FakeWindow*>(ui)->shows;
}

// Plays the file dialog: -1 stands for a dismissal, 1 for a choice written to buffer. snprintf
// keeps within size and ends the text with a null.
int FakeChoose(void*, char* buffer, size_t size)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_choice.empty())
        return -1;
    snprintf(buffer, size, "%s", g_choice.c_str());
    return 1;
}

// The requests are counted before g_lock is taken, so the lock is not held during the call into
// the link. A count of 0 shows that the entry was there before the first create request went out.
void FakeAddEntry(void* ui, uint16_t id, uint64_t size, const char* path, bool sending)
{
    const size_t before = g_sender ? ft_test::OfType(g_sender->Sent(), KYT_FILE_TRANSFER_CREATE_REQ).size() : 0;
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<FakeWindow*>(ui)->entries.push_back({id, size, path ? path : "", sending, before});
}

void FakeNotice(void* ui, const KytFileTransferNotice* n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<FakeWindow*>(ui)->notices.push_back({n->kind, n->id, n->value, n->flag, n->path, n->result, false});
}

// Stores the same fields as FakeNotice but marks them as posted, which lets a test tell the two
// routes apart.
int FakePost(void* ui, const KytFileTransferNotice* n)
{
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<FakeWindow*>(ui)->notices.push_back({n->kind, n->id, n->value, n->flag, n->path, n->result, true});
    return 1;
}

// The results the window was told, as "request id->id result".
std::vector<std::string> Results(FakeWindow* w)
{
    // Keeps the order of arrival, so tests can compare the whole list. A notice with flag 3, id
    // 77, value 77 and result -1 becomes "3 77->77 -1".
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> out;
    for (const Notice& n : w->notices)
        if (n.kind == KYT_FILE_TRANSFER_NOTICE_RESULT)
            out.push_back(std::to_string(n.flag) + " " + std::to_string(n.id) + "->" + std::to_string(n.value) + " " +
                          std::to_string(n.result));
    return out;
}

// Post stays null here, so notices come in through FakeNotice. The posting test sets it on its own
// copy.
const KytFileTransferWindowOps FAKE_OPS = {FakeCreate,   FakeDestroy, FakeShow, FakeChoose,
                                           FakeAddEntry, FakeNotice,  nullptr};

// Gives null until the companion has a window and FakeCreate has recorded it, so tests wait on it
// to know that the window is up.
FakeWindow* FakeOf(KytFileTransferChannelEx* companion)
{
    KytFileTransferWindow* window = KytFileTransferChannelEx_GetWindow(companion);
    std::lock_guard<std::mutex> guard(g_lock);
    for (FakeWindow* w : g_windows) {
        // Records of destroyed windows hold null. Without the first check, a companion that has no
        // window yet would match one of them.
        if (w->window && w->window == window)
            return w;
    }
    return nullptr;
}

// The steps told for one transfer, in order of arrival. Progress notices are left out, so the
// expected lists need not say how many of them came.
std::vector<uint32_t> Kinds(FakeWindow* w, uint16_t id)
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<uint32_t> kinds;
    for (const Notice& n : w->notices) {
        if (n.id == id && n.kind != KYT_FILE_TRANSFER_NOTICE_PROGRESS)
            kinds.push_back(n.kind);
    }
    return kinds;
}

// Goes through the application's config file, not through a companion, so a running companion sees
// the new folder only by reading the settings again. The ASSERT leaves just this helper, not the
// test that called it.
void WriteDownloadSetting(const std::string& folder)
{
    KytApp* app = KytApp_Get();
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    KytSettings_SetFileDownloadPath(settings, folder.c_str());
    EXPECT_GE(KytSettings_WriteFile(settings, KytApp_GetConfigFile(app)), 0);
    KytSettings_Free(settings);
    KytApp_Release();
}

class FileTransferCompanionTest : public ::testing::Test {
protected:
    Link link{true, false}; // started once the companions have installed their hooks
    KytFileTransferChannelEx* sender = nullptr;
    KytFileTransferChannelEx* receiver = nullptr;
    FakeWindow* senderWindow = nullptr;
    FakeWindow* receiverWindow = nullptr;

    void SetUp() override
    {
        // Comes before the companions exist, so that their windows are created through the fake
        // functions.
        KytFileTransferWindow_SetOps(&FAKE_OPS);
        g_sender = &link.client;
        g_choice.clear();
        sender = KytFileTransferChannelEx_New(link.client.channel, 0);
        receiver = KytFileTransferChannelEx_New(link.server.channel, 1);
        ASSERT_TRUE(sender && receiver);
        ASSERT_EQ(KytFileTransferChannelEx_Start(sender), 1);
        ASSERT_EQ(KytFileTransferChannelEx_Start(receiver), 1);
        link.Start();
        // The windows come up asynchronously after Start. Looking them up without this wait could
        // store null pointers for the test to use.
        ASSERT_TRUE(WaitFor([&] { return FakeOf(sender) && FakeOf(receiver); }));
        senderWindow = FakeOf(sender);
        receiverWindow = FakeOf(receiver);
    }
    void TearDown() override
    {
        // Freeing the companions comes first: it destroys their windows, and FakeDestroy must
        // still find the fake functions installed and the records alive. Only after that are the
        // records checked and deleted.
        KytFileTransferChannelEx_Free(sender);
        KytFileTransferChannelEx_Free(receiver);
        g_sender = nullptr;
        KytFileTransferWindow_SetOps(nullptr);
        // The config file outlives a test, so a folder written by this one must not carry over to
        // the next.
        WriteDownloadSetting("");
        std::lock_guard<std::mutex> guard(g_lock);
        for (FakeWindow* w : g_windows) {
            EXPECT_EQ(w->window, nullptr); // every window was destroyed
            delete w;
        }
        g_windows.clear();
    }
    // Writes a file of size bytes, all 0x5A, into the link's folder and returns its path. It uses
    // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    std::string Source(const char* name, size_t size)
    {
        const std::string path = link.dir.Path(name);
        std::vector<uint8_t> bytes(size, 0x5A);
        EXPECT_TRUE(KytFile_Save(path.c_str(), bytes.data(), bytes.size()));
        return path;
    }
};

TEST_F(FileTransferCompanionTest, ReportsEachStepToBothWindows)
{
    const std::string source = Source("doc.txt", 20000);
    // Read before the transfer is created, since afterwards the call would no longer name this
    // transfer.
    const uint16_t id = KytFileTransferChannel_GetNextId(link.client.channel);
    KytFileTransferWindow* window = KytFileTransferChannelEx_GetWindow(sender);
    ASSERT_EQ(KytFileTransferWindow_UserCreate(window, source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // An idle link does not mean that the windows have been told everything, so the notices are
    // waited for separately.
    ASSERT_TRUE(WaitFor([&] { return Kinds(senderWindow, id).size() >= 2 && Kinds(receiverWindow, id).size() >= 2; }));
    {
        // The block ends before Kinds is called below, because Kinds locks g_lock itself.
        std::lock_guard<std::mutex> guard(g_lock);
        // The sending entry existed, under the id the transfer got, before its request left.
        ASSERT_EQ(senderWindow->entries.size(), 1u);
        EXPECT_EQ(senderWindow->entries[0].id, id);
        EXPECT_EQ(senderWindow->entries[0].size, 20000u);
        EXPECT_TRUE(senderWindow->entries[0].sending);
        EXPECT_EQ(senderWindow->entries[0].requestsSentBefore, 0u);
        // The received file is shown with its reserved target, at once.
        ASSERT_EQ(receiverWindow->entries.size(), 1u);
        EXPECT_EQ(receiverWindow->entries[0].path, link.Downloads(link.server) + "/doc.txt");
        EXPECT_FALSE(receiverWindow->entries[0].sending);
        EXPECT_GE(receiverWindow->shows, 1);
    }
    // No NEW_ENTRY on this side: the sending entry came through AddEntry alone. The receiver gets
    // both the AddEntry call and the notice.
    EXPECT_EQ(Kinds(senderWindow, id),
              (std::vector<uint32_t>{KYT_FILE_TRANSFER_NOTICE_FINISHED, KYT_FILE_TRANSFER_NOTICE_COMPLETED}));
    EXPECT_EQ(Kinds(receiverWindow, id),
              (std::vector<uint32_t>{KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY, KYT_FILE_TRANSFER_NOTICE_FINISHED}));
    EXPECT_EQ(KytFile_Size((link.Downloads(link.server) + "/doc.txt").c_str()), 20000u);
}

TEST_F(FileTransferCompanionTest, WindowCommandsForUnknownIdsFail)
{
    KytFileTransferWindow* window = KytFileTransferChannelEx_GetWindow(sender);
    for (const char* name : {"Cancel", "Suspend", "Resume"})
        EXPECT_EQ(KytFileTransferWindow_UserCommand(window, name, 77), -1) << name;
    uint16_t id = 5;
    // The retry is accepted although no transfer has id 5 and the file is missing: 1 means that
    // the command was taken, not that the file could be read. The id passed in is kept.
    EXPECT_EQ(KytFileTransferWindow_UserRetry(window, link.dir.Path("missing").c_str(), &id), 1);
    EXPECT_EQ(id, 5);
    // The failed session goes away by itself, possibly after the command has returned.
    ASSERT_TRUE(WaitFor([&] { return KytFileTransferChannel_GetSessionById(link.client.channel, 5) == nullptr; }));
}

TEST_F(FileTransferCompanionTest, SendFileAction)
{
    // A dismissed dialog: 1, nothing sent.
    EXPECT_EQ(KytFileTransferChannelEx_SendFileAction(sender, nullptr), 1);
    // The action returns 1 for a dismissal and for a sent file alike, so only the absence of a
    // request shows that nothing was sent.
    EXPECT_TRUE(ft_test::OfType(link.client.Sent(), KYT_FILE_TRANSFER_CREATE_REQ).empty());
    // A chosen file is sent and posted as a sending entry.
    const std::string source = Source("chosen.bin", 100);
    g_choice = source;
    const uint16_t id = KytFileTransferChannel_GetNextId(link.client.channel);
    EXPECT_EQ(KytFileTransferChannelEx_SendFileAction(sender, nullptr), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // The entry is posted once the request has left, so the transfer's own notices may come first.
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<uint32_t> kinds = Kinds(senderWindow, id);
        return std::find(kinds.begin(), kinds.end(), KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY) != kinds.end();
    }));
    // The window's own command: it asks on its thread and sends through "Create".
    g_choice = Source("posted.bin", 10);
    KytFileTransferChannelEx_PostSendFile(sender);
    // Two requests: chosen.bin and now posted.bin. This wait must precede the one for Idle, since
    // the link is also idle while the window thread has yet to pick up the command.
    ASSERT_TRUE(WaitFor([&] { return ft_test::OfType(link.client.Sent(), KYT_FILE_TRANSFER_CREATE_REQ).size() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    EXPECT_EQ(KytFile_Size((link.Downloads(link.server) + "/posted.bin").c_str()), 10u);
    EXPECT_EQ(KytFileTransferChannelEx_ShowTransfersAction(sender, nullptr), 1);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(g_lock);
        return senderWindow->shows >= 1;
    }));
    EXPECT_EQ(KytFileTransferChannelEx_SendFileAction(nullptr, nullptr), -1);
}

TEST_F(FileTransferCompanionTest, TheDownloadFolderSettingAppliesToTheNextFile)
{
    const std::string first = link.dir.Path("first");
    const std::string second = link.dir.Path("second");
    const std::string source = Source("n.txt", 10);
    KytFileTransferSessionContext* session = nullptr;
    WriteDownloadSetting(first);
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // Changed only once the first transfer is over, so that its target was chosen under the first
    // setting.
    WriteDownloadSetting(second);
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    EXPECT_EQ(KytFile_Size((first + "/n.txt").c_str()), 10u);
    EXPECT_EQ(KytFile_Size((second + "/n.txt").c_str()), 10u);
    // No numbered copy: the second folder received the file once, under its own name.
    EXPECT_FALSE(PathFileExistsX((second + "/n - 2.txt").c_str()));
}

TEST_F(FileTransferCompanionTest, RequestsRunOnTheWindowThreadAndAreAnswered)
{
    KytFileTransferWindow* window = KytFileTransferChannelEx_GetWindow(sender);
    const std::string source = Source("asked.bin", 300);
    const uint16_t id = KytFileTransferChannel_GetNextId(link.client.channel);
    // A path handed over from elsewhere (a dropped file): sent as "Create" sends it, and answered.
    KytFileTransferChannelEx_PostSendPath(sender, source.c_str());
    // The answer comes first, then Idle: the answer says that the request was taken, not that the
    // file has arrived.
    ASSERT_TRUE(WaitFor([&] { return Results(senderWindow).size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    EXPECT_EQ(KytFile_Size((link.Downloads(link.server) + "/asked.bin").c_str()), 300u);
    // Requests for a transfer that does not exist are answered with their failure.
    KytFileTransferWindow_PostRequest(window, KYT_FILE_TRANSFER_REQUEST_CANCEL, 77, nullptr);
    KytFileTransferWindow_PostRequest(window, KYT_FILE_TRANSFER_REQUEST_SUSPEND, 78, nullptr);
    // A retry: the answer names the id the transfer has now (a retry keeps it).
    KytFileTransferWindow_PostRequest(window, KYT_FILE_TRANSFER_REQUEST_RETRY, id, source.c_str());
    ASSERT_TRUE(WaitFor([&] { return Results(senderWindow).size() == 4; }));
    // The leading numbers are the requests: 1 send, 2 retry, 3 cancel, 4 suspend. The send carries
    // id 0, and its answer does not name the new transfer. The list follows the order in which the
    // requests were posted.
    EXPECT_EQ(Results(senderWindow),
              (std::vector<std::string>{"1 0->0 1", "3 77->77 -1", "4 78->78 -1",
                                        "2 " + std::to_string(id) + "->" + std::to_string(id) + " 1"}));
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // A path that does not fit a notification is refused, not cut: nothing is sent and nothing is answered.
    const size_t before = ft_test::OfType(link.client.Sent(), KYT_FILE_TRANSFER_CREATE_REQ).size();
    const std::string longPath = link.dir.path() + "/" + std::string(600, 'l');
    KytFileTransferChannelEx_PostSendPath(sender, longPath.c_str());
    KytFileTransferWindow_PostRequest(window, KYT_FILE_TRANSFER_REQUEST_CANCEL, 79, nullptr); // comes after it
    // The cancel serves as a marker. Requests are handled in order, so if its answer is the fifth,
    // the long path posted before it produced none.
    ASSERT_TRUE(WaitFor([&] { return Results(senderWindow).size() == 5; }));
    EXPECT_EQ(Results(senderWindow).back(), "3 79->79 -1");
    EXPECT_EQ(ft_test::OfType(link.client.Sent(), KYT_FILE_TRANSFER_CREATE_REQ).size(), before);
    // A file that cannot be read: the request was taken, and its entry ends failed.
    const uint16_t missing = KytFileTransferChannel_GetNextId(link.client.channel);
    KytFileTransferChannelEx_PostSendPath(sender, link.dir.Path("missing.bin").c_str());
    ASSERT_TRUE(WaitFor([&] { return Results(senderWindow).size() == 6; }));
    // The same answer as for a readable file. The failure is told separately, as a FAILED notice
    // under the transfer's own id.
    EXPECT_EQ(Results(senderWindow).back(), "1 0->0 1");
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<uint32_t> kinds = Kinds(senderWindow, missing);
        return std::find(kinds.begin(), kinds.end(), KYT_FILE_TRANSFER_NOTICE_FAILED) != kinds.end();
    }));
}

TEST_F(FileTransferCompanionTest, AFileThatArrivesShortIsShownFailed)
{
    const std::string source = Source("short.bin", 20000);
    const uint16_t id = KytFileTransferChannel_GetNextId(link.client.channel);
    // One chunk is lost on the way; the sender still says it is complete.
    bool dropped = false;
    {
        // The filter is called from the link's side, so it is set under that end's lock. Returning
        // false drops a message; here that happens to the first DATA message only, and later ones
        // pass.
        std::lock_guard<std::mutex> guard(link.client.lock);
        link.client.filter = [&dropped](std::vector<uint8_t>& body) {
            if (dropped || body.empty() || body[0] != KYT_FILE_TRANSFER_DATA)
                return true;
            dropped = true;
            return false;
        };
    }
    ASSERT_EQ(KytFileTransferWindow_UserCreate(KytFileTransferChannelEx_GetWindow(sender), source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    ASSERT_TRUE(WaitFor([&] { return Kinds(receiverWindow, id).size() >= 2; }));
    // FAILED stands where a complete file would have brought FINISHED.
    EXPECT_EQ(Kinds(receiverWindow, id),
              (std::vector<uint32_t>{KYT_FILE_TRANSFER_NOTICE_NEW_ENTRY, KYT_FILE_TRANSFER_NOTICE_FAILED}));
    std::lock_guard<std::mutex> guard(link.client.lock);
    // The filter refers to the local variable dropped, so it has to be gone before the test
    // returns.
    link.client.filter = nullptr;
}

// An interface with Post gets every notification at once on the posting thread, the requests' answers included;
// the requests themselves stay on the window thread.
TEST(FileTransferPostingWindowTest, NotificationsGoThroughPost)
{
    KytFileTransferWindowOps ops = FAKE_OPS;
    ops.Post = FakePost;
    // ops is a local variable, so it must stay in scope until the companion is freed and the
    // functions are reset at the end.
    KytFileTransferWindow_SetOps(&ops);
    Link link{true, false};
    KytFileTransferChannelEx* sender = KytFileTransferChannelEx_New(link.client.channel, 0);
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(KytFileTransferChannelEx_Start(sender), 1);
    link.Start();
    ASSERT_TRUE(WaitFor([&] { return FakeOf(sender) != nullptr; }));
    FakeWindow* w = FakeOf(sender);
    const std::string source = link.dir.Path("p.txt");
    ASSERT_TRUE(KytFile_Save(source.c_str(), "hello", 5));
    KytFileTransferChannelEx_PostSendPath(sender, source.c_str());
    ASSERT_TRUE(WaitFor([&] { return link.Idle() && Results(w).size() == 1; }));
    KytFileTransferChannelEx_ShowTransfersAction(sender, nullptr);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(g_lock);
        // SHOW is the last notice expected, so once it is there the loop below sees the complete
        // list.
        return !w->notices.empty() && w->notices.back().kind == KYT_FILE_TRANSFER_NOTICE_SHOW;
    }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Notice& n : w->notices) {
            EXPECT_TRUE(n.posted) << n.kind;
            // REQUEST is how a request reaches the window thread; the interface is told only the
            // outcome.
            EXPECT_NE(n.kind, KYT_FILE_TRANSFER_NOTICE_REQUEST);
        }
        EXPECT_EQ(w->shows, 0) << "showing is the interface's, through the notification";
    }
    KytFileTransferChannelEx_Free(sender);
    KytFileTransferWindow_SetOps(nullptr);
    // There is no fixture here, so the test deletes the records itself, after the companion is
    // gone and can no longer reach them.
    std::lock_guard<std::mutex> guard(g_lock);
    for (FakeWindow* fake : g_windows)
        delete fake;
    g_windows.clear();
}

TEST(FileTransferDefaultWindowTest, AcceptsIntoTheDownloadFolder)
{
    // With null the built-in window functions are used. Only the receiving end gets a companion;
    // the sending channel is driven directly.
    KytFileTransferWindow_SetOps(nullptr);
    Link link{true, false};
    KytFileTransferChannelEx* receiver = KytFileTransferChannelEx_New(link.server.channel, 1);
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(KytFileTransferChannelEx_Start(receiver), 1);
    link.Start();
    ASSERT_TRUE(WaitFor([&] { return KytFileTransferChannelEx_GetWindow(receiver) != nullptr; }));
    const std::string source = link.dir.Path("plain.txt");
    ASSERT_TRUE(KytFile_Save(source.c_str(), "hello", 5));
    KytFileTransferSessionContext* session = nullptr;
    ASSERT_EQ(KytFileTransferChannel_Create(link.client.channel, &session, source.c_str()), 1);
    ASSERT_TRUE(WaitFor([&] { return link.Idle(); }));
    // The file is accepted without anyone being asked, and lands in the download folder under its
    // own name.
    EXPECT_EQ(KytFile_Size((link.Downloads(link.server) + "/plain.txt").c_str()), 5u);
    // The default dialog is always dismissed.
    char path[64];
    EXPECT_EQ(KytFileTransferWindow_ChooseFile(nullptr, path, sizeof(path)), -1);
    KytFileTransferChannelEx_Free(receiver);
}

} // namespace
