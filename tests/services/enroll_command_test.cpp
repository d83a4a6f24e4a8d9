// The "enroll" command against the unattended service's stand-in: what it sends for each choice of options, its
// texts and results for every failure (the service refusing, stalling or absent, within a short enrolment limit),
// and the real executable's exit status.
#include "services/enroll_command.h"

#include "command_run.h"
#include "fake_service.h"
#include "services/service_control_msg.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace sc = service_control;
using M = sc::ServiceControlMessage;
using kyt_test::FakeService;

namespace {

// What one in-process run returned and wrote, with the two output streams kept apart.
struct Printed {
    int result;
    std::string out;
    std::string err;
};

// Runs the command inside the test process against a FakeService. GoogleTest builds a new fixture
// for each test, so received requests, faults and replies start from their defaults every time,
// while the environment variable and the request timeout belong to the process and are put back in
// TearDown.
class EnrollCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.ok());
        // Must come before Start, so that the service's endpoints and the command's lookups use
        // the same private directory.
        setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); // endpoints private to this test
        ASSERT_TRUE(fake_.Start());
        KytEnroll_SetRequestTimeout(3000);
    }
    void TearDown() override
    {
        // The timeout outlives the fixture object, so a test that lowers it, such as the stall
        // test with 300, would otherwise pass its value on to whatever runs next in this process.
        KytEnroll_SetRequestTimeout(0);
        fake_.Stop();
        unsetenv("XDG_RUNTIME_DIR");
    }

    // Puts "drexkyt" and "enroll" in front of the given options, so callers pass only what follows
    // the command name. The argv pointers point into args, which must not change once they are
    // collected. The closing wait also succeeds when the service has been stopped, which is what
    // lets the test of an absent service use this helper.
    Printed Enroll(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"drexkyt", "enroll"});
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = KytEnroll_Process(true, static_cast<int>(argv.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // One command per process in real use: the next one here waits until the service saw this one leave.
        EXPECT_TRUE(fake_.WaitForNoClient());
        return {result, out, err};
    }

    // Each call writes the same token.txt and truncates it, so a test can't hold two different
    // token files at once. Binary mode keeps a line break as written, and the temporary stream
    // closes at the end of its statement, so the content is on disk before the path is returned.
    std::string TokenFile(const std::string& content)
    {
        const std::string path = runtime_.Path("token.txt");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    // Declared before fake_ because members are destroyed in reverse order: the service goes first
    // and the directory holding its endpoints outlives it.
    kyt_test::TempDir runtime_{"kyt_enroll"};
    FakeService fake_;
};

constexpr const char* kFailed = "Machine enrollment failed. See service logs for more details.\n";
constexpr const char* kNothing = "Invalid command line. No enrollment has to be processed.\n";
constexpr const char* kUsageHead = "Usage:\t DrexKyt enroll [options]\n";

// The command's last text (in this process the channel's own log lines may come before it on standard error).
bool EndsWith(const std::string& text, const std::string& tail)
{
    // The size check comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail. For "abc" and "bc" the comparison starts at 3 - 2 = 1.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(EnrollCommand, EachChoiceOfOptionsSendsItsRequest)
{
    const std::string file = TokenFile("file-token\n");
    const struct {
        std::vector<std::string> args;
        M code;
        // The same type as the body of a decoded request, so one comparison checks both which kind
        // of request arrived and its fields.
        decltype(sc::ServiceControlRequest::body) body;
    } cases[] = {
        {{"--token", "T1"}, M::EnrollMachineWithToken, sc::EnrollWithToken{"T1", ""}}, // no URL: an empty field
        {{"--token", "T1", "--vaz-url", "https://vaz.example"}, M::EnrollMachineWithToken,
         sc::EnrollWithToken{"T1", "https://vaz.example"}},
        {{"--token-id", "ID", "--vaz-url", "https://vaz.example"}, M::EnrollMachineWithId,
         sc::EnrollWithId{"ID", "https://vaz.example"}},
        // A token wins over a token id and a file (which is never read); a repeated option keeps its last value.
        {{"--token-file", "/nonexistent", "--token-id", "ID", "--vaz-url", "u", "--token", "A", "--token", "B"},
         M::EnrollMachineWithToken, sc::EnrollWithToken{"B", "u"}},
        // The whole file, its line break included; other options are skipped.
        {{"--color", "--token-file", file}, M::EnrollMachineWithToken, sc::EnrollWithToken{"file-token\n", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        // The service keeps every request it has received and several cases share a code, so each
        // case checks for one more than before instead of a fixed number.
        const int before = fake_.Count(c.code);
        const Printed p = Enroll(c.args);
        EXPECT_EQ(p.result, KYT_ENROLL_RESULT_DONE) << p.err;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "") << "success prints nothing";
        // An ASSERT, since Last yields an empty optional when nothing arrived and the next line
        // dereferences it.
        ASSERT_EQ(fake_.Count(c.code), before + 1);
        EXPECT_EQ(fake_.Last(c.code)->body, c.body);
    }
}

TEST_F(EnrollCommand, FailuresAreToldAndReportedAsFailures)
{
    // None of these is the {1, 200} that the service answers by default; all four must end in the
    // same text and result, whatever the status.
    const struct {
        sc::BrokerReply reply;
    } replies[] = {{{0, 401}}, {{0, 403}}, {{-2, 0}}, {{0, 500}}};
    for (const auto& c : replies) {
        SCOPED_TRACE(c.reply.httpStatus);
        // A reply stays set for its code until it is replaced. After the loop {0, 500} is still in
        // force, which is why the 1024-byte case at the end puts {1, 200} back before it expects
        // success.
        fake_.SetBrokerReply(M::EnrollMachineWithToken, c.reply);
        const Printed p = Enroll({"--token", "T"});
        EXPECT_EQ(p.result, KYT_ENROLL_RESULT_FAILED);
        EXPECT_TRUE(EndsWith(p.err, kFailed)) << p.err;
    }
    // Set for the token-id request alone: the command gets four 0xFF bytes where it expects a
    // broker reply.
    fake_.SetFault(M::EnrollMachineWithId, FakeService::Fault::ErrorReply);
    const Printed error = Enroll({"--token-id", "ID", "--vaz-url", "u"});
    EXPECT_EQ(error.result, KYT_ENROLL_RESULT_FAILED);
    EXPECT_TRUE(EndsWith(error.err, kFailed)) << error.err;

    // Values that do not fit their fields are refused, never cut, and nothing is sent.
    const int sent = fake_.Count(M::EnrollMachineWithToken) + fake_.Count(M::EnrollMachineWithId);
    // Each length case is one byte over its limit: 1025 for the token, 1024 plus the line break
    // that counts as part of the file's token, 65 for the id, and 8 + 121 = 129 for the URL. The
    // last case is an unreadable file, matched only by the end of its message.
    const struct {
        std::vector<std::string> args;
        const char* text;
    } tooLong[] = {
        {{"--token", std::string(1025, 't')}, "The token is longer than 1024 bytes and can't be sent.\n"},
        {{"--token-file", TokenFile(std::string(1024, 't') + "\n")},
         "The token is longer than 1024 bytes and can't be sent.\n"},
        {{"--token-id", std::string(65, 'i'), "--vaz-url", "u"},
         "The token id is longer than 64 bytes and can't be sent.\n"},
        {{"--token", "T", "--vaz-url", "https://" + std::string(121, 'v')},
         "The vaz-url is longer than 128 bytes and can't be sent.\n"},
        {{"--token-file", runtime_.Path("missing")}, "can't be read.\n"},
    };
    for (const auto& c : tooLong) {
        SCOPED_TRACE(c.text);
        const Printed p = Enroll(c.args);
        EXPECT_EQ(p.result, KYT_ENROLL_RESULT_FAILED);
        // Searched for anywhere in the output, because the specific reason is followed or preceded
        // by other text, the general failure line among it.
        EXPECT_NE(p.err.find(c.text), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(kFailed), std::string::npos) << p.err;
    }
    // The baseline is 5: four refused token requests and one token-id request, which the service
    // recorded even though it answered with an error.
    EXPECT_EQ(fake_.Count(M::EnrollMachineWithToken) + fake_.Count(M::EnrollMachineWithId), sent);
    // Exactly 1024 bytes fit.
    fake_.SetBrokerReply(M::EnrollMachineWithToken, {1, 200});
    const Printed fits = Enroll({"--token", std::string(1024, 't')});
    EXPECT_EQ(fits.result, KYT_ENROLL_RESULT_DONE) << fits.err;
}

TEST_F(EnrollCommand, CommandLineMistakesPrintTheUsage)
{
    const struct {
        std::vector<std::string> args;
        int result;
        const char* err; // starts with
        bool usage;      // on standard error
    } cases[] = {
        {{"token"}, KYT_ENROLL_RESULT_USAGE, "Invalid command line.\n", true},
        {{"--vaz-url"}, KYT_ENROLL_RESULT_USAGE, "the 'vaz-url' argument is missing\n", false},
        {{"--token"}, KYT_ENROLL_RESULT_USAGE, "the 'token' argument is missing\n", false},
        {{"--token-id"}, KYT_ENROLL_RESULT_USAGE, "the 'token-id' argument is missing\n", false},
        {{"--token-file"}, KYT_ENROLL_RESULT_USAGE, "the 'token-file' argument is missing\n", false},
        {{"--token-id", "T"}, KYT_ENROLL_RESULT_USAGE, kNothing, true}, // a token id needs a URL
        {{}, KYT_ENROLL_RESULT_USAGE, kNothing, true},
    };
    for (const auto& c : cases) {
        // The last case has no options at all, and front() on an empty vector is undefined.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const Printed p = Enroll(c.args);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.out, "");
        // rfind with position 0 can only match at the very start, so this is a prefix check.
        EXPECT_EQ(p.err.rfind(c.err, 0), 0u) << p.err;
        // Checked in both directions: an option without its value gets only its one-line message,
        // and the other mistakes get the usage text as well.
        EXPECT_EQ(p.err.find(kUsageHead) != std::string::npos, c.usage) << p.err;
        if (c.usage) {
            EXPECT_TRUE(EndsWith(p.err, "\tPrint help.\n\n")) << p.err;
        }
    }
    EXPECT_TRUE(fake_.Received().empty()) << "no request was sent";

    // Help that was asked for is a success and goes to standard output, whereas the usage after a
    // mistake goes to standard error.
    const Printed help = Enroll({"--help"});
    EXPECT_EQ(help.result, KYT_ENROLL_RESULT_DONE);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, std::string(kUsageHead) +
                            "\t Machine enrollment requires a token, a token-id and a vaz-url or a file containing "
                            "the full token.\n"
                            "options:\n"
                            "\t--token <TOKEN>\t\t\tToken value\n"
                            "\t--token-id <TOKEN_ID>\t\tToken id\n"
                            "\t--token-file <TOKEN_FILE>\tFile path containing the token value\n"
                            "\t--vaz-url <VAZ_URL>\t\tVaz URL where we want the machine to be enrolled\n"
                            "\t--help         \t\t\tPrint help.\n"
                            "\n");
    // Without a console the command is silent.
    const char* argv[] = {"drexkyt", "enroll", "token"};
    // Captured by hand because Enroll always passes true for the console argument.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Only the texts are dropped; the result is the same as for this command line with a console.
    EXPECT_EQ(KytEnroll_Process(false, 3, argv), KYT_ENROLL_RESULT_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(EnrollCommand, AStalledOrAbsentServiceFailsWithinTheLimit)
{
    // Shortens the fixture's 3000 so that waiting for an answer that never comes ends quickly.
    KytEnroll_SetRequestTimeout(300);
    fake_.SetFault(M::EnrollMachineWithToken, FakeService::Fault::Stall);
    const Printed stalled = Enroll({"--token", "T"});
    EXPECT_EQ(stalled.result, KYT_ENROLL_RESULT_FAILED);
    EXPECT_TRUE(EndsWith(stalled.err, kFailed)) << stalled.err;
    // The service records a request before it applies the fault, so a count of 1 shows that the
    // failure came from the missing answer and not from a failed connection.
    EXPECT_EQ(fake_.Count(M::EnrollMachineWithToken), 1) << "the request reached the service";

    // Takes the endpoints away altogether, so this run fails without any service to reach.
    fake_.Stop();
    const Printed absent = Enroll({"--token", "T"});
    EXPECT_EQ(absent.result, KYT_ENROLL_RESULT_FAILED);
    EXPECT_TRUE(EndsWith(absent.err, kFailed)) << absent.err;
}

// Starts the real program as a child process. The timeout set in SetUp lives in the test process
// and does not reach it, so this test only uses cases that get an answer or need none.
TEST_F(EnrollCommand, TheExecutableEndsWithTheCommandsStatus)
{
    kyt_test::TempDir dir("kyt_enroll_exe");
    ASSERT_TRUE(dir.ok());
    // XDG_RUNTIME_DIR has to be the fixture's directory, or the child would not find the service's
    // endpoints; the data, system, download and home folders are kept in a directory of their own.
    std::vector<std::string> env = {
        "DREX_DATA_PATH=" + dir.Path("data"), "DREX_SYSTEM_PATH=" + dir.Path("system"),
        "DREX_DOWNLOAD_PATH=" + dir.Path("downloads"), "XDG_RUNTIME_DIR=" + runtime_.path(),
        "HOME=" + dir.path(), "PATH=/usr/bin:/bin",
    };
    // Sanitizer settings are handed on only when they are set, so an instrumented child runs under
    // the same options as the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "enroll");
        return kyt_test::RunCommand(KYT_DREXKYT, args, env, dir.path(), false);
    };
    const kyt_test::CommandOutcome ok = run({"--token", "T", "--vaz-url", "https://vaz.example"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(ok.out + ok.err, "");
    ASSERT_EQ(fake_.Count(M::EnrollMachineWithToken), 1);
    EXPECT_EQ(fake_.Last(M::EnrollMachineWithToken)->body,
              decltype(sc::ServiceControlRequest::body)(sc::EnrollWithToken{"T", "https://vaz.example"}));

    fake_.SetBrokerReply(M::EnrollMachineWithToken, {0, 403});
    const kyt_test::CommandOutcome refused = run({"--token", "T"});
    EXPECT_EQ(refused.exitCode, 1);
    // The whole text is compared here, unlike the in-process tests: nothing else may appear on the
    // child's standard error.
    EXPECT_EQ(refused.err, kFailed);

    const kyt_test::CommandOutcome mistake = run({"token"});
    // Together with the checks around it this fixes the mapping from result to exit status: done
    // is 0, failed is 1 and a usage mistake is 64.
    EXPECT_EQ(mistake.exitCode, 64);
    EXPECT_EQ(mistake.err.rfind("Invalid command line.\n", 0), 0u) << mistake.err;
    const kyt_test::CommandOutcome help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind(kUsageHead, 0), 0u) << help.out;
}

} // namespace
