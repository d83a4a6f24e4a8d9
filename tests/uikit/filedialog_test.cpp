// The file dialog run for real (a non-native Qt dialog), driven through the
// seam's hook as a user would: look at it, then choose a path or cancel.
#include "platform/ui/test_hooks.h"
#include "ui/filedialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace kyt::win;
namespace fs = std::filesystem;

namespace {

// Widens byte by byte and does not decode UTF-8, so it is correct for ASCII input only.
std::u16string U16(const std::string& s)
{
    std::u16string out;
    for (unsigned char c : s)
        out.push_back(c); // the tests' paths are ASCII
    return out;
}

// A copy of what the hook saw, because the dialog control is only passed in for the duration of
// the hook call. Check ran first: the other fields keep their defaults if no dialog appeared.
struct Seen {
    bool ran = false;
    bool save = false;
    bool folder = false;
    std::u16string title;
    std::vector<std::u16string> filters;
    std::u16string suffix;
};

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process ID keeps test processes running at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("kyt_filedialog_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "sub");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a dialog looks for it.
        std::ofstream(dir_ / "cert.cer") << "x";
    }
    void TearDown() override
    {
        // The hook captures this and would outlive the fixture, so it has to go before the object
        // does. The switch below is shared between tests as well.
        test::SetFileDialogHook(nullptr);
        test::SetFileDialogClassMissing(false);
        fs::remove_all(dir_);
    }
    // Records what the dialog shows, then chooses `choice` (empty: cancel).
    void Drive(const std::string& choice)
    {
        // Runs later, inside the dialog call, so choice is captured by value. The hook stays
        // installed for further runs until it is replaced or cleared.
        test::SetFileDialogHook([this, choice](test::FileDialogControl& d) {
            seen_.ran = true;
            seen_.save = d.IsSave();
            seen_.folder = d.PicksFolder();
            seen_.title = d.Title();
            seen_.filters = d.NameFilters();
            seen_.suffix = d.DefaultSuffix();
            if (choice.empty())
                d.Cancel();
            else
                d.Choose(U16(choice));
        });
    }
    fs::path dir_;
    Seen seen_;
};

TEST_F(FileDialogTest, OpenDialogWithFiltersReturnsTheChosenFile)
{
    KytFileDialog* d = KytFileDialog_New(0);
    ASSERT_NE(d, nullptr);
    // AddFilter returns the number of filters now in the list, so the rejected null text below
    // leaves the result at 2.
    EXPECT_EQ(KytFileDialog_AddFilter(d, "DER Encoded Binary X.509", "*.cer"), 1);
    EXPECT_EQ(KytFileDialog_AddFilter(d, "All Files", "*.*"), 2);
    EXPECT_EQ(KytFileDialog_AddFilter(d, nullptr, "*.x"), 2) << "a null text adds nothing";
    KytFileDialog_SetTitle(d, "Pick a certificate");
    Drive((dir_ / "cert.cer").string());
    char out[261];
    EXPECT_TRUE(KytFileDialog_Run(d, nullptr, out, sizeof(out)));
    EXPECT_EQ(std::string(out), (dir_ / "cert.cer").string());
    ASSERT_TRUE(seen_.ran);
    EXPECT_FALSE(seen_.save);
    EXPECT_FALSE(seen_.folder);
    EXPECT_TRUE(seen_.title == u"Pick a certificate");
    ASSERT_EQ(seen_.filters.size(), 2u);
    // The dialog shows name and pattern combined, with the pattern in brackets.
    EXPECT_TRUE(seen_.filters[0] == u"DER Encoded Binary X.509 (*.cer)");
    EXPECT_TRUE(seen_.filters[1] == u"All Files (*.*)");
    KytFileDialog_Free(d);
}

TEST_F(FileDialogTest, CancelIsAFailureWithoutAClassicDialog)
{
    KytFileDialog* d = KytFileDialog_New(0);
    Drive("");
    // The counter is not reset between tests, so only the difference counts.
    const int before = test::FileDialogRuns();
    char out[64] = "stale";
    EXPECT_FALSE(KytFileDialog_Run(d, nullptr, out, sizeof(out)));
    EXPECT_EQ(test::FileDialogRuns(), before + 1) << "no legacy dialog follows a cancel";
    // The same hook cancels this second run too. This call returns the exact code that Run reduces
    // to false.
    EXPECT_EQ(KytFileDialog_RunIFileDialog(d, nullptr, out, sizeof(out)), HRESULT_CANCELLED);
    // A cancelled run must empty the buffer, so a caller cannot mistake old text for a path.
    EXPECT_STREQ(out, "");
    KytFileDialog_Free(d);
}

TEST_F(FileDialogTest, SaveDialogAddsTheDefaultExtension)
{
    KytFileDialog* d = KytFileDialog_New(1);
    KytFileDialog_AddFilter(d, "Certificates", "*.cer;*.crt");
    KytFileDialog_SetDefaultExtension(d, "cer");
    KytFileDialog_SetFileName(d, "exported");
    // The chosen path has no extension, so the ".cer" in the result must come from the default
    // extension, which is set without its dot.
    Drive((dir_ / "exported").string());
    char out[261];
    ASSERT_TRUE(KytFileDialog_Run(d, nullptr, out, sizeof(out)));
    EXPECT_EQ(std::string(out), (dir_ / "exported.cer").string());
    EXPECT_TRUE(seen_.save);
    EXPECT_TRUE(seen_.suffix == u"cer");
    ASSERT_EQ(seen_.filters.size(), 1u);
    // The semicolons between patterns become spaces in the text the dialog receives.
    EXPECT_TRUE(seen_.filters[0] == u"Certificates (*.cer *.crt)");

    // A path that does not fit the caller's buffer is no choice.
    char tiny[8];
    // The hook still makes a valid choice, so the failure below is due to the 8-byte buffer and
    // not to a cancel.
    Drive((dir_ / "exported").string());
    EXPECT_EQ(KytFileDialog_RunIFileDialog(d, nullptr, tiny, sizeof(tiny)), E_FAIL);
    EXPECT_EQ(KytFileDialog_RunIFileDialog(d, nullptr, nullptr, 8), E_INVALIDARG);
    EXPECT_EQ(KytFileDialog_RunIFileDialog(nullptr, nullptr, out, 8), E_INVALIDARG);
    KytFileDialog_Free(d);
}

TEST_F(FileDialogTest, FolderPicker)
{
    // Made as an open dialog; the option added next turns it into a folder picker.
    KytFileDialog* d = KytFileDialog_New(0);
    KytFileDialog_AddOptions(d, KYT_FILE_DIALOG_PICK_FOLDERS);
    KytFileDialog_SetTitle(d, "Save to");
    Drive((dir_ / "sub").string());
    char out[261];
    ASSERT_TRUE(KytFileDialog_Run(d, nullptr, out, sizeof(out)));
    EXPECT_EQ(std::string(out), (dir_ / "sub").string());
    EXPECT_TRUE(seen_.folder);
    KytFileDialog_Free(d);
}

// With the class missing, RunIFileDialog reports the error and shows nothing, while Run falls back
// to a classic dialog. The folder option then only matters for opening: with save set, the save
// dialog appears.
TEST_F(FileDialogTest, WithoutTheItemDialogTheClassicOnesRun)
{
    test::SetFileDialogClassMissing(true);
    struct Case {
        const char* what;
        int save;
        bool folder;
        std::string choice;
        bool expectFolderPicker;
    };
    const Case cases[] = {
        {"open folder: the folder browser", 0, true, (dir_ / "sub").string(), true},
        {"save with the folder option: the classic save dialog", 1, true, (dir_ / "x.cer").string(), false},
        {"open file: the classic open dialog", 0, false, (dir_ / "cert.cer").string(), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Clears the previous row's record; without this the check that no dialog ran would fail
        // from the second row on.
        seen_ = Seen{};
        KytFileDialog* d = KytFileDialog_New(k.save);
        if (k.folder)
            KytFileDialog_AddOptions(d, KYT_FILE_DIALOG_PICK_FOLDERS);
        KytFileDialog_AddFilter(d, "All Files", "*.*");
        KytFileDialog_SetTitle(d, "Classic");
        char out[261];
        // Called before Drive so that seen_ is still empty. From the second row on the earlier
        // hook is still installed and would set ran if a dialog appeared.
        EXPECT_EQ(KytFileDialog_RunIFileDialog(d, nullptr, out, sizeof(out)), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_FALSE(seen_.ran);
        Drive(k.choice);
        ASSERT_TRUE(KytFileDialog_Run(d, nullptr, out, sizeof(out)));
        EXPECT_EQ(std::string(out), k.choice);
        EXPECT_EQ(seen_.folder, k.expectFolderPicker);
        EXPECT_EQ(seen_.save, k.save == 1);
        EXPECT_TRUE(seen_.title == u"Classic");
        KytFileDialog_Free(d);
    }
}

TEST(FileDialog, FilterListLimits)
{
    EXPECT_EQ(KytFileDialog_AddFilter(nullptr, "a", "*.a"), -1);
    KytFileDialog* d = KytFileDialog_New(0);
    // Fills the list to its limit, with each call returning the new count. One more filter then
    // gives -1, the same result as for a null dialog.
    for (int i = 1; i <= KYT_FILE_DIALOG_MAX_FILTERS; ++i)
        ASSERT_EQ(KytFileDialog_AddFilter(d, "n", "*.n"), i);
    EXPECT_EQ(KytFileDialog_AddFilter(d, "17th", "*.x"), -1);
    EXPECT_EQ(KytFileDialog_AddFilter(d, "\xc3(", "*.x"), -1);
    KytFileDialog_Free(d);
    // Freeing null must be accepted and do nothing harmful.
    KytFileDialog_Free(nullptr);
}

} // namespace
