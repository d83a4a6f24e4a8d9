// The system query's program when the application ships none: the exec manager takes it from the helper-package
// repository, fetched from a loopback HTTPS server, checked against its digest and made runnable; a package whose
// digest does not match is never handed out.
#include "channel/exec/exec_manager.h"

#include "binrepo/binary_repo.h"
#include "rtc/webpki.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "utils/event.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Packs one regular file named sondr into a 7z archive at the given path. An ASSERT here leaves
// just this helper, not the test that called it, so the test goes on after a failed write with the
// failure recorded.
void Write7z(const std::string& path, const std::string& contents)
{
    archive* out = archive_write_new();
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(archive_write_set_format_7zip(out), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "sondr");
    archive_entry_set_filetype(entry, AE_IFREG);
    // No execute bit is set in the archive, so running the unpacked file later also proves that
    // the preparation made it runnable.
    archive_entry_set_perm(entry, 0644);
    // The size has to be set before the header is written, because libarchive cuts an entry's data
    // at the declared size.
    archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(out, contents.data(), contents.size()), static_cast<la_ssize_t>(contents.size()));
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_close(out), ARCHIVE_OK);
    archive_write_free(out);
}

} // namespace

TEST(ExecPackage, WithoutAShippedProgramTheRepositorysCheckedOneIsUsed)
{
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    if (std::string(u.machine) != "x86_64")
        GTEST_SKIP() << "the published layout of this test is for x86_64";
    kyt_test::HttpsServer server(KYT_SOURCE_DIR);
    ASSERT_TRUE(server.ok());
    KytWebPki* pki = KytWebPki_Get();
    ASSERT_NE(pki, nullptr);
    const std::string& ca = server.caPem();
    // For PEM input mbedtls wants the terminating zero counted in the length, hence size() + 1. A
    // positive result would mean that some certificates failed to parse.
    ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki), reinterpret_cast<const unsigned char*>(ca.c_str()),
                                     ca.size() + 1),
              0);
    for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
        unsetenv(name);
    kyt_test::TempDir home("kyt_exec_pkg_home");
    kyt_test::TempDir shipped("kyt_exec_pkg_none");
    const char* oldHome = std::getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.path().c_str(), 1);
    KytExecManager_SetPackageFolder(shipped.path().c_str());
    KytBinaryRepo_SetDownloadBase(server.Url("/files").c_str());

    const std::string program = "#!/bin/sh\necho \"query $*\"\n";
    const std::string files = server.folder() + "/files/";
    ASSERT_TRUE(server.PutFile("sondr_latest.txt", "2.0.0-1\n"));
    Write7z(files + "sondr_2.0.0-1_linux_x86_64_sondr.7z", program);
    ASSERT_TRUE(kyt_test::WriteFileText(home.Path("plain"), "not the program"));
    // The digest is taken over the unpacked program, not over the 7z file. Here it covers the text
    // "not the program", so it can't match.
    ASSERT_EQ(kyt_test::RunShell("sha256sum '" + home.Path("plain") + "' > '" + files +
                                 "sondr_2.0.0-1_linux_x86_64_sondr.sha256'"),
              0);

    EXPECT_FALSE(KytExecManager_HasShippedPackage(1));
    EXPECT_TRUE(KytExecManager_HasPackage(1)); // offered: the repository has it for this system
    KytExecManager* manager = KytExecManager_New(false);
    ASSERT_NE(manager, nullptr);
    // The published digest is another file's: nothing to run.
    EXPECT_EQ(KytExecManager_PreparePackage(1, nullptr), -1);
    EXPECT_EQ(KytExecManager_GetBinaryPath(manager, 1), nullptr);

    // The archive stays as it was and just the digest file changes, so success now also shows that
    // the failed attempt left nothing behind that blocks a retry.
    ASSERT_TRUE(kyt_test::WriteFileText(home.Path("plain"), program));
    ASSERT_EQ(kyt_test::RunShell("sha256sum '" + home.Path("plain") + "' > '" + files +
                                 "sondr_2.0.0-1_linux_x86_64_sondr.sha256'"),
              0);
    kyt_event cancel = kyt_event_create(true, false);
    EXPECT_EQ(KytExecManager_PreparePackage(1, cancel), 1);
    kyt_event_close(cancel);
    char* path = KytExecManager_GetBinaryPath(manager, 1);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), home.path() + "/.drex/sondr/2.0.0-1/sondr");
    // The script prints "query " and its arguments, so the argument tables gives "query tables";
    // the shell's $( ) drops the final newline before the comparison.
    EXPECT_EQ(kyt_test::RunShell("test \"$('" + std::string(path) + "' tables)\" = 'query tables'"), 0);
    KytExecManager_FreeBinaryPath(path);
    KytExecManager_Free(manager);

    // The download base, package folder and HOME are process-wide, so they are put back for tests
    // that run later in the same process.
    KytBinaryRepo_SetDownloadBase(nullptr);
    KytExecManager_SetPackageFolder(nullptr);
    setenv("HOME", savedHome.c_str(), 1);
    kyt_test::RunShell("rm -rf '" + home.path() + "/.drex'");
    KytWebPki_Release();
}
