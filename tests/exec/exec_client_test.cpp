// The exec service client: the builders and their flag masks, the credentials replacement, the command line of each
// style, the reply checks of the typed requests over a scripted service, and the refusal of a system exec service
// that does not belong to root.
#include "channel/exec/exec_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/exec/exec_manager.h"
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"

namespace {

// Each builder gets more flag bits than its style knows and must keep only its own. Run turns 0xFF
// into 0x01, PowerShell turns it into 0x7F, and Batch is given 0xFE, which leaves nothing.
TEST(ExecClientTest, BuildersKeepTheirFlagBits)
{
    struct Case {
        const char* name;
        ExecTaskParams* params;
        uint32_t style;
        uint32_t flags;
    };
    // The builders run while the table is filled, and each hands over an object that the loop
    // frees.
    const Case cases[] = {
        {"run", ExecTaskParams_NewRun("x", 0xFF), 1, 0x01},
        {"cmd", ExecTaskParams_NewCmd("x", 0xFF), 2, 0x01},
        {"process", ExecTaskParams_NewProcess("x", "p", "/d", 0xFF), 8, 0x01},
        {"batch", ExecTaskParams_NewBatch("x", 0xFE), 16, 0x00},
        {"powershell", ExecTaskParams_NewPowerShell("x", 0xFF), 32, 0x7F},
        {"query", ExecTaskParams_NewSondr("x", 0xFF), 128, 0x01},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.params, nullptr) << c.name;
        EXPECT_EQ(c.params->exec_style, c.style) << c.name;
        EXPECT_EQ(c.params->exec_flags, c.flags) << c.name;
        // Process, style 8, takes the program and its arguments separately, so its cli_args is the
        // second string. The other styles store their only string there.
        EXPECT_EQ(c.params->cli_args.value_or(""), c.style == 8 ? "p" : "x") << c.name;
        EXPECT_FALSE(c.params->credentials.has_value()) << c.name;
        ExecTaskParams_Free(c.params);
    }
    EXPECT_EQ(ExecTaskParams_NewCmd(nullptr, 0), nullptr);
}

// Which bit marks run-as depends on the style. Process goes from 0 to 0x01 and PowerShell from
// 0x21 to 0x61, so 0x40 is added and the other bits stay. Sondr has no such bit and stays 0,
// though its credentials are stored all the same.
TEST(ExecClientTest, EncryptedCredentialsMarkTheRunAsBit)
{
    const uint8_t blob[] = {1, 2, 3};
    struct Case {
        ExecTaskParams* params;
        uint32_t flags;
    };
    const Case cases[] = {
        {ExecTaskParams_NewProcess("f", nullptr, nullptr, 0), 0x01},
        {ExecTaskParams_NewPowerShell("s", 0x21), 0x61},
        {ExecTaskParams_NewSondr("q", 0), 0x00},
    };
    for (const Case& c : cases) {
        ExecTaskParams_SetEncryptedCredentials(c.params, blob, sizeof(blob));
        EXPECT_EQ(c.params->exec_flags, c.flags);
        ASSERT_TRUE(c.params->credentials.has_value());
        EXPECT_EQ(c.params->credentials->kind, ExecTaskCredentials::EncryptedSrd);
        EXPECT_EQ(c.params->credentials->blob, std::vector<uint8_t>(blob, blob + 3));
        ExecTaskParams_Free(c.params);
    }
}

// The line is the readable form and argv is what the program receives, so quotes appear only in
// the line: -l "a b" becomes the two arguments -l and a b. The shell styles ignore a given
// executable. Style 1 has a line but an empty argv.
TEST(ExecClientTest, CommandLinesPerStyle)
{
    KytExecManager* manager = KytExecManager_New(false);
    struct Case {
        uint32_t style;
        const char* executable;
        const char* args;
        uint32_t flags;
        const char* line;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {2, nullptr, "dir", 0, "\"/bin/sh\" -c dir", {"/bin/sh", "-c", "dir"}},
        {2, "/ignored", "ls -l", 0, "\"/bin/sh\" -c ls -l", {"/bin/sh", "-c", "ls -l"}},
        {16, nullptr, "/run/s.bat", 0, "\"/bin/sh\" /run/s.bat", {"/bin/sh", "/run/s.bat"}},
        {8, "/bin/ls", "-l \"a b\"", 0, "\"/bin/ls\" -l \"a b\"", {"/bin/ls", "-l", "a b"}},
        {8, "/bin/ls", nullptr, 0, "\"/bin/ls\"", {"/bin/ls"}},
        {1, nullptr, "notes.txt", 0, "notes.txt", {}},
    };
    for (const Case& c : cases) {
        ExecTaskParams p;
        p.exec_style = c.style;
        // The optional stays unset for a null pointer, so the cases cover an absent value and not
        // an empty string.
        if (c.executable)
            p.executable = std::string(c.executable);
        if (c.args)
            p.cli_args = std::string(c.args);
        p.exec_flags = c.flags;
        std::string program;
        std::string line;
        std::vector<std::string> argv;
        ExecManagerError error{};
        ASSERT_TRUE(ExecTask_BuildCommand(p, manager, &program, &argv, &line, &error)) << c.line;
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(argv, c.argv) << c.line;
    }
    // PowerShell is not installed on every machine, so its line is checked only where the program
    // is found. The expected text uses the path that was found, since the place differs too.
    const std::string pwsh = KytExecManager_FindProgram("pwsh");
    if (!pwsh.empty()) {
        ExecTaskParams p;
        p.exec_style = 32;
        p.cli_args = std::string("/s.ps1");
        p.exec_flags = 0x30;
        std::string program, line;
        std::vector<std::string> argv;
        ExecManagerError error{};
        ASSERT_TRUE(ExecTask_BuildCommand(p, manager, &program, &argv, &line, &error));
        EXPECT_EQ(line, "\"" + pwsh + "\" -NoProfile -NonInteractive -ExecutionPolicy ByPass -File \"/s.ps1\"");
    }
    KytExecManager_Free(manager);
}

// A service that answers every request with what the test says.
class ScriptedService final : public ExecService {
public:
    explicit ScriptedService(std::function<ExecServiceReply(const ExecServiceRequest&)> answer)
        : answer_(std::move(answer))
    {
    }
    ExecServiceReply Request(ExecServiceRequest request) override
    {
        ++*count_;
        return answer_(request);
    }
    // Points at the object's own counter until a test redirects it to a local variable, which can
    // be read without going through the client that owns the service.
    int* count_ = &ownCount_;

private:
    std::function<ExecServiceReply(const ExecServiceRequest&)> answer_;
    int ownCount_ = 0;
};

// Sets only the kind and leaves the rest at its defaults, which count as success. The tests fill
// in the fields that their request reads.
ExecServiceReply OkReply(ExecServiceKind kind)
{
    ExecServiceReply r;
    r.response.kind = kind;
    return r;
}

TEST(ExecClientTest, RepliesAreCheckedAgainstTheirRequest)
{
    int requests = 0;
    ExecServiceReply next;
    // The lambda refers to next, so each assignment to next below changes the following reply. The
    // client takes ownership of the service through the unique_ptr, and the raw pointer is used
    // only to redirect the counter before that.
    auto* service = new ScriptedService([&](const ExecServiceRequest&) { return next; });
    service->count_ = &requests;
    ExecClient* client = ExecClient_NewWithService(std::unique_ptr<ExecService>(service));
    ASSERT_NE(client, nullptr);

    next = OkReply(ExecServiceKind::StartTask); // the wrong answer to TaskStarted
    EXPECT_EQ(ExecClient_TaskStarted(client, 1), -1);
    next = OkReply(ExecServiceKind::TaskStarted);
    next.response.started = true;
    EXPECT_EQ(ExecClient_TaskStarted(client, 1), 1);

    uint8_t buffer[8];
    // Starts at a value that is neither 0 nor 1, so the check below proves that ReadOutput wrote
    // it.
    uint8_t finished = 7;
    next = OkReply(ExecServiceKind::ReadOutput);
    next.response.output.kind = TaskOutput::Stdout;
    // An empty Stdout reply means nothing to read yet: 0 bytes and not finished.
    EXPECT_EQ(ExecClient_ReadOutput(client, 1, buffer, sizeof(buffer), &finished), 0);
    EXPECT_EQ(finished, 0);
    next.response.output.data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}; // longer than asked
    // The reply holds 10 bytes and the buffer 8, so 8 are copied. A service that sends more than
    // was asked for must not write past the buffer.
    EXPECT_EQ(ExecClient_ReadOutput(client, 1, buffer, sizeof(buffer), &finished), 8);
    next.response.output.kind = TaskOutput::Finished;
    next.response.output.status = 3;
    // For a Finished reply the return value is the task's status, not a byte count. Only the
    // finished flag tells the two apart.
    EXPECT_EQ(ExecClient_ReadOutput(client, 1, buffer, sizeof(buffer), &finished), 3);
    EXPECT_EQ(finished, 1);

    next = OkReply(ExecServiceKind::NegotiateSrd);
    next.response.srd.kind = SrdNegotiationMessage::Done;
    uint8_t done = 0;
    const int before = requests;
    // With nowhere to put a token the call fails before it sends anything. The request counter
    // shows this, because the scripted reply alone would have been accepted.
    EXPECT_EQ(ExecClient_NegotiateSrd(client, buffer, 2, nullptr, &done), -1);
    EXPECT_EQ(requests, before); // nothing sent
    ExecClientToken* token = nullptr;
    EXPECT_EQ(ExecClient_NegotiateSrd(client, buffer, 2, &token, &done), 0);
    EXPECT_EQ(done, 1);
    next.response.srd.kind = SrdNegotiationMessage::Token;
    // A Token reply without bytes still gives a token object, with length 0, which the caller has
    // to free. It also sets done back to 0 after the earlier Done reply.
    EXPECT_EQ(ExecClient_NegotiateSrd(client, buffer, 2, &token, &done), 0);
    EXPECT_EQ(done, 0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->length, 0u);
    ExecClient_FreeToken(token);

    // AddTask consumes its parameters also when it fails (ASan reports a leak otherwise).
    next.ok = false;
    next.error.kind = ExecClientError::ExecManagerFailed;
    next.error.manager = ExecManagerError::InvalidTaskParams;
    EXPECT_EQ(ExecClient_AddTask(client, ExecTaskParams_NewCmd("x", 0)), -1);
    EXPECT_EQ(ExecClient_GetTempFileName(client, 1), nullptr);
    ExecClient_Free(client);
}

// Runs against the real service inside this process. Tasks are added but not started, so the
// checks cover ids and refusals, not the running of commands.
TEST(ExecClientTest, InprocServiceAnswers)
{
    ExecClient* client = ExecClient_NewInproc();
    ASSERT_NE(client, nullptr);
    // The first task gets id 0, the next 1.
    EXPECT_EQ(ExecClient_AddTask(client, ExecTaskParams_NewCmd("true", 0)), 0);
    EXPECT_EQ(ExecClient_AddTask(client, ExecTaskParams_NewCmd("true", 0)), 1);
    EXPECT_EQ(ExecClient_TaskStarted(client, 0), 0);
    // An unknown id gets the same 0 as a task that has not started. Reading the output of an
    // unknown id, in contrast, is an error.
    EXPECT_EQ(ExecClient_TaskStarted(client, 99), 0);
    uint8_t buffer[16];
    uint8_t finished = 0;
    EXPECT_EQ(ExecClient_ReadOutput(client, 99, buffer, sizeof(buffer), &finished), -1);
    // A Run task captures nothing.
    const int run = ExecClient_AddTask(client, ExecTaskParams_NewRun("notes.txt", 0));
    EXPECT_EQ(run, 2);
    EXPECT_EQ(ExecClient_ReadOutput(client, 2, buffer, sizeof(buffer), &finished), -1);
    // A Run task with credentials is refused: the run-as bit is set and the Run style takes no account.
    ExecTaskParams* runAs = ExecTaskParams_NewRun("x", 0);
    ExecTaskCredentials plain;
    plain.kind = ExecTaskCredentials::DecryptedSrd;
    plain.username = "alice";
    plain.password = "pw";
    // The parameters go on to AddTask, which takes them over even when it refuses them, so the
    // test does not free them.
    ExecTaskParams_ReplaceCredentials(runAs, plain);
    EXPECT_EQ(ExecClient_AddTask(client, runAs), -1);
    // A blob that does not open with the service's keys.
    ExecTaskParams* sealed = ExecTaskParams_NewCmd("x", 0);
    const uint8_t junk[] = {9, 9, 9, 9};
    ExecTaskParams_SetEncryptedCredentials(sealed, junk, sizeof(junk));
    EXPECT_EQ(ExecClient_AddTask(client, sealed), -1);
    // The ids 0, 1 and 2 are taken by the accepted tasks. The two refused ones used none, so the
    // next is 3.
    EXPECT_EQ(ExecClient_AddTask(client, ExecTaskParams_NewCmd("true", 0)), 3); // the id did not move
    // Temp files: ids from 1; an unknown id closes quietly and has no name.
    EXPECT_EQ(ExecClient_CreateTempFile(client, "bat"), 1);
    // The extension becomes part of a file name, so one that contains path parts is refused.
    EXPECT_EQ(ExecClient_CreateTempFile(client, "../x"), -1);
    ExecClient_CloseTempFile(client, 42);
    EXPECT_EQ(ExecClient_GetTempFileName(client, 42), nullptr);
    // The name is a string of its own that the caller frees. It is still needed after the close,
    // because the test removes the file itself.
    char* name = ExecClient_GetTempFileName(client, 1);
    ASSERT_NE(name, nullptr);
    ExecClient_CloseTempFile(client, 1);
    unlink(name);
    ExecClient_FreeString(name);
    ExecClient_Free(client);
}

// The scripted system service: every request is answered with Ok StartTask.
KytNngMessage* AnswerStartTask(KytNngMessage*, void*)
{
    ExecServiceReply reply;
    reply.response.kind = ExecServiceKind::StartTask;
    std::vector<uint8_t> body;
    if (!ExecServiceReply_Encode(reply, &body))
        return nullptr;
    KytNngMessage* m = KytNngMessage_New();
    if (!m || KytNngMessage_SetLength(m, static_cast<uint32_t>(body.size())) < 0) {
        KytNngMessage_Free(m);
        return nullptr;
    }
    memcpy(KytNngMessage_GetData(m), body.data(), body.size());
    return m;
}

// The client must refuse a system service whose socket does not belong to root. Run as root, the
// test checks both sides by changing the owner. Run as another user, the listener already has the
// wrong owner and only the refusal is checked.
TEST(ExecClientTest, SystemServiceMustBelongToRoot)
{
    char url[512];
    ASSERT_GT(KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, KYT_EXEC_SYSTEM_SERVICE_NAME), 0);
    const std::string path = std::string(url).substr(6);
    // A socket file left by an earlier run would get in the way of the check without a listener
    // and of the new listener.
    unlink(path.c_str());
    // Nobody listens.
    EXPECT_EQ(ExecClient_NewSystem(), nullptr);

    // A listener that is not root's: as root its socket file is handed to "nobody" first.
    KytNngSocket* socket = KytNngSocket_Listen(url);
    ASSERT_NE(socket, nullptr);
    KytNngChannel* listener = KytNngChannel_New(socket);
    ASSERT_NE(listener, nullptr);
    // Registered before the start, so the first request already finds its answer.
    ASSERT_TRUE(KytNngChannel_RegisterCallback(listener, KYT_NNG_CALLBACK_REQUEST, AnswerStartTask, nullptr));
    ASSERT_EQ(KytNngChannel_Start(listener), 1);
    if (geteuid() == 0) {
        // Root's own listener is trusted.
        ExecClient* trusted = ExecClient_NewSystem();
        EXPECT_NE(trusted, nullptr);
        // 300 does not fit in one byte, so the task id has to pass through the encoding as a
        // larger number.
        EXPECT_EQ(ExecClient_StartTask(trusted, 300), 0);    // one CBOR request, one CBOR reply
        // The scripted service answers StartTask to everything, so a TaskStarted request gets a
        // reply of the wrong kind and fails.
        EXPECT_EQ(ExecClient_TaskStarted(trusted, 300), -1); // the wrong answer
        ExecClient_Free(trusted);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    // The listener still runs and would answer, so a null client here comes from the owner of the
    // socket file and not from a failed connection.
    EXPECT_EQ(ExecClient_NewSystem(), nullptr);
    KytNngChannel_Free(listener);
    unlink(path.c_str());
}

} // namespace
