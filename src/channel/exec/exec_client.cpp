/*
 * Runs command tasks through an exec service and offers them to callers as plain C-style
 * functions. The ExecClient functions build a request, Call passes it to the service the client
 * owns, and the reply comes back as an id, a count, a string or -1. Two services answer the same
 * requests: one drives an exec manager in this process, the other encodes requests for a
 * root-owned system service over an IPC socket. A task starts with a builder, may get credentials,
 * then goes through AddTask, StartTask and repeated ReadOutput until finished. Encrypted
 * credentials can be opened only after SRD negotiation with the same service, because that service
 * holds the SRD state.
 */
#include "channel/exec/exec_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/exec/exec_credentials.h"
#include "channel/exec/exec_manager.h"
#include "rtc/nng_channel.h"
#include "rtc/nng_socket.h"
#include "srd/srd.h"
#include "utils/log.h"

namespace {
constexpr const char* TAG = "ExecClient";

// Overwrites the characters through a volatile pointer, because a plain store just before clear()
// could be dropped as dead. Only the current size() bytes are covered, so it must run before the
// string is shortened or reassigned.
void WipeString(std::string& s)
{
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

// Clears only the password. The user name and an encrypted blob stay as they are, and the
// credentials object itself remains set, so later tests of params.credentials still see it.
void WipeCredentials(ExecTaskParams& params)
{
    if (params.credentials)
        WipeString(params.credentials->password);
}

// Reports a failure of the exec manager or of task building. The client's own failures go through
// FailClient.
ExecServiceReply Fail(ExecManagerError error)
{
    ExecServiceReply r;
    r.ok = false;
    r.error.kind = ExecClientError::ExecManagerFailed;
    r.error.manager = error;
    return r;
}

ExecServiceReply FailClient(ExecClientError::Kind kind, const std::string& text = {})
{
    ExecServiceReply r;
    r.ok = false;
    r.error.kind = kind;
    r.error.transport = text;
    return r;
}

// Leaves r.ok at its default, which Call reads as success. The kind must equal the request's kind,
// or Call turns the reply into UnexpectedResponse.
ExecServiceReply Ok(ExecServiceKind kind)
{
    ExecServiceReply r;
    r.response.kind = kind;
    return r;
}

} // namespace

// ---- Task building ----

std::vector<std::string> ExecTask_SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // Marks a word as begun even if nothing follows inside the quotes, so "" yields an
            // empty word instead of vanishing.
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// Produces two forms of the same command: argv, one element per argument, and commandLine, a
// single text with the program in quotes. On failure it returns false with *error set, argv empty,
// and program and commandLine untouched. The manager is needed only for style 128, where null
// counts as a missing binary.
bool ExecTask_BuildCommand(const ExecTaskParams& p, KytExecManager* manager, std::string* program,
                           std::vector<std::string>* argv, std::string* commandLine, ExecManagerError* error)
{
    const uint32_t s = p.exec_style;
    const std::string C = p.cli_args ? *p.cli_args : std::string();
    const bool hasC = p.cli_args.has_value() && !p.cli_args->empty();
    std::string P;
    std::string A;
    bool hasA = false;
    argv->clear();
    auto missing = [&] {
        *error = ExecManagerError::UnableToFindBinary;
        return false;
    };
    auto invalid = [&] {
        *error = ExecManagerError::InvalidTaskParams;
        return false;
    };
    switch (s) {
    case 2:
    case 4:
    case 16: {
        // The path string belongs to the manager's API, so it is copied into P and released at
        // once, before the checks that can return early.
        char* sh = KytExecManager_GetSystemPath("sh");
        if (!sh)
            return missing();
        P = sh;
        KytExecManager_FreeSystemPath(sh);
        if (!hasC)
            return invalid();
        // A command runs through "sh -c"; a shell or batch script is a script file given to sh.
        if (s == 2) {
            // With C = "ls -l", argv is {P, "-c", "ls -l"}, so sh receives the whole command as
            // one argument. The text form has no quotes around C; the argv form is the one that
            // keeps the boundary.
            A = "-c " + C;
            *argv = {P, "-c", C};
        } else {
            A = C;
            *argv = {P, C};
        }
        hasA = true;
        break;
    }
    case 32: {
        P = KytExecManager_FindProgram("pwsh");
        if (P.empty())
            return missing();
        if (!hasC)
            return invalid();
        static const char* const words[] = {"-NoLogo", "-NoExit", "-Sta", "-Mta", "-NoProfile", "-NonInteractive"};
        argv->push_back(P);
        // Bits 0 to 5 of the flags select the words by position. Flags 0x11 set bits 0 and 4 and
        // give "-NoLogo -NoProfile " ahead of the fixed options. Bit 6 (0x40), which
        // ExecTaskParams_ReplaceCredentials sets, lies outside the loop and adds no word.
        for (int bit = 0; bit < 6; ++bit) {
            if (p.exec_flags & (1u << bit)) {
                A += std::string(words[bit]) + " ";
                argv->push_back(words[bit]);
            }
        }
        A += "-ExecutionPolicy ByPass -File \"" + C + "\"";
        for (const char* w : {"-ExecutionPolicy", "ByPass", "-File"})
            argv->push_back(w);
        // The script path is the last element and follows -File directly; the options must all
        // come before it, since pwsh hands whatever comes after the file to the script.
        argv->push_back(C);
        hasA = true;
        break;
    }
    case 128: {
        char* path = manager ? KytExecManager_GetBinaryPath(manager, 1) : nullptr;
        if (!path)
            return missing();
        P = path;
        KytExecManager_FreeBinaryPath(path);
        if (!hasC)
            return invalid();
        // The query is one element of its own: nothing in it is read as an option or a separator.
        argv->push_back(P);
        if (p.exec_flags & 0x01) {
            A = "--json --query \"" + C + "\"";
            argv->insert(argv->end(), {"--json", "--query", C});
        } else {
            A = C;
            argv->push_back(C);
        }
        hasA = true;
        break;
    }
    // Style 1 leaves argv empty: the command travels only in commandLine, and the program stays
    // empty unless an executable was given.
    case 1:
        if (p.executable)
            P = *p.executable;
        if (!hasC)
            return invalid();
        A = C;
        hasA = true;
        break;
    // Covers direct process starts. Without an executable, the first word of the arguments becomes
    // argv[0] while program stays empty; with neither, the parameters are invalid. An executable
    // "/bin/ls" with arguments "-l /tmp" gives argv {"/bin/ls", "-l", "/tmp"}.
    default:
        if (p.executable && !p.executable->empty()) {
            P = *p.executable;
            argv->push_back(P);
        }
        if (hasC) {
            A = C;
            hasA = true;
            for (std::string& w : ExecTask_SplitWords(C))
                argv->push_back(w);
        }
        if (argv->empty())
            return invalid();
        break;
    }
    // The program is quoted so that a path with spaces stays one word in the text form. P =
    // "/bin/sh" and A = "-c id" give "/bin/sh" -c id.
    if (!P.empty())
        *commandLine = "\"" + P + "\"" + (hasA ? " " + A : std::string());
    else
        *commandLine = hasA ? A : std::string();
    *program = P;
    return true;
}

// ---- In-process service ----

struct InprocExecService::State {
    KytExecManager* manager = nullptr;
    // The id the next AddTask hands out. Being 16 bits wide, it goes from 65535 back to 0.
    uint16_t nextTaskId = 0;
    KytSrd* srd = nullptr;
    bool ownsSrd = true;
    // When false, AddTask takes only tasks with EncryptedSrd credentials; a task with no
    // credentials at all is refused too.
    bool acceptsUnencrypted = true;
};

// Allocation failures don't throw: they leave a null member behind. Callers must check Valid()
// before the first Request, which dereferences the state without a test.
InprocExecService::InprocExecService() : state_(new (std::nothrow) State())
{
    if (!state_)
        return;
    state_->manager = KytExecManager_New(false);
    state_->srd = KytSrd_New(true, true);
}

InprocExecService::~InprocExecService()
{
    if (!state_)
        return;
    // Tasks still running are ended before the manager that holds them is freed. The result is a
    // count of leftover processes, or negative on failure; neither stops the cleanup.
    const int n = KytExecManager_Terminate(state_->manager);
    if (n < 0)
        KYT_LOG_W(TAG, "Exec manager finalization warning: Failed to abort the task");
    else if (n > 0)
        KYT_LOG_W(TAG, "Found %d zombie processes", n);
    KytExecManager_Free(state_->manager);
    if (state_->ownsSrd)
        KytSrd_Free(state_->srd);
}

bool InprocExecService::Valid() const
{
    return state_ && state_->manager && state_->srd;
}

KytExecManager* InprocExecService::Manager() const
{
    return state_ ? state_->manager : nullptr;
}

// Carries out one request in the calling thread and turns the manager's int results into replies.
// It takes the request by value, so passwords and blobs in it are its own copy to move from or
// wipe.
ExecServiceReply InprocExecService::Request(ExecServiceRequest req)
{
    State& st = *state_;
    KytExecManager* m = st.manager;
    switch (req.kind) {
    case ExecServiceKind::NegotiateSrd: {
        // Only tokens are accepted as input; Done is something this side reports, not something it
        // receives.
        if (req.srd.kind != SrdNegotiationMessage::Token)
            return FailClient(ExecClientError::NotSupported);
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        // One step of the handshake: a negative status is a failure, 0 means the negotiation is
        // complete, and a positive one means a token must go back to the peer. An empty incoming
        // token is passed as null with length 0.
        const int status = KytSrd_Authenticate(st.srd, req.srd.token.empty() ? nullptr : req.srd.token.data(),
                                               static_cast<int>(req.srd.token.size()), &out, &outLength);
        ExecServiceReply r = Ok(ExecServiceKind::NegotiateSrd);
        if (status < 0)
            r = FailClient(ExecClientError::SrdNegotiationFailed);
        else if (status == 0)
            r.response.srd.kind = SrdNegotiationMessage::Done;
        else
            r.response.srd.token.assign(out, out + outLength);
        // The token has been copied into the reply by now, and this one call releases the buffer
        // on all three outcomes.
        free(out);
        return r;
    }
    case ExecServiceKind::AddTask: {
        ExecTaskParams& p = req.task;
        if (p.credentials && p.credentials->kind == ExecTaskCredentials::EncryptedSrd) {
            // The buffer length below is a uint16_t. Without this check a blob of 65537 bytes
            // would be cast to a length of 1.
            if (p.credentials->blob.size() > 0xFFFF)
                return FailClient(ExecClientError::InvalidSrdBlob);
            KytExecCredentials* cred = KytExecCredentials_New();
            if (!cred)
                return FailClient(ExecClientError::InvalidSrdBlob);
            KytProtoBuffer blob{static_cast<uint16_t>(p.credentials->blob.size()), p.credentials->blob.data()};
            if (KytExecCredentials_Decrypt(st.srd, &blob, cred) != 1) {
                KytExecCredentials_Free(cred);
                return FailClient(ExecClientError::InvalidSrdBlob);
            }
            ExecTaskCredentials plain;
            plain.kind = ExecTaskCredentials::DecryptedSrd;
            // Both values are copied into strings before the credentials object that holds them is
            // freed.
            plain.username = KytExecCredentials_GetUser(cred);
            plain.password = KytExecCredentials_GetPassword(cred);
            KytExecCredentials_Free(cred);
            // Besides swapping the blob for the plain pair, this sets the style's credentials
            // flag, so it must come before the command is built and p.exec_flags is passed on.
            ExecTaskParams_ReplaceCredentials(&p, std::move(plain));
        } else if (!st.acceptsUnencrypted) {
            WipeCredentials(p);
            return FailClient(ExecClientError::NotSupported);
        }
        // Ended tasks are dropped before an id is reused, so ids never run out.
        if (KytExecManager_TaskStarted(m, st.nextTaskId))
            KytExecManager_RemoveTask(m, st.nextTaskId);
        std::string program;
        std::string line;
        std::vector<std::string> argv;
        ExecManagerError error{};
        if (!ExecTask_BuildCommand(p, m, &program, &argv, &line, &error)) {
            WipeCredentials(p);
            return Fail(error);
        }
        const char* wd = p.working_directory ? p.working_directory->c_str() : nullptr;
        KytTaskArgs* args =
            KytTaskArgs_New(p.exec_style, program.empty() ? nullptr : program.c_str(), line.c_str(), wd, p.exec_flags);
        // Until KytExecManager_AddTask succeeds, args belongs to this function, and each failure
        // path below has to free it.
        if (!args || KytTaskArgs_SetArgv(args, argv) != 1) {
            KytTaskArgs_Free(args);
            WipeCredentials(p);
            return Fail(ExecManagerError::InvalidTaskParams);
        }
        if (p.credentials) {
            // Encrypted credentials have become DecryptedSrd by this point, so any other kind here
            // is one that arrived in a form the manager isn't given.
            if (p.credentials->kind != ExecTaskCredentials::DecryptedSrd) {
                KytTaskArgs_Free(args);
                return Fail(ExecManagerError::NotSupportedAuth);
            }
            const int set =
                KytTaskArgs_SetCredentials(args, p.credentials->username.c_str(), p.credentials->password.c_str());
            // The password is wiped before the result is looked at, so success and failure both
            // leave no copy in the request.
            WipeCredentials(p);
            if (set <= 0) {
                KytTaskArgs_Free(args);
                return Fail(ExecManagerError::InvalidTaskParams);
            }
        }
        // A script file that this service wrote is deleted when its task ends.
        const char* temp = nullptr;
        // Only the styles whose argument is a script path qualify, and only if the manager
        // recognises the path as its own. A script the user named elsewhere passes a null temp.
        // The pointer refers to p.cli_args, so it holds only while the request lives.
        if ((p.exec_style == 4 || p.exec_style == 16 || p.exec_style == 32) && p.cli_args &&
            KytExecManager_IsOwnTempFile(m, p.cli_args->c_str()))
            temp = p.cli_args->c_str();
        if (KytExecManager_AddTask(m, st.nextTaskId, p.exec_style != 1, args, temp) <= 0) {
            KytTaskArgs_Free(args);
            return Fail(ExecManagerError::InvalidTaskParams);
        }
        ExecServiceReply r = Ok(ExecServiceKind::AddTask);
        // The reply gets the id just used; the increment comes after the manager accepted the
        // task, so a refused task doesn't consume an id.
        r.response.id = st.nextTaskId++;
        return r;
    }
    case ExecServiceKind::StartTask:
        return KytExecManager_StartTask(m, req.id) > 0 ? Ok(req.kind) : Fail(ExecManagerError::StartTaskFailure);
    case ExecServiceKind::CancelTask:
        return KytExecManager_CancelTask(m, req.id) > 0 ? Ok(req.kind) : Fail(ExecManagerError::CancelTaskFailure);
    case ExecServiceKind::AbortTask:
        return KytExecManager_AbortTask(m, req.id) > 0 ? Ok(req.kind) : Fail(ExecManagerError::AbortTaskFailure);
    case ExecServiceKind::TaskStarted: {
        ExecServiceReply r = Ok(req.kind);
        r.response.started = KytExecManager_TaskStarted(m, req.id);
        return r;
    }
    case ExecServiceKind::ReadOutput: {
        // Bounds the allocation whatever the caller asks for: a request for 5000000 bytes is
        // served with at most 1048576, and the rest comes with later reads.
        const uint32_t want = req.maxBytes > (1u << 20) ? (1u << 20) : req.maxBytes;
        std::vector<uint8_t> buffer(want);
        uint8_t finished = 0;
        const int n = KytExecManager_ReadOutput(m, req.id, buffer.data(), static_cast<int>(want), &finished);
        ExecServiceReply r = Ok(req.kind);
        // Must be tested before n < 0, because n has two meanings: the exit status once finished
        // is set, a byte count otherwise. A negative n on a finished task is an unknown status,
        // not a read error.
        if (finished) {
            // The exit status travels on; an unknown one reads as 1, a failure.
            r.response.output.kind = TaskOutput::Finished;
            r.response.output.status = n >= 0 ? static_cast<uint32_t>(n) : 1u;
            // The task is dropped together with the reply that reports its end, so the caller must
            // keep the status from this one read.
            KytExecManager_RemoveTask(m, req.id);
            return r;
        }
        if (n < 0)
            return Fail(ExecManagerError::ReadOutputFailure);
        // Trims the buffer to the bytes actually read. Zero bytes without finished is a valid
        // reply: the task has nothing to deliver yet but hasn't ended.
        buffer.resize(static_cast<size_t>(n));
        r.response.output.kind = TaskOutput::Stdout;
        r.response.output.data = std::move(buffer);
        return r;
    }
    case ExecServiceKind::CreateTempFile: {
        const uint16_t id = KytExecManager_CreateTempFile(m, req.extension.c_str());
        // Temporary file ids start above 0, which the manager uses for failure; task ids, in
        // contrast, start at 0.
        if (id == 0)
            return Fail(ExecManagerError::UnableToCreateTempFile);
        ExecServiceReply r = Ok(req.kind);
        r.response.id = id;
        return r;
    }
    case ExecServiceKind::WriteTempFile: {
        const int n = KytExecManager_WriteTempFile(m, req.id, req.data.data(), req.data.size());
        if (n < 0)
            return Fail(ExecManagerError::UnableToWriteTempFile);
        ExecServiceReply r = Ok(req.kind);
        r.response.count = static_cast<uint32_t>(n);
        return r;
    }
    case ExecServiceKind::GetTempFileName: {
        const char* path = KytExecManager_GetTempFileName(m, req.id);
        if (!path)
            return Fail(ExecManagerError::UnableToWriteTempFile);
        ExecServiceReply r = Ok(req.kind);
        r.response.path = path;
        return r;
    }
    case ExecServiceKind::CloseTempFile:
        KytExecManager_CloseTempFile(m, req.id);
        return Ok(req.kind);
    case ExecServiceKind::Terminate: {
        const int n = KytExecManager_Terminate(m);
        if (n < 0)
            return Fail(ExecManagerError::AbortTaskFailure);
        ExecServiceReply r = Ok(req.kind);
        r.response.count = static_cast<uint32_t>(n);
        return r;
    }
    }
    return FailClient(ExecClientError::NotSupported);
}

// ---- System service client ----

namespace {

// Records the process on the other end of the connection.
void OnPipeConnected(KytNngConnectionContext* connection, void* context)
{
    static_cast<std::atomic<uint32_t>*>(context)->store(KytNngConnectionContext_GetProcessId(connection));
}

// A path that can't be read counts as not owned by root. Used on a /proc/<pid> directory, it tells
// which user the process runs as, since that directory normally carries the process's effective
// user.
bool OwnedByRoot(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

// Sends each request as one encoded message and waits for the one that answers it. Failures of the
// transport come back as ordinary failed replies, so callers treat both services alike.
class SystemExecServiceClient final : public ExecService {
public:
    // peerPid is updated by the channel's pipe callback; it is freed after the channel.
    SystemExecServiceClient(KytNngChannel* channel, bool owned, std::atomic<uint32_t>* peerPid)
        : channel_(channel), owned_(owned), peerPid_(peerPid)
    {
    }
    ~SystemExecServiceClient() override
    {
        // The channel goes first, because its callback writes to peerPid_ and could otherwise
        // store into freed memory.
        if (owned_)
            KytNngChannel_Free(channel_);
        delete peerPid_;
    }

    ExecServiceReply Request(ExecServiceRequest request) override
    {
        // The dialer reconnects by itself: whoever answers now must still be root.
        const uint32_t pid = peerPid_->load();
        // 0 is the starting value and means that no peer has been recorded. The ownership is
        // looked up again for each request, before anything is encoded or sent.
        if (pid == 0 || !OwnedByRoot("/proc/" + std::to_string(pid))) {
            WipeCredentials(request.task);
            return FailClient(ExecClientError::TransportError, "Failed to send request: A channel error occured");
        }
        std::vector<uint8_t> body;
        const bool encoded = ExecServiceRequest_Encode(request, &body);
        // The encoded body now holds the credentials, so the structured copy is wiped whether or
        // not encoding worked.
        WipeCredentials(request.task);
        if (!encoded)
            return FailClient(ExecClientError::TransportError, "Cbor serialization failed");
        KytNngMessage* message = KytNngMessage_New();
        if (!message || KytNngMessage_SetLength(message, static_cast<uint32_t>(body.size())) < 0) {
            KytNngMessage_Free(message);
            return FailClient(ExecClientError::TransportError, "Cbor serialization failed");
        }
        if (!body.empty())
            memcpy(KytNngMessage_GetData(message), body.data(), body.size());
        // The message has its own copy; this second one would otherwise leave the password in
        // freed heap memory. volatile keeps the stores from being dropped.
        volatile uint8_t* wipe = body.data();
        for (size_t i = 0; i < body.size(); ++i)
            wipe[i] = 0;
        KytNngMessage* response = nullptr;
        // Returns 1 with a response, 0 when time ran out, and anything else for a channel error.
        // Only in the last case is the message released here.
        const int r = KytNngChannel_SendRequestWithTimeout(channel_, message, &response,
                                                           KytNngChannel_GetRequestTimeout(channel_));
        if (r == 0)
            return FailClient(ExecClientError::TransportError, "Failed to send request: The request timed out");
        if (r != 1) {
            KytNngMessage_Free(message);
            return FailClient(ExecClientError::TransportError, "Failed to send request: A channel error occured");
        }
        // The bytes are copied out so that the response can be freed before decoding, whose
        // failure path then has nothing to release.
        std::vector<uint8_t> copy(KytNngMessage_GetData(response),
                                  KytNngMessage_GetData(response) + KytNngMessage_GetLength(response));
        KytNngMessage_Free(response);
        ExecServiceReply reply;
        if (!ExecServiceReply_Decode(copy.data(), copy.size(), &reply))
            return FailClient(ExecClientError::TransportError, "Cbor deserialization failed");
        return reply;
    }

private:
    KytNngChannel* channel_;
    bool owned_;
    std::atomic<uint32_t>* peerPid_;
};

} // namespace

struct ExecClient {
    std::unique_ptr<ExecService> service;
    // A second, non-owning view of service, set only for the in-process kind; it is null for a
    // system or custom service and must not be deleted.
    InprocExecService* inproc = nullptr;
};

// Takes ownership in all cases: if the client can't be allocated, the service is destroyed with
// the parameter.
ExecClient* ExecClient_NewWithService(std::unique_ptr<ExecService> service)
{
    if (!service)
        return nullptr;
    auto* c = new (std::nothrow) ExecClient();
    if (c)
        c->service = std::move(service);
    return c;
}

ExecClient* ExecClient_NewInproc()
{
    auto* service = new (std::nothrow) InprocExecService();
    if (!service)
        return nullptr;
    if (!service->Valid()) {
        delete service;
        return nullptr;
    }
    ExecClient* c = ExecClient_NewWithService(std::unique_ptr<ExecService>(service));
    if (c)
        c->inproc = service;
    return c;
}

// Connects to the system service, or returns null with the reason logged. Root ownership is
// checked twice: on the socket path before connecting and on the connected process afterwards,
// since the file's owner alone doesn't tell who answers.
ExecClient* ExecClient_NewSystem()
{
    char url[512];
    auto fail = [](const char* text) -> ExecClient* {
        ExecClientError e;
        e.kind = ExecClientError::TransportError;
        e.transport = text;
        KYT_LOG_E(TAG, "%s", ExecClientError_Display(e).c_str());
        return nullptr;
    };
    if (KytNngTransport_FormatUrl(url, sizeof(url), KYT_NNG_TRANSPORT_IPC, KYT_EXEC_SYSTEM_SERVICE_NAME) < 0)
        return fail("Open socket for exec nng channel failed: A channel error occured");
    // The service receives SRD keys and credentials: its socket must be root's, before anything is sent.
    const std::string path = std::string(url).substr(strlen("ipc://"));
    if (!OwnedByRoot(path))
        return fail("Can't connect to exec server: A channel error occured");
    KytNngSocket* socket = KytNngSocket_ConnectEx(url, 0);
    if (!socket)
        return fail("Open socket for exec nng channel failed: A channel error occured");
    KytNngChannel* channel = KytNngChannel_New(socket);
    if (!channel) {
        KytNngSocket_Free(socket);
        return fail("Can't create nng channel exec service client: A channel error occured");
    }
    auto* peerPid = new (std::nothrow) std::atomic<uint32_t>(0);
    // Registered before the channel starts, so that the first connection is recorded too; the
    // check after WaitForPipe would otherwise find 0 and give up.
    if (!peerPid || !KytNngChannel_RegisterCallback(channel, KYT_NNG_CALLBACK_PIPE_CONNECTED, OnPipeConnected,
                                                    static_cast<void*>(peerPid))) {
        KytNngChannel_Free(channel);
        delete peerPid;
        return fail("Can't create nng channel exec service client: A channel error occured");
    }
    if (KytNngChannel_Start(channel) != 1 || KytNngChannel_WaitForPipe(channel, 1000) != 1) {
        KytNngChannel_Free(channel);
        delete peerPid;
        return fail("Can't connect to exec server: A channel error occured");
    }
    const uint32_t pid = peerPid->load();
    if (pid == 0 || !OwnedByRoot("/proc/" + std::to_string(pid))) {
        KytNngChannel_Free(channel);
        delete peerPid;
        return fail("Can't connect to exec server: A channel error occured");
    }
    auto service = std::unique_ptr<ExecService>(new (std::nothrow) SystemExecServiceClient(channel, true, peerPid));
    // When the allocation fails, the constructor hasn't run and nothing owns the channel or
    // peerPid, so both are released here, in the same order as in the destructor.
    if (!service) {
        KytNngChannel_Free(channel);
        delete peerPid;
        return nullptr;
    }
    return ExecClient_NewWithService(std::move(service));
}

void ExecClient_Free(ExecClient* c)
{
    delete c;
}

// Gives null for a client of the system service, whose manager lives in another process. The
// pointer is borrowed and is valid only until the client is freed.
KytExecManager* ExecClient_GetManager(ExecClient* c)
{
    return c && c->inproc ? c->inproc->Manager() : nullptr;
}

namespace {

// Sends the request and checks that the reply answers it; false with the failure logged under the prefix.
bool Call(ExecClient* c, ExecServiceRequest request, const char* prefix, ExecServiceResponse* out)
{
    // Saved first, because the request is moved into the service and can't be read afterwards.
    // *out is written only on success.
    const ExecServiceKind kind = request.kind;
    ExecServiceReply reply;
    if (!c) {
        reply = FailClient(ExecClientError::TransportError, "no exec service");
    } else {
        reply = c->service->Request(std::move(request));
        if (reply.ok && reply.response.kind != kind)
            reply = FailClient(ExecClientError::UnexpectedResponse);
    }
    if (!reply.ok) {
        KYT_LOG_E(TAG, "%s%s", prefix, ExecClientError_Display(reply.error).c_str());
        return false;
    }
    *out = std::move(reply.response);
    return true;
}

ExecServiceRequest Req(ExecServiceKind kind, uint32_t id = 0)
{
    ExecServiceRequest r;
    r.kind = kind;
    // Keeps the low 16 bits. Task and temporary file ids are 16-bit values, so those returned by
    // this client pass unchanged.
    r.id = static_cast<uint16_t>(id);
    return r;
}

} // namespace

// Returns the token's length with *done = 0, or 0 with *done = 1 at the end, or -1. A token may be
// empty, so a result of 0 alone doesn't mean the negotiation is over: the caller must look at
// *done. A returned token is freed with ExecClient_FreeToken.
int ExecClient_NegotiateSrd(ExecClient* c, const uint8_t* message, uint32_t length, ExecClientToken** token,
                            uint8_t* done)
{
    if (!token || !done || (!message && length))
        return -1;
    ExecServiceRequest r = Req(ExecServiceKind::NegotiateSrd);
    r.srd.kind = SrdNegotiationMessage::Token;
    if (length)
        r.srd.token.assign(message, message + length);
    ExecServiceResponse out;
    if (!Call(c, std::move(r), "ExecClient srd auth failed: ", &out))
        return -1;
    *token = nullptr;
    if (out.srd.kind == SrdNegotiationMessage::Done) {
        *done = 1;
        return 0;
    }
    // The token is built with calloc and malloc, which is why ExecClient_FreeToken uses free and
    // not delete.
    auto* t = static_cast<ExecClientToken*>(calloc(1, sizeof(ExecClientToken)));
    if (!t)
        return -1;
    t->length = out.srd.token.size();
    t->capacity = t->length;
    if (t->length) {
        t->data = static_cast<uint8_t*>(malloc(t->length));
        if (!t->data) {
            free(t);
            return -1;
        }
        memcpy(t->data, out.srd.token.data(), t->length);
    }
    *token = t;
    *done = 0;
    return static_cast<int>(t->length);
}

void ExecClient_FreeToken(ExecClientToken* t)
{
    if (!t)
        return;
    free(t->data);
    free(t);
}

// Consumes params whatever the outcome, so the caller must not use or free them afterwards, even
// on -1. A result of 0 is a valid task id, not a failure.
int ExecClient_AddTask(ExecClient* c, ExecTaskParams* params)
{
    if (!params)
        return -1;
    ExecServiceRequest r = Req(ExecServiceKind::AddTask);
    r.task = std::move(*params);
    ExecTaskParams_Free(params);
    ExecServiceResponse out;
    if (!Call(c, std::move(r), "Failed to create task from ExecService: ", &out))
        return -1;
    return out.id;
}

int ExecClient_StartTask(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    return Call(c, Req(ExecServiceKind::StartTask, id), "Failed to start task from ExecService: ", &out) ? 0 : -1;
}

int ExecClient_CancelTask(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    return Call(c, Req(ExecServiceKind::CancelTask, id), "Failed to cancel task from ExecService: ", &out) ? 0 : -1;
}

int ExecClient_AbortTask(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    return Call(c, Req(ExecServiceKind::AbortTask, id), "Failed to abort task from ExecService: ", &out) ? 0 : -1;
}

int ExecClient_TaskStarted(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    if (!Call(c, Req(ExecServiceKind::TaskStarted, id), "Failed to query task status from ExecService: ", &out))
        return -1;
    return out.started ? 1 : 0;
}

// While the task runs, returns the bytes copied, with 0 meaning no output yet. Once *finished is 1
// the result is the exit status and the buffer is untouched. The 64-bit result lets a status of
// 4294967295 stay distinct from the -1 used for errors.
int64_t ExecClient_ReadOutput(ExecClient* c, uint32_t id, uint8_t* buffer, uint32_t size, uint8_t* finished)
{
    if (!finished || (!buffer && size))
        return -1;
    ExecServiceRequest r = Req(ExecServiceKind::ReadOutput, id);
    r.maxBytes = size;
    ExecServiceResponse out;
    if (!Call(c, std::move(r), "Failed to read task output from ExecService: ", &out))
        return -1;
    if (out.output.kind == TaskOutput::Finished) {
        *finished = 1;
        return out.output.status;
    }
    *finished = 0;
    // A piece longer than asked breaks the reply contract: only what fits is taken.
    const size_t n = out.output.data.size() < size ? out.output.data.size() : size;
    if (n)
        memcpy(buffer, out.output.data.data(), n);
    return static_cast<int64_t>(n);
}

// A null extension is sent as an empty string. The id returned is what WriteTempFile,
// GetTempFileName and CloseTempFile expect, on the same client only, since the file belongs to
// that client's service.
int ExecClient_CreateTempFile(ExecClient* c, const char* extension)
{
    ExecServiceRequest r = Req(ExecServiceKind::CreateTempFile);
    r.extension = extension ? extension : "";
    ExecServiceResponse out;
    if (!Call(c, std::move(r), "Failed to create temp file from ExecService: ", &out))
        return -1;
    return out.id;
}

int ExecClient_WriteTempFile(ExecClient* c, uint32_t id, const uint8_t* data, uint32_t length)
{
    if (!data && length)
        return -1;
    ExecServiceRequest r = Req(ExecServiceKind::WriteTempFile, id);
    if (length)
        r.data.assign(data, data + length);
    ExecServiceResponse out;
    if (!Call(c, std::move(r), "Failed to write temp file from ExecService: ", &out))
        return -1;
    return static_cast<int>(out.count);
}

// Returns a copy made with strdup, to be released with ExecClient_FreeString, or null on failure.
char* ExecClient_GetTempFileName(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    if (!Call(c, Req(ExecServiceKind::GetTempFileName, id), "Failed to get temp file name from ExecService: ", &out))
        return nullptr;
    return strdup(out.path.c_str());
}

void ExecClient_FreeString(char* text)
{
    free(text);
}

// Has no result: a failure is only logged.
void ExecClient_CloseTempFile(ExecClient* c, uint32_t id)
{
    ExecServiceResponse out;
    Call(c, Req(ExecServiceKind::CloseTempFile, id), "Failed to close temp file name from ExecService: ", &out);
}

// ---- Builders ----

namespace {

// A null argument leaves its field unset, which the command builder tells apart from an empty
// executable only for style 1. The nothrow new covers the object itself; the try covers the string
// copies, which can still throw, so callers see null in both cases.
ExecTaskParams* Make(uint32_t style, const char* executable, const char* args, const char* directory, uint32_t flags)
{
    auto* p = new (std::nothrow) ExecTaskParams();
    if (!p)
        return nullptr;
    try {
        p->exec_style = style;
        if (executable)
            p->executable = std::string(executable);
        if (args)
            p->cli_args = std::string(args);
        if (directory)
            p->working_directory = std::string(directory);
        p->exec_flags = flags;
    } catch (...) {
        delete p;
        return nullptr;
    }
    return p;
}

} // namespace

ExecTaskParams* ExecTaskParams_NewRun(const char* command, uint32_t flags)
{
    return command ? Make(1, nullptr, command, nullptr, flags & 0x01) : nullptr;
}

ExecTaskParams* ExecTaskParams_NewCmd(const char* command, uint32_t flags)
{
    return command ? Make(2, nullptr, command, nullptr, flags & 0x01) : nullptr;
}

ExecTaskParams* ExecTaskParams_NewProcess(const char* file, const char* parameters, const char* directory,
                                          uint32_t flags)
{
    return file ? Make(8, file, parameters, directory, flags & 0x01) : nullptr;
}

// Ignores the flags: a shell script task starts with 0, and credentials don't change that either.
ExecTaskParams* ExecTaskParams_NewShell(const char* scriptPath, uint32_t)
{
    return scriptPath ? Make(4, nullptr, scriptPath, nullptr, 0) : nullptr;
}

ExecTaskParams* ExecTaskParams_NewBatch(const char* scriptPath, uint32_t flags)
{
    return scriptPath ? Make(16, nullptr, scriptPath, nullptr, flags & 0x01) : nullptr;
}

// Keeps seven bits: the six option words plus 0x40, the credentials flag of this style. For the
// other styles that flag is 0x01, which here already means -NoLogo.
ExecTaskParams* ExecTaskParams_NewPowerShell(const char* scriptPath, uint32_t flags)
{
    return scriptPath ? Make(32, nullptr, scriptPath, nullptr, flags & 0x7F) : nullptr;
}

// Bit 0 asks for JSON output, so 0x01 turns the query into --json --query; it isn't a credentials
// flag for this style.
ExecTaskParams* ExecTaskParams_NewSondr(const char* query, uint32_t flags)
{
    return query ? Make(128, nullptr, query, nullptr, flags & 0x01) : nullptr;
}

void ExecTaskParams_Free(ExecTaskParams* p)
{
    if (!p)
        return;
    WipeCredentials(*p);
    delete p;
}

// Wipes the old password, takes over the new credentials and marks the task as having some. The
// mark depends on the style: a PowerShell task with flags 0x10 becomes 0x50, a command with 0
// becomes 0x01. Styles 4 and 128 keep their flags, since 0x01 would switch a query to JSON.
void ExecTaskParams_ReplaceCredentials(ExecTaskParams* p, ExecTaskCredentials credentials)
{
    if (!p)
        return;
    WipeCredentials(*p);
    p->credentials = std::move(credentials);
    switch (p->exec_style) {
    case 1:
    case 2:
    case 8:
    case 16:
        p->exec_flags |= 0x01;
        break;
    case 32:
        p->exec_flags |= 0x40;
        break;
    default:
        break;
    }
}

// Stores a copy of the blob for the service to decrypt in AddTask. A null blob with a non-zero
// length is ignored and leaves the task's existing credentials in place.
void ExecTaskParams_SetEncryptedCredentials(ExecTaskParams* p, const uint8_t* blob, uint32_t length)
{
    if (!p || (!blob && length))
        return;
    ExecTaskCredentials c;
    c.kind = ExecTaskCredentials::EncryptedSrd;
    c.blob.assign(blob, blob + length);
    ExecTaskParams_ReplaceCredentials(p, std::move(c));
}
