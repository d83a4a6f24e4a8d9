// The companion of an exec channel, at both ends of a session. On the sharing end it turns each received request
// into a task of an exec service (the in-process one, or the system exec service for tasks with credentials when it
// can be reached), writes scripts into temporary files of the service that runs them, reads the task's output for
// the channel's output pump, forwards cancel and abort, and relays the SRD negotiation to the service that will open
// the credentials. When a task ends, its exit status (128 plus the signal for a process ended by a signal) is sent
// to the viewing end as a result marked KYT_EXEC_FLAG_EXIT_STATUS, ahead of the last output chunk.
//
// On the viewing end it is the windows' entry to the channel: Execute, Cancel and the named callbacks
// "OnSessionCreated", "OnSessionOutput", "OnSessionResult", "OnSessionCancelled", "OnSessionAborted" and
// "OnSessionExit" (the task's exit status).
#pragma once

#include <cstdint>

#include "channel/exec/exec_channel.h"
#include "channel/exec/exec_service_msg.h"

struct KytExecChannelEx;
struct ExecClient;

using KytExecSessionCreatedFn = void (*)(void* user, KytExecChannelEx* companion, KytExecSession* session,
                                         const char* command);
using KytExecSessionOutputFn = void (*)(void* user, KytExecChannelEx* companion, KytExecSession* session,
                                        const uint8_t* data, uint32_t size, uint8_t last);
using KytExecSessionStatusFn = void (*)(void* user, KytExecChannelEx* companion, KytExecSession* session,
                                        uint32_t status);

KytExecChannelEx* KytExecChannelEx_New(KytExecChannel* channel);
void KytExecChannelEx_Free(KytExecChannelEx* companion);
int KytExecChannelEx_Execute(KytExecChannelEx* companion, const KytExecParams* params, void* context);
int KytExecChannelEx_Cancel(KytExecChannelEx* companion, KytExecSession* session);
uint32_t KytExecChannelEx_GetServerCapset(KytExecChannelEx* companion);
bool KytExecChannelEx_IsNegotiated(KytExecChannelEx* companion);
bool KytExecChannelEx_RegisterCallback(KytExecChannelEx* companion, const char* name, void* function, void* user);

// Tasks in the table (sharing end).
size_t KytExecChannelEx_GetTaskCount(KytExecChannelEx* companion);
// The in-process service (sharing end).
ExecClient* KytExecChannelEx_GetInprocService(KytExecChannelEx* companion);

int KytExecChannelEx_ExecuteTask(KytExecChannelEx* companion, KytExecSession* session, ExecTaskParams* params,
                                 const KytProtoBuffer* credentials, bool useCredentials);
char* KytExecChannelEx_WriteTempFile(KytExecChannelEx* companion, const char* extension, const char* data,
                                     uint32_t length, bool useCredService);

// The exec styles this end offers: Run, Cmd, Shell, Process and Batch (commands and scripts run with /bin/sh),
// PowerShell where pwsh is installed, the system query where its helper package is.
uint32_t KytExecChannelEx_OfferedStyles();

// Hooks.
int KytExecChannelEx_OnRun(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnCmd(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnProcess(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnShell(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnBatch(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnPowerShell(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnSondr(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
void KytExecChannelEx_OnDeferredStart(KytExecChannel* channel, KytExecSession* session, uint8_t ready);
void KytExecChannelEx_FillCapset(KytExecChannel* channel, KytExecMsg* message);
int KytExecChannelEx_ReadOutput(KytExecChannel* channel, KytExecSession* session, uint8_t* buffer, uint32_t capacity,
                                uint32_t* size, uint8_t* done);
void KytExecChannelEx_OnCancelReq(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
void KytExecChannelEx_OnAbortMsg(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
int KytExecChannelEx_OnRecvNegotiateToken(KytExecChannel* channel, const KytExecMsg* message);
void KytExecChannelEx_OnResult(KytExecChannel* channel, KytExecSession* session, const KytExecMsg* message);
void KytExecChannelEx_NotifyAborted(KytExecChannel* channel, KytExecSession* session, uint32_t status, void* context);
void KytExecChannelEx_NotifyCancelled(KytExecChannel* channel, KytExecSession* session, uint32_t status, void* context);
void KytExecChannelEx_NotifyResult(KytExecChannel* channel, KytExecSession* session, uint32_t status, void* context);
void KytExecChannelEx_NotifyOutput(KytExecChannel* channel, KytExecSession* session, const uint8_t* data, uint32_t size,
                                   uint8_t last, void* context);

// Registers the companion's create and free operations for "KytExec" with the channel layer's companion table, so
// that every exec channel a session opens gets its companion; false when the table refuses them.
bool KytExecChannelEx_RegisterCompanion();
