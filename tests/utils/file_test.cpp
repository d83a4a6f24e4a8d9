/*
 * Runs the file, folder, path and name helpers against a real file system and against tables of
 * inputs. Tests that touch the disk use a fixture with its own temporary folder and build their
 * paths through it; the pure string helpers need no fixture, and the ones that depend on
 * environment variables get a fixture that restores them. Strings and file contents that a helper
 * allocates are released with free, find handles with FindCloseX. Several helpers take a size by
 * pointer and overwrite it, so it is set again before a call that depends on it.
 */
#include "utils/file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// A private temporary folder for each test, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(root_.ok()); }
    std::string Path(const std::string& name) const { return root_.Path(name); }
    // A failed ASSERT in here leaves only this helper: the test is marked as failed but carries on
    // with its next line.
    void Write(const std::string& name, const std::string& data) const
    {
        ASSERT_TRUE(KytFile_Save(Path(name).c_str(), data.data(), data.size()));
    }

    kyt_test::TempDir root_{"kyt_file_test"};
};

TEST_F(FileTest, SaveLoadSizeAndNulFlag)
{
    Write("ten", "0123456789");
    EXPECT_EQ(KytFile_Size(Path("ten").c_str()), 10u);

    size_t size = 99;
    // With the flag the terminating NUL is counted in the size, so 10 bytes of content give 11;
    // without it the same file gives 10.
    uint8_t* data = KytFile_Load(Path("ten").c_str(), &size, KYT_FILE_LOAD_COUNT_NUL);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(data[10], 0);
    EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0);
    std::free(data);

    data = KytFile_Load(Path("ten").c_str(), &size, 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 10u);
    std::free(data);

    // Preset to a value that cannot be right, to show that a failed load sets the size to 0.
    size = 99;
    EXPECT_EQ(KytFile_Load(Path("missing").c_str(), &size, 0), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(KytFile_Load(root_.path().c_str(), &size, 0), nullptr); // a folder is not loaded
    EXPECT_EQ(KytFile_Size(Path("missing").c_str()), 0u);
    // A size of 0 can mean a missing path, a folder or an empty file, so it does not tell whether
    // a file exists.
    EXPECT_EQ(KytFile_Size(root_.path().c_str()), 0u);

    Write("empty", "");
    data = KytFile_Load(Path("empty").c_str(), &size, KYT_FILE_LOAD_COUNT_NUL);
    ASSERT_NE(data, nullptr);
    // An empty file still yields a buffer, holding just the NUL.
    EXPECT_EQ(size, 1u);
    std::free(data);

    Write("ten", "ab"); // truncates
    EXPECT_EQ(KytFile_Size(Path("ten").c_str()), 2u);
    // Save does not create missing parent folders.
    EXPECT_FALSE(KytFile_Save(Path("no/such/folder").c_str(), "x", 1));
    EXPECT_FALSE(KytFile_Save(nullptr, "x", 1));
}

TEST_F(FileTest, OpenSeekTellAndCurlWrite)
{
    FILE* stream = KytFile_Open(Path("w").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    char data[] = "abcdef";
    // Returns the number of items, not bytes: 2 times 3 writes 6 bytes, as Tell confirms, and
    // reports 3. Without a stream it reports 0, and libcurl aborts a transfer when the callback
    // reports less than it was given.
    EXPECT_EQ(KytFile_CurlWriteCallback(data, 2, 3, stream), 3u);
    EXPECT_EQ(KytFile_Tell(stream), 6);
    EXPECT_EQ(KytFile_Seek(stream, 2, SEEK_SET), 0);
    EXPECT_EQ(KytFile_Tell(stream), 2);
    std::fclose(stream);
    // Read after fclose, which flushes the buffered bytes; before that the file on disk could
    // still be shorter.
    EXPECT_EQ(KytFile_Size(Path("w").c_str()), 6u);
    EXPECT_EQ(KytFile_CurlWriteCallback(data, 1, 1, nullptr), 0u);
    EXPECT_EQ(KytFile_Open(Path("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(KytFile_Tell(nullptr), -1);
}

TEST_F(FileTest, ExistsDeleteMove)
{
    Write("a", "1");
    Write("b", "2");
    EXPECT_TRUE(KytFile_Exists(Path("a").c_str()));
    EXPECT_TRUE(KytFile_Exists(root_.path().c_str()));
    EXPECT_FALSE(KytFile_Exists(Path("c").c_str()));

    // Without the overwrite flag an existing target makes the move fail, and the source stays
    // where it was.
    EXPECT_FALSE(KytFile_Move(Path("a").c_str(), Path("b").c_str(), false));
    EXPECT_TRUE(KytFile_Exists(Path("a").c_str()));
    EXPECT_TRUE(KytFile_Move(Path("a").c_str(), Path("b").c_str(), true));
    EXPECT_FALSE(KytFile_Exists(Path("a").c_str()));
    EXPECT_EQ(KytFile_Size(Path("b").c_str()), 1u);
    EXPECT_TRUE(KytFile_Move(Path("b").c_str(), Path("c").c_str(), false));

    EXPECT_TRUE(KytFile_Delete(Path("c").c_str()));
    EXPECT_FALSE(KytFile_Delete(Path("c").c_str()));
    EXPECT_FALSE(KytFile_RemoveAfterReboot(root_.path().c_str()));
}

TEST_F(FileTest, InvalidUtf8PathsFail)
{
    // The byte 0xFF never occurs in valid UTF-8. Linux itself would accept such a file name, so
    // the refusals below come from the helpers.
    const std::string bad = Path("bad\xff");
    EXPECT_FALSE(KytFile_Save(bad.c_str(), "x", 1));
    EXPECT_FALSE(PathFileExistsX(bad.c_str()));
    EXPECT_FALSE(PathMakePathX(bad.c_str(), nullptr));
    // A bad path counts as an empty folder here; -1 is for NULL or an overlong path, as
    // CountAndFind shows.
    EXPECT_EQ(KytFile_Count(bad.c_str()), 0);
    KytFindData data;
    EXPECT_EQ(FindFirstFileX(bad.c_str(), &data), nullptr);
    EXPECT_TRUE(KytFile_Save(Path("gr\xc3\xbc\xc3\x9f").c_str(), "x", 1)); // valid UTF-8 is fine
}

TEST(FileUtf8, Validation)
{
    struct Case {
        const char* text;
        bool valid;
    };
    // Each invalid row breaks a different UTF-8 rule. c0 80 and e0 80 af spell NUL and '/' in more
    // bytes than needed, ed a0 80 is the surrogate U+D800, f4 90 80 80 is U+110000, one past the
    // last code point, and the last two rows end before their final byte.
    const Case cases[] = {
        {"plain", true},
        {"gr\xc3\xbc\xc3\x9f", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc0\x80", false}, // overlong NUL
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false}, // overlong, surrogate
        {"\xf4\x90\x80\x80", false},
        {"\xc3", false}, // above U+10FFFF, cut short
        {"\xe2\x82", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KytFile_IsValidUtf8(c.text), c.valid) << c.text;
    EXPECT_FALSE(KytFile_IsValidUtf8(nullptr));
}

TEST_F(FileTest, MakePathAndRemoveDirectory)
{
    const std::string deep = Path("x/y/z");
    // Creates the missing parents x and x/y as well.
    EXPECT_TRUE(KytFile_MakePath(deep.c_str(), nullptr, false));
    EXPECT_TRUE(KytFile_Exists(deep.c_str()));
    EXPECT_FALSE(KytFile_MakePath(deep.c_str(), nullptr, false)); // existing folder without the skip flag
    EXPECT_TRUE(KytFile_MakePath(deep.c_str(), nullptr, true));

    const uint32_t mode = 0700;
    const std::string priv = Path("p/q");
    // The mode must reach each folder that gets created, so both p and p/q are checked below.
    ASSERT_TRUE(PathMakePathX(priv.c_str(), &mode));
    struct stat st {};
    ASSERT_EQ(stat(Path("p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Write("file", "1");
    EXPECT_FALSE(PathMakePathX(Path("file/sub").c_str(), nullptr)); // a file in the way

    EXPECT_FALSE(RemoveDirectoryX(Path("x/y").c_str())); // not empty
    EXPECT_TRUE(RemoveDirectoryX(deep.c_str()));
    // x/y is empty by now, so the refusal is about its being a folder, not about its contents.
    EXPECT_FALSE(DeleteFileX(Path("x/y").c_str()));
}

TEST_F(FileTest, CountAndFind)
{
    EXPECT_EQ(KytFile_Count(root_.path().c_str()), 0);
    Write("one.txt", "1");
    Write("two.txt", "22");
    Write("three.dat", "333");
    ASSERT_TRUE(PathMakePathX(Path("sub").c_str(), nullptr));
    // Three files and one folder: subfolders count, while "." and ".." do not, as the count of 0
    // for the fresh folder shows.
    EXPECT_EQ(KytFile_Count(root_.path().c_str()), 4);
    EXPECT_EQ(KytFile_Count((root_.path() + "/").c_str()), 4);
    EXPECT_EQ(KytFile_Count(Path("missing").c_str()), 0);
    EXPECT_EQ(KytFile_Count(nullptr), -1);

    // The folder with "/*" and its NUL must fit 512 bytes: 509 characters do, 510 do not.
    std::string longPath(509, 'a');
    longPath[0] = '/';
    EXPECT_EQ(KytFile_Count(longPath.c_str()), 0);
    EXPECT_EQ(KytFile_Count((longPath + "a").c_str()), -1);
    EXPECT_EQ(KytFile_Count((longPath + "/").c_str()), 0); // its own separator takes the place of the added one

    KytFindData data;
    KytFindHandle* handle = FindFirstFileX(Path("*.txt").c_str(), &data);
    ASSERT_NE(handle, nullptr);
    // The first match is delivered by FindFirstFileX itself, so it has to be taken before the loop
    // asks for more. Matches come in no fixed order, hence the set and the size check that depends
    // on the name.
    std::set<std::string> names{data.fileName};
    EXPECT_EQ(data.sizeLow, std::string(data.fileName) == "one.txt" ? 1u : 2u);
    EXPECT_EQ(data.attributes, KYT_FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(data.lastWriteTime.high, 0u);
    while (FindNextFileX(handle, &data))
        names.insert(data.fileName);
    // ENOENT tells the normal end of the matches from a real error; errno has to be read before
    // another call can change it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(names, (std::set<std::string>{"one.txt", "two.txt"}));
    EXPECT_TRUE(FindCloseX(handle));

    // The '?' stands for exactly one character, so s?b finds sub.
    handle = FindFirstFileX(Path("s?b").c_str(), &data);
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(data.fileName, "sub");
    EXPECT_EQ(data.attributes & KYT_FILE_ATTRIBUTE_DIRECTORY, KYT_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(FindNextFileX(handle, &data));
    EXPECT_STREQ(data.fileName, ""); // cleared first
    FindCloseX(handle);

    // No match gives no handle, so there is nothing to close.
    EXPECT_EQ(FindFirstFileX(Path("*.none").c_str(), &data), nullptr);
    EXPECT_EQ(FindFirstFileX(Path("missing/*").c_str(), &data), nullptr);
    EXPECT_EQ(FindFirstFileX(nullptr, &data), nullptr);
    EXPECT_FALSE(FindNextFileX(nullptr, &data));
    EXPECT_FALSE(FindCloseX(nullptr));
}

TEST(FileNames, BaseDirExtension)
{
    struct Case {
        const char* path;
        const char* base;
        const char* dir; // nullptr: none
    };
    // The split is at the last '/'. Whenever Dir has no folder to return, Base hands back the
    // whole path, even for "/a/b/", where one might expect "b".
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b"},
        {"c.txt", "c.txt", nullptr}, // no separator: unchanged
        {"/a/b/", "/a/b/", nullptr}, // separator last: the whole path
        {"/only", "only", ""},       // the only separator first: the empty folder
        {"a\\b/c", "c", "a\\b"},     // a backslash is an ordinary character
        {"dir\\file", "dir\\file", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(KytFile_Base(c.path), c.base);
        char* dir = KytFile_Dir(c.path);
        if (c.dir) {
            ASSERT_NE(dir, nullptr);
            EXPECT_STREQ(dir, c.dir);
        } else {
            EXPECT_EQ(dir, nullptr);
        }
        // Dir returns an allocated string, unlike Base, whose result is not freed; freeing NULL in
        // the rows without a folder does nothing.
        std::free(dir);
    }
    EXPECT_EQ(KytFile_Base(nullptr), nullptr);

    struct Ext {
        const char* path;
        const char* withDot;
        const char* without;
    };
    // The extension starts at the last dot anywhere in the path, so a dot in a folder name counts:
    // "dir.d/file" gives ".d/file". Asked for without its dot, an extension of nothing but the
    // dot, as in "name.", is NULL rather than an empty string.
    const Ext exts[] = {
        {"a/b.tar.gz", ".gz", "gz"},
        {"name.", ".", nullptr},
        {"none", nullptr, nullptr},
        {"dir.d/file", ".d/file", "d/file"}, // separators are not looked at
        {"/home/u/.config/Drex/settings", ".config/Drex/settings", "config/Drex/settings"},
        {"/home/u/config/Drex/settings", nullptr, nullptr},
        {"a.b/c.", ".", nullptr},
        {".hidden", ".hidden", "hidden"},
    };
    for (const Ext& e : exts) {
        SCOPED_TRACE(e.path);
        const char* withDot = KytFile_Extension(e.path, true);
        const char* without = KytFile_Extension(e.path, false);
        if (e.withDot) {
            EXPECT_STREQ(withDot, e.withDot);
        } else {
            EXPECT_EQ(withDot, nullptr);
        }
        if (e.without) {
            EXPECT_STREQ(without, e.without);
        } else {
            EXPECT_EQ(without, nullptr);
        }
    }
}

TEST(FileNames, SanitizeName)
{
    struct Case {
        const char* name;
        char replacement;
        const char* expected;
    };
    // A replacement of 0 selects '_'. In "a:b?." the ':' and the '?' are replaced and the trailing
    // dot is dropped, which gives "a_b_". Trailing dots and spaces go until one character is left,
    // so "..." ends as ".".
    const Case cases[] = {
        {"a:b?.", 0, "a_b_"}, {"<>:\"/\\|?*%", '-', "----------"},     {"report. . ", 0, "report"},
        {"...", 0, "."}, // the first character stays
        {"", 0, ""},          {"plain name.txt", 0, "plain name.txt"},
    };
    for (const Case& c : cases) {
        char* result = KytFile_SanitizeName(c.name, c.replacement);
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, c.expected) << c.name;
        std::free(result);
    }
    EXPECT_EQ(KytFile_SanitizeName(nullptr, 0), nullptr);
}

TEST(FilePath, AppendSeparatorsAndLimits)
{
    struct Case {
        const char* base;
        const char* part;
        const char* expected;
    };
    // Exactly one separator ends up between the two, whether both sides, one or neither brings it.
    // An empty base gets none, so a relative part does not turn into an absolute path.
    const Case cases[] = {
        {"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "b", "b"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.base);
        EXPECT_TRUE(KytPath_Append(buffer, sizeof(buffer), c.part)) << c.base << "+" << c.part;
        EXPECT_STREQ(buffer, c.expected);
    }

    // "ab/cd" is 5 characters: it fits a size of 6, not of 5, and the failure leaves the buffer alone.
    char buffer[KYT_PATH_MAX_SIZE + 1];
    std::strcpy(buffer, "ab");
    EXPECT_FALSE(KytPath_Append(buffer, 5, "cd"));
    EXPECT_STREQ(buffer, "ab");
    EXPECT_TRUE(KytPath_Append(buffer, 6, "cd"));
    EXPECT_STREQ(buffer, "ab/cd");

    // The array really has KYT_PATH_MAX_SIZE + 1 bytes, so the second refusal is due to the limit
    // on the size, not to a wrong size. The limit itself is still allowed.
    EXPECT_FALSE(KytPath_Append(buffer, 0, "x"));
    EXPECT_FALSE(KytPath_Append(buffer, KYT_PATH_MAX_SIZE + 1, "x"));
    EXPECT_TRUE(KytPath_Append(buffer, KYT_PATH_MAX_SIZE, "x"));
    EXPECT_FALSE(KytPath_Append(nullptr, 10, "x"));
    EXPECT_FALSE(KytPath_Append(buffer, 10, nullptr));
}

TEST(FilePath, CombineNeverCutsTheBase)
{
    char buffer[16] = "unchanged";
    EXPECT_TRUE(KytPath_Combine(buffer, sizeof(buffer), "/base", "part"));
    EXPECT_STREQ(buffer, "/base/part");
    // A NULL part is accepted here and copies the base alone, whereas KytPath_Append refuses it.
    EXPECT_TRUE(KytPath_Combine(buffer, sizeof(buffer), "/base", nullptr));
    EXPECT_STREQ(buffer, "/base");
    // A base longer than the buffer fails rather than joining the part to a cut path.
    EXPECT_FALSE(KytPath_Combine(buffer, 8, "/a/longer/base", "x"));
    // The buffer still holds the result of the previous successful call.
    EXPECT_STREQ(buffer, "/base");
    // "/base/much/too/long" is 19 characters and needs 20 bytes with its NUL, more than the 16
    // there are.
    EXPECT_FALSE(KytPath_Combine(buffer, sizeof(buffer), "/base", "much/too/long"));
    EXPECT_STREQ(buffer, "/base");
}

// Remembers the listed variables before each test and puts them back afterwards, because the
// environment belongs to the whole process and a changed HOME would reach later tests.
class FilePathEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : kNames) {
            const char* value = getenv(name);
            // An unset variable is kept as nullopt, apart from an empty one, so that TearDown
            // unsets it instead of leaving it empty.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    // A variable that a test in this fixture changes must be listed here, or its change outlives
    // the test.
    static constexpr const char* kNames[] = {"HOME",           "TMPDIR",          "XDG_DATA_HOME",    "XDG_CONFIG_HOME",
                                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "KYT_FILE_TEST_DIR"};
    // Holds one entry per name in kNames, at the same index.
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(FilePathEnv, CombineEnvAndKnown)
{
    char buffer[KYT_PATH_MAX_SIZE];
    unsetenv("KYT_FILE_TEST_DIR");
    // An unset variable makes the call fail rather than leaving a path with only the part.
    EXPECT_FALSE(KytPath_CombineEnv(buffer, sizeof(buffer), "KYT_FILE_TEST_DIR", "x"));
    setenv("KYT_FILE_TEST_DIR", "/srv/kyt", 1);
    EXPECT_TRUE(KytPath_CombineEnv(buffer, sizeof(buffer), "KYT_FILE_TEST_DIR", "x"));
    EXPECT_STREQ(buffer, "/srv/kyt/x");

    setenv("HOME", "/home/tester", 1);
    setenv("TMPDIR", "/scratch", 1);
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // A relative value is ignored and the default under HOME is used, so the cache row expects
    // /home/tester/.cache. The absolute XDG_CONFIG_HOME above is taken as it is.
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    // The runtime folder has no fallback: unset, it makes the lookup fail, where data falls back
    // to .local/share under HOME.
    unsetenv("XDG_RUNTIME_DIR");
    struct Case {
        int id;
        const char* expected; // nullptr: FALSE
    };
    // The ids 0 and 7 belong to no known folder and have to fail.
    const Case cases[] = {
        {KytKnownPathHome, "/home/tester/Drex"},
        {KytKnownPathTemp, "/scratch/Drex"},
        {KytKnownPathData, "/home/tester/.local/share/Drex"},
        {KytKnownPathConfig, "/cfg/Drex"},
        {KytKnownPathCache, "/home/tester/.cache/Drex"},
        {KytKnownPathRuntime, nullptr},
        {0, nullptr},
        {7, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const bool ok = KytPath_CombineKnown(buffer, sizeof(buffer), c.id, "Drex");
        EXPECT_EQ(ok, c.expected != nullptr);
        if (c.expected) {
            EXPECT_STREQ(buffer, c.expected);
        }
    }
    // Without TMPDIR the temporary folder is /tmp, and a NULL part returns the folder itself.
    unsetenv("TMPDIR");
    EXPECT_TRUE(KytPath_CombineKnown(buffer, sizeof(buffer), KytKnownPathTemp, nullptr));
    EXPECT_STREQ(buffer, "/tmp");
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_TRUE(KytPath_CombineKnown(buffer, sizeof(buffer), KytKnownPathRuntime, "drex"));
    EXPECT_STREQ(buffer, "/run/user/1000/drex");
}

TEST(MachineNames, ComputerNameSizes)
{
    size_t size = 0;
    // Without a buffer and with size 0 the call fails on purpose and stores the required size,
    // which the later calls build on.
    EXPECT_FALSE(GetComputerNameExX(KytComputerNameDnsFullyQualified, nullptr, &size));
    EXPECT_EQ(errno, KYT_ERROR_MORE_DATA);
    ASSERT_GT(size, 1u); // the bytes needed, NUL included

    char name[KYT_COMPUTER_NAME_MAX_CHARS + 1];
    const size_t needed = size;
    // One byte short is the boundary: the name would fit but its NUL would not.
    size = needed - 1;
    EXPECT_FALSE(GetComputerNameExX(KytComputerNameDnsFullyQualified, name, &size));
    EXPECT_EQ(errno, KYT_ERROR_MORE_DATA);

    size = sizeof(name);
    ASSERT_TRUE(GetComputerNameExX(KytComputerNameDnsFullyQualified, name, &size));
    // On success the size still counts the NUL, so a host called "box" gives 4.
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::strlen(name) + 1, size);
    char host[KYT_COMPUTER_NAME_MAX_CHARS + 1] = {};
    // gethostname may leave a cut name without its NUL; the zeroed array and the size one smaller
    // keep the string terminated.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    EXPECT_STREQ(name, host);

    size = sizeof(name);
    ASSERT_TRUE(GetComputerNameExX(KytComputerNameNetBIOS, name, &size));
    // A NetBIOS name has at most 15 characters, and this one is expected without lower-case
    // letters.
    EXPECT_LE(std::strlen(name), 15u);
    for (const char* p = name; *p; ++p)
        EXPECT_FALSE(*p >= 'a' && *p <= 'z');
    size = sizeof(name);
    // The value 42 is no known format, so the call has to refuse it although buffer and size are
    // fine.
    EXPECT_FALSE(GetComputerNameExX(static_cast<KytComputerNameFormat>(42), name, &size));
    EXPECT_FALSE(GetComputerNameExX(KytComputerNameNetBIOS, name, nullptr));
}

TEST(MachineNames, UserName)
{
    char name[256];
    size_t size = sizeof(name);
    ASSERT_TRUE(GetUserNameExX(KytNameSamCompatible, name, &size));
    EXPECT_EQ(std::strlen(name) + 1, size);
    EXPECT_GT(std::strlen(name), 0u);
    // One byte has room for the NUL only, so a user name that is not empty cannot fit.
    size = 1;
    EXPECT_FALSE(GetUserNameExX(KytNameSamCompatible, name, &size));
    EXPECT_EQ(errno, KYT_ERROR_MORE_DATA);
    size = sizeof(name);
    EXPECT_FALSE(GetUserNameExX(KytNameSamCompatible, nullptr, &size)); // a buffer is required
    size = sizeof(name);
    // Only success is checked, since the display name depends on the account that runs the test.
    EXPECT_TRUE(GetUserNameExX(KytNameDisplay, name, &size));
}

} // namespace
