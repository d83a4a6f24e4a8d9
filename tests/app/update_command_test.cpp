// The real `drexkyt install` and `drexkyt uninstall` against a loopback web server and the stand-in package tool,
// configured as a machine would be: the machine's settings file names the servers, the tool and the publisher's
// key, and the web trust store takes the server's test CA from DREX_TRUSTED_CA_FILE.
#include "app/startup.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "update_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

using kyt_test::ReadFileText;
using kyt_test::WriteFileText;

namespace {

struct CommandRun {
    int exitCode = -1;
    std::string out; // standard output and error together
};

class UpdateCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct utsname u {};
        ASSERT_EQ(::uname(&u), 0);
        // Becomes the suffix of the package's file name. Every machine name other than x86_64
        // counts as x86, so the suffix is always one of two.
        arch_ = std::string(u.machine) == "x86_64" ? "x64" : "x86";
        ASSERT_TRUE(server_.ok());
        ASSERT_TRUE(kyt_update_test::MakePublisherKey(dir_.path()));
        ASSERT_TRUE(kyt_update_test::WriteStandInInstaller(tool_));
        ASSERT_TRUE(WriteFileText(dir_.Path("ca.pem"), server_.caPem()));
        ASSERT_EQ(::mkdir(dir_.Path("system").c_str(), 0700), 0);
        // The JSON is joined by hand without escaping, so the temporary path must hold no quote or
        // backslash.
        ASSERT_TRUE(WriteFileText(dir_.Path("system/DrexKyt.cfg"),
                                  "{\"UpdateServerUrl\": \"" + server_.Url("/files") + "\", \"DownloadServerUrl\": \"" +
                                      server_.Url("/files") + "\", \"UpdateInstaller\": \"" + tool_ +
                                      "\", \"UpdatePublisherKey\": \"" + dir_.Path("pub.pem") + "\"}"));
        // This version must match the one in the package name that Publish builds, and the one
        // expected in the log.
        ASSERT_TRUE(server_.PutFile("products.htm", "Drex.Version=2020.3.1.7\r\n"));
    }
    void Publish(bool tamper)
    {
        const std::string local = dir_.Path("pkg.deb");
        ASSERT_TRUE(WriteFileText(local, "package bytes"));
        // The signature is always made over the good bytes. With tamper set, only the served
        // package differs, so a genuine signature meets the wrong content.
        ASSERT_TRUE(kyt_update_test::SignFile(dir_.Path("key.pem"), local, local + ".sig"));
        const std::string remote = "download_Drex_2020.3.1.7_DrexKyt-2020.3.1.7-" + arch_ + ".deb";
        ASSERT_TRUE(server_.PutFile(remote, tamper ? "tampered bytes" : "package bytes"));
        ASSERT_TRUE(server_.PutFile(remote + ".sig", ReadFileText(local + ".sig")));
    }
    CommandRun Drexkyt(const char* command) const
    {
        // Proxy variables are dropped so that requests go straight to the loopback server, and
        // standard input is empty so that a prompt cannot hang the test. The single quotes hold
        // only while no path contains one.
        const std::string line = "env -u DISPLAY -u all_proxy -u https_proxy -u http_proxy DREX_DATA_PATH='" +
                                 dir_.Path("data") + "' DREX_SYSTEM_PATH='" + dir_.Path("system") +
                                 "' DREX_TRUSTED_CA_FILE='" + dir_.Path("ca.pem") + "' '" + KYT_DREXKYT + "' " +
                                 command + " 2>&1 </dev/null";
        CommandRun run;
        FILE* p = ::popen(line.c_str(), "r");
        if (!p)
            return run;
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), p))
            run.out += buffer;
        const int status = ::pclose(p);
        // pclose returns a wait status, not the exit code: an exit with 2 arrives as 512 on Linux.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }
    std::string ToolLog() const { return ReadFileText(tool_ + ".log"); }
    void ClearToolLog() const { ::unlink((tool_ + ".log").c_str()); }

    kyt_test::HttpsServer server_{KYT_SOURCE_DIR};
    kyt_test::TempDir dir_{"drexkyt_update"};
    // Initialised from dir_, so it must stay declared after it.
    std::string tool_ = dir_.Path("dpkg");
    std::string arch_;
};

} // namespace

TEST_F(UpdateCommand, InstallRunsThePackageToolOnTheCheckedPackage)
{
    Publish(false);
    CommandRun run = Drexkyt("install");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("drexkyt install: done"), std::string::npos) << run.out;
    const std::string target = dir_.Path("data") + "/updates/update.deb";
    EXPECT_EQ(ToolLog(), "-s drexkyt\n-i " + target + "\n");
    EXPECT_EQ(ReadFileText(target), "package bytes");
    const std::string log = ReadFileText(dir_.Path("data") + "/logs/DrexKyt.log");
    EXPECT_NE(log.find("updating to version 2020.3.1.7"), std::string::npos) << log;
    EXPECT_NE(log.find("install finished with error code: 0"), std::string::npos) << log;

    // The installer's failure is the command's.
    ClearToolLog();
    ASSERT_TRUE(WriteFileText(tool_ + ".code", "2"));
    run = Drexkyt("install");
    // The tool's own code 2 appears only in the message; the command exits with its general
    // failure code.
    EXPECT_EQ(run.exitCode, DREXKYT_EXIT_FAILURE) << run.out;
    EXPECT_NE(run.out.find("drexkyt install: installation failed: Failed to install (exit code 2)"), std::string::npos)
        << run.out;
    EXPECT_NE(ReadFileText(dir_.Path("data") + "/logs/DrexKyt.log").find("installation failed: Failed to install"),
              std::string::npos);
}

TEST_F(UpdateCommand, InstallRefusesATamperedPackage)
{
    Publish(true);
    const CommandRun run = Drexkyt("install");
    EXPECT_EQ(run.exitCode, DREXKYT_EXIT_FAILURE) << run.out;
    EXPECT_NE(run.out.find("installation failed: Package verification failed"), std::string::npos) << run.out;
    EXPECT_EQ(ToolLog().find("-i"), std::string::npos);
    struct stat st {};
    // A refused package must not be left under the name the installer would be given.
    EXPECT_NE(::stat((dir_.Path("data") + "/updates/update.deb").c_str(), &st), 0);
}

TEST_F(UpdateCommand, UninstallRemovesTheInstalledProduct)
{
    CommandRun run = Drexkyt("uninstall");
    EXPECT_EQ(run.exitCode, DREXKYT_EXIT_FAILURE) << run.out;
    EXPECT_NE(run.out.find("drexkyt uninstall: uninstall failed: Product is not installed"), std::string::npos)
        << run.out;
    // With no ".status" file the query finds nothing, and no removal may follow it.
    EXPECT_EQ(ToolLog(), "-s drexkyt\n");

    ClearToolLog();
    ASSERT_TRUE(WriteFileText(tool_ + ".status", "Package: drexkyt\nStatus: install ok installed\nVersion: 2020.2.3.0\n"));
    run = Drexkyt("uninstall");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ToolLog(), "-s drexkyt\n-r drexkyt\n");
    EXPECT_NE(ReadFileText(dir_.Path("data") + "/logs/DrexKyt.log").find("uninstalling version 2020.2.3.0"),
              std::string::npos);
}
