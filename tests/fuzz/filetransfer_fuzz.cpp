// Runs the file-transfer messages over untrusted bytes: the whole input is read as one message, then it is split
// into bodies (a 16-bit little-endian length before each) that a sharer-end channel with access handles one after
// the other, receiving files into a private folder that is emptied after every input.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/filetransfer/filetransfer.h"
#include "utils/stream.h"

namespace {

// Plays the host side of the channel interface, so the channel code runs in-process with no
// transport. Register keeps the channel's event callback and Open keeps the channel object;
// through these two globals the fuzz function drives both. The order is create event, download
// folder, messages, destroy event. The callback is kept from one input to the next, while the
// channel pointer is reset for each.
struct Handle {
    int unused;
};
Handle g_handle;
KytFileTransferChannel* g_channel = nullptr;

int SendIrp(KytChannelHandle*, KytIoRequest* request, int32_t)
{
    // Completes the request before returning, so no write stays pending between messages.
    if (request->complete)
        request->complete(request, 1);
    return 1;
}

int Open(KytChannelInitHandle*, void* channel, KytChannelHandle** handle, KytChannelOpenEventFn)
{
    g_channel = static_cast<KytFileTransferChannel*>(channel);
    *handle = reinterpret_cast<KytChannelHandle*>(&g_handle);
    return 1;
}

int Close(KytChannelHandle*)
{
    return 1;
}

bool Access(KytChannelHandle*, uint16_t)
{
    return true;
}

KytChannelInitEventFn g_entry = nullptr;

int Register(KytChannelEntryPoints*, void*, KytChannelInitHandle**, const char*, uint32_t, KytChannelInitEventFn entry)
{
    g_entry = entry;
    return 1;
}

KytChannelEntryPoints g_entryPoints{
    KYT_CHANNEL_ENTRY_POINTS_SIZE, Register, nullptr, Open, nullptr, Close, nullptr, nullptr, SendIrp, Access, nullptr,
    nullptr};

void RemoveFolder();
extern char g_folder[64];

const std::string& Folder()
{
    // Runs once, on the first call. The last argument 0 of setenv keeps values already in the
    // environment. If mkdtemp fails, /tmp is used and no exit handler is registered, so /tmp
    // itself is never removed.
    static const std::string folder = [] {
        char pattern[] = "/tmp/kyt_ft_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string f = made ? made : "/tmp";
        setenv("DREX_DATA_PATH", (f + "/data").c_str(), 0);
        setenv("DREX_SYSTEM_PATH", (f + "/system").c_str(), 0);
        setenv("DREX_DOWNLOAD_PATH", (f + "/downloads").c_str(), 0);
        if (made) {
            snprintf(g_folder, sizeof(g_folder), "%s", made);
            atexit(RemoveFolder);
        }
        return f;
    }();
    return folder;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw)
{
    // Level 0 is the starting folder, which stays. FTW_DEPTH visits contents before their folder,
    // so subfolders are already emptied when remove reaches them.
    if (ftw->level > 0)
        remove(path);
    return 0;
}

int RemoveAll(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}

char g_folder[64]; // outlives every destructor that runs at exit

void RemoveFolder()
{
    nftw(g_folder, RemoveAll, 8, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& folder = Folder();
    std::vector<uint8_t> copy(data, data + size);
    KytStream whole{};
    whole.buffer = whole.pointer = copy.data();
    whole.length = whole.capacity = copy.size();
    KytFileTransferMsg msg{};
    if (KytProto_ReadFileTransferMsg(&whole, &msg) == 1)
        KytProto_TraceFileTransferMsg(&msg, true);
    KytFileTransferMsg_Uninit(&msg);

    if (!g_entry && KytFileTransferServer_ChannelEntry(&g_entryPoints) != 1)
        return 0;
    // Cleared so that a pointer left by the previous input cannot pass the check below when the
    // create event does not reach Open.
    g_channel = nullptr;
    if (g_entry(&g_entryPoints, nullptr, nullptr, KYT_CHANNEL_EVENT_CREATE, nullptr, nullptr) < 0 || !g_channel)
        return 0;
    KytFileTransferChannel_SetDownloadDirectory(g_channel, (folder + "/in").c_str());
    size_t at = 0;
    while (at + 2 <= size) {
        // Cut to the bytes left: 05 00 and then three bytes give min(5, 5 - 0 - 2) = 3. A zero
        // length still sends an empty body; a lone last byte is ignored.
        const size_t length = std::min<size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        at += 2;
        // A heap copy of exactly this body lets AddressSanitizer catch reads that would otherwise
        // run on into the next one.
        std::vector<uint8_t> body(data + at, data + at + length);
        at += length;
        KytStream s{};
        s.buffer = s.pointer = body.data();
        s.length = s.capacity = body.size();
        KytFileTransferChannel_ProcessMessage(g_channel, &s);
        // Offer chunks too, for any transfer this end was made to send.
        KytFileTransferChannel_CheckEventHandles(g_channel);
    }
    g_entry(&g_entryPoints, nullptr, nullptr, KYT_CHANNEL_EVENT_DESTROY, g_channel,
            reinterpret_cast<KytChannelHandle*>(&g_handle));
    nftw((folder + "/in").c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    return 0;
}
