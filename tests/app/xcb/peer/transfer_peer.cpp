// A viewer for the road tests that speaks to a real sharer where the application offers the user no way yet: it
// connects with KytSharee_ConnectUrl, logs in with SRP, and then drives the file-transfer and exec channels through
// their client ends. File-transfer messages are written by hand (so that it can send what a hostile viewer sends:
// names with separators or a NUL, more data than announced) and the answers are read off the channel's queue.
//
//   kyt_transfer_peer HOST:PORT PASSWORD STEP...
//
// Steps, each answered by one line on standard output:
//   file:PATH                  sends the file under its own base name
//                              -> "file <name> created <0|1> complete <0|1>"
//   name:HEX:ANNOUNCED:SENT    sends SENT bytes under the name HEX (hex bytes), announcing ANNOUNCED
//                              -> "name <i> created <0|1> complete <0|1>"
//   exec:COMMAND               runs COMMAND (the cmd style) and waits for its end
//                              -> "exec exit <n> output <hex>", or "exec aborted <status>"
//   wait:PATH                  waits (up to 120 s) until PATH exists -> "waited <0|1>"
//   flood:MIB                  sends MIB MiB as one file "flood.bin" as fast as the session takes
//                              -> "flood sent <bytes> complete <0|1>"
// It prints "ready" once both channels are started and "done" at the end; exit status 0 when every step ran.
#include "auth/auth.h"
#include "channel/exec/exec_channel_ex.h"
#include "channel/filetransfer/internal.h"
#include "channel/iorequest.h"
#include "core/settings.h"
#include "session/sharee.h"
#include "utils/stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStepWait = 120s;

struct Peer {
    std::mutex lock;
    std::condition_variable changed;
    KytFileTransferChannel* transfer = nullptr;
    void* execChannel = nullptr;
    bool transferStarted = false;
    bool execStarted = false;
    std::string password;
    std::atomic<bool> terminated{false};
    // What the sharer answered per transfer id: the last message of each type.
    std::map<uint16_t, std::map<uint8_t, KytFileTransferMsg>> answers;
    // Exec.
    KytExecChannelEx* exec = nullptr;
    std::string output;
    std::optional<uint32_t> exitStatus;
    std::optional<uint32_t> abortStatus;
    bool last = false;
};

Peer g_peer;

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> Unhex(const std::string& text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        char* end = nullptr;
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (!end || *end)
            return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Waits until `done` holds (under the lock), the session ends or the time is up. Woken by the callbacks, and it
// looks again every 20 ms for what no callback announces (the channel's own state).
template <typename F> bool WaitFor(F done, std::chrono::milliseconds timeout = kStepWait)
{
    const auto end = Clock::now() + timeout;
    std::unique_lock<std::mutex> guard(g_peer.lock);
    while (!done() && !g_peer.terminated.load() && Clock::now() < end)
        g_peer.changed.wait_for(guard, 20ms);
    return done();
}

// ---- File transfer, by hand ----

// Sends one message body; a name with a NUL is written with a stand-in byte and patched afterwards.
bool Send(const KytFileTransferMsg& msg, const std::string* rawName = nullptr)
{
    KytStream s{};
    if (!KytStream_Init(&s, nullptr, 1024 + msg.dataSize, true))
        return false;
    KytFileTransferMsg copy = msg;
    std::string standIn;
    if (rawName) {
        standIn = *rawName;
        for (char& c : standIn)
            if (c == '\0')
                c = 'X';
        copy.name = standIn.data();
    }
    bool ok = KytProto_WriteFileTransferMsg(&s, &copy) == 1;
    const size_t length = KytStream_GetPosition(&s);
    if (ok && rawName) {
        // The name sits just before the closing NUL at the end of the body.
        uint8_t* name = s.buffer + length - 1 - rawName->size();
        std::memcpy(name, rawName->data(), rawName->size());
    }
    ok = ok && kyt_filetransfer::SendBody(g_peer.transfer, s.buffer, length) > 0;
    KytStream_Uninit(&s);
    return ok;
}

// Takes the sharer's answers off the channel's queue (no worker of the channel's own runs here).
void ReadAnswers()
{
    KytFileTransferChannel* channel = g_peer.transfer;
    kyt_event available = KytIoQueue_GetAvailableEvent(channel->queue);
    while (!g_peer.terminated.load()) {
        kyt_wait_single(available, 200);
        KytIoRequest request;
        KytIoRequest_Zero(&request);
        while (KytIoQueue_Dequeue(channel->queue, &request)) {
            if (request.type == KYT_CHANNEL_IRP_NONE) {
                KytIoRequest_Free(&request);
                return;
            }
            KytStream s{};
            s.buffer = s.pointer = static_cast<uint8_t*>(request.input.data);
            s.length = s.capacity = request.input.data ? request.input.length : 0;
            KytFileTransferMsg msg{};
            if (KytProto_ReadFileTransferMsg(&s, &msg) == 1) {
                std::lock_guard<std::mutex> guard(g_peer.lock);
                KytFileTransferMsg kept = msg;
                kept.name = nullptr;
                kept.data = nullptr;
                g_peer.answers[msg.id][msg.type] = kept;
                g_peer.changed.notify_all();
            }
            KytFileTransferMsg_Uninit(&msg);
            if (request.complete)
                request.complete(&request, 1);
            else
                KytIoRequest_Free(&request);
            KytIoRequest_Zero(&request);
        }
    }
}

std::optional<KytFileTransferMsg> Answer(uint16_t id, uint8_t type)
{
    auto it = g_peer.answers.find(id);
    if (it == g_peer.answers.end())
        return std::nullopt;
    auto found = it->second.find(type);
    if (found == it->second.end())
        return std::nullopt;
    return found->second;
}

bool Succeeded(const std::optional<KytFileTransferMsg>& msg)
{
    return msg && !(msg->flags & KYT_FILE_TRANSFER_FLAG_FAILURE);
}

uint16_t g_nextId = 100;

// One transfer: create under `name`, announce `announced`, send `content` in chunks, complete. Whether the sharer
// accepted the name and whether it confirmed the complete file.
std::pair<bool, bool> Transfer(const std::string& name, uint64_t announced, const std::string& content)
{
    const uint16_t id = g_nextId++;
    KytFileTransferMsg create{};
    create.type = KYT_FILE_TRANSFER_CREATE_REQ;
    create.id = id;
    create.size = announced;
    create.nameLength = static_cast<uint16_t>(name.size());
    if (!Send(create, &name))
        return {false, false};
    if (!WaitFor([&] { return Answer(id, KYT_FILE_TRANSFER_CREATE_RSP).has_value(); }))
        return {false, false};
    bool created;
    {
        std::lock_guard<std::mutex> guard(g_peer.lock);
        created = Succeeded(Answer(id, KYT_FILE_TRANSFER_CREATE_RSP));
    }
    if (!created)
        return {false, false};
    const uint32_t chunk = KYT_FILE_TRANSFER_CHUNK_SIZE;
    for (size_t at = 0; at < content.size(); at += chunk) {
        KytFileTransferMsg data{};
        data.type = KYT_FILE_TRANSFER_DATA;
        data.id = id;
        data.dataSize = static_cast<uint32_t>(std::min<size_t>(chunk, content.size() - at));
        data.data = reinterpret_cast<const uint8_t*>(content.data() + at);
        if (!Send(data))
            return {true, false};
    }
    KytFileTransferMsg complete{};
    complete.type = KYT_FILE_TRANSFER_COMPLETE_REQ;
    complete.id = id;
    if (!Send(complete))
        return {true, false};
    // A transfer that the sharer aborted answers with an abort; one it finished with the complete answer.
    WaitFor([&] {
        return Answer(id, KYT_FILE_TRANSFER_COMPLETE_RSP).has_value() ||
               Answer(id, KYT_FILE_TRANSFER_ABORT).has_value();
    });
    std::lock_guard<std::mutex> guard(g_peer.lock);
    return {true, !Answer(id, KYT_FILE_TRANSFER_ABORT) && Succeeded(Answer(id, KYT_FILE_TRANSFER_COMPLETE_RSP))};
}

std::pair<uint64_t, bool> Flood(uint64_t mebibytes)
{
    const uint16_t id = g_nextId++;
    const std::string name = "flood.bin";
    const uint64_t total = mebibytes << 20;
    KytFileTransferMsg create{};
    create.type = KYT_FILE_TRANSFER_CREATE_REQ;
    create.id = id;
    create.size = total;
    create.nameLength = static_cast<uint16_t>(name.size());
    if (!Send(create, &name) || !WaitFor([&] { return Succeeded(Answer(id, KYT_FILE_TRANSFER_CREATE_RSP)); }))
        return {0, false};
    std::vector<uint8_t> block(KYT_FILE_TRANSFER_CHUNK_SIZE);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    uint64_t sent = 0;
    while (sent < total && !g_peer.terminated.load()) {
        KytFileTransferMsg data{};
        data.type = KYT_FILE_TRANSFER_DATA;
        data.id = id;
        data.dataSize = static_cast<uint32_t>(std::min<uint64_t>(block.size(), total - sent));
        data.data = block.data();
        if (!Send(data))
            break;
        sent += data.dataSize;
    }
    KytFileTransferMsg complete{};
    complete.type = KYT_FILE_TRANSFER_COMPLETE_REQ;
    complete.id = id;
    Send(complete);
    const bool whole = WaitFor(
        [&] { return Answer(id, KYT_FILE_TRANSFER_COMPLETE_RSP).has_value() || Answer(id, KYT_FILE_TRANSFER_ABORT); },
        300s);
    std::lock_guard<std::mutex> guard(g_peer.lock);
    return {sent, whole && Succeeded(Answer(id, KYT_FILE_TRANSFER_COMPLETE_RSP))};
}

// ---- Exec, through the viewer's companion ----

void OnOutput(void*, KytExecChannelEx*, KytExecSession*, const uint8_t* data, uint32_t size, uint8_t last)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    g_peer.output.append(reinterpret_cast<const char*>(data), size);
    g_peer.last = g_peer.last || last;
    g_peer.changed.notify_all();
}

void OnExit(void*, KytExecChannelEx*, KytExecSession*, uint32_t status)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    g_peer.exitStatus = status;
    g_peer.changed.notify_all();
}

void OnAborted(void*, KytExecChannelEx*, KytExecSession*, uint32_t status)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    g_peer.abortStatus = status;
    g_peer.changed.notify_all();
}

std::string Exec(const std::string& command)
{
    {
        std::lock_guard<std::mutex> guard(g_peer.lock);
        g_peer.output.clear();
        g_peer.exitStatus.reset();
        g_peer.abortStatus.reset();
        g_peer.last = false;
    }
    // The sharer's capabilities first (the key exchange that follows is only for tasks with credentials).
    if (!WaitFor([] { return KytExecChannelEx_GetServerCapset(g_peer.exec) != 0; }, 30s))
        return "exec no-capabilities";
    KytExecParams params{};
    params.style = KYT_EXEC_STYLE_CMD;
    params.command = command.c_str();
    if (KytExecChannelEx_Execute(g_peer.exec, &params, nullptr) != 1)
        return "exec not-sent";
    WaitFor([] { return (g_peer.last && g_peer.exitStatus) || g_peer.abortStatus; });
    std::lock_guard<std::mutex> guard(g_peer.lock);
    if (g_peer.abortStatus) {
        char status[16];
        std::snprintf(status, sizeof(status), "0x%08X", *g_peer.abortStatus);
        return std::string("exec aborted ") + status;
    }
    if (!g_peer.exitStatus)
        return "exec no-answer";
    return "exec exit " + std::to_string(*g_peer.exitStatus) + " output " + Hex(g_peer.output);
}

// ---- The session ----

void OnChannelOpen(void*, KytSharee*, const char* name, int32_t, void* channel)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    if (std::strcmp(name, KYT_CHANNEL_NAME_FILE_TRANSFER) == 0) {
        g_peer.transfer = static_cast<KytFileTransferChannel*>(channel);
    } else if (std::strcmp(name, KYT_CHANNEL_NAME_EXEC) == 0 && !g_peer.exec) {
        g_peer.exec = KytExecChannelEx_New(static_cast<KytExecChannel*>(channel));
        if (g_peer.exec) {
            KytExecChannelEx_RegisterCallback(g_peer.exec, "OnSessionOutput", reinterpret_cast<void*>(OnOutput),
                                              nullptr);
            KytExecChannelEx_RegisterCallback(g_peer.exec, "OnSessionExit", reinterpret_cast<void*>(OnExit), nullptr);
            KytExecChannelEx_RegisterCallback(g_peer.exec, "OnSessionAborted", reinterpret_cast<void*>(OnAborted),
                                              nullptr);
        }
    }
    g_peer.changed.notify_all();
}

void OnChannelStart(void*, KytSharee*, const char* name, int32_t, void*)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    if (std::strcmp(name, KYT_CHANNEL_NAME_FILE_TRANSFER) == 0)
        g_peer.transferStarted = true;
    else if (std::strcmp(name, KYT_CHANNEL_NAME_EXEC) == 0)
        g_peer.execStarted = true;
    g_peer.changed.notify_all();
}

void OnChannelClose(void*, KytSharee*, const char* name, int32_t, void*)
{
    std::lock_guard<std::mutex> guard(g_peer.lock);
    if (std::strcmp(name, KYT_CHANNEL_NAME_EXEC) == 0 && g_peer.exec) {
        KytExecChannelEx_Free(g_peer.exec);
        g_peer.exec = nullptr;
    }
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

int Run(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT PASSWORD STEP...\n", argv[0]);
        return 2;
    }
    g_peer.password = argv[2];
    KytSettings* settings = KytSettings_New(0, nullptr);
    KytSettings_SetEncryptionEnabled(settings, true);
    KytSharee* sharee = KytSharee_New(settings);
    if (!sharee) {
        Say("error no session");
        return 1;
    }
    KytSharee_RegisterCallback(
        sharee, "VerifyCertificate", +[](void*, KytSharee*, KytCert*, uint32_t, int) { return 1; }, nullptr);
    KytSharee_RegisterCallback(
        sharee, "Authenticate",
        +[](void*, KytAuth*, KytAuthCredentials* credentials) {
            credentials->choice = KYT_AUTH_CREDENTIALS_SRP;
            std::snprintf(credentials->username, sizeof(credentials->username), "viewer");
            std::snprintf(credentials->password, sizeof(credentials->password), "%s", g_peer.password.c_str());
            return 1;
        },
        nullptr);
    KytSharee_RegisterCallback(sharee, "ChannelOpen", OnChannelOpen, nullptr);
    KytSharee_RegisterCallback(sharee, "ChannelStart", OnChannelStart, nullptr);
    KytSharee_RegisterCallback(sharee, "ChannelClose", OnChannelClose, nullptr);
    KytSharee_RegisterCallback(
        sharee, "Terminated",
        +[](void*, KytSharee*) {
            g_peer.terminated = true;
            std::lock_guard<std::mutex> guard(g_peer.lock);
            g_peer.changed.notify_all();
        },
        nullptr);
    int status = 1;
    if (KytSharee_ConnectUrl(sharee, argv[1], 30000, nullptr) != 1 || KytSharee_RunUntilActive(sharee, nullptr) != 1 ||
        KytSharee_Start(sharee) != 1) {
        Say("error not connected");
    } else if (!WaitFor(
                   [] { return g_peer.transfer && g_peer.transferStarted && g_peer.exec && g_peer.execStarted; })) {
        Say("error channels not started");
    } else {
        Say("ready");
        std::thread reader(ReadAnswers);
        status = 0;
        int index = 0;
        for (int i = 3; i < argc && !g_peer.terminated.load(); ++i) {
            const std::string step = argv[i];
            const size_t colon = step.find(':');
            const std::string kind = step.substr(0, colon);
            const std::string rest = colon == std::string::npos ? "" : step.substr(colon + 1);
            if (kind == "file") {
                std::ifstream in(rest, std::ios::binary);
                const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const std::string name = rest.substr(rest.rfind('/') + 1);
                const auto [created, complete] = Transfer(name, content.size(), content);
                Say("file " + name + " created " + std::to_string(created) + " complete " + std::to_string(complete));
            } else if (kind == "name") {
                // HEX:ANNOUNCED:SENT
                const size_t a = rest.find(':'), b = rest.find(':', a + 1);
                const auto name =
                    a == std::string::npos || b == std::string::npos ? std::nullopt : Unhex(rest.substr(0, a));
                if (!name) {
                    Say("error bad step " + step);
                    status = 1;
                    continue;
                }
                const uint64_t announced = std::stoull(rest.substr(a + 1, b - a - 1));
                const uint64_t sent = std::stoull(rest.substr(b + 1));
                const std::string content(sent, 'h');
                const auto [created, complete] = Transfer(*name, announced, content);
                Say("name " + std::to_string(index) + " created " + std::to_string(created) + " complete " +
                    std::to_string(complete));
                ++index;
            } else if (kind == "exec") {
                Say(Exec(rest));
            } else if (kind == "wait") {
                const auto end = Clock::now() + kStepWait;
                while (!Exists(rest) && Clock::now() < end && !g_peer.terminated.load())
                    std::this_thread::sleep_for(50ms);
                Say(std::string("waited ") + (Exists(rest) ? "1" : "0"));
            } else if (kind == "flood") {
                const auto [sent, complete] = Flood(std::stoull(rest));
                Say("flood sent " + std::to_string(sent) + " complete " + std::to_string(complete));
            } else {
                Say("error bad step " + step);
                status = 1;
            }
        }
        if (g_peer.terminated.load()) {
            Say("error session ended");
            status = 1;
        }
        g_peer.terminated = true;
        reader.join();
    }
    Say("done");
    KytSharee_Stop(sharee, true);
    {
        std::lock_guard<std::mutex> guard(g_peer.lock);
        KytExecChannelEx_Free(g_peer.exec);
        g_peer.exec = nullptr;
    }
    KytSharee_Free(sharee); // and the settings with it
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    return Run(argc, argv);
}
