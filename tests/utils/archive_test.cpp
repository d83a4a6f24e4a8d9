/*
 * Checks the archive functions of utils/archive.h with archives that libarchive's own writer
 * produces, so reading is tested against an independent implementation. WriteArchive builds 7z or
 * ZIP files from a list of entries, and the tests load them through KytArchive or the lower-level
 * LzReader. They compare contents, return codes and log lines, and look on disk for files that
 * should or should not exist. The ZIP writer is tested the other way round, by reading its output
 * back through KytArchive. The last test drives the in-memory stream directly and needs no files.
 */
#include "utils/archive.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The format of the contents, chosen apart from the file name. ExtensionChoosesTheReader depends
// on that to put one format under the other's extension.
enum class Kind { SevenZip, Zip };

struct TestEntry {
    std::string name;
    std::string contents;
    unsigned type = AE_IFREG; // AE_IFDIR for a folder, AE_IFLNK with contents as the link target
};

// Writes an archive with libarchive's own writer.
void WriteArchive(const std::string& path, Kind kind, const std::vector<TestEntry>& entries)
{
    archive* out = archive_write_new();
    // An assertion here returns from this helper alone and the calling test goes on, so a writing
    // error usually shows up a second time as a failed load.
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(kind == Kind::SevenZip ? archive_write_set_format_7zip(out) : archive_write_set_format_zip(out),
              ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK) << archive_error_string(out);
    for (const TestEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
        if (e.type == AE_IFLNK)
            archive_entry_set_symlink(entry, e.contents.c_str());
        // The header carries the size, so it must be known before the data is written. Folders and
        // links have no data of their own; a link's contents travel in the header as its target.
        archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.contents.size()) : 0);
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << archive_error_string(out);
        // An empty file is complete with its header.
        if (e.type == AE_IFREG && !e.contents.empty()) {
            ASSERT_EQ(archive_write_data(out, e.contents.data(), e.contents.size()),
                      static_cast<la_ssize_t>(e.contents.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the archive's closing directory, without which the file could not be read
    // back. Its result is therefore checked before the writer is freed.
    ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
    archive_write_free(out);
}

// A missing file reads as an empty string, so tests that care about the difference also ask
// whether the file exists.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces old contents but does not create folders; the parent must exist. The stream closes on
// return, so the file is complete for the next call.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    std::string Path(const std::string& name) const { return dir_.Path(name); }

    kyt_test::TempDir dir_{"kyt_archive"};
};

// The length is given because the bytes start with a zero: built from the bare literal the string
// would be empty. It catches code that treats contents as C strings.
const std::string kBinary("\x00\x01\xff\x00zz", 6);

// One entry for each case that behaves differently: text, a folder, bytes with zeros, and an empty
// file. The reader test counts on there being exactly four, with indexes 0 to 3.
const std::vector<TestEntry> kEntries = {
    {"hello.txt", "hello"},
    {"dir/", "", AE_IFDIR},
    {"dir/inner.bin", kBinary},
    {"empty.txt", ""},
};

TEST_F(ArchiveTest, ReadsAndExtractsEntriesOfBothFormats)
{
    for (const char* file : {"fixture.7z", "fixture.zip"}) {
        SCOPED_TRACE(file);
        const std::string path = Path(file);
        WriteArchive(path, std::strstr(file, ".7z") ? Kind::SevenZip : Kind::Zip, kEntries);
        KytArchive* archive = KytArchive_New();
        ASSERT_NE(archive, nullptr);
        ASSERT_EQ(KytArchive_LoadFile(archive, path.c_str()), 1);

        uint8_t* bytes = nullptr;
        // Returns the size of the entry and hands out a buffer that the caller releases with free.
        ASSERT_EQ(KytArchive_ReadBinary(archive, "dir/inner.bin", &bytes), kBinary.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), kBinary.size()), kBinary);
        std::free(bytes);

        char* text = nullptr;
        // The size includes the added NUL: 5 characters of "hello" give 6. An empty entry
        // therefore gives 1, which keeps it apart from the 0 of a failure.
        ASSERT_EQ(KytArchive_ReadString(archive, "hello.txt", &text), 6u);
        EXPECT_STREQ(text, "hello");
        EXPECT_EQ(text[5], '\0');
        std::free(text);
        ASSERT_EQ(KytArchive_ReadString(archive, "empty.txt", &text), 1u);
        EXPECT_STREQ(text, "");
        std::free(text);

        // Names compare exactly; a missing entry or a folder hands out nothing.
        for (const char* name : {"HELLO.txt", "hello.tx", "missing", "dir/", ""}) {
            // Starts with a pointer that is not null, so the check below proves that the call
            // itself cleared it. The value is never read through or freed.
            bytes = reinterpret_cast<uint8_t*>(&text);
            EXPECT_EQ(KytArchive_ReadBinary(archive, name, &bytes), 0u) << name;
            EXPECT_EQ(bytes, nullptr) << name;
        }

        // Extraction creates or truncates the target.
        const std::string target = Path("out.bin");
        // 100 bytes against the 6 of the entry: if the old file were not truncated, 94 of them
        // would remain and the comparison would fail.
        WriteText(target, std::string(100, 'x'));
        EXPECT_EQ(KytArchive_ExtractFile(archive, "dir/inner.bin", target.c_str()), 1);
        EXPECT_EQ(ReadText(target), kBinary);
        EXPECT_EQ(KytArchive_ExtractFile(archive, "missing", target.c_str()), -1);
        // The parent folders of a given target are not created.
        EXPECT_EQ(KytArchive_ExtractFile(archive, "hello.txt", Path("no/such/folder/x").c_str()), -1);
        KytArchive_Free(archive);
    }
}

// The name is found in the archive, but a folder has no contents to write. The call must fail, log
// the name and leave no empty file at the target.
TEST_F(ArchiveTest, FolderEntryOf7zCannotBeExtracted)
{
    const std::string path = Path("folders.7z");
    WriteArchive(path, Kind::SevenZip, kEntries);
    KytArchive* archive = KytArchive_New();
    ASSERT_EQ(KytArchive_LoadFile(archive, path.c_str()), 1);
    kyt_test::LogCapture log;
    EXPECT_EQ(KytArchive_ExtractFile(archive, "dir/", Path("dir.out").c_str()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "failed to extract dir/"), 1);
    EXPECT_FALSE(fs::exists(Path("dir.out")));
    KytArchive_Free(archive);
}

TEST_F(ArchiveTest, ExtensionChoosesTheReader)
{
    const std::string sevenZip = Path("source.7z");
    const std::string zip = Path("source.zip");
    WriteArchive(sevenZip, Kind::SevenZip, kEntries);
    WriteArchive(zip, Kind::Zip, kEntries);
    struct Case {
        const char* name;
        bool sevenZipReader;
    };
    // The comparison ignores case and looks at the end of the name, so "x.7z.bak" goes to the ZIP
    // reader, as does a name without an extension.
    const Case cases[] = {{"x.7Z", true}, {"x.7z", true}, {"x.zip", false}, {"x", false}, {"x.7z.bak", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reader opens only its own format, so the result shows which one the name chose.
        const std::string asSevenZip = Path(std::string("a/") + c.name);
        const std::string asZip = Path(std::string("b/") + c.name);
        fs::create_directories(dir_.Path("a"));
        fs::create_directories(dir_.Path("b"));
        fs::copy_file(sevenZip, asSevenZip, fs::copy_options::overwrite_existing);
        fs::copy_file(zip, asZip, fs::copy_options::overwrite_existing);
        KytArchive* archive = KytArchive_New();
        kyt_test::LogCapture log;
        EXPECT_EQ(KytArchive_LoadFile(archive, asSevenZip.c_str()), c.sevenZipReader ? 1 : -1);
        // The same object is loaded a second time, so the result must come from this file and not
        // from the earlier load.
        EXPECT_EQ(KytArchive_LoadFile(archive, asZip.c_str()), c.sevenZipReader ? -1 : 1);
        // The two readers word the error differently. The ZIP message goes on after an opening
        // bracket, and the text is matched up to there.
        if (c.sevenZipReader)
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the archive " + asZip + " could not be opened"), 1);
        else
            EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the archive " + asSevenZip + " could not be opened ("), 1);
        KytArchive_Free(archive);
    }
}

TEST_F(ArchiveTest, FailuresWithoutALoadedArchive)
{
    KytArchive* archive = KytArchive_New();
    ASSERT_NE(archive, nullptr);
    {
        // A file that does not exist fails without a log line, unlike one that exists and cannot
        // be read as an archive, which is checked next.
        kyt_test::LogCapture log;
        EXPECT_EQ(KytArchive_LoadFile(archive, Path("missing.zip").c_str()), -1);
        EXPECT_EQ(KytArchive_LoadFile(archive, Path("missing.7z").c_str()), -1);
        EXPECT_TRUE(log.Records().empty());
    }
    WriteText(Path("garbage.zip"), "this is no archive");
    WriteText(Path("garbage.7z"), "this is no archive");
    kyt_test::LogCapture log;
    EXPECT_EQ(KytArchive_LoadFile(archive, Path("garbage.zip").c_str()), -1);
    EXPECT_EQ(KytArchive_LoadFile(archive, Path("garbage.7z").c_str()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the archive " + Path("garbage.7z") + " could not be opened"), 1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the archive " + Path("garbage.zip") + " could not be opened ("), 1);

    uint8_t* bytes = nullptr;
    char* text = nullptr;
    // The object is valid but holds no archive after the failed loads. Reads then give 0 and
    // extraction -1, the same as for a null object.
    EXPECT_EQ(KytArchive_ReadBinary(archive, "hello.txt", &bytes), 0u);
    EXPECT_EQ(KytArchive_ReadString(archive, "hello.txt", &text), 0u);
    EXPECT_EQ(KytArchive_ExtractFile(archive, "hello.txt", Path("t").c_str()), -1);
    EXPECT_EQ(KytArchive_LoadFile(nullptr, Path("garbage.zip").c_str()), -1);
    EXPECT_EQ(KytArchive_ReadBinary(nullptr, "hello.txt", &bytes), 0u);
    EXPECT_EQ(KytArchive_ExtractFile(nullptr, "hello.txt", Path("t").c_str()), -1);
    KytArchive_Free(archive);
    KytArchive_Free(nullptr);
}

TEST_F(ArchiveTest, ZipRefusesInvalidUtf8AndAMissingTarget)
{
    const std::string path = Path("names.zip");
    WriteArchive(path, Kind::Zip, kEntries);
    KytArchive* archive = KytArchive_New();
    ASSERT_EQ(KytArchive_LoadFile(archive, path.c_str()), 1);
    kyt_test::LogCapture log;
    uint8_t* bytes = nullptr;
    // The byte 0xff cannot occur in UTF-8. The name is refused for that reason, with its own log
    // line, and not merely reported as missing.
    EXPECT_EQ(KytArchive_ReadBinary(archive, "hello\xff", &bytes), 0u);
    EXPECT_EQ(KytArchive_ReadBinary(archive, "\xed\xa0\x80", &bytes), 0u); // a lone surrogate
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "filename isn't a valid utf8 string"), 2);
    // These two bytes are an overlong form of the slash, which UTF-8 forbids. The target path is
    // checked as the entry name is, under a separate message.
    EXPECT_EQ(KytArchive_ExtractFile(archive, "hello.txt", (Path("out") + "\xc0\xaf").c_str()), -1);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "outpath isn't a valid utf8 string"), 1);
    // A null target is an error for ZIP; there is no falling back to the entry's own name as with
    // 7z.
    EXPECT_EQ(KytArchive_ExtractFile(archive, "hello.txt", nullptr), -1);
    KytArchive_Free(archive);
}

// Extraction without a target never leaves the current folder, whatever the archive names.
TEST_F(ArchiveTest, ExtractWithoutTargetStaysInTheCurrentFolder)
{
    // The work folder becomes the current one, and "outside" lies next to it. The link inside work
    // leads there, so a name without any ".." can still point out of the folder.
    const fs::path work = dir_.Path("work");
    const fs::path outside = dir_.Path("outside");
    fs::create_directories(work);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, work / "linkdir");
    const std::string absolute = (outside / "absolute").string();
    // The process id keeps the name from meeting an existing file or another run of the tests.
    const std::string etc = "/etc/kyt_archive_test_" + std::to_string(getpid());
    // From the work folder, "../x" and "sub/../../y" both end in the folder above it, and
    // "linkdir/z" ends in outside. The entry "link" is itself a symbolic link to a place outside.
    // The last entry is harmless and shows that the refusals are not general.
    const std::vector<TestEntry> hostile = {
        {"../x", "escape"},        {absolute, "escape"},    {etc, "escape"},
        {"sub/../../y", "escape"}, {"linkdir/z", "escape"}, {"link", (outside / "viaLink").string(), AE_IFLNK},
        {"ok/inside.txt", "fine"},
    };
    for (Kind kind : {Kind::SevenZip, Kind::Zip}) {
        SCOPED_TRACE(kind == Kind::SevenZip ? "7z" : "zip");
        const std::string path = Path(kind == Kind::SevenZip ? "hostile.7z" : "hostile.zip");
        WriteArchive(path, kind, hostile);
        KytArchive* archive = KytArchive_New();
        ASSERT_EQ(KytArchive_LoadFile(archive, path.c_str()), 1);
        // The names survive the round through the archive, so the refusals below are ours.
        uint8_t* bytes = nullptr;
        ASSERT_EQ(KytArchive_ReadBinary(archive, "../x", &bytes), 6u);
        std::free(bytes);

        // The current folder belongs to the whole process and must be put back. The checks up to
        // that point are EXPECT and not ASSERT, because an early return would leave later tests in
        // the wrong folder.
        const fs::path previous = fs::current_path();
        fs::current_path(work);
        for (const TestEntry& e : hostile) {
            if (e.name != "ok/inside.txt") {
                EXPECT_EQ(KytArchive_ExtractFile(archive, e.name.c_str(), nullptr), -1) << e.name;
            }
        }
        // A 7z entry goes to its own name below the current folder; ZIP needs a target.
        EXPECT_EQ(KytArchive_ExtractFile(archive, "ok/inside.txt", nullptr), kind == Kind::SevenZip ? 1 : -1);
        fs::current_path(previous);

        // A return code of -1 does not prove that nothing was written, so each place a name could
        // have led to is checked on disk.
        EXPECT_FALSE(fs::exists(dir_.Path("x")));
        EXPECT_FALSE(fs::exists(dir_.Path("y")));
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_FALSE(fs::exists(outside / "z"));
        EXPECT_FALSE(fs::exists(work / "link"));
        EXPECT_FALSE(fs::exists(etc));
        // Passing an error code keeps the clean-up from throwing when the file is absent, which is
        // the expected case.
        std::error_code ignored;
        fs::remove(etc, ignored);
        if (kind == Kind::SevenZip)
            EXPECT_EQ(ReadText(work / "ok" / "inside.txt"), "fine");
        else
            EXPECT_FALSE(fs::exists(work / "ok" / "inside.txt"));
        // Needed between the rounds: a file left by the 7z round would break the check that ZIP
        // writes nothing here.
        fs::remove_all(work / "ok");
        KytArchive_Free(archive);
    }
}

TEST_F(ArchiveTest, ZipWriterRoundTrip)
{
    const std::string first = Path("first.txt");
    fs::create_directories(dir_.Path("nested"));
    const std::string second = Path("nested/second.bin");
    // One repeated letter compresses very well, which the size check below depends on.
    const std::string compressible(10000, 'a');
    WriteText(first, compressible);
    WriteText(second, kBinary);
    const std::string zip = Path("out.zip");
    WriteText(zip, std::string(50000, 'x')); // truncated by New

    KytZipWriter* writer = KytZipWriter_New(zip.c_str());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(KytZipWriter_WriteFile(writer, first.c_str()), 1);
    EXPECT_EQ(KytZipWriter_WriteFile(writer, second.c_str()), 1);
    {
        kyt_test::LogCapture log;
        // A file that cannot be opened is reported but does not spoil the writer, since finalising
        // still succeeds and both earlier entries can be read back.
        EXPECT_EQ(KytZipWriter_WriteFile(writer, Path("missing").c_str()), -1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the file " + Path("missing") + " could not be opened ("), 1);
    }
    EXPECT_EQ(KytZipWriter_Finalize(writer), 1);
    // Once finalised, the writer refuses further files and a second finalising. It still has to be
    // freed.
    EXPECT_EQ(KytZipWriter_WriteFile(writer, first.c_str()), -1);
    EXPECT_EQ(KytZipWriter_Finalize(writer), -1);
    KytZipWriter_Free(writer);

    // The first local header says deflate (method 8), and the entry is much smaller than its contents.
    const std::string packed = ReadText(zip);
    // A ZIP local header has 30 fixed bytes, so the offsets read below exist.
    ASSERT_GT(packed.size(), 30u);
    EXPECT_EQ(packed.substr(0, 4), std::string("PK\x03\x04", 4));
    // The method is a two-byte little-endian number at offset 8, after the signature, the version
    // and the flags. The casts keep a byte above 127 from turning negative.
    EXPECT_EQ(static_cast<unsigned char>(packed[8]) | (static_cast<unsigned char>(packed[9]) << 8), 8);
    // The whole archive, with both entries and its directory, must stay below 2500 bytes for 10000
    // bytes of input.
    EXPECT_LT(packed.size(), compressible.size() / 4);

    KytArchive* archive = KytArchive_New();
    ASSERT_EQ(KytArchive_LoadFile(archive, zip.c_str()), 1);
    char* text = nullptr;
    ASSERT_EQ(KytArchive_ReadString(archive, "first.txt", &text), compressible.size() + 1);
    EXPECT_EQ(std::string(text), compressible);
    std::free(text);
    uint8_t* bytes = nullptr;
    // The entry is stored under the last part of the path, so "nested/second.bin" on disk becomes
    // "second.bin" and the full path is not found below.
    ASSERT_EQ(KytArchive_ReadBinary(archive, "second.bin", &bytes), kBinary.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), kBinary.size()), kBinary);
    std::free(bytes);
    EXPECT_EQ(KytArchive_ReadBinary(archive, "nested/second.bin", &bytes), 0u);
    KytArchive_Free(archive);
}

// A parent folder that does not exist makes creation fail with a log line and null. The remaining
// calls show that a null path or a null writer gives an error result, and that freeing null does
// nothing.
TEST_F(ArchiveTest, ZipWriterCreateFailure)
{
    const std::string path = Path("no/such/folder/out.zip");
    kyt_test::LogCapture log;
    EXPECT_EQ(KytZipWriter_New(path.c_str()), nullptr);
    EXPECT_EQ(log.Count(KYT_LOG_ERROR, "the file " + path + " could not be created ("), 1);
    EXPECT_EQ(KytZipWriter_New(nullptr), nullptr);
    EXPECT_EQ(KytZipWriter_WriteFile(nullptr, path.c_str()), -1);
    EXPECT_EQ(KytZipWriter_Finalize(nullptr), -1);
    KytZipWriter_Free(nullptr);
}

} // namespace

namespace {

TEST_F(ArchiveTest, SevenZipReaderFindsReadsAndExtractsByIndex)
{
    const std::string path = Path("reader.7z");
    WriteArchive(path, Kind::SevenZip, kEntries);
    LzReader* reader = nullptr;
    ASSERT_EQ(LzReader_Open(&reader, path.c_str()), 0);
    ASSERT_NE(reader, nullptr);

    // The expected extract code is 0 for a file, also for an empty one, and -5 for a folder,
    // although the folder is found by name like the others. The match is exact, so the upper-case
    // name is absent.
    struct Case {
        const char* name;
        bool present;
        int extract; // from ExtractToMemory
        std::string bytes;
    };
    const Case cases[] = {
        {"hello.txt", true, 0, "hello"}, {"dir/", true, -5, ""},    {"dir/inner.bin", true, 0, kBinary},
        {"empty.txt", true, 0, ""},      {"missing", false, 0, ""}, {"HELLO.TXT", false, 0, ""},
    };
    std::set<int> seen; // the writer may store entries in its own order; each name has its own index
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int index = LzReader_FindEntry(reader, c.name);
        if (!c.present) {
            // A name that is not found gives a negative code, so the result must be checked before
            // it is cast to an unsigned index.
            EXPECT_EQ(index, -31);
            continue;
        }
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 4);
        EXPECT_TRUE(seen.insert(index).second);
        // Both outputs start with values no call would produce, so the checks below prove that the
        // reader sets them even for the folder and the empty file.
        uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
        size_t size = 99;
        EXPECT_EQ(LzReader_ExtractToMemory(reader, static_cast<uint32_t>(index), &buffer, &size), c.extract);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), c.bytes);
        // An entry without bytes gives a null buffer, on success as well as on failure. The return
        // code has to tell the two apart; free accepts null.
        EXPECT_EQ(buffer == nullptr, c.bytes.empty());
        std::free(buffer);
    }
    uint8_t* buffer = nullptr;
    size_t size = 0;
    // With four entries the last index is 3, so 4 is the first one out of range.
    EXPECT_EQ(LzReader_ExtractToMemory(reader, 4, &buffer, &size), -5); // past the last entry
    EXPECT_EQ(buffer, nullptr);

    const std::string target = Path("inner.out");
    // Longer than the six bytes extracted into it, so leftovers would show.
    WriteText(target, "previous, longer contents");
    const auto inner = static_cast<uint32_t>(LzReader_FindEntry(reader, "dir/inner.bin"));
    EXPECT_EQ(LzReader_ExtractToFile(reader, inner, target.c_str()), 0);
    EXPECT_EQ(ReadText(target), kBinary); // truncated, then written
    EXPECT_EQ(LzReader_ExtractToFile(reader, static_cast<uint32_t>(LzReader_FindEntry(reader, "dir/")), target.c_str()),
              -5);
    // -30 is the code when the target cannot be opened, different from the -5 for an entry that
    // cannot be extracted.
    EXPECT_EQ(LzReader_ExtractToFile(reader, inner, Path("no/such/folder/f").c_str()), -30);

    // The archive-level operations over the same reader.
    uint8_t* text = nullptr;
    // The last argument asks for a closing NUL, which is counted: five characters give 6.
    EXPECT_EQ(KytLzArchive_Read(reader, "hello.txt", &text, true), 6u);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "hello");
    std::free(text);
    text = nullptr;
    EXPECT_EQ(KytLzArchive_Read(reader, "missing", &text, false), 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(KytLzArchive_Extract(reader, "hello.txt", target.c_str()), 1);
    EXPECT_EQ(ReadText(target), "hello");
    EXPECT_EQ(KytLzArchive_Extract(reader, "missing", target.c_str()), -1);
    {
        kyt_test::LogCapture log;
        EXPECT_EQ(KytLzArchive_Extract(reader, "dir/", target.c_str()), -1);
        EXPECT_EQ(log.Count(KYT_LOG_ERROR, "failed to extract dir/"), 1);
    }
    LzReader_Close(reader);
    LzReader_Close(nullptr);
}

TEST_F(ArchiveTest, SevenZipReaderRefusesBadFilesAndHostileNames)
{
    // Starts as a pointer that is not null, to show that a failed open resets it. A caller can
    // then rely on the pointer as well as on the code.
    LzReader* reader = reinterpret_cast<LzReader*>(1);
    EXPECT_EQ(LzReader_Open(&reader, Path("absent.7z").c_str()), -30);
    EXPECT_EQ(reader, nullptr);
    const std::string junk = Path("junk.7z");
    // The file begins with the genuine 7z signature, so it passes that first test and must be
    // refused for what follows. The code is -11, where a missing file gives -30.
    WriteText(junk, "7z\xbc\xaf\x27\x1c but nothing after the signature");
    EXPECT_EQ(LzReader_Open(&reader, junk.c_str()), -11);
    EXPECT_EQ(reader, nullptr);

    const fs::path work = dir_.Path("work");
    fs::create_directories(work);
    const std::string path = Path("hostile.7z");
    WriteArchive(path, Kind::SevenZip, {{"../escape.txt", "escape"}, {"inside.txt", "fine"}});
    ASSERT_EQ(LzReader_Open(&reader, path.c_str()), 0);
    // Finding a name that leads outside is allowed; the refusal comes at extraction. Both indexes
    // are asserted before the current folder changes, so a failed assertion cannot leave the
    // process in the work folder.
    const int escape = LzReader_FindEntry(reader, "../escape.txt");
    const int inside = LzReader_FindEntry(reader, "inside.txt");
    ASSERT_GE(escape, 0);
    ASSERT_GE(inside, 0);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    // With a null target the entry's own name is used below the current folder. This one would
    // leave it and is refused, while the plain name next to it is written.
    EXPECT_EQ(LzReader_ExtractToFile(reader, static_cast<uint32_t>(escape), nullptr), -30);
    EXPECT_EQ(LzReader_ExtractToFile(reader, static_cast<uint32_t>(inside), nullptr), 0);
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(dir_.Path("escape.txt")));
    EXPECT_EQ(ReadText(work / "inside.txt"), "fine");
    LzReader_Close(reader);
}

TEST(LzMemStreamTest, LookReadSkipAndSeekStayInsideTheRange)
{
    const uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e'};
    LzMemStream stream;
    // The three pointers describe the whole stream: pos moves between start and end, and end lies
    // one past the last byte. The stream refers to the array, which must outlive it.
    stream.start = stream.pos = bytes;
    stream.end = bytes + sizeof(bytes);
    const void* data = nullptr;
    size_t size = 3;
    // Look hands out a pointer into the range itself and does not move the position; Skip below
    // does the moving. The size goes in as the wish and comes out as what is available.
    EXPECT_EQ(stream.Look(&data, &size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(data, bytes);
    EXPECT_EQ(stream.Skip(1), 0);
    // Zeroed and larger than the data, so the four bytes read are followed by a NUL and can be
    // compared as a string.
    char out[8] = {};
    size = sizeof(out);
    EXPECT_EQ(stream.Read(out, &size), 0);
    EXPECT_EQ(size, 4u); // cut to what remains
    EXPECT_STREQ(out, "bcde");
    size = 2;
    // Reading at the end is no error: the code is 0 and the size 0, so a caller must look at the
    // size to notice the end. Skipping there does fail.
    EXPECT_EQ(stream.Read(out, &size), 0);
    EXPECT_EQ(size, 0u); // at the end
    EXPECT_EQ(stream.Skip(1), 1);

    // Origin 0 counts from the start, 1 from the current position and 2 from the end. Another
    // value is refused.
    struct Case {
        int64_t offset;
        int origin;
        int result;
        int64_t position; // from the start after the call
    };
    // The rows build on each other, starting at position 5. Offset 2 from position 1 gives 3, and
    // -1 from the end gives 4. Offset 1 past the end would be 6 and -6 from position 5 would be
    // -1, so both are refused and the position stays at 5.
    const Case cases[] = {
        {1, 0, 0, 1}, {2, 1, 0, 3},  {-1, 2, 0, 4}, {0, 2, 0, 5},
        {1, 2, 1, 5}, {-6, 1, 1, 5}, {0, 3, 1, 5},  {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A copy, because a successful Seek replaces the offset with the new position counted from
        // the start, which is checked below.
        int64_t offset = c.offset;
        EXPECT_EQ(stream.Seek(&offset, c.origin), c.result) << c.offset << "/" << c.origin;
        EXPECT_EQ(stream.pos - stream.start, c.position) << c.offset << "/" << c.origin;
        if (c.result == 0) {
            EXPECT_EQ(offset, c.position);
        }
    }
}

} // namespace
