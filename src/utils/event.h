// Events and waits with the Windows wait codes, atomic counters and the thread
// hooks. An event may be tied to a socket so that a wait wakes on network
// activity too (the stand-in for WSAEventSelect).
#pragma once

#include <cstdint>

constexpr uint32_t KYT_INFINITE = 0xFFFFFFFF;
constexpr uint32_t KYT_WAIT_OBJECT_0 = 0;
constexpr uint32_t KYT_WAIT_TIMEOUT = 0x102;
constexpr uint32_t KYT_WAIT_FAILED = 0xFFFFFFFF;
constexpr uint32_t KYT_MAXIMUM_WAIT_OBJECTS = 64;

// Network events an event can be tied to (the Windows FD_* bits).
constexpr uint32_t KYT_FD_READ = 0x01;
constexpr uint32_t KYT_FD_WRITE = 0x02;
constexpr uint32_t KYT_FD_OOB = 0x04;
constexpr uint32_t KYT_FD_ACCEPT = 0x08;
constexpr uint32_t KYT_FD_CONNECT = 0x10;
constexpr uint32_t KYT_FD_CLOSE = 0x20;

struct KytEvent;
using kyt_event = KytEvent*; // an event is the handle itself

kyt_event kyt_event_create(bool manualReset, bool initialState);
bool kyt_event_set(kyt_event event);
bool kyt_event_reset(kyt_event event);
bool kyt_event_close(kyt_event event);
bool kyt_event_is_set(kyt_event event);

// Ties the event to a socket: the event counts as signalled while the socket is
// ready for one of the network events (read, accept, close: readable; write,
// connect: writable; errors and hang-ups always). A socket of -1 or no events
// unties it. The caller keeps the socket open while it is tied. TRUE on success.
bool kyt_event_select(kyt_event event, int socket, uint32_t networkEvents);

uint32_t kyt_wait_single(kyt_event handle, uint32_t timeoutMs);
uint32_t kyt_wait_multi(uint32_t count, const kyt_event* handles, bool waitAll, uint32_t timeoutMs);

int32_t KytIncrementAtomic(int32_t* counter);
int32_t KytDecrementAtomic(int32_t* counter);

// Kept unnamed on purpose: threads are identified by their ids in the logs.
void KytSetThreadName(const char* name);

using KytThreadId = uint32_t;
KytThreadId KytGetCurrentThreadId();
