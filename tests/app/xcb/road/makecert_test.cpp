// The sharer's certificate on a machine whose name reads like a distinguished name: the sharer makes its certificate
// at start from the machine's name, and that name stays the one common name of the certificate, with the
// organisation beside it, as openssl reads the file; a viewer is shown that certificate and gets in. The machine's
// name is set in a UTS namespace of the test's own, so the host's name is never touched.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

enum class OwnName { Inside, Ran, Unavailable };

// Runs the current test again in a UTS namespace of its own (with a user namespace of its own when this is not root),
// where it names the machine `name`. Inside: this process is that run, with that name. Ran: it ended with `status`.
OwnName RunWithMachineName(const std::string& name, int& status)
{
    status = -1;
    if (std::getenv("KYT_ROAD_UTSNS"))
        return sethostname(name.data(), name.size()) == 0 ? OwnName::Inside : OwnName::Unavailable;
    const std::string unshare = geteuid() == 0 ? "unshare --uts" : "unshare --user --map-root-user --uts";
    if (::system((unshare + " true >/dev/null 2>&1").c_str()) != 0)
        return OwnName::Unavailable;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    // The program by its path: a process in another user namespace may not follow /proc/<pid>/exe.
    std::error_code error;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error || program.find('\'') != std::string::npos)
        return OwnName::Unavailable;
    const std::string command = "KYT_ROAD_UTSNS=1 " + unshare + " '" + program + "' --gtest_filter='" + filter + "'";
    const int result = ::system(command.c_str());
    status = WIFEXITED(result) ? WEXITSTATUS(result) : 128 + WTERMSIG(result);
    return OwnName::Ran;
}

TEST(MakeCertRoad, AMachineNameLikeADistinguishedNameIsOneCommonName)
{
    const std::string name = "evil,O=Injected Org,CN=bank.example";
    int rerun = 0;
    const OwnName where = RunWithMachineName(name, rerun);
    if (where == OwnName::Unavailable)
        GTEST_SKIP() << "no UTS namespace with a name of the test's own can be made here";
    if (where == OwnName::Ran) {
        EXPECT_EQ(rerun, 0) << "the run with the machine's name \"" << name << "\" failed";
        return;
    }

    const Budget budget(240s);
    Road road;
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    const std::string certificate = road.sharerFolder() + "/data/DrexKyt.crt";
    ASSERT_TRUE(std::filesystem::exists(certificate)) << "the sharer made no certificate";
    // Exactly two attributes: the whole machine name as the common name, and the organisation.
    EXPECT_EQ(road::Run("openssl x509 -noout -subject -nameopt RFC2253 -in " + certificate),
              "subject=O=Ombrel,CN=evil\\,O=Injected Org\\,CN=bank.example\n");
    EXPECT_EQ(road::Run("openssl x509 -noout -issuer -nameopt RFC2253 -in " + certificate),
              "issuer=O=Ombrel,CN=evil\\,O=Injected Org\\,CN=bank.example\n");
    EXPECT_EQ(road::Run("openssl x509 -noout -subject -nameopt multiline -in " + certificate),
              "subject=\n    commonName                = evil,O=Injected Org,CN=bank.example\n"
              "    organizationName          = Ombrel\n");

    // The viewer accepts that certificate in its prompt and gets to the shared desktop.
    const auto picture = road.Connect(budget);
    EXPECT_TRUE(picture.has_value()) << "the session window never showed the shared desktop";
}

} // namespace
