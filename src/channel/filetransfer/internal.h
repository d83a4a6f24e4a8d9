// The records behind the file-transfer channel and its sessions, shared by the channel and session sources only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/filetransfer/filetransfer.h"

struct KytFileTransferChannel {
    std::atomic<void*> context{nullptr};
    KytFileTransferHooks hooks{};
    KytChannelInitHandle* initHandle = nullptr;
    KytChannelHandle* handle = nullptr;
    KytChannelEntryPoints* entryPoints = nullptr;
    bool server = false;
    std::atomic<bool> access{false};
    std::thread worker;
    KytIoQueue* queue = nullptr;
    kyt_event activeSender = nullptr;
    bool senderActive = false; // the event's state, as the worker last set it
    std::string downloadDirectory;
    std::atomic<uint32_t> chunkSize{KYT_FILE_TRANSFER_CHUNK_SIZE};
    std::atomic<uint32_t> progressInterval{KYT_FILE_TRANSFER_PROGRESS_INTERVAL};
    std::atomic<uint32_t> chunkInterval{KYT_FILE_TRANSFER_CHUNK_INTERVAL};
    KytGuid channelSessionId{};
    // Guards the list and the next id; held for bookkeeping only.
    std::mutex sessionsLock;
    std::vector<KytFileTransferSessionContext*> sessions;
    uint16_t nextId = 1;
};

struct KytFileTransferSessionContext {
    // One reference for the list, one for each local operation in progress; the record goes at the last.
    std::atomic<int32_t> refs{1};
    std::atomic<int32_t> state{KYT_FILE_TRANSFER_STATE_NEW};
    KytFileTransferChannel* channel = nullptr;
    uint16_t id = 0;
    FILE* file = nullptr;
    bool sending = false;
    std::string baseName;
    std::string directory;
    std::string fullPath;
    std::string partialPath;
    uint64_t size = 0;
    uint32_t chunkSize = 0;
    std::atomic<uint64_t> transferred{0};
    uint64_t lastProgress = 0;
    uint64_t lastChunk = 0;   // 0: no chunk sent yet
    bool keepPartial = false; // a receive that ended short keeps its partial file for the user
    // Serialises the local operations' state changes against the chunk pump.
    std::mutex lock;
};

namespace kyt_filetransfer {

constexpr const char* TAG = "KytFileTransfer";
constexpr size_t FILE_BUFFER = 256 * 1024; // stdio buffer of a source or partial file: one system call per 32 chunks

// Takes a reference on a session that is still listed; false when it is not.
bool Acquire(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
void Release(KytFileTransferSessionContext* session);
// The listed sessions, each with a reference the caller drops with Release.
std::vector<KytFileTransferSessionContext*> Snapshot(KytFileTransferChannel* channel);
bool AddSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
// Unlists the session; true when it was listed.
bool RemoveSession(KytFileTransferChannel* channel, KytFileTransferSessionContext* session);
// Releases the record without touching any file (the channel is going away).
void DiscardSession(KytFileTransferSessionContext* session);
// Opens for writing without following a symbolic link at the path; truncates or creates.
FILE* OpenForWrite(const char* path);
uint64_t Now();
// Hands a written message body to SendIrp; its result.
int SendBody(KytFileTransferChannel* channel, const uint8_t* data, size_t length);
// A new record; askOwner: the folder comes from the GetDownloadDirectory hook (worker thread only), else it is the
// channel's (a sending session, made on the caller's thread, has no use for the folder).
KytFileTransferSessionContext* NewSession(KytFileTransferChannel* channel, uint16_t id, bool askOwner);

} // namespace kyt_filetransfer
