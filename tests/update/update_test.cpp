/*
 * Tests the updater from its separate steps up to whole runs. The first tests feed fixed inputs to
 * version parsing, package naming and the judging of exit codes; the next ones run a script as the
 * package tool and delete files in a temporary folder. The UpdateRun fixture joins these with a
 * loopback HTTPS server and a fresh key pair. Its tests publish or place a package, call the
 * updater, and read the outcome from the returned status, the tool's log, the working folder and
 * the captured log lines. A Status is empty on success, so one that tests true is an error.
 */
#include "update/update.h"

#include "update/fs_util.h"
#include "update/install.h"
#include "update/version.h"
#include "update_fixture.h"

#include "rtc/webpki.h"
#include "support/facade_capture.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using namespace kyt_update;
using kyt_test::ReadFileText;
using kyt_test::WriteFileText;

namespace {

// lstat looks at the name itself and doesn't follow a link, so the clean-up test can check a
// symbolic link apart from the file it points to.
bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The package name depends on the machine that runs the tests, so its architecture word is asked
// for here instead of being fixed. The result can be null; SetUp checks that before it builds a
// name from it.
const char* ThisArch()
{
    return version::ArchitectureWord(version::OsBitness());
}

} // namespace

TEST(UpdateVersion, ThePublishedVersionIsFoundAsThePatternFindsIt)
{
    // A match needs four numbers and three separators. The seven characters of 1234567 just
    // suffice: 2, 4 and 6 serve as separators, which leaves 1.3.5.7. A line break doesn't count as
    // a separator, and the dot in the prefix is literal. 4294967295 is the largest unsigned 32-bit
    // value and is accepted; 12345678901 matches the pattern but doesn't fit, hence Parse and not
    // InvalidRemoteVersion.
    const struct {
        std::string page;
        UpdateErrorKind kind; // Io stands for success here
        std::string expected; // the version text or the message
    } cases[] = {
        {"<p>Drex.Version=2020.3.1.7</p>", UpdateErrorKind::Io, "2020.3.1.7"},
        {"x\r\nDrex.Version=2020.3.1.7\r\nDrex.Version=1.1.1.1", UpdateErrorKind::Io, "2020.3.1.7"},
        // Any one character separates the numbers; greedy digits backtrack.
        {"Drex.Version=1a2b3c4", UpdateErrorKind::Io, "1.2.3.4"},
        {"Drex.Version=1234567", UpdateErrorKind::Io, "1.3.5.7"},
        {"Drex.Version=1.2.3", UpdateErrorKind::InvalidRemoteVersion,
         "Invalid remote version: cannot parse version from the remote"},
        {"Drex.Version=1.2\n3.4", UpdateErrorKind::InvalidRemoteVersion,
         "Invalid remote version: cannot parse version from the remote"},
        {"DrexXVersion=1.2.3.4", UpdateErrorKind::InvalidRemoteVersion,
         "Invalid remote version: cannot parse version from the remote"},
        {"", UpdateErrorKind::InvalidRemoteVersion, "Invalid remote version: cannot parse version from the remote"},
        {"Drex.Version=12345678901.1.1.1", UpdateErrorKind::Parse, "Parse error: number too large to fit in target type"},
        {"Drex.Version=4294967295.0.0.4294967295", UpdateErrorKind::Io, "4294967295.0.0.4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        version::Version v;
        const Status error = version::ParseRemoteVersion(c.page, &v);
        if (c.kind == UpdateErrorKind::Io) {
            ASSERT_FALSE(error) << error->Message();
            EXPECT_EQ(v.Text(), c.expected);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind, c.kind);
            EXPECT_EQ(error->Message(), c.expected);
        }
    }
    // A page of digits alone ends within the matching budget.
    version::Version v;
    // Greedy matching leaves nearly all of the 200000 digits to the first number, far more than
    // fits, so an error is expected. Its kind is left open.
    EXPECT_TRUE(version::ParseRemoteVersion("Drex.Version=" + std::string(200000, '7'), &v));
}

TEST(UpdateVersion, PackageNamesAndAddresses)
{
    const version::Version v{2020, 3, 1, 7};
    EXPECT_EQ(version::PackageFileName(v, version::Bitness::Bits64), "DrexKyt-2020.3.1.7-x64.deb");
    EXPECT_EQ(version::PackageFileName(v, version::Bitness::Bits32), "DrexKyt-2020.3.1.7-x86.deb");
    std::string url;
    ASSERT_FALSE(version::PackageUrl("https://download.example", v, version::Bitness::Bits64, &url));
    EXPECT_EQ(url, "https://download.example/download/Drex/2020.3.1.7/DrexKyt-2020.3.1.7-x64.deb");
    // Without a known bitness there is no architecture word for the file name, so the call fails
    // even though the base address is good.
    Status e = version::PackageUrl("https://download.example", v, version::Bitness::Unknown, &url);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Message(), "Unknown OS bitness");
    // The download base can come from the settings file, so an unusable one has to end as a Url
    // error: an empty text, one without a scheme, a file address, and a host with a space in it.
    for (const char* bad : {"", "not a url", "file:///tmp", "https://exa mple"}) {
        SCOPED_TRACE(bad);
        e = version::PackageUrl(bad, v, version::Bitness::Bits64, &url);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, UpdateErrorKind::Url);
    }
    // Only the width counts here, so aarch64 gives Bits64 just as x86_64 does. An unfamiliar or
    // empty machine name gives Unknown and not a default width.
    const struct {
        const char* machine;
        version::Bitness bitness;
    } machines[] = {{"x86_64", version::Bitness::Bits64},
                    {"i686", version::Bitness::Bits32},
                    {"i386", version::Bitness::Bits32},
                    {"aarch64", version::Bitness::Bits64},
                    {"mips", version::Bitness::Unknown},
                    {"", version::Bitness::Unknown}};
    for (const auto& m : machines)
        EXPECT_EQ(version::BitnessOfMachine(m.machine), m.bitness) << m.machine;
}

TEST(UpdateInstall, OutcomesOfThePackageTool)
{
    using install::ExitMeaning;
    using install::ProcessOutcome;
    // The rows are filled by position, so a change to the field order of ProcessOutcome must be
    // followed here. The last three rows carry exit code 0 without a real exit behind it; they
    // must come out as Unknown, which shows that Classify can't go by the number alone.
    const struct {
        ProcessOutcome outcome;
        ExitMeaning meaning;
    } cases[] = {
        {{true, 0, true, 0, 0, false, {}}, ExitMeaning::Success},
        {{true, 0, true, 3010, 0, false, {}}, ExitMeaning::SuccessRestartRequired},
        {{true, 0, true, 1641, 0, false, {}}, ExitMeaning::SuccessRestartRequired},
        {{true, 0, true, 1, 0, false, {}}, ExitMeaning::Failed},
        {{true, 0, true, 255, 0, false, {}}, ExitMeaning::Failed},
        {{true, 0, false, 0, 9, false, {}}, ExitMeaning::Unknown},  // ended by a signal
        {{true, 0, false, 0, 0, true, {}}, ExitMeaning::Unknown},   // its end could not be read
        {{false, 2, false, 0, 0, false, {}}, ExitMeaning::Unknown}, // never started
    };
    for (const auto& c : cases)
        EXPECT_EQ(install::Classify(c.outcome), c.meaning) << c.outcome.exitCode << " " << c.outcome.signal;
    // An unknown outcome is a failure, never a success.
    const Status unknown = install::CheckOutcome(cases[5].outcome, "install");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, UpdateErrorKind::InstallFailed);
    // Row 1 is exit code 3010: a required restart still counts as installed, so no error comes
    // back. Both checks pick their row by index, so a row inserted above them would change what
    // they test.
    EXPECT_FALSE(install::CheckOutcome(cases[1].outcome, "install"));

    // Being installed takes both the full "install ok installed" status and a version. The lines
    // may come in either order and may end in CRLF. A removed package whose configuration files
    // remain still reports a version but counts as not installed, and so does an installed status
    // without a version line.
    const struct {
        const char* text;
        bool installed;
        const char* version;
    } status[] = {
        {"Package: drexkyt\nStatus: install ok installed\nVersion: 2020.2.3.0\n", true, "2020.2.3.0"},
        {"Package: drexkyt\r\nVersion: 1.0\r\nStatus: install ok installed\r\n", true, "1.0"},
        {"Package: drexkyt\nStatus: deinstall ok config-files\nVersion: 2020.2.3.0\n", false, ""},
        {"Status: install ok installed\n", false, ""},
        {"", false, ""},
    };
    for (const auto& s : status) {
        std::string v;
        EXPECT_EQ(install::ParseStatusText(s.text, &v), s.installed) << s.text;
        if (s.installed) {
            EXPECT_EQ(v, s.version);
        }
    }
}

TEST(UpdateInstall, TheStandInToolIsRunWithItsArgumentsAndItsExitCodeJudged)
{
    kyt_test::TempDir dir("kyt_update_tool");
    const std::string tool = dir.Path("dpkg");
    ASSERT_TRUE(kyt_update_test::WriteStandInInstaller(tool));
    const std::string package = dir.Path("a b.deb");
    const struct {
        const char* code; // what the tool exits with
        bool ok;
        const char* detail;
    } cases[] = {
        {"0", true, ""},
        {"1", false, "Failed to install (exit code 1)"},
        {"100", false, "Failed to install (exit code 100)"},
        {"kill", false, "Failed to install (the installer was ended by signal 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The script reads its code file at each run, so rewriting that file is enough to change
        // the next exit. It appends to its log, so the old log has to go before the run or the
        // exact comparison below would see earlier cases too.
        ASSERT_TRUE(WriteFileText(tool + ".code", c.code));
        ::unlink((tool + ".log").c_str());
        const Status error = install::InstallPackage(tool, package);
        EXPECT_EQ(!error, c.ok);
        if (error) {
            EXPECT_EQ(error->Detail(), c.detail);
        }
        // Checked for the failing cases as well: the script logs its arguments before it exits or
        // kills itself.
        EXPECT_EQ(ReadFileText(tool + ".log"), "-i " + package + "\n");
    }
    // A tool that can't be started is reported as SubprocessFailed, which keeps it apart from a
    // tool that ran and refused the package.
    const Status missing = install::InstallPackage(dir.Path("none"), package);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, UpdateErrorKind::SubprocessFailed);
}

TEST(UpdateFsUtil, AMarkedFileGoesAtTheNextStartAndNothingElse)
{
    kyt_test::TempDir dir("kyt_update_fs");
    const std::string target = dir.Path("update.deb");
    ASSERT_TRUE(WriteFileText(target, "package"));
    ASSERT_TRUE(WriteFileText(dir.Path("keep"), "x"));
    ASSERT_TRUE(WriteFileText(dir.Path("outside"), "x"));
    ASSERT_EQ(::symlink(dir.Path("outside").c_str(), dir.Path("link").c_str()), 0);
    // Marking deletes nothing yet. It records the file in a list in the same folder, and
    // remove_pending_files works through that list later.
    EXPECT_FALSE(fs_util::remove_file_after_reboot(target));
    EXPECT_TRUE(Exists(target));
    // A list written by someone else cannot reach past the folder nor follow a link.
    const std::string list = dir.Path(fs_util::PENDING_LIST);
    // The added entries try a parent path, an absolute path, a symbolic link and the folder
    // itself. Of the five entries only update.deb may be deleted, hence the count of 1 below.
    ASSERT_TRUE(WriteFileText(list, ReadFileText(list) + "../x\n/etc/passwd\nlink\n.\n"));
    EXPECT_EQ(fs_util::remove_pending_files(dir.path()), 1);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(list));
    EXPECT_TRUE(Exists(dir.Path("keep")));
    EXPECT_TRUE(Exists(dir.Path("outside")));
    EXPECT_TRUE(Exists(dir.Path("link")));
    // The first pass also deleted the list, so a second one finds nothing to do and returns 0.
    EXPECT_EQ(fs_util::remove_pending_files(dir.path()), 0);
    // The explicit length keeps the zero byte inside the string; built from the literal alone, it
    // would end after "a". Here the result holds the message text itself.
    const auto bad = fs_util::remove_file_after_reboot(std::string("a\0b", 3));
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, "Path can't be converted to wide string");
}

// The whole update against a loopback web server with the stand-in package tool.
class UpdateRun : public ::testing::Test {
protected:
    // Order matters: the server must be up before its certificate and addresses are used, and the
    // key pair and tool must exist before the configuration points at them. Assertions stop the
    // set-up at the first failure, so a test body doesn't run on a half-built fixture.
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok());
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = server_.caPem();
        // The server's own CA is added to the chain of the shared WebPki object so that its
        // certificate can be verified. For PEM input mbedtls wants the terminating zero counted in
        // the length, hence size() + 1.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        // A proxy inherited from the environment could draw the loopback requests away from the
        // test server.
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
            unsetenv(name);
        ASSERT_TRUE(kyt_update_test::MakePublisherKey(dir_.path()));
        ASSERT_TRUE(kyt_update_test::WriteStandInInstaller(tool_));
        ASSERT_EQ(::mkdir(work_.c_str(), 0700), 0);
        ASSERT_NE(ThisArch(), nullptr);
        config_.webHost = server_.Url("/files");
        config_.downloadBase = server_.Url("/files");
        config_.installer = tool_;
        config_.publisherKey = dir_.Path("pub.pem");
        // The version on this page decides which package is asked for, so it must agree with name_
        // and with the remote name built in Publish.
        ASSERT_TRUE(server_.PutFile("products.htm", "<html>Drex.Version=2020.3.1.7\r\n</html>"));
        name_ = std::string("DrexKyt-2020.3.1.7-") + ThisArch() + ".deb";
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when pki_ may still be null. The release pairs
        // with the KytWebPki_Get there.
        if (pki_)
            KytWebPki_Release();
    }
    // Puts the package on the server, signed; a tampered one is changed after signing.
    void Publish(const std::string& content, bool tamper)
    {
        const std::string local = dir_.Path("pkg.deb");
        ASSERT_TRUE(WriteFileText(local, content));
        ASSERT_TRUE(kyt_update_test::SignFile(dir_.Path("key.pem"), local, local + ".sig"));
        // The server keeps its files flat, with underscores for the slashes of the address: a
        // request for /files/download/Drex/2020.3.1.7/<name> is answered from
        // download_Drex_2020.3.1.7_<name>.
        const std::string remote = "download_Drex_2020.3.1.7_" + name_;
        // The signature covers the local content. A tampered "the package" is served as "the
        // package!", so it arrives intact but no longer matches its signature.
        ASSERT_TRUE(server_.PutFile(remote, tamper ? content + "!" : content));
        ASSERT_TRUE(server_.PutFile(remote + ".sig", ReadFileText(local + ".sig")));
    }
    std::string ToolLog() const { return ReadFileText(tool_ + ".log"); }

    kyt_test::HttpsServer server_{KYT_SOURCE_DIR};
    kyt_test::TempDir dir_{"kyt_update_run"};
    KytWebPki* pki_ = nullptr;
    // Members are initialised in the order of their declaration, so dir_ must stay above tool_ and
    // work_, which take their paths from it.
    std::string tool_ = dir_.Path("dpkg");
    std::string work_ = dir_.Path("updates");
    std::string name_;
    version::UpdateConfig config_;
};

TEST_F(UpdateRun, ADownloadedPackageIsCheckedPlacedInstalledAndMarked)
{
    Publish("the package", false);
    // The tool prints this text when asked with "-s", which lets the updater learn the installed
    // version before it downloads.
    ASSERT_TRUE(WriteFileText(tool_ + ".status", "Status: install ok installed\nVersion: 2020.2.3.0\n"));
    const Status error = update::update(work_, config_);
    ASSERT_FALSE(error) << error->Detail();
    const std::string target = work_ + "/update.deb";
    EXPECT_EQ(ReadFileText(target), "the package");
    // The .part name must be gone after a successful run, leaving the package under its final name
    // alone.
    EXPECT_FALSE(Exists(target + ".part"));
    EXPECT_EQ(ToolLog(), "-s drexkyt\n-i " + target + "\n"); // the user agent's version, then the run
    // The list holds the bare file name, the form in which the next clean-up accepts an entry.
    EXPECT_EQ(ReadFileText(work_ + "/" + fs_util::PENDING_LIST), "update.deb\n");
    const std::string requests = server_.Requests();
    EXPECT_NE(requests.find("GET /files/products.htm"), std::string::npos);
    EXPECT_NE(requests.find("GET /files/download/Drex/2020.3.1.7/" + name_ + ".sig"), std::string::npos);
}

TEST_F(UpdateRun, APackageThatFailsItsCheckOrItsDownloadIsNeverRun)
{
    const struct {
        const char* what;
        bool tamper;
        bool errorStatus;
        bool noSignature;
        UpdateErrorKind kind;
    } cases[] = {
        {"tampered", true, false, false, UpdateErrorKind::Unverified},
        {"error status", false, true, false, UpdateErrorKind::Http},
        {"no signature", false, false, true, UpdateErrorKind::Unverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Publishing again in each case restores the package and signature that the case before
        // may have changed or removed.
        Publish("the package", c.tamper);
        version::UpdateConfig config = config_;
        // Only the download address is changed. The version page still loads, so the failure comes
        // from fetching the package.
        if (c.errorStatus)
            config.downloadBase = server_.Url("/status/500");
        if (c.noSignature)
            ::unlink((server_.folder() + "/files/download_Drex_2020.3.1.7_" + name_ + ".sig").c_str());
        ::unlink((tool_ + ".log").c_str());
        const Status error = update::update(work_, config);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.kind) << error->Detail();
        // The log may hold the "-s" query, so the check looks for an install call and doesn't ask
        // for an empty log.
        EXPECT_EQ(ToolLog().find("-i"), std::string::npos);
        EXPECT_FALSE(Exists(work_ + "/update.deb"));
        EXPECT_FALSE(Exists(work_ + "/update.deb.part"));
    }
    // Without the publisher's key nothing verifies.
    Publish("the package", false);
    // The package and its signature are good this time, so the refusal is due to the key file
    // alone.
    config_.publisherKey = dir_.Path("missing.pem");
    const Status error = update::update(work_, config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, UpdateErrorKind::Unverified);
}

TEST_F(UpdateRun, ALocalPackageIsCheckedLikeADownloadedOne)
{
    // The presence of this folder makes update take the package from it instead of the server. An
    // empty folder is therefore an error and not a reason to fall back to a download.
    const std::string local = work_ + "/local_deb";
    ASSERT_EQ(::mkdir(local.c_str(), 0700), 0);
    // No matching file: an I/O error, and nothing is downloaded.
    Status error = update::update(work_, config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, UpdateErrorKind::Io);
    EXPECT_EQ(server_.Requests().find("/download/"), std::string::npos);

    const std::string source = local + "/" + name_;
    ASSERT_TRUE(WriteFileText(source, "local package"));
    // Unsigned, or signed by someone else: refused, never run.
    error = update::update(work_, config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, UpdateErrorKind::Unverified);
    // A second key pair gives a well-formed signature over the right content. It must still be
    // refused, because it doesn't belong to the configured publisher key.
    kyt_test::TempDir other("kyt_update_other");
    ASSERT_TRUE(kyt_update_test::MakePublisherKey(other.path()));
    ASSERT_TRUE(kyt_update_test::SignFile(other.Path("key.pem"), source, source + ".sig"));
    error = update::update(work_, config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, UpdateErrorKind::Unverified);
    EXPECT_EQ(ToolLog().find("-i"), std::string::npos);
    EXPECT_FALSE(Exists(work_ + "/update.deb"));

    // This replaces the foreign signature. The package itself is unchanged, so the signature alone
    // turns the refusal into an install.
    ASSERT_TRUE(kyt_update_test::SignFile(dir_.Path("key.pem"), source, source + ".sig"));
    error = update::update(work_, config_);
    ASSERT_FALSE(error) << error->Detail();
    // The tool is given the copy at update.deb, not the source in local_deb.
    EXPECT_EQ(ReadFileText(work_ + "/update.deb"), "local package");
    EXPECT_NE(ToolLog().find("-i " + work_ + "/update.deb\n"), std::string::npos);
    EXPECT_FALSE(Exists(work_ + "/" + fs_util::PENDING_LIST)); // a local package is kept
}

TEST_F(UpdateRun, TheEntryLogsTheFailureOfTheInstallersExitCode)
{
    Publish("the package", false);
    // The entry reads its servers, tool and key from the machine's settings file.
    const std::string system = dir_.Path("system");
    ASSERT_EQ(::mkdir(system.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileText(system + "/DrexKyt.cfg",
                              "{\"UpdateServerUrl\": \"" + config_.webHost + "\", \"DownloadServerUrl\": \"" +
                                  config_.downloadBase + "\", \"UpdateInstaller\": \"" + tool_ +
                                  "\", \"UpdatePublisherKey\": \"" + config_.publisherKey + "\"}"));
    // The entry takes no configuration argument, so the environment variable leads it to the
    // folder with the settings file just written.
    setenv("DREX_SYSTEM_PATH", system.c_str(), 1);
    setenv("DREX_DATA_PATH", dir_.Path("data").c_str(), 1);
    kyt_test::FacadeCapture capture;
    const struct {
        const char* code;
        int result;
        const char* detail;
    } cases[] = {
        {"3", -1, "Failed to install (exit code 3)"},
        {"kill", -1, "Failed to install (the installer was ended by signal 9)"},
        {"0", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(WriteFileText(tool_ + ".code", c.code));
        // Without this, the failure line of an earlier case would still be found in the case that
        // succeeds.
        capture.Clear();
        std::string failure;
        EXPECT_EQ(KytUpdate_InstallEx(work_.c_str(), &failure), c.result);
        EXPECT_EQ(failure, c.detail);
        bool logged = false;
        // The log line carries the short message, while the failure text returned to the caller
        // also has the exit code or signal. The comparison is exact, so a log line with the code
        // appended wouldn't match.
        for (const auto& line : capture.Lines())
            logged = logged || line == "kyt_update::update: installation failed: Failed to install";
        EXPECT_EQ(logged, c.result == -1);
    }
    capture.Clear();
    // The bytes 0xff and 0xfe can't occur in UTF-8, so the folder name is refused with -1 and the
    // reason is logged.
    EXPECT_EQ(KytUpdate_Install("\xff\xfe"), -1);
    ASSERT_FALSE(capture.Lines().empty());
    EXPECT_EQ(capture.Lines().back(), "kyt_update::update: working_dir isn't a valid utf8 string");
    // The environment belongs to the whole process, so these settings would otherwise reach tests
    // that run later.
    unsetenv("DREX_SYSTEM_PATH");
    unsetenv("DREX_DATA_PATH");
}

TEST_F(UpdateRun, UninstallRemovesTheInstalledPackage)
{
    // No status file exists yet, so the tool prints nothing for "-s" and the product counts as not
    // installed. The log shows that uninstall stops after this query and makes no removal call.
    Status error = update::uninstall(config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), "Product is not installed");
    EXPECT_EQ(ToolLog(), "-s drexkyt\n");

    // With the status in place the same call goes on to "-r". The log is deleted so that the
    // comparison below covers the second call alone.
    ASSERT_TRUE(WriteFileText(tool_ + ".status", "Package: drexkyt\nStatus: install ok installed\nVersion: 2020.2.3.0\n"));
    ::unlink((tool_ + ".log").c_str());
    kyt_test::FacadeCapture capture;
    EXPECT_FALSE(update::uninstall(config_));
    EXPECT_EQ(ToolLog(), "-s drexkyt\n-r drexkyt\n");
    bool logged = false;
    // The version in this line comes from the status text written above, which shows that
    // uninstall reads it before it removes the package.
    for (const auto& line : capture.Lines())
        logged = logged || line.find("uninstalling version 2020.2.3.0") != std::string::npos;
    EXPECT_TRUE(logged);
}
