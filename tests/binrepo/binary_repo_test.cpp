// The helper-package repository against a loopback HTTPS server: the package fetched, checked against its
// published digest (written by sha256sum) and unpacked into the profile folder, refused when tampered with, reused
// when present, and the version and cancel cases.
#include "binrepo/binary_repo.h"

#include "rtc/webpki.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using kyt_test::ReadFileText;
using kyt_test::WriteFileText;

namespace {

// Packed into the archive and later compared byte for byte with the installed file. The shebang
// line lets the first test also run the installed copy through the shell.
constexpr const char* kProgram = "#!/bin/sh\necho sondr \"$@\"\n";
// The served folder is flat: a request for /files/sondr/1.2.3-4/linux/x86_64/sondr.7z is answered
// from files/sondr_1.2.3-4_linux_x86_64_sondr.7z, each slash after /files/ becoming an underscore.
// Files put there must follow that naming or the server will not find them.
constexpr const char* kVersionFolder = "sondr_1.2.3-4_linux_x86_64_";

// lstat does not follow links, so a dangling symlink counts as existing. A failed call of whatever
// kind reads as absent.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Writes a 7z archive with one regular file in it. A failed ASSERT here returns from this helper
// only; the caller carries on with the test marked as failed.
void Write7z(const std::string& path, const std::string& entryName, const std::string& contents)
{
    archive* out = archive_write_new();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(archive_write_set_format_7zip(out), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, entryName.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    // No execute bit is stored, yet the first test expects the installed program to be executable,
    // so that permission has to come from the installing side.
    archive_entry_set_perm(entry, 0644);
    // libarchive needs the size before the header is written, and data beyond the declared size
    // would not be stored.
    archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(out, contents.data(), contents.size()), static_cast<la_ssize_t>(contents.size()));
    archive_entry_free(entry);
    // The 7z writer puts the file together on close, so a write error may surface only here.
    ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
    archive_write_free(out);
}

class BinaryRepoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct utsname u {};
        ASSERT_EQ(::uname(&u), 0);
        if (std::string(u.machine) != "x86_64")
            GTEST_SKIP() << "the published layout of these tests is for x86_64";
        ASSERT_TRUE(server_.ok());
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = server_.caPem();
        // mbedtls recognises PEM text only if the length includes the terminating zero, hence
        // size() + 1. With the server's CA in the shared chain, the loopback certificate can be
        // verified.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        // A proxy set in the environment could divert the loopback requests away from the test
        // server.
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
            unsetenv(name);
        const char* home = std::getenv("HOME");
        savedHome_ = home ? home : "";
        // Must come before a repository is created, since its folder is expected to be .drex under
        // HOME.
        setenv("HOME", home_.path().c_str(), 1);
        KytBinaryRepo_SetDownloadBase(server_.Url("/files").c_str());
        // The version ends in a newline here, while the expected install folder is plain 1.2.3-4,
        // so the reader has to drop it.
        ASSERT_TRUE(server_.PutFile("sondr_latest.txt", "1.2.3-4\n"));
        installFolder_ = home_.path() + "/.drex/sondr/1.2.3-4";
        binary_ = installFolder_ + "/sondr";
    }
    void TearDown() override
    {
        // Release returns the references still held. The loop drops those left by a test that
        // stopped at an ASSERT between Get and Release, so the next test starts with a new
        // repository.
        while (KytBinaryRepo_Release() > 0) {
        }
        KytBinaryRepo_SetDownloadBase(nullptr);
        setenv("HOME", savedHome_.c_str(), 1);
        // TearDown also runs after a skip or a failed ASSERT in SetUp, when pki_ may still be
        // null.
        if (pki_)
            KytWebPki_Release();
        kyt_test::RunShell("rm -rf '" + home_.path() + "/.drex'");
    }
    // The archive holding the program, and the digest sha256sum gives for digestOf (the program by default).
    void Publish(const std::string& program, const std::string* digestOf = nullptr)
    {
        const std::string files = server_.folder() + "/files/";
        Write7z(files + kVersionFolder + "sondr.7z", "sondr", program);
        const std::string plain = scratch_.Path("sondr");
        // The digest covers the unpacked program, not the archive. Passing digestOf leaves the
        // archive intact but publishes a digest that does not match its contents.
        ASSERT_TRUE(WriteFileText(plain, digestOf ? *digestOf : program));
        // sha256sum prints the digest followed by the file's path, so the published file holds
        // more than the hash itself.
        ASSERT_EQ(kyt_test::RunShell("sha256sum '" + plain + "' > '" + files + kVersionFolder + "sondr.sha256'"), 0);
    }
    // One update with a fresh repository, as a new process would run it.
    int UpdateOnce(kyt_event cancel = nullptr)
    {
        KytBinaryRepo* repo = KytBinaryRepo_Get();
        KytBinaryPackage* package = KytBinaryRepo_GetPackage(repo, 1, true);
        // -2 marks a failed lookup, keeping it apart from the -1 of a failed update.
        const int result = package ? KytBinaryPackage_Update(package, cancel) : -2;
        status_ = KytBinaryPackage_GetStatusCode(package);
        // Status and path are read before the release below, as the package belongs to the
        // repository. path_ keeps its earlier value when no path is given.
        char path[512] = {};
        if (package && KytBinaryPackage_GetBinaryPath(package, path, sizeof(path)))
            path_ = path;
        KytBinaryRepo_Release();
        return result;
    }

    kyt_test::HttpsServer server_{KYT_SOURCE_DIR};
    kyt_test::TempDir home_{"kyt_binrepo_home"};
    kyt_test::TempDir scratch_{"kyt_binrepo_scratch"};
    KytWebPki* pki_ = nullptr;
    std::string savedHome_;
    std::string installFolder_;
    std::string binary_;
    std::string path_;
    int32_t status_ = -1;
};

} // namespace

TEST_F(BinaryRepoTest, ThePackageIsFetchedCheckedUnpackedAndThenReused)
{
    Publish(kProgram);
    ASSERT_EQ(UpdateOnce(), 1);
    EXPECT_EQ(status_, KYT_BINARY_STATUS_READY);
    EXPECT_EQ(path_, binary_);
    EXPECT_EQ(ReadFileText(binary_), kProgram);
    EXPECT_EQ(::access(binary_.c_str(), X_OK), 0);
    EXPECT_FALSE(Exists(binary_ + ".part"));
    EXPECT_FALSE(Exists(installFolder_ + "/sondr.7z.part"));
    // The request log covers the whole test, so the counts after the second update include those
    // of the first.
    std::string requests = server_.Requests();
    EXPECT_EQ(Count(requests, "GET /files/sondr/latest.txt"), 1u);
    EXPECT_EQ(Count(requests, "GET /files/sondr/1.2.3-4/linux/x86_64/sondr.7z"), 1u);
    EXPECT_EQ(Count(requests, "GET /files/sondr/1.2.3-4/linux/x86_64/sondr.sha256"), 1u);
    // Runnable as what it is.
    EXPECT_EQ(kyt_test::RunShell("'" + binary_ + "' ok > /dev/null"), 0);

    // A later run finds it and only checks it against the published digest.
    ASSERT_EQ(UpdateOnce(), 1);
    requests = server_.Requests();
    // Still one archive request after two updates, but two digest requests, one for each.
    EXPECT_EQ(Count(requests, "sondr.7z"), 1u);
    EXPECT_EQ(Count(requests, "sondr.sha256"), 2u);
}

TEST_F(BinaryRepoTest, ATamperedPackageIsRefusedAndNothingOfItStays)
{
    const std::string other = "#!/bin/sh\necho other\n";
    // The second case publishes the right digest, only in capitals, and is refused as well: the
    // comparison is case-sensitive.
    const struct {
        const char* what;
        bool upperCase;
    } cases[] = {{"another program's digest", false}, {"the digest in upper case", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(kProgram, c.upperCase ? nullptr : &other);
        if (c.upperCase) {
            const std::string digestFile = server_.folder() + "/files/" + kVersionFolder + "sondr.sha256";
            // The result goes through a second file because redirecting straight onto the input
            // would empty it before tr reads it.
            ASSERT_EQ(kyt_test::RunShell("tr a-f A-F < '" + digestFile + "' > '" + digestFile + ".u' && mv '" +
                                         digestFile + ".u' '" + digestFile + "'"),
                      0);
        }
        EXPECT_EQ(UpdateOnce(), -1);
        EXPECT_EQ(status_, KYT_BINARY_STATUS_FAILED);
        EXPECT_FALSE(Exists(binary_));
        EXPECT_FALSE(Exists(binary_ + ".part"));
    }
    // A stale program from an earlier run is replaced once.
    Publish(kProgram);
    // The stale file fails the digest check, and the same update then fetches the archive and
    // still returns 1.
    ASSERT_TRUE(WriteFileText(binary_, "stale"));
    ASSERT_EQ(UpdateOnce(), 1);
    EXPECT_EQ(ReadFileText(binary_), kProgram);
}

TEST_F(BinaryRepoTest, ErrorRepliesAndVersionsThatAreNotOne)
{
    kyt_test::LogCapture log;
    // The first two texts do not have the 1.2.3-4 form. 0.9.0-1 does, yet Init still fails,
    // without the download warning.
    const struct {
        const char* latest; // null: no latest.txt at all (404)
        bool logged;
    } cases[] = {{"1.2.3", true}, {"1.2.3-4 trailing", true}, {"0.9.0-1", false}, {nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latest ? c.latest : "(404)");
        const std::string latest = server_.folder() + "/files/sondr_latest.txt";
        if (c.latest)
            ASSERT_TRUE(WriteFileText(latest, c.latest));
        else
            ::unlink(latest.c_str());
        // Cleared for each case, so the count below cannot include a warning from the previous
        // one.
        log.Clear();
        KytBinaryRepo* repo = KytBinaryRepo_Get();
        KytBinaryPackage* package = KytBinaryRepo_GetPackage(repo, 1, false);
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(KytBinaryPackage_Init(package, true), -1);
        EXPECT_EQ(log.Count(KYT_LOG_WARN, "failed to download package version (sondr)"), c.logged ? 1 : 0);
        char path[512];
        EXPECT_FALSE(KytBinaryPackage_GetBinaryPath(package, path, sizeof(path)));
        KytBinaryRepo_Release();
    }
    // The archive answered with an error status: a failure, and nothing is stored.
    ASSERT_TRUE(WriteFileText(server_.folder() + "/files/sondr_latest.txt", "1.2.3-4"));
    EXPECT_EQ(UpdateOnce(), -1);
    EXPECT_FALSE(Exists(installFolder_ + "/sondr.7z"));
    EXPECT_FALSE(Exists(installFolder_ + "/sondr.7z.part"));
    EXPECT_FALSE(Exists(binary_));
}

TEST_F(BinaryRepoTest, TheTableTheLookupAndTheCancel)
{
    EXPECT_TRUE(KytBinaryRepo_HasPackage(1));
    EXPECT_FALSE(KytBinaryRepo_HasPackage(2));
    EXPECT_EQ(KytBinaryRepo_GetPackage(nullptr, 1, false), nullptr);
    KytBinaryRepo* repo = KytBinaryRepo_Get();
    ASSERT_NE(repo, nullptr);
    EXPECT_EQ(std::string(KytBinaryRepo_GetFolder(repo)), home_.path() + "/.drex");
    EXPECT_EQ(KytBinaryRepo_GetPackage(repo, 2, false), nullptr);
    KytBinaryPackage* a = KytBinaryRepo_GetPackage(repo, 1, false);
    // A repeated lookup returns the same object, so callers share one package per repository.
    EXPECT_EQ(KytBinaryRepo_GetPackage(repo, 1, false), a);
    EXPECT_EQ(KytBinaryPackage_GetStatus(a), -1);
    // Dropped first so that UpdateOnce begins with a fresh repository; the pointer a must not be
    // used after this.
    KytBinaryRepo_Release();

    Publish(kProgram);
    kyt_event cancel = kyt_event_create(true, true);
    ASSERT_NE(cancel, nullptr);
    // A valid package is published, so the failure can only come from the cancel event. It stays
    // open until the update has returned.
    EXPECT_EQ(UpdateOnce(cancel), -1);
    kyt_event_close(cancel);
    // Only the archive request is ruled out; fetching the version before the cancel is noticed
    // would not fail the test.
    EXPECT_EQ(Count(server_.Requests(), "sondr.7z"), 0u);
    EXPECT_FALSE(Exists(binary_));
}
