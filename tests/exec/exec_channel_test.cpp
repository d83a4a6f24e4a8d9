// Two exec channels back to back (the shared exec link), the sharing end's hooks a fake exec service that runs
// scripted tasks.
#include "channel/exec/exec_channel.h"
#include "exec_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel/access.h"
#include "core/analytics.h"
#include "core/status.h"
#include "srd/srd.h"

namespace {

// Upper bound for one wait on the viewer. A wait ends as soon as its condition holds, so the full
// minute is spent only when a test is about to fail.
constexpr auto WAIT = std::chrono::seconds(60);

// ---- The fake exec service on the sharing end ----

struct Task {
    std::string output;
    // Offset into output of the first byte not yet handed out. ReadOutput continues from here on
    // its next call.
    size_t sent = 0;
    bool endless = false; // never ends by itself
    int failWith = 0;     // ReadOutput answers this negative status
};

// State shared by the test body and the sharing end's hooks, with lock guarding it. The next...
// fields are a template: OnRequest copies them into a new Task when a request arrives, so a test
// sets them before it calls Execute, and changing them later does not touch a task already made.
struct Service {
    std::mutex lock;
    std::map<uint16_t, Task> tasks;
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, std::string>> accounts; // decrypted credentials
    // Own copies of the credentials as they arrived, still encrypted. The destructor frees them,
    // so a test may read them for as long as the pair lives.
    std::vector<KytProtoBuffer> blobs;
    // 1 accepts a request. Another value is handed back by OnRequest as its answer, and no task is
    // made.
    int requestValue = 1;
    std::string nextOutput;
    bool nextEndless = false;
    int nextFail = 0;
    int cancelled = 0;
    int aborted = 0;
    int requests = 0;

    ~Service()
    {
        for (KytProtoBuffer& b : blobs)
            KytProto_FreeBuffer(&b);
    }
};

// Holds only for the sharing end's channel, whose context ExecPair points at its Service. The
// viewing end's context is a Viewer, and the cast would not notice the mix-up.
Service* ServiceOf(KytExecChannel* c)
{
    return static_cast<Service*>(c->context);
}

// One hook serves several styles. It takes the command text, or the file name when there is no
// command, or an empty string when there is neither, so a request adds one entry to commands
// whatever its style.
int OnRequest(KytExecChannel* c, KytExecSession* s, const KytExecMsg* m)
{
    Service* service = ServiceOf(c);
    std::lock_guard<std::mutex> guard(service->lock);
    // Counted before anything can return early, so refused starts are included. A request that the
    // channel itself turns away never gets here, which is what the access test relies on.
    ++service->requests;
    service->commands.emplace_back(m->command.text ? m->command.text : (m->filename.text ? m->filename.text : ""));
    if (m->credentials.data) {
        KytProtoBuffer copy{};
        KytProto_CopyBuffer(&copy, &m->credentials);
        service->blobs.push_back(copy);
        KytExecCredentials account{};
        // The copy is stored before this check, so credentials that do not decrypt leave an entry
        // in blobs but none in accounts.
        if (KytExecChannel_DecryptCredentials(c, &m->credentials, &account) == 1)
            service->accounts.emplace_back(account.user, account.password);
    }
    if (service->requestValue != 1)
        return service->requestValue;
    Task& task = service->tasks[KytExecSession_GetId(s)];
    // Assigning the whole Task overwrites what an earlier session left under the same id. A
    // cancelled, aborted or failed task is not erased from the map, and ids are used again after
    // they wrap.
    task = Task{service->nextOutput, 0, service->nextEndless, service->nextFail};
    return 1;
}

// Hands out the next slice of the task's output, at most capacity bytes. With a capacity of 4096,
// an output of 10000 bytes goes out as 4096, 4096 and 1808, and done is set together with the last
// slice. An endless task keeps answering 1 with no bytes once its output is used up.
int ReadOutput(KytExecChannel* c, KytExecSession* s, uint8_t* buffer, uint32_t capacity, uint32_t* size, uint8_t* done)
{
    Service* service = ServiceOf(c);
    std::lock_guard<std::mutex> guard(service->lock);
    // An id that is not in the map gets an empty Task here, which answers zero bytes and done at
    // once.
    Task& task = service->tasks[KytExecSession_GetId(s)];
    if (task.failWith)
        return task.failWith;
    const size_t n = std::min<size_t>(capacity, task.output.size() - task.sent);
    memcpy(buffer, task.output.data() + task.sent, n);
    task.sent += n;
    *size = static_cast<uint32_t>(n);
    *done = !task.endless && task.sent == task.output.size();
    // Must stay the last use of the task: erasing it leaves the reference taken above dangling.
    if (*done)
        service->tasks.erase(KytExecSession_GetId(s));
    return 1;
}

// Only counts. The task stays in the map, because the tests ask whether the sharing end was told,
// not whether anything was stopped.
void OnCancelReq(KytExecChannel* c, KytExecSession*, const KytExecMsg*)
{
    std::lock_guard<std::mutex> guard(ServiceOf(c)->lock);
    ++ServiceOf(c)->cancelled;
}

void OnAbortMsg(KytExecChannel* c, KytExecSession*, const KytExecMsg*)
{
    std::lock_guard<std::mutex> guard(ServiceOf(c)->lock);
    ++ServiceOf(c)->aborted;
}

// The viewing end later reports these styles as the server capset, so the 0xBF in the tests is
// this value after its trip across the link.
void FillServer(KytExecChannel*, KytExecMsg* m)
{
    m->capabilities = KYT_EXEC_CAPABILITY_SRD | KYT_EXEC_CAPABILITY_SERVICE;
    m->execStyles = 0xBF;
}

// Announces capabilities but no styles. ExecPair leaves this hook out to get a viewing end that
// offers no SRD.
void FillClient(KytExecChannel*, KytExecMsg* m)
{
    m->capabilities = KYT_EXEC_CAPABILITY_SRD | KYT_EXEC_CAPABILITY_SERVICE;
}

// ---- What the viewing end sees ----

struct Chunk {
    uint16_t id;
    // As the output test shows, 0x08 is set on each chunk, 0x01 is added on the first and 0x02 on
    // the last. A chunk that is both carries 0x0B.
    uint8_t flags;
    std::string bytes;
};

// Collects what the viewing end's callbacks report. The callbacks fill it under lock and the test
// body waits on changed. OnData does not notify, so tests look at chunks only after finished has
// moved, by which time the bytes of that session have been stored.
struct Viewer {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Chunk> chunks;
    std::vector<std::pair<uint16_t, uint32_t>> results; // id, status
    std::vector<uint32_t> aborted;
    std::vector<uint32_t> cancelled;
    int finished = 0; // last chunk seen
    int wrongContext = 0;
    // The context SessionResult should be given. The default 0 matches the null context that
    // Execute passes when a test names none.
    uintptr_t expectedContext = 0;

    // The condition runs with lock held, so it reads the viewer's fields directly and must not
    // lock again. The caller must not hold the lock either. Returns false when WAIT passes and the
    // condition still does not hold.
    bool WaitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, WAIT, condition);
    }
};

Viewer* ViewerOf(KytExecChannel* c)
{
    return static_cast<Viewer*>(c->context);
}

// Stores the raw message with its flags, which SessionOutput does not receive in that form. It
// copies the bytes, so the stored chunk does not depend on the message after the return.
int OnData(KytExecChannel* c, KytExecSession*, const KytExecMsg* m)
{
    Viewer* v = ViewerOf(c);
    std::lock_guard<std::mutex> guard(v->lock);
    v->chunks.push_back({m->id, m->flags, std::string(reinterpret_cast<const char*>(m->data), m->size)});
    return 1;
}

// A wrong context is counted rather than asserted here, so a test can run to its end and check
// once that the count is still 0.
void SessionResult(KytExecChannel* c, KytExecSession* s, uint32_t status, void* context)
{
    Viewer* v = ViewerOf(c);
    std::lock_guard<std::mutex> guard(v->lock);
    v->results.emplace_back(KytExecSession_GetId(s), status);
    if (reinterpret_cast<uintptr_t>(context) != v->expectedContext)
        ++v->wrongContext;
    v->changed.notify_all();
}

// Ignores the bytes, since OnData keeps them, and only counts sessions whose last chunk has come.
// Waking the waiters on every chunk is harmless because WaitFor checks its condition again.
void SessionOutput(KytExecChannel* c, KytExecSession*, const uint8_t*, uint32_t, uint8_t last, void*)
{
    Viewer* v = ViewerOf(c);
    std::lock_guard<std::mutex> guard(v->lock);
    if (last)
        ++v->finished;
    v->changed.notify_all();
}

void SessionAborted(KytExecChannel* c, KytExecSession*, uint32_t status, void*)
{
    Viewer* v = ViewerOf(c);
    std::lock_guard<std::mutex> guard(v->lock);
    v->aborted.push_back(status);
    v->changed.notify_all();
}

void SessionCancelled(KytExecChannel* c, KytExecSession*, uint32_t status, void*)
{
    Viewer* v = ViewerOf(c);
    std::lock_guard<std::mutex> guard(v->lock);
    v->cancelled.push_back(status);
    v->changed.notify_all();
}

// ---- The pair ----

class ExecPair : public kyt_test::ExecLink {
public:
    Service service;
    Viewer viewer;
    KytExecChannel* client = nullptr;
    KytExecChannel* server = nullptr;

    // The hooks and contexts are set before Start, so the capability exchange already finds them.
    // sharerAccess goes to the link. With offerSrd false the viewing end has no FillCapset hook,
    // and the negotiation never completes.
    explicit ExecPair(bool sharerAccess = true, bool offerSrd = true) : ExecLink(sharerAccess)
    {
        client = viewerEnd.channel;
        server = sharerEnd.channel;
        client->context = &viewer;
        client->FillCapset = offerSrd ? FillClient : nullptr;
        client->OnData = OnData;
        client->SessionResult = SessionResult;
        client->SessionOutput = SessionOutput;
        client->SessionAborted = SessionAborted;
        client->SessionCancelled = SessionCancelled;
        server->context = &service;
        server->FillCapset = FillServer;
        // Shell and Sondr are left without a hook. One test depends on a Shell request being
        // refused for that reason, and another installs OnSondr itself.
        server->OnRun = server->OnCmd = server->OnProcess = server->OnBatch = server->OnPowerShell = OnRequest;
        server->ReadOutput = ReadOutput;
        server->OnCancelReq = OnCancelReq;
        server->OnAbortMsg = OnAbortMsg;
        Start();
    }

    // Asks the viewing end because the sharing end does not keep the flag.
    bool WaitNegotiated()
    {
        return WaitUntil([&] { return KytExecChannel_IsNegotiated(client); });
    }

    // A session leaves its channel slightly after its final callback, so a count taken right after
    // WaitFor could still be 1. Both ends have to reach 0.
    bool WaitIdle()
    {
        return WaitUntil(
            [&] { return KytExecChannel_GetSessionCount(client) == 0 && KytExecChannel_GetSessionCount(server) == 0; });
    }

    // Starts a command and returns what the channel answered, dropping the session pointer. Tests
    // that need the session take it from client->sessions under sessionsLock. The user and
    // password must fit the fixed arrays in KytExecParams, since strcpy checks no length.
    int Execute(uint32_t style, const char* command, const char* user = "", const char* password = "",
                uintptr_t context = 0)
    {
        KytExecParams params{};
        params.style = style;
        params.command = command;
        strcpy(params.user, user);
        strcpy(params.password, password);
        KytExecSession* session = nullptr;
        return KytExecChannel_Execute(client, &session, &params, reinterpret_cast<void*>(context));
    }
};

TEST(ExecChannelTest, CapabilitiesAndKeyOnlySrd)
{
    ExecPair pair;
    ASSERT_TRUE(pair.WaitNegotiated());
    EXPECT_EQ(pair.client->GetServerCapset(pair.client), 0xBFu);
    EXPECT_TRUE(KytExecChannel_ReadsCredentials(pair.server));
    EXPECT_FALSE(pair.server->IsNegotiated(pair.server)); // only the viewing end keeps the flag
    EXPECT_EQ(pair.viewerEnd.refused.load() + pair.sharerEnd.refused.load(), 0);
}

// The second execution has an empty user and password, yet two accounts are expected: credentials
// travel even when they are empty, and decrypt to two empty strings.
TEST(ExecChannelTest, CredentialsTravelEncrypted)
{
    ExecPair pair;
    ASSERT_TRUE(pair.WaitNegotiated());
    pair.service.nextOutput = "ok";
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "whoami", "CORP\\alice", "s3cret"), 1);
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_BATCH, "echo", "", ""), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 2; }));
    // Stays held to the end of the test. Decrypting directly takes no service lock, just as
    // OnRequest does it with the lock held.
    std::lock_guard<std::mutex> guard(pair.service.lock);
    ASSERT_EQ(pair.service.accounts.size(), 2u);
    EXPECT_EQ(pair.service.accounts[0], std::make_pair(std::string("CORP\\alice"), std::string("s3cret")));
    EXPECT_EQ(pair.service.accounts[1], std::make_pair(std::string(""), std::string("")));
    // What travelled is not the password in the clear, and a flipped bit in its structure is refused.
    const KytProtoBuffer& blob = pair.service.blobs[0];
    ASSERT_GT(blob.length, 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob.data), blob.length).find("s3cret"), std::string::npos);
    // Each round starts from a fresh copy, so exactly one bit differs from what arrived. The -1
    // then belongs to the offset printed with the failure.
    for (size_t offset : {size_t{0}, size_t{32}, size_t{36}, size_t{38}}) {
        std::vector<uint8_t> bytes(blob.data, blob.data + blob.length);
        bytes[offset] ^= 0x01;
        // Borrows the vector's memory, so it must not go to KytProto_FreeBuffer and is valid only
        // within this round.
        KytProtoBuffer flipped{blob.length, bytes.data()};
        KytExecCredentials account{};
        EXPECT_EQ(KytExecChannel_DecryptCredentials(pair.server, &flipped, &account), -1) << offset;
    }
}

TEST(ExecChannelTest, WithoutSrdTheCredentialsBufferIsLeftUnread)
{
    ExecPair pair(true, false); // the viewing end offers no SRD
    // Waits for the capset instead of WaitNegotiated, which would run into its time limit: without
    // SRD the negotiated flag stays false.
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return KytExecChannel_GetServerCapset(pair.client) == 0xBF; }));
    EXPECT_FALSE(KytExecChannel_ReadsCredentials(pair.server));
    pair.service.nextOutput = "ok";
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "whoami", "alice", "pw"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
    EXPECT_FALSE(KytExecChannel_IsNegotiated(pair.client));
    std::lock_guard<std::mutex> guard(pair.service.lock);
    EXPECT_EQ(pair.service.requests, 1);
    // The request carried alice and pw, but the hook saw no credentials data. The command itself
    // still ran.
    EXPECT_TRUE(pair.service.blobs.empty());
}

TEST(ExecChannelTest, OutputInChunksWithFirstAndLastFlags)
{
    ExecPair pair;
    std::string output(10000, '\0');
    // The pattern repeats every 26 bytes and 4096 is not a multiple of 26, so the chunks begin
    // with different letters: 'a', 'o' and 'c'. Chunks joined in the wrong order would not match.
    for (size_t i = 0; i < output.size(); ++i)
        output[i] = static_cast<char>('a' + i % 26);
    pair.service.nextOutput = output;
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "type big.txt"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
    {
        std::lock_guard<std::mutex> guard(pair.viewer.lock);
        ASSERT_EQ(pair.viewer.results.size(), 1u);
        EXPECT_EQ(pair.viewer.results[0].second, 1u);
        ASSERT_EQ(pair.viewer.chunks.size(), 3u);
        // 10000 bytes make two full chunks of 4096 and a rest of 1808. The flags are first, middle
        // and last.
        const std::vector<std::pair<size_t, uint8_t>> expected = {{4096, 0x09}, {4096, 0x08}, {1808, 0x0A}};
        std::string joined;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(pair.viewer.chunks[i].bytes.size(), expected[i].first) << i;
            EXPECT_EQ(pair.viewer.chunks[i].flags, expected[i].second) << i;
            joined += pair.viewer.chunks[i].bytes;
        }
        EXPECT_EQ(joined, output);
    }
    // Ended sessions leave both ends.
    EXPECT_TRUE(pair.WaitIdle());

    // A Run task ends at once: one empty chunk that is both first and last.
    pair.service.nextOutput.clear();
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_RUN, "notepad.exe"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 2; }));
    std::lock_guard<std::mutex> guard(pair.viewer.lock);
    ASSERT_EQ(pair.viewer.chunks.size(), 4u);
    EXPECT_EQ(pair.viewer.chunks[3].flags, 0x0B);
    EXPECT_EQ(pair.viewer.chunks[3].bytes.size(), 0u);
}

// Runs four tasks on one pair: cancelled, failing while read, aborted by the viewer, and refused.
// The viewer's lists are not cleared in between, so the expected counts add up from step to step.
TEST(ExecChannelTest, CancelAndAbort)
{
    ExecPair pair;
    pair.service.nextEndless = true;
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "ping -t host"), 1);
    // The result shows that the task has started. Cancelling earlier would test a session still
    // waiting for its answer.
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.results.size() == 1; }));
    KytExecSession* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(pair.client->sessionsLock);
        ASSERT_EQ(pair.client->sessions.size(), 1u);
        session = pair.client->sessions[0];
    }
    ASSERT_EQ(KytExecChannel_Cancel(pair.client, session), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.cancelled.size() == 1; }));
    EXPECT_EQ(pair.viewer.cancelled[0], 0u);
    EXPECT_TRUE(pair.WaitIdle());
    EXPECT_EQ(KytExecChannel_Cancel(pair.client, session), -1); // it has left the channel
    {
        std::lock_guard<std::mutex> guard(pair.service.lock);
        EXPECT_EQ(pair.service.cancelled, 1);
    }

    // The sharing end's task fails while reading: the viewing end learns the status.
    pair.service.nextEndless = false;
    // The status is kept as an int because the hook's answer is signed. It comes back to the
    // viewer as the same 32 bits, so the check below compares with the unsigned constant.
    pair.service.nextFail = static_cast<int>(KSTATUS_EXEC_INVALID_EXECUTABLE);
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_PROCESS, "missing.exe"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.aborted.size() == 1; }));
    EXPECT_EQ(pair.viewer.aborted[0], KSTATUS_EXEC_INVALID_EXECUTABLE);
    EXPECT_TRUE(pair.WaitIdle());

    // The viewing end aborts a running task: the sharing end is told.
    pair.service.nextFail = 0;
    pair.service.nextEndless = true;
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "ping -t host"), 1);
    // The third result: the endless task gave one, and the failing task gave one too, because its
    // start was accepted before the read failed.
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.results.size() == 3; }));
    {
        std::lock_guard<std::mutex> guard(pair.client->sessionsLock);
        ASSERT_EQ(pair.client->sessions.size(), 1u);
        session = pair.client->sessions[0];
    }
    ASSERT_EQ(KytExecChannel_Abort(pair.client, session, KSTATUS_EXEC_FAILURE), 1);
    // WaitUntil, not WaitFor, because the awaited change is in the service, which does not notify
    // the viewer's condition variable.
    ASSERT_TRUE(ExecPair::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(pair.service.lock);
        return pair.service.aborted == 1;
    }));
    EXPECT_TRUE(pair.WaitIdle());

    // A refused start comes back as a failed result with the hook's value.
    pair.service.requestValue = static_cast<int>(KSTATUS_EXEC_FILE_NOT_FOUND);
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "nothing"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.results.size() == 4; }));
    // The fourth entry. A refused start is reported through SessionResult, as a good start is,
    // with the hook's value in place of 1.
    EXPECT_EQ(pair.viewer.results[3].second, KSTATUS_EXEC_FILE_NOT_FOUND);
    EXPECT_TRUE(pair.WaitIdle());
}

// Each execution is a telemetry event of the viewing end's channel with its style, side and ids.
TEST(ExecChannelTest, AnExecutionIsATelemetryEvent)
{
    struct Seen {
        std::mutex lock;
        std::vector<std::string> events;
    } seen;
    // Turns each event into one line: the collection, then the value of each key, or "-" when the
    // key is absent, then whether the channel id is present. The whole event can then be compared
    // as one string.
    KytAnalytics_SetObserver(
        [](void* context, const char* collection, const KytAnalyticsParameterList* list) {
            std::string line = collection;
            for (const char* key : {"event_type", "event_type_ex", "event_info.execStyle", "event_info.server",
                                    "event_info.host"}) {
                const char* value = KytAnalyticsParameterList_Find(list, key);
                line += std::string(" ") + (value ? value : "-");
            }
            const char* channel = KytAnalyticsParameterList_Find(list, "event_info.channel_session_id");
            // 36 is the length of a GUID in text form: 32 hex digits and 4 hyphens. The value
            // differs on each run, so only its length is checked.
            line += channel && std::strlen(channel) == 36 ? " id" : " no-id";
            auto* s = static_cast<Seen*>(context);
            std::lock_guard<std::mutex> guard(s->lock);
            s->events.push_back(line);
        },
        &seen);
    {
        // The inner scope ends the pair before the observer is removed, so events raised while the
        // channels go down would be seen as well.
        ExecPair pair;
        ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "dir"), 1);
        ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
    }
    // The observer holds a pointer to seen, which lives on this stack frame, so it has to be taken
    // out before the test returns.
    KytAnalytics_SetObserver(nullptr, nullptr);
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"user_events exec execute " +
                                                     std::to_string(KYT_EXEC_STYLE_CMD) + " false false id"}));
}

// Without an answer the viewing end keeps the session as running. Cancelling must still finish it,
// otherwise it would stay in the list for as long as the channel lives.
TEST(ExecChannelTest, CancelOfARequestWithoutHook)
{
    ExecPair pair; // no Shell hook: the sharing end makes no session and sends no answer
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_SHELL, "ls"), 1);
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return pair.sharerEnd.refused.load() == 1; }));
    KytExecSession* session = nullptr;
    {
        std::lock_guard<std::mutex> guard(pair.client->sessionsLock);
        ASSERT_EQ(pair.client->sessions.size(), 1u);
        session = pair.client->sessions[0];
        EXPECT_EQ(KytExecSession_GetState(session), KYT_EXEC_STATE_RUNNING);
    }
    ASSERT_EQ(KytExecChannel_Cancel(pair.client, session), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.cancelled.size() == 1; }));
    EXPECT_TRUE(pair.WaitIdle());
}

// The literal behaviour kept every session until the channel went and answered a lookup with the earliest session
// of an id, so after the ids wrapped results went to a session long finished.
TEST(ExecChannelTest, SeventyThousandExecutionsInARow)
{
    // The ids run from 0 to 65534 and then start again, so 65535 is not given out. Of the 70000
    // executions the last 4465 use an id for the second time.
    ExecPair pair;
    constexpr int COUNT = 70000;
    int most = 0;
    for (int i = 0; i < COUNT; ++i) {
        {
            std::lock_guard<std::mutex> guard(pair.viewer.lock);
            // Set before Execute, because the result may arrive before that call returns. Counting
            // from 1 keeps the context different from null, so a lost context would be noticed
            // too.
            pair.viewer.expectedContext = static_cast<uintptr_t>(i + 1);
        }
        ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_RUN, "calc.exe", "", "", static_cast<uintptr_t>(i + 1)), 1) << i;
        // Waiting for each execution keeps one session alive at a time, so a growing session count
        // can only come from finished sessions that were not removed.
        ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == i + 1; })) << i;
        most =
            std::max({most, KytExecChannel_GetSessionCount(pair.client), KytExecChannel_GetSessionCount(pair.server)});
    }
    // One is allowed because the session just finished may still be in a list when the count is
    // taken.
    EXPECT_LE(most, 1);
    EXPECT_TRUE(pair.WaitIdle());
    std::lock_guard<std::mutex> guard(pair.viewer.lock);
    EXPECT_EQ(pair.viewer.wrongContext, 0);
    ASSERT_EQ(pair.viewer.results.size(), static_cast<size_t>(COUNT));
    EXPECT_EQ(pair.viewer.results[65534].first, 65534);
    EXPECT_EQ(pair.viewer.results[65535].first, 0);
    EXPECT_EQ(pair.viewer.chunks.size(), static_cast<size_t>(COUNT));
}

TEST(ExecChannelTest, AccessDisabledRefuses)
{
    ExecPair pair(false);
    // The capability exchange still works; the SRD token is dropped, so the channel stays not negotiated.
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return KytExecChannel_GetServerCapset(pair.client) == 0xBF; }));
    // The first refusal is the SRD token, the second below is the execution request. Waiting for
    // each in turn keeps the two apart.
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return pair.sharerEnd.refused.load() == 1; }));
    // Execute still answers 1: it reports only that the request was sent. The refusal comes later,
    // as an abort.
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "dir"), 1);
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return pair.sharerEnd.refused.load() == 2; }));
    // The viewer is told, rather than left waiting for an answer that never comes.
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.aborted.size() == 1; }));
    EXPECT_EQ(pair.viewer.aborted[0], KSTATUS_EXEC_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> guard(pair.service.lock);
        EXPECT_EQ(pair.service.requests, 0);
    }
    EXPECT_EQ(KytExecChannel_GetSessionCount(pair.server), 0);
    EXPECT_FALSE(KytExecChannel_IsNegotiated(pair.client));

    // Enabled later: requests run, without credentials, and the negotiation does not start again.
    ExecPair::Event(&pair.sharerEnd, KYT_CHANNEL_EVENT_ACCESS,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(KYT_ACCESS_CONTROL_EXEC)));
    pair.service.nextOutput = "x";
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "dir", "bob", "pw"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
    std::lock_guard<std::mutex> guard(pair.service.lock);
    EXPECT_EQ(pair.service.requests, 1);
    // bob and pw were given, but the token dropped earlier was not sent again, so the request went
    // out without credentials.
    EXPECT_TRUE(pair.service.accounts.empty());
    EXPECT_FALSE(KytExecChannel_IsNegotiated(pair.client));
}

// A viewer that has no access to execution either (its own list says "ask first") still hears the refusal.
TEST(ExecChannelTest, AViewerWithoutAccessHearsTheRefusal)
{
    ExecPair pair(false);
    ASSERT_TRUE(ExecPair::WaitUntil([&] { return KytExecChannel_GetServerCapset(pair.client) == 0xBF; }));
    pair.client->execAccess = 0;
    ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "dir"), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.aborted.size() == 1; }));
    EXPECT_EQ(pair.viewer.aborted[0], KSTATUS_EXEC_ACCESS_DENIED);
    // The abort is told before its session is taken from the list.
    EXPECT_TRUE(ExecPair::WaitUntil([&] { return KytExecChannel_GetSessionCount(pair.client) == 0; }));
}

// Globals, because the telemetry hook receives only the event and has no context to carry a
// pointer to a test's own state.
std::mutex g_telemetryLock;
std::vector<KytExecTelemetryEvent> g_telemetry;

void RecordTelemetry(const KytExecTelemetryEvent* e)
{
    std::lock_guard<std::mutex> guard(g_telemetryLock);
    // Copies the event, since the pointer belongs to the caller of the hook.
    g_telemetry.push_back(*e);
}

// Starts at -1, a value the hook cannot store from its unsigned argument, so a hook that never ran
// is told apart from one that reported 0.
std::atomic<int> g_deferredReady{-1};

void OnDeferredStart(KytExecChannel*, KytExecSession*, uint8_t ready)
{
    g_deferredReady = ready;
}

// Answers 1 for package 1 alone. The test expects the deferred start to report ready, so this also
// checks which package was asked for.
int PrepareReady(uint32_t packageId, kyt_event)
{
    return packageId == 1 ? 1 : -1;
}

TEST(ExecChannelTest, DeferredStartAndTelemetry)
{
    // Both hooks are shared by the whole process, so they are set before the pair exists and
    // cleared after it has gone. Left in place they would act on later tests.
    KytExecChannel_SetTelemetryHook(RecordTelemetry);
    KytExecChannel_SetPackagePrepareHook(PrepareReady);
    {
        ExecPair pair;
        // Added after Start, which works here because the hooks are looked up when a request
        // arrives and none has been sent yet.
        pair.server->OnSondr = OnRequest;
        pair.server->OnDeferredStart = OnDeferredStart;
        pair.service.nextOutput = "{\"os\":\"x\"}";
        ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_SONDR, "--all"), 1);
        ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
        EXPECT_EQ(g_deferredReady.load(), 1);
        {
            std::lock_guard<std::mutex> guard(pair.viewer.lock);
            ASSERT_EQ(pair.viewer.chunks.size(), 1u);
            EXPECT_EQ(pair.viewer.chunks[0].flags, 0x0B);
            EXPECT_EQ(pair.viewer.chunks[0].bytes, "{\"os\":\"x\"}");
        }
        EXPECT_TRUE(pair.WaitIdle());

        // No output: a chunk that crossed the cancel request would abort the viewing end's session instead.
        pair.service.nextOutput.clear();
        pair.service.nextEndless = true;
        ASSERT_EQ(pair.Execute(KYT_EXEC_STYLE_CMD, "ping -t host"), 1);
        // Two results: the finished Sondr task gave the first, and this one shows that the endless
        // task has started.
        ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.results.size() == 2; }));
        KytExecSession* session = nullptr;
        {
            std::lock_guard<std::mutex> guard(pair.client->sessionsLock);
            ASSERT_EQ(pair.client->sessions.size(), 1u);
            session = pair.client->sessions[0];
        }
        ASSERT_EQ(KytExecChannel_Cancel(pair.client, session), 1);
        ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.cancelled.size() == 1; }));
    }
    KytExecChannel_SetTelemetryHook(nullptr);
    KytExecChannel_SetPackagePrepareHook(nullptr);
    std::lock_guard<std::mutex> guard(g_telemetryLock);
    // Two executions and one cancel. The sharing end runs in the same process and uses the same
    // hook, so the exact count also shows that it adds no events of its own.
    ASSERT_EQ(g_telemetry.size(), 3u);
    const char* names[] = {"execute", "execute", "cancel"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(g_telemetry[i].eventName, "user_events");
        EXPECT_STREQ(g_telemetry[i].eventType, "exec");
        EXPECT_STREQ(g_telemetry[i].eventTypeEx, names[i]);
        EXPECT_FALSE(g_telemetry[i].server);
        EXPECT_FALSE(g_telemetry[i].host);
    }
    EXPECT_EQ(g_telemetry[0].execStyle, KYT_EXEC_STYLE_SONDR);
    // Session ids count from 0, so the second execution has id 1.
    EXPECT_EQ(g_telemetry[1].sessionId, 1);
    EXPECT_TRUE(KytGuid_IsEqual(&g_telemetry[0].channelSessionId, &g_telemetry[2].channelSessionId));
}

// The 5000 bytes do not fit one chunk of 4096, so the file is right only if the second chunk is
// added after the first.
TEST(ExecChannelTest, OutputToFile)
{
    ExecPair pair;
    // The process id in the name keeps test runs that share a temp folder from writing to the same
    // file.
    const std::string path = ::testing::TempDir() + "exec_output_" + std::to_string(getpid()) + ".txt";
    pair.service.nextOutput = std::string(5000, 'z');
    KytExecParams params{};
    params.style = KYT_EXEC_STYLE_CMD;
    params.command = "type";
    params.writeToFile = 1;
    snprintf(params.outputPath, sizeof(params.outputPath), "%s", path.c_str());
    KytExecSession* session = nullptr;
    ASSERT_EQ(KytExecChannel_Execute(pair.client, &session, &params, nullptr), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.finished == 1; }));
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 5000 bytes expected, so extra bytes in the file would make the comparison
    // fail instead of going unread.
    std::string content(6000, '\0');
    content.resize(fread(content.data(), 1, content.size(), f));
    fclose(f);
    remove(path.c_str());
    EXPECT_EQ(content, std::string(5000, 'z'));

    // An output file that cannot be opened aborts the session at both ends.
    snprintf(params.outputPath, sizeof(params.outputPath), "%s", "/nonexistent-folder/out.txt");
    ASSERT_EQ(KytExecChannel_Execute(pair.client, &session, &params, nullptr), 1);
    ASSERT_TRUE(pair.viewer.WaitFor([&] { return pair.viewer.aborted.size() == 1; }));
    EXPECT_EQ(pair.viewer.aborted[0], KSTATUS_EXEC_FAILURE);
    EXPECT_TRUE(pair.WaitIdle());
}

// A null command, an empty command and a bad style are each refused by the call itself. No session
// may be left behind, so the count is read at once, without a wait.
TEST(ExecChannelTest, ExecuteRefusesBadParameters)
{
    ExecPair pair;
    KytExecParams params{};
    KytExecSession* session = nullptr;
    params.style = KYT_EXEC_STYLE_CMD;
    EXPECT_EQ(KytExecChannel_Execute(pair.client, &session, &params, nullptr), -1); // no command
    params.command = "";
    EXPECT_EQ(KytExecChannel_Execute(pair.client, &session, &params, nullptr), -1);
    params.command = "dir";
    params.style = 3; // not one style
    EXPECT_EQ(KytExecChannel_Execute(pair.client, &session, &params, nullptr), -1);
    EXPECT_EQ(KytExecChannel_GetSessionCount(pair.client), 0);
}

TEST(ExecChannelTest, Summaries)
{
    struct Case {
        std::string command;
        std::string summary;
    };
    // Up to 62 characters stay as they are. From 63 on, the first 60 are kept and "..." is added.
    // Control characters, DEL and bytes outside ASCII are dropped, not replaced. The last literal
    // is split before "d" because the hex escape would otherwise take it as another digit.
    const std::vector<Case> cases = {
        {"dir", "dir"},
        {std::string(70, 'a'), std::string(60, 'a') + "..."},
        {std::string(63, 'b'), std::string(60, 'b') + "..."},
        {std::string(62, 'c'), std::string(62, 'c')},
        {"a\tb\r\nc\x7F\xC3\xA9"
         "d",
         "abcd"},
    };
    for (const Case& c : cases) {
        char summary[KYT_EXEC_SUMMARY_SIZE];
        KytExecSession_MakeSummary(c.command.c_str(), summary);
        EXPECT_EQ(std::string(summary), c.summary) << c.command;
    }
}

} // namespace
