// Inside the channel manager: its records and the manager object, shared by its two source files. manager.cpp
// holds the tables of registrations and channels, the negotiation with the peer, the life cycle, the queries and
// the local requests; manager_remote.cpp holds the out-of-process half of a server end: the channel proxies, the
// control channel the host process dials, and starting, waiting for, restarting and stopping that process.
#pragma once

#include <cstdint>

#include "channel/channel.h"
#include "channel/manager.h"
#include "rtc/nng_channel.h"
#include "utils/arraylist.h"
#include "utils/callback.h"
#include "utils/event.h"

namespace kyt_channel::manager_detail {

constexpr const char* TAG = "KytChannel";
constexpr int32_t RECORD_FREE = -1;   // id of a free record
constexpr int32_t ID_UNASSIGNED = -2; // id of an open channel the negotiation gave no id (yet)
constexpr const char* HOST_COMMAND_LINE = "DrexHost";

enum CallbackIndex {
    CB_WRITE,
    CB_OPEN,
    CB_CLOSE,
    CB_START,
    CB_STOP,
    CB_START_HOST,
    CB_STOP_HOST,
    CB_STATE_CHANGE,
    CB_COUNT,
};

} // namespace kyt_channel::manager_detail

// A registration.
struct KytChannelInitHandle {
    void* context;
    KytChannelEntryPoints* entryPoints;
    KytChannelHandle* handle; // null until opened
    int32_t id;               // index in its table; -1 when free
    char name[KYT_CHANNEL_NAME_MAX + 1];
    uint32_t flags;
    uint8_t server;
    uint8_t local;
    uint8_t closable;
    uint8_t bit1;
    KytChannelInitEventFn entry;
    int32_t stoppedOnOpen; // 1 when the channel list said the channel starts stopped
};

// An open channel.
struct KytChannelHandle {
    void* channel;
    int32_t state;
    KytChannelManager* manager;
    KytChannelInitHandle* initHandle;
    int32_t id;       // the channel id on the session (0 to 255); -1 when free, -2 while it has none
    uint8_t requests; // takes data as requests
    uint8_t option;
    uint8_t closable;
    KytChannelOpenEventFn event;
};

namespace kyt_channel::manager_detail {

struct InitTable {
    int32_t count;
    KytChannelInitHandle records[KYT_CHANNEL_TABLE_SIZE];
};

struct HandleTable {
    int32_t count;
    KytChannelHandle records[KYT_CHANNEL_TABLE_SIZE];
};

struct ControlChannelHolder {
    KytNngChannel* channel;
};

} // namespace kyt_channel::manager_detail

struct KytChannelManager {
    KytChannelEntryPoints entryPoints; // first: channels get the manager as their table
    int32_t state;
    KytCallback callbacks[kyt_channel::manager_detail::CB_COUNT + 1];
    int32_t stoppedOnOpen;
    bool server;
    bool outOfProcess;
    KytAccessControl* accessControl;
    int32_t nextRemoteId;
    int32_t nextLocalId;
    kyt_channel::manager_detail::InitTable remoteRegistrations;
    kyt_channel::manager_detail::HandleTable remoteHandles;
    kyt_channel::manager_detail::InitTable localRegistrations;
    kyt_channel::manager_detail::HandleTable localHandles;
    kyt_channel::manager_detail::ControlChannelHolder* controlChannel;
    KytArrayList* proxies;
    bool hostLoaded;
    kyt_event initBeginEvent;
    kyt_event initFinishEvent;
    const char* hostCommandLine;
    void* companion;
    KytChannelHost* channelHost;
    void* hostProcess;
    char* owner;
};

namespace kyt_channel::manager_detail {

template <typename Fn, typename... A> void Notify(KytChannelManager* manager, CallbackIndex index, A... args)
{
    KytCallback_Notify<Fn>(manager->callbacks[index], args...);
}

inline bool InUse(const KytChannelInitHandle* record)
{
    return record->id != RECORD_FREE;
}

inline bool InUse(const KytChannelHandle* handle)
{
    return handle->id != RECORD_FREE;
}

// Starts the control channel, the proxies' listeners and the host process, and waits for the host: 1 or -1.
int LoadOutOfProcess(KytChannelManager* manager);

} // namespace kyt_channel::manager_detail
