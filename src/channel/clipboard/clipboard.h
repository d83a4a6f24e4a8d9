// The clipboard channel "KytClipboard": the platform-neutral half that keeps the clipboards of the two ends of a
// session in step. It owns the channel's request queue, parses and writes the clipboard messages, runs the opening
// handshake (capabilities, then control state), answers suspend and resume, refuses clipboard traffic until the
// access-control item for the clipboard is enabled and hands format lists and data to the handlers that a desktop
// companion installs in the record. The same code serves the viewer's client end and the sharer's server end.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "channel/channel.h"
#include "channel/clipboard/clipboard_msg.h"
#include "channel/iorequest.h"
#include "utils/event.h"

struct KytClipboardChannel;

using KytClipboardSendFn = int (*)(KytClipboardChannel* channel, KytClipboardMsg* message);
using KytClipboardHandlerFn = int (*)(KytClipboardChannel* channel, KytClipboardMsg* message);
using KytClipboardEventHookFn = void (*)(KytClipboardChannel* channel, uint32_t event);

constexpr uint32_t KYT_CLIPBOARD_CLIENT_FLAGS = 0x60000;
constexpr uint32_t KYT_CLIPBOARD_SERVER_FLAGS = 0x70000;

// The channel record: a table of operations followed by state. A companion replaces handlers after creation.
struct KytClipboardChannel {
    void* context; // owner-defined; a companion stores itself here
    uint8_t server;
    int (*Start)(KytClipboardChannel* channel);
    int (*Stop)(KytClipboardChannel* channel);
    kyt_event (*GetEventHandle)(KytClipboardChannel* channel);
    int (*CheckEventHandle)(KytClipboardChannel* channel);
    KytClipboardEventHookFn EventHook; // events 5, 6, 9 and 10, before the channel's own handling; null by default
    KytClipboardSendFn SendCapabilitiesReq;
    KytClipboardHandlerFn OnCapabilitiesReq;
    KytClipboardSendFn SendCapabilitiesRsp;
    KytClipboardHandlerFn OnCapabilitiesRsp;
    KytClipboardSendFn SendControlReq;
    KytClipboardHandlerFn OnControlReq;
    KytClipboardSendFn SendControlRsp;
    KytClipboardHandlerFn OnControlRsp;
    KytClipboardSendFn SendSuspendReq;
    KytClipboardHandlerFn OnSuspendReq;
    KytClipboardSendFn SendSuspendRsp;
    KytClipboardHandlerFn OnSuspendRsp;
    KytClipboardSendFn SendResumeReq;
    KytClipboardHandlerFn OnResumeReq;
    KytClipboardSendFn SendResumeRsp;
    KytClipboardHandlerFn OnResumeRsp;
    KytClipboardSendFn SendFormatListReq;
    KytClipboardHandlerFn OnFormatListReq;
    KytClipboardSendFn SendFormatListRsp;
    KytClipboardHandlerFn OnFormatListRsp;
    KytClipboardSendFn SendFormatDataReq;
    KytClipboardHandlerFn OnFormatDataReq;
    KytClipboardSendFn SendFormatDataRsp;
    KytClipboardHandlerFn OnFormatDataRsp;
    int (*GetControlState)(KytClipboardChannel* channel);
    int (*SetControlState)(KytClipboardChannel* channel, int32_t state);
    int (*OnAccessEnabled)(KytClipboardChannel* channel); // null by default
    KytChannelInitHandle* initHandle;
    KytChannelHandle* handle;
    KytChannelEntryPoints* entryPoints;
    std::atomic<uint8_t> access; // set once the clipboard access-control item is enabled; never cleared
    std::thread worker;          // from Start; not used when a companion's thread serves the queue
    KytIoQueue* queue;
    std::atomic<int32_t> controlState; // 1: sharing on; any other value off
    // Set from a suspend request sent or received (or the channel's suspend event) until a resume request (or the
    // resume event): while it is set the companions neither announce nor hand out clipboard contents.
    std::atomic<uint8_t> suspended;
};

// ---- Entry and lifetime ----

int KytClipboardClient_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0x60000
int KytClipboardServer_ChannelEntry(KytChannelEntryPoints* entryPoints); // flags 0x70000

KytClipboardChannel* KytClipboardChannel_New();
void KytClipboardChannel_Free(KytClipboardChannel* channel); // stops the worker, frees the queue and the record
int KytClipboardChannel_Start(KytClipboardChannel* channel);
int KytClipboardChannel_Stop(KytClipboardChannel* channel);
kyt_event KytClipboardChannel_GetEventHandle(KytClipboardChannel* channel);
// Handles at most one queued request; 0 when the stop record was taken, else 1.
int KytClipboardChannel_CheckEventHandle(KytClipboardChannel* channel);
int KytClipboardChannel_GetControlState(KytClipboardChannel* channel);
int KytClipboardChannel_SetControlState(KytClipboardChannel* channel, int32_t state);
bool KytClipboardChannel_IsSuspended(KytClipboardChannel* channel);
// The channel's event callback, given to OpenChannel.
int32_t KytClipboardChannel_OnChannelEvent(void* channel, KytChannelHandle* handle, uint32_t event, void* argument1,
                                           void* argument2);

// ---- Messages ----

// Writes the message and hands it to SendIrp; its result, -1 when the message cannot be written.
int KytClipboardChannel_SendMessage(KytClipboardChannel* channel, KytClipboardMsg* message);
// Reads one message body and hands it to the record's handler; the handler's result, -1 when the body cannot be
// read or the message is refused before access is enabled, 1 for a type without a handler.
int KytClipboardChannel_ProcessMessage(KytClipboardChannel* channel, KytStream* s);
// The Send operations of the record, one per type: trace, then send. A suspend request sent marks the channel
// suspended and a resume request clears it.
int KytClipboardChannel_SendCapabilitiesReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendCapabilitiesRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendControlReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendControlRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendSuspendReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendSuspendRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendResumeReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendResumeRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendFormatListReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendFormatListRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendFormatDataReq(KytClipboardChannel* channel, KytClipboardMsg* message);
int KytClipboardChannel_SendFormatDataRsp(KytClipboardChannel* channel, KytClipboardMsg* message);
