// KytSingleton: one application instance per user and data folder, and the hand-over of a later start's command
// line to it.
//
// Contract:
// - The first instance holds an exclusive flock on "<name>.lock" and listens on the Unix-domain socket
//   "<name>.sock", both in the user's private runtime folder (KytNngTransport_GetRuntimeFolder: mode 0700, owned by
//   the user). <name> is "DrexKytInstance", followed by "-" and 16 hex digits of a hash of the scope when
//   KytSingleton_SetScope named one (the application names its data folder, so that instances over different data
//   folders run side by side). The kernel drops the lock when its process ends in any way, so the lock of a crashed
//   instance is taken over by the next start; a socket file left behind is replaced by the new holder.
// - A second instance hands its command line over (KytSingleton_Connect) or asks for activation
//   (KytSingleton_BroadcastActivate). The listener accepts only peers of its own user id (SO_PEERCRED), and a
//   request of at most KYT_SINGLETON_MAX_ARGS arguments and KYT_SINGLETON_MAX_LINE bytes; anything else is refused
//   without a callback.
// - Wire form of a request: kind, argc, length (three 32-bit values in host order; kind 1 connect, 2 activate),
//   then `length` bytes: each argument's UTF-8 text followed by a zero byte. The answer is one 32-bit value: 1 when
//   delivered, 0 when refused.
// - Callbacks "OnConnect" (context, argc, argv) and "OnActivate" (context) run on the guard's listener thread,
//   without a lock held; the texts belong to the guard and are freed after the call, so a handler copies what it
//   keeps and posts to its UI thread. The first instance's own command line reaches "OnConnect" the same way
//   through KytSingleton_Connect.
// - Service presence: the unattended service holds an flock on "KytServiceInstance.lock" in the system folder
//   (DREX_SYSTEM_PATH, else /var/lib/Drex) while it runs. It counts as present when that lock is held (by any
//   other open of the file, also one of this process) or the file cannot be opened for lack of rights. The guard
//   reads it once, at creation (KytSingleton_HasServiceInstance); KytSingleton_IsServicePresent reads it now. No
//   connection is made to any of the service's endpoints: its one-peer listeners would take a probe for a peer.
// - Get and Release may be called from any thread (the count is guarded); the last Release stops the listener
//   (waiting for a callback in progress), removes the socket and drops the lock.
// - Log lines go to the logger "KytSingleton".
#pragma once

#include "utils/callback.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KytSingleton;

constexpr uint32_t KYT_SINGLETON_MAX_ARGS = 256;
constexpr uint32_t KYT_SINGLETON_MAX_LINE = 64 * 1024;

constexpr const char* KYT_SINGLETON_SERVICE_LOCK = "KytServiceInstance.lock";

constexpr const char* KYT_SINGLETON_ON_CONNECT = "OnConnect";
constexpr const char* KYT_SINGLETON_ON_ACTIVATE = "OnActivate";
using KytSingletonConnectFn = void (*)(void* context, int argc, char** argv);
using KytSingletonActivateFn = void (*)(void* context);

// Names the scope of the instance (see above); takes effect for guards made and waits begun afterwards.
void KytSingleton_SetScope(const char* scope);
// The lock file and socket paths of the current scope; empty when the runtime folder cannot be had.
std::string KytSingleton_GetLockPath();
std::string KytSingleton_GetSocketPath();

// The process's guard, made at the first call; each call adds a reference. NULL when it cannot be made.
KytSingleton* KytSingleton_Get();
// Drops a reference (never below zero); the last one frees the guard.
void KytSingleton_Release();
// Stores the command line; answers its serialised length, 0 (logged) for an empty one, -1 when it is beyond the
// bounds or memory runs out. A second call replaces the stored line.
int64_t KytSingleton_Init(KytSingleton* singleton, int argc, const char* const* argv);
// Takes the instance lock and starts listening. True when this process is (now) the instance; false when another
// holds it (the guard is then marked second), for NULL and for a guard already marked second.
bool KytSingleton_AcquireInstance(KytSingleton* singleton);
// First instance: delivers the own stored line to "OnConnect" (from the listener thread) and answers 1. Second
// instance: sends it to the first and answers its answer (1 delivered, 0 refused); -1 when no instance answers.
int KytSingleton_Connect(KytSingleton* singleton);
// Asks the running instance to come forward: 1 when it took the request, 0 when it refused, -1 when none answers.
int KytSingleton_BroadcastActivate();
// The private window message with which the main window is asked to come forward.
uint32_t KytSingleton_GetActivateMessage();
// Whether the service was present when the guard was made; false for NULL.
bool KytSingleton_HasServiceInstance(KytSingleton* singleton);
// Whether the service is present now; any thread, no guard needed.
bool KytSingleton_IsServicePresent();
// The service's lock file in the current system folder.
std::string KytSingleton_GetServiceLockPath();
bool KytSingleton_RegisterCallback(KytSingleton* singleton, const char* name, KytCallbackFunction function,
                                   void* context);
// 1 when no instance holds the lock or it is let go within the time, 0 on time-out, -1 on any other failure.
int KytSingleton_WaitForInstanceExit(uint32_t milliseconds);

// Rebuilds at most `argc` texts from a serialised line; false when the data is empty, does not end with a zero
// byte or holds no text. Exposed for the tests and the fuzz target.
bool KytSingleton_Deserialize(const char* data, size_t length, uint32_t argc, std::vector<std::string>& out);
