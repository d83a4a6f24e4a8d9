/*
 * Checks the application object of utils/app.h against a real file system: where it puts its
 * folders, how it reads, creates and resets its identity files, how it counts connections and
 * references, and how it imports a server configuration. The fixture points the path variables at
 * a temporary root before a test and puts the old values back afterwards. Most tests create an app
 * through NewApp, which joins creation and initialisation, and then compare the getters with what
 * lies on disk. A test that needs other paths or files prepares them first and creates the app
 * afterwards, since initialisation is where both are picked up.
 */
#include "utils/app.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// SetUp saves these and TearDown restores them. A test that changes a variable missing from this
// list would leak its value into the tests that run later in the same process.
const char* const kVariables[] = {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH",
                                  "HOME",           "XDG_CONFIG_HOME",  "XDG_DOWNLOAD_DIR"};

// The first two are one id in both letter cases: files may hold either, while the tests expect the
// lower-case text in memory. The third differs from them, so an imported id can be told from the
// one it replaces.
const std::string kLowerId = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kUpperId = "0123ABCD-4567-89EF-0123-456789ABCDEF";
const std::string kOtherId = "fedcba98-7654-3210-fedc-ba9876543210";

void WriteFile(const std::string& path, const std::string& bytes)
{
    // An output stream does not create folders, and its state is not checked here. Without this
    // step a missing parent would leave no file and no error.
    fs::create_directories(fs::path(path).parent_path());
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // the code under test opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file. Comparisons
    // with IdFile still catch a missing file, because its result holds at least the NUL.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The 37 bytes of a ".unique" file.
std::string IdFile(const std::string& text)
{
    // The counted constructor is needed: appending the literal "\0" would stop at its NUL and add
    // nothing. A text of 36 characters gives 37 bytes, a cut one of 35 gives 36.
    return text + std::string(1, '\0');
}

// Every test works under its own temporary root, with the path variables pointing into it and restored afterwards.
class KytAppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This runs before the first assertion in SetUp, because googletest calls TearDown even
        // when SetUp fails, and TearDown needs the saved values.
        for (const char* name : kVariables) {
            char* value = KytEnv_GetString(name);
            // A null value means the variable was unset. That is kept apart from an empty value,
            // so that TearDown can unset it again instead of setting it to "".
            saved_.push_back({name, value ? value : "", value != nullptr});
            std::free(value);
        }
        ASSERT_TRUE(root_.ok());
        // These are names so far; none of the folders is created here. Tests rely on that when
        // they check which folders the app makes for itself.
        data_ = root_.Path("data");
        system_ = root_.Path("system");
        downloads_ = root_.Path("downloads");
        KytEnv_Set("DREX_DATA_PATH", data_.c_str());
        KytEnv_Set("DREX_SYSTEM_PATH", system_.c_str());
        KytEnv_Set("DREX_DOWNLOAD_PATH", downloads_.c_str());
        KytEnv_Set("HOME", root_.Path("home").c_str());
        // Passing null unsets the variable. Otherwise the settings of the machine running the
        // tests could decide the default folders.
        KytEnv_Set("XDG_CONFIG_HOME", nullptr);
        KytEnv_Set("XDG_DOWNLOAD_DIR", nullptr);
    }

    void TearDown() override
    {
        // Drops singleton references that a test left behind, for example when an assertion
        // returned early. Release gives the number still held and stays at 0 when there is none,
        // so the loop ends.
        while (KytApp_Release() > 0) {
        }
        for (const auto& s : saved_)
            KytEnv_Set(s.name, s.set ? s.value.c_str() : nullptr);
    }

    // Gives an initialised app, or null when either creation or initialisation fails, so one
    // ASSERT_TRUE in the test covers both steps. The caller owns the result; AppPtr takes it over.
    KytApp* NewApp(bool serverMode = false)
    {
        KytApp* app = KytApp_New(false);
        // Initialisation reports success as 1 and failure as -1, so a plain truth test would take
        // a failure for success.
        if (app && KytApp_InitEx(app, serverMode) != 1) {
            KytApp_Free(app);
            return nullptr;
        }
        return app;
    }

    // One saved variable. The flag is needed because value is empty both for an unset variable and
    // for one set to nothing.
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    };
    std::vector<Saved> saved_;
    kyt_test::TempDir root_{"kyt_app"};
    std::string data_, system_, downloads_;
};

// Frees the app when the test body ends, also after a failed assertion, and so before TearDown
// restores the variables.
struct AppDeleter {
    void operator()(KytApp* app) const { KytApp_Free(app); }
};
using AppPtr = std::unique_ptr<KytApp, AppDeleter>;

TEST_F(KytAppTest, FoldersAndFilesUnderTheOverrides)
{
    AppPtr app(NewApp());
    ASSERT_TRUE(app);
    // Each row pairs a getter with its path. Because expected is a std::string, the comparison
    // below is by text; two char pointers would be compared by address.
    const struct {
        const char* (*get)(const KytApp*);
        std::string expected;
    } paths[] = {
        {KytApp_GetDataPath, data_},
        {KytApp_GetSystemPath, system_},
        {KytApp_GetDiagnosticsPath, data_ + "/diagnostics"},
        {KytApp_GetDownloadPath, downloads_},
        {KytApp_GetLogPath, data_ + "/logs"},
        {KytApp_GetLanguagePath, data_ + "/locales"},
        {KytApp_GetServerPath, data_ + "/server"},
        {KytApp_GetBookmarkPath, data_ + "/bookmarks"},
        {KytApp_GetUpdatePath, data_ + "/updates"},
        {KytApp_GetConfigFile, data_ + "/DrexKyt.cfg"},
        {KytApp_GetLogFile, data_ + "/logs/DrexKyt.log"},
        {KytApp_GetVaultFile, data_ + "/DrexKyt.vault"},
        {KytApp_GetVaultKeyFile, data_ + "/DrexKyt.ukey"},
        {KytApp_GetKnownHostsFile, data_ + "/known_hosts"},
    };
    for (const auto& p : paths)
        EXPECT_EQ(p.get(app.get()), p.expected);
    // Index 0 names the file in the data folder and 1 the one in the system folder. Index 2 names
    // neither and gives null.
    EXPECT_EQ(std::string(KytApp_GetConfigFileEx(app.get(), 0)), data_ + "/DrexKyt.cfg");
    EXPECT_EQ(std::string(KytApp_GetConfigFileEx(app.get(), 1)), system_ + "/DrexKyt.cfg");
    EXPECT_EQ(KytApp_GetConfigFileEx(app.get(), 2), nullptr);

    // The empty suffix stands for the data folder itself.
    for (const char* folder : {"", "/server", "/locales", "/bookmarks", "/updates", "/diagnostics"})
        EXPECT_TRUE(fs::is_directory(data_ + folder)) << folder;
    // Initialisation hands out the log, system and download paths without creating these folders,
    // at least in user mode.
    EXPECT_FALSE(fs::exists(data_ + "/logs"));
    EXPECT_FALSE(fs::exists(system_));
    EXPECT_FALSE(fs::exists(downloads_));
    struct stat st {};
    ASSERT_EQ(stat(data_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, so the new data folder must be
    // open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(KytApp_GetDataPath(nullptr), nullptr);
}

TEST_F(KytAppTest, DefaultFoldersWithoutOverrides)
{
    const std::string home = root_.Path("home");
    // The first two columns are names below the root, or null for an unset variable. Row two, for
    // example, sets XDG_CONFIG_HOME to the root's "cfg" and expects the data folder "cfg/Drex"
    // there. Row three shows that an empty variable falls back to HOME just as an unset one does.
    const struct {
        const char* xdgConfig;
        const char* xdgDownload;
        std::string data;
        std::string download;
    } cases[] = {
        {nullptr, nullptr, home + "/.config/Drex", home + "/Downloads/Drex"},
        {"cfg", "dl", root_.Path("cfg/Drex"), root_.Path("dl/Drex")},
        {"", "", home + "/.config/Drex", home + "/Downloads/Drex"},
    };
    KytEnv_Set("DREX_DATA_PATH", nullptr);
    // A value of blanks counts as no override, so the download folder still follows the XDG
    // variable or HOME.
    KytEnv_Set("DREX_DOWNLOAD_PATH", "   ");
    for (const auto& c : cases) {
        // Null and "" both become an empty string here. The calls below tell them apart again by
        // testing the original pointer, so the first unsets the variable and the second sets it to
        // nothing.
        const std::string config = c.xdgConfig && *c.xdgConfig ? root_.Path(c.xdgConfig) : "";
        const std::string download = c.xdgDownload && *c.xdgDownload ? root_.Path(c.xdgDownload) : "";
        KytEnv_Set("XDG_CONFIG_HOME", c.xdgConfig ? config.c_str() : nullptr);
        KytEnv_Set("XDG_DOWNLOAD_DIR", c.xdgDownload ? download.c_str() : nullptr);
        AppPtr app(NewApp());
        ASSERT_TRUE(app);
        EXPECT_EQ(KytApp_GetDataPath(app.get()), c.data);
        EXPECT_EQ(KytApp_GetDownloadPath(app.get()), c.download);
        EXPECT_TRUE(fs::is_directory(c.data + "/server"));
    }
    // Without the override the system folder is a fixed absolute path outside the temporary root.
    // The test compares names there and expects no folder, so it needs no special rights.
    KytEnv_Set("DREX_SYSTEM_PATH", nullptr);
    AppPtr app(NewApp());
    ASSERT_TRUE(app);
    EXPECT_STREQ(KytApp_GetSystemPath(app.get()), "/var/lib/Drex");
    EXPECT_STREQ(KytApp_GetConfigFileEx(app.get(), 1), "/var/lib/Drex/DrexKyt.cfg");
}

TEST_F(KytAppTest, PresetPathsAndFailures)
{
    AppPtr preset(KytApp_New(false));
    ASSERT_TRUE(preset);
    const std::string own = root_.Path("own");
    // A path set before initialisation wins over the environment: SetUp has pointed the variables
    // at other folders, yet the getters below return these.
    ASSERT_TRUE(KytApp_SetDataPath(preset.get(), own.c_str()));
    ASSERT_TRUE(KytApp_SetDownloadPath(preset.get(), root_.Path("dl").c_str()));
    // The refused value must leave the earlier one in place, which the check of the data path
    // after initialisation confirms.
    EXPECT_FALSE(KytApp_SetDataPath(preset.get(), std::string(600, 'a').c_str()));
    ASSERT_EQ(KytApp_InitEx(preset.get(), false), 1);
    EXPECT_EQ(KytApp_GetDataPath(preset.get()), own);
    EXPECT_EQ(KytApp_GetDownloadPath(preset.get()), root_.Path("dl"));

    // A data folder below a plain file cannot be created; a path too long for its slot is refused, not cut.
    WriteFile(root_.Path("plain"), "x");
    const std::string tooLong = root_.Path(std::string(520, 'a'));
    // Each row spoils one variable. The second uses the plain file itself as the data folder,
    // where the first asks for a folder below it.
    const struct {
        const char* name;
        std::string value;
    } failures[] = {{"DREX_DATA_PATH", root_.Path("plain/data")},
                    {"DREX_DATA_PATH", root_.Path("plain")},
                    {"DREX_DATA_PATH", tooLong},
                    {"DREX_SYSTEM_PATH", tooLong},
                    {"DREX_DOWNLOAD_PATH", tooLong}};
    for (const auto& f : failures) {
        // The old value is a heap copy that must live until it is set again below. Restoring it in
        // each round keeps one bad variable from hiding the effect of the next.
        char* saved = KytEnv_GetString(f.name);
        KytEnv_Set(f.name, f.value.c_str());
        KytApp* app = KytApp_New(false);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(KytApp_InitEx(app, false), -1) << f.name << "=" << f.value.substr(0, 40);
        // A failed initialisation does not free the app; that stays with the caller.
        KytApp_Free(app);
        // With true, creation includes initialisation, so the same bad variable shows up as a null
        // result instead of -1.
        EXPECT_EQ(KytApp_New(true), nullptr);
        KytEnv_Set(f.name, saved);
        std::free(saved);
    }
    EXPECT_EQ(KytApp_InitEx(nullptr, false), -1);
}

// In server mode the system folder takes the place of the data folder, and the app has one
// identity instead of two: the client id equals the server id, and the file is kept in "server"
// alone.
TEST_F(KytAppTest, ServerModeUsesTheSystemFolder)
{
    AppPtr app(NewApp(true));
    ASSERT_TRUE(app);
    EXPECT_EQ(KytApp_GetDataPath(app.get()), system_);
    EXPECT_EQ(KytApp_GetServerPath(app.get()), system_ + "/server");
    EXPECT_STREQ(KytApp_GetUniqueId(app.get())->text, KytApp_GetServerUniqueId(app.get())->text);
    EXPECT_FALSE(fs::exists(system_ + "/.unique"));
    EXPECT_EQ(ReadFile(system_ + "/server/.unique"), IdFile(KytApp_GetServerUniqueId(app.get())->text));
    // The server folder of the system folder is also the system server folder.
    const KytUniqueId* systemId = nullptr;
    // Index 1 asks for the system server id. It must be the id just created, not a second one.
    ASSERT_TRUE(KytApp_GetUniqueIdEx(app.get(), 1, &systemId));
    EXPECT_STREQ(systemId->text, KytApp_GetServerUniqueId(app.get())->text);
}

// An existing data folder (the system folder in server mode) that other users may open is tightened to 0700.
TEST_F(KytAppTest, WideDataFolderIsTightened)
{
    // One open bit is enough for a warning, as 0701 shows, while 0700 passes silently. Both modes
    // of the app are covered because each tightens a different folder.
    const struct {
        bool serverMode;
        unsigned mode;
        bool warned;
    } cases[] = {{false, 0755, true},  {false, 0770, true}, {false, 0701, true},
                 {false, 0700, false}, {true, 0755, true},  {true, 0700, false}};
    for (const auto& c : cases) {
        // The mode is printed in decimal, so a failure for 0755 is reported as 493.
        SCOPED_TRACE(std::to_string(c.mode) + (c.serverMode ? " server" : " user"));
        const std::string& folder = c.serverMode ? system_ : data_;
        fs::create_directories(folder);
        // The folder stays from row to row and the app has tightened it by then, so each row sets
        // its mode anew. Using chmod also keeps the umask from changing the value, as it could at
        // creation.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        // Must exist before the app is created, because the warning is logged during
        // initialisation. A fresh capture for each row starts the count at zero.
        kyt_test::LogCapture log;
        AppPtr app(NewApp(c.serverMode));
        ASSERT_TRUE(app);
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        // The wider mask also covers the set-user, set-group and sticky bits, so none of them may
        // remain.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "tightened to 0700"), c.warned ? 1 : 0);
    }
}

TEST_F(KytAppTest, IdentityFilesOnStartUp)
{
    // The short case is 35 characters and a NUL, 36 bytes in all, the same size as the accepted
    // file without NUL, so the size alone cannot decide. The misplaced dash keeps the full length
    // of 36 and moves one dash by a place; the last case has a single wrong letter.
    const struct {
        const char* name;
        bool present;
        std::string content;
        bool kept; // the id in memory is the file's (lower case)
    } cases[] = {
        {"missing", false, "", false},
        {"valid", true, IdFile(kLowerId), true},
        {"upper-case", true, IdFile(kUpperId), true},
        {"36 characters without NUL", true, kLowerId, true},
        {"short", true, IdFile(kLowerId.substr(0, 35)), false},
        {"empty", true, "", false},
        {"misplaced dash", true, IdFile("0123abcd4-567-89ef-0123-456789abcdef"), false},
        {"not hex", true, IdFile("0123abcg-4567-89ef-0123-456789abcdef"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the server id along with the client id, so no file from the previous row can be
        // taken for a new one.
        fs::remove_all(data_);
        if (c.present)
            WriteFile(data_ + "/.unique", c.content);
        AppPtr app(NewApp());
        ASSERT_TRUE(app);
        const KytUniqueId* id = KytApp_GetUniqueId(app.get());
        ASSERT_NE(id, nullptr);
        EXPECT_FALSE(KytGuid_IsNil(&id->guid));
        if (c.kept) {
            // The text in memory is lower case even for the upper-case file, while the file keeps
            // its own spelling, as the next check shows.
            EXPECT_EQ(std::string(id->text), kLowerId);
            EXPECT_EQ(ReadFile(data_ + "/.unique"), c.content); // not rewritten
        } else {
            EXPECT_NE(std::string(id->text), kLowerId);
            EXPECT_EQ(ReadFile(data_ + "/.unique"), IdFile(id->text));
            KytGuid parsed;
            // The id is held as text and as binary. Parsing the text must give the same binary
            // value, or the two forms would name different ids.
            ASSERT_TRUE(KytGuid_StrToBin(id->text, &parsed));
            EXPECT_TRUE(KytGuid_IsEqual(&parsed, &id->guid));
            for (const char* ch = id->text; *ch; ++ch)
                EXPECT_FALSE(*ch >= 'A' && *ch <= 'F');
        }
        // The client and the server ids are separate files and separate ids.
        EXPECT_EQ(ReadFile(data_ + "/server/.unique"), IdFile(KytApp_GetServerUniqueId(app.get())->text));
        EXPECT_STRNE(id->text, KytApp_GetServerUniqueId(app.get())->text);
    }
}

// The system server id belongs to another installation mode: a user-mode app reports it when its
// file exists and must not create it when it does not.
TEST_F(KytAppTest, SystemServerIdIsReadNeverCreated)
{
    {
        AppPtr app(NewApp());
        ASSERT_TRUE(app);
        const KytUniqueId* id = nullptr;
        EXPECT_FALSE(KytApp_GetUniqueIdEx(app.get(), 1, &id));
        EXPECT_FALSE(fs::exists(system_ + "/server/.unique"));
        ASSERT_TRUE(KytApp_GetUniqueIdEx(app.get(), 0, &id));
        // Index 0 hands out the very record that KytApp_GetUniqueId returns, so the pointers are
        // compared and not the text.
        EXPECT_EQ(id, KytApp_GetUniqueId(app.get()));
        EXPECT_FALSE(KytApp_GetUniqueIdEx(app.get(), 2, &id));
    }
    // The first app has been freed by now. A new one is created after the file is written, so that
    // its initialisation finds it.
    WriteFile(system_ + "/server/.unique", IdFile(kUpperId));
    AppPtr app(NewApp());
    ASSERT_TRUE(app);
    const KytUniqueId* id = nullptr;
    ASSERT_TRUE(KytApp_GetUniqueIdEx(app.get(), 1, &id));
    EXPECT_EQ(std::string(id->text), kLowerId);
}

TEST_F(KytAppTest, SaveAndLoadUniqueId)
{
    fs::create_directories(data_);
    KytUniqueId id{};
    // A zeroed id has an empty text and is refused, which keeps an unusable file from being
    // written.
    EXPECT_FALSE(KytApp_SaveUniqueId(&id, data_.c_str())); // no text
    ASSERT_TRUE(KytGuid_StrToBin(kOtherId.c_str(), &id.guid));
    // The extra byte is the terminating NUL, 37 bytes in all for an id of 36 characters.
    std::memcpy(id.text, kOtherId.c_str(), kOtherId.size() + 1);
    ASSERT_TRUE(KytApp_SaveUniqueId(&id, data_.c_str()));
    EXPECT_EQ(ReadFile(data_ + "/.unique"), IdFile(kOtherId));
    KytUniqueId loaded{};
    ASSERT_TRUE(KytApp_LoadUniqueId(&loaded, data_.c_str()));
    EXPECT_TRUE(KytGuid_IsEqual(&loaded.guid, &id.guid));
    EXPECT_EQ(std::string(loaded.text), kOtherId);
    // Saving does not create the folder, which is why the test made data_ itself at the start.
    EXPECT_FALSE(KytApp_SaveUniqueId(&id, root_.Path("absent").c_str()));
    EXPECT_FALSE(KytApp_LoadUniqueId(&loaded, root_.Path("absent").c_str()));
    EXPECT_FALSE(KytApp_LoadUniqueId(nullptr, data_.c_str()));
    EXPECT_FALSE(KytApp_LoadUniqueId(&loaded, nullptr));
}

TEST_F(KytAppTest, ResetMovesTheOldIdToConflict)
{
    AppPtr app(NewApp());
    ASSERT_TRUE(app);
    // The client and the server id follow the same rules in different folders, so one table drives
    // both through their own reset and get functions.
    const struct {
        bool (*reset)(KytApp*);
        const KytUniqueId* (*get)(const KytApp*);
        std::string folder;
    } cases[] = {{KytApp_ResetClientUniqueId, KytApp_GetUniqueId, data_},
                 {KytApp_ResetServerUniqueId, KytApp_GetServerUniqueId, data_ + "/server"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        for (int round = 0; round < 2; ++round) { // the second round replaces the older ".conflict"
            // Copied into a string, so that the old value survives whatever the reset does to the
            // app's record.
            const std::string before = c.get(app.get())->text;
            ASSERT_TRUE(c.reset(app.get()));
            const std::string after = c.get(app.get())->text;
            EXPECT_NE(after, before);
            // The file set aside must hold the id in use just before this round. In the second
            // round that is the id made by the first, not the original one.
            EXPECT_EQ(ReadFile(c.folder + "/.conflict"), IdFile(before));
            EXPECT_EQ(ReadFile(c.folder + "/.unique"), IdFile(after));
        }
    }
    // Without a ".unique" to move aside a new id is still made.
    fs::remove(data_ + "/.unique");
    const std::string before = KytApp_GetUniqueId(app.get())->text;
    ASSERT_TRUE(KytApp_ResetClientUniqueId(app.get()));
    EXPECT_NE(std::string(KytApp_GetUniqueId(app.get())->text), before);
    EXPECT_FALSE(KytApp_ResetClientUniqueId(nullptr));
}

TEST_F(KytAppTest, ConnectionCounters)
{
    AppPtr app(NewApp());
    ASSERT_TRUE(app);
    kyt_test::LogCapture log;
    // The steps run in order on one app. Stopping at 0 leaves the current count at 0, as the fifth
    // step shows, and an incoming connection changes its lifetime count but not the current one.
    const struct {
        bool started;
        bool outgoing;
        int current, lifetimeOut, lifetimeIn;
    } steps[] = {
        {true, true, 1, 1, 0},  {true, true, 2, 2, 0},  {false, true, 1, 2, 0},  {false, true, 0, 2, 0},
        {false, true, 0, 2, 0}, {true, false, 0, 2, 1}, {false, false, 0, 2, 1}, {true, true, 1, 3, 1},
    };
    for (const auto& s : steps) {
        KytApp_CountConnection(app.get(), s.started, s.outgoing);
        EXPECT_EQ(KytApp_GetCurrentOutgoingConnections(app.get()), s.current);
        EXPECT_EQ(KytApp_GetLifetimeOutgoingConnections(app.get()), s.lifetimeOut);
        EXPECT_EQ(KytApp_GetLifetimeIncomingConnections(app.get()), s.lifetimeIn);
    }
    // Two steps leave the counters at 0, 2 and 0, the fourth and the fifth, so the line appears
    // twice. The step that changed nothing is logged as well.
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "current outgoing connections (0) lifetime connections (2 out) (0 in)"), 2);
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "current outgoing connections (1) lifetime connections (3 out) (1 in)"), 1);
    EXPECT_TRUE(KytApp_GetConnectionAvailable(app.get()));
    EXPECT_FALSE(KytApp_GetConnectionAvailable(nullptr));
    // Nothing to compare: the call must simply ignore a null app and return.
    KytApp_CountConnection(nullptr, true, true);
}

TEST_F(KytAppTest, SingletonReferences)
{
    // Two calls to Get hold two references, so the releases below give 1 and then 0. A further
    // release stays at 0 instead of going negative.
    KytApp* first = KytApp_Get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KytApp_Get(), first);
    EXPECT_EQ(KytApp_GetOnce(true), nullptr); // one exists: no reference added
    EXPECT_EQ(KytApp_Release(), 1);
    EXPECT_EQ(KytApp_Release(), 0);
    EXPECT_EQ(KytApp_Release(), 0);

    // A failed creation still counts a reference, and the next call tries again.
    WriteFile(root_.Path("plain"), "x");
    KytEnv_Set("DREX_DATA_PATH", root_.Path("plain").c_str());
    // This null result still counts as one reference. Together with the successful call after it
    // that makes two, hence 1 and 0 from the releases.
    EXPECT_EQ(KytApp_Get(), nullptr);
    KytEnv_Set("DREX_DATA_PATH", data_.c_str());
    KytApp* second = KytApp_Get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KytApp_Release(), 1);
    EXPECT_EQ(KytApp_Release(), 0);

    // With no app in existence GetOnce creates one and counts a reference. False leaves out the
    // initialisation, so its data path is still empty, and Get then returns the same app without
    // initialising it.
    KytApp* once = KytApp_GetOnce(false);
    ASSERT_NE(once, nullptr);
    EXPECT_EQ(KytApp_GetDataPath(once), std::string()); // not initialised
    EXPECT_EQ(KytApp_Get(), once);
    EXPECT_EQ(KytApp_Release(), 1);
    EXPECT_EQ(KytApp_Release(), 0);
}

// import-server-config: the source is the data folder's "server" unless --from names another folder, the
// destination the system folder's "server".
TEST_F(KytAppTest, ImportServerConfigOutcomes)
{
    // What the source looks like before the import. kInvalid holds an id cut to 30 characters,
    // kLink makes the source a symbolic link to a real folder with a valid id, and the last two
    // leave the system folder absent or put a plain file in its place.
    enum Source { kNone, kValid, kInvalid, kLink, kValidNoSystemFolder, kValidSystemIsFile };
    const struct {
        const char* name;
        Source source;
        bool destination; // the destination holds a valid id before
        // "@dest" and "@DEST" stand for the destination path, which is not known until the fixture
        // has its root; they are replaced below.
        std::vector<std::string> args;
        // 1 means imported and 0 that nothing was done. The negative values are errors: -1001 when
        // the source is the destination, -1003 when a step of the import fails.
        int result;
        std::string destinationId; // afterwards: "" none, else the id text
        // Asked through KytApp_LoadUniqueId, so it is false for the invalid source whether or not
        // its file is still there.
        bool sourceLeft;           // the source still holds its id
        bool backup;               // the old destination is kept under ".bak"
        std::string printed;
    } cases[] = {
        {"imported", kValid, false, {}, 1, kOtherId, false, false, ""},
        {"forced over an old one", kValid, true, {"--force"}, 1, kOtherId, false, true, ""},
        {"destination holds an id", kValid, true, {}, 0, kLowerId, true, false, ""},
        {"missing source", kNone, false, {}, 0, "", false, false, ""},
        {"invalid source", kInvalid, true, {"--force"}, 0, kLowerId, false, false, ""},
        {"from the destination",
         kValid,
         false,
         {"--from", "@dest"},
         -1001,
         "",
         true,
         false,
         "failed with error -1001\n"},
        {"from the destination, other case",
         kValid,
         false,
         {"--from", "@DEST"},
         -1001,
         "",
         true,
         false,
         "failed with error -1001\n"},
        {"from the destination with a slash",
         kValid,
         true,
         {"--force", "--from", "@dest/"},
         -1001,
         kLowerId,
         true,
         false,
         "failed with error -1001\n"},
        {"from missing", kValid, false, {"--from"}, 0, "", true, false, "the 'from' argument is missing\n"},
        {"access reset fails", kLink, true, {"--force"}, -1003, kLowerId, true, false, "failed with error -1003\n"},
        // A system folder that does not exist yet is made (the unattended service's installer is not there).
        {"no system folder yet", kValidNoSystemFolder, false, {}, 1, kOtherId, false, false, ""},
        {"move fails", kValidSystemIsFile, false, {}, -1003, "", true, false, "failed with error -1003\n"},
        {"access reset fails, no old one", kLink, false, {}, -1003, "", true, false, "failed with error -1003\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the whole root and not just data_, because the cases also leave the "real"
        // folder, the backup and sometimes a file in place of the system folder.
        fs::remove_all(root_.path());
        if (c.source != kValidNoSystemFolder && c.source != kValidSystemIsFile)
            fs::create_directories(system_);
        if (c.source == kValidSystemIsFile)
            WriteFile(system_, "not a folder");
        const std::string source = data_ + "/server";
        const std::string destination = system_ + "/server";
        if (c.source == kValid || c.source == kValidNoSystemFolder || c.source == kValidSystemIsFile)
            WriteFile(source + "/.unique", IdFile(kOtherId));
        if (c.source == kInvalid)
            WriteFile(source + "/.unique", IdFile(kOtherId.substr(0, 30)));
        if (c.source == kLink) {
            WriteFile(root_.Path("real/.unique"), IdFile(kOtherId));
            fs::create_directories(data_);
            fs::create_directory_symlink(root_.Path("real"), source);
        }
        if (c.destination)
            WriteFile(destination + "/.unique", IdFile(kLowerId));

        std::vector<std::string> args = {"import-server-config"};
        // Taken by copy because the placeholder is replaced in it. "@dest/" becomes the
        // destination with a slash at its end, since the five characters of the placeholder are
        // cut and the rest is kept; "@DEST" becomes the same path with "SERVER" in capitals.
        for (std::string a : c.args) {
            if (a.rfind("@dest", 0) == 0)
                a = destination + a.substr(5);
            if (a.rfind("@DEST", 0) == 0)
                a = system_ + "/SERVER" + a.substr(5);
            args.push_back(a);
        }
        // These pointers refer to the strings in args, which must not change or grow from here
        // until the call is over.
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());

        testing::internal::CaptureStdout();
        const int result = KytApp_ImportServerConfig(true, static_cast<int>(argv.size()), argv.data());
        // Ends the capture before any check can fail, so failure messages reach the real output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(result, c.result);
        KytUniqueId id{};
        // An empty expectation means that no valid id can be loaded from the destination, also
        // when the folder itself is missing.
        if (c.destinationId.empty()) {
            EXPECT_FALSE(KytApp_LoadUniqueId(&id, destination.c_str()));
        } else {
            ASSERT_TRUE(KytApp_LoadUniqueId(&id, destination.c_str()));
            EXPECT_EQ(std::string(id.text), c.destinationId);
        }
        EXPECT_EQ(KytApp_LoadUniqueId(&id, source.c_str()), c.sourceLeft);
        if (c.sourceLeft) {
            EXPECT_EQ(std::string(id.text), kOtherId);
        }
        // The backup is a sibling of the destination folder with ".bak" added to its name, and it
        // must hold the id that was there before the import.
        EXPECT_EQ(fs::exists(destination + ".bak/.unique"), c.backup);
        if (c.backup) {
            EXPECT_EQ(ReadFile(destination + ".bak/.unique"), IdFile(kLowerId));
        }
        if (c.source == kLink) {
            EXPECT_TRUE(fs::is_symlink(source)); // moved back where it came from
        }
    }
}

TEST_F(KytAppTest, ImportServerConfigEntryPoint)
{
    const std::string source = data_ + "/server";
    WriteFile(source + "/.unique", IdFile(kOtherId));
    const char* argv[] = {"import-server-config", "--from", "/nonexistent", "--from", source.c_str()};
    // Printing off: nothing is printed; the entry point's result is always 0.
    WriteFile(system_ + "/server/.unique", IdFile(kLowerId));
    testing::internal::CaptureStdout();
    // The count of 3 cuts the list before the second --from, so the valid source in argv[4] is not
    // seen.
    EXPECT_EQ(KytApp_Process(false, 3, argv), 0); // the only source is missing: nothing to do
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(KytApp_Process(true, 0, nullptr), 0);
    KytUniqueId id{};
    ASSERT_TRUE(KytApp_LoadUniqueId(&id, (system_ + "/server").c_str()));
    EXPECT_EQ(std::string(id.text), kLowerId);

    // The last --from wins; an older backup is replaced.
    WriteFile(system_ + "/server.bak/.unique", IdFile(kUpperId));
    // A file the new backup does not contain. Its absence at the end shows that the old backup
    // folder was removed and not merged with the new one.
    WriteFile(system_ + "/server.bak/stale", "x");
    const std::string force = "--force";
    const char* forced[] = {"import-server-config", "--from", "/nonexistent", "--from", argv[4], force.c_str()};
    // Called directly because KytApp_Process returns 0 in either case and could not show that the
    // import took place.
    EXPECT_EQ(KytApp_ImportServerConfig(false, 6, forced), 1);
    ASSERT_TRUE(KytApp_LoadUniqueId(&id, (system_ + "/server").c_str()));
    EXPECT_EQ(std::string(id.text), kOtherId);
    // The backup now holds the id the destination had just before, in lower case, and not the
    // upper-case one written into the older backup.
    EXPECT_EQ(ReadFile(system_ + "/server.bak/.unique"), IdFile(kLowerId));
    EXPECT_FALSE(fs::exists(system_ + "/server.bak/stale"));
}

} // namespace
