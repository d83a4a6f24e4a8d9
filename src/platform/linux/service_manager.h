// KytServiceManager: follows the unattended service as systemd runs it. It reads whether the service's unit is
// installed and in which state it is, and a thread of its own follows the unit's state changes and reports each
// entry into "running" or "stopped" through the callback "OnServiceStateChange".
//
// Contract:
// - systemd is reached over D-Bus (org.freedesktop.systemd1 on the system bus, or on the bus that
//   KytServiceManager_SetBusAddress names). The service name names the unit: the default name "DrexKytService" is
//   the unit "drexkyt-service.service"; any other name is the unit's own name, with ".service" added when it has
//   no unit suffix. A name that is not a valid unit name (characters outside A-Z a-z 0-9 : _ . - @ \, longer than
//   254 bytes) is opened as a service that cannot be looked up: install state unknown, status 0.
// - Install state: 2 when systemd knows a unit file for the name (any load state but "not-found"), 1 when it does
//   not, 0 when it could not be asked. Read once, by KytServiceManager_New.
// - Status: systemd's ActiveState (and FreezerState) as the states below; 0 on any failure.
// - The monitor thread reports the state it finds when it starts, when that is running or stopped, and afterwards
//   every change into running or stopped, once per change. The callback runs on the monitor thread, without a lock
//   held; it must not free the monitor. When the unit's file goes away (its load state becomes "not-found") the
//   thread ends without a callback; when the bus connection is lost it ends too. In both cases the unit is closed:
//   later status queries answer 0 and StartMonitor -1.
// - KytServiceManager_Free stops the thread and waits for it (a callback in progress finishes first); no callback
//   runs after it returns. Register the callback before StartMonitor. The queries may be called from any thread
//   (each asks systemd, up to 5 s); every function accepts a NULL monitor.
// - Log lines go to the logger "KytServiceManager".
#pragma once

#include "utils/callback.h"

#include <cstdint>

struct KytServiceManager;

constexpr const char* KYT_SERVICE_MANAGER_ON_SERVICE_STATE_CHANGE = "OnServiceStateChange";
// Called with the monitor, the new state and the registered context, in this order.
using KytServiceStateChangeFn = void (*)(KytServiceManager* monitor, uint32_t state, void* context);

// Service states as reported.
constexpr uint32_t KYT_SERVICE_STATE_UNKNOWN = 0;
constexpr uint32_t KYT_SERVICE_STATE_STOPPED = 1;
constexpr uint32_t KYT_SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t KYT_SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t KYT_SERVICE_STATE_RUNNING = 4;
constexpr uint32_t KYT_SERVICE_STATE_CONTINUE_PENDING = 5;
constexpr uint32_t KYT_SERVICE_STATE_PAUSE_PENDING = 6;
constexpr uint32_t KYT_SERVICE_STATE_PAUSED = 7;

// Install states.
constexpr uint8_t KYT_SERVICE_INSTALL_UNKNOWN = 0;
constexpr uint8_t KYT_SERVICE_INSTALL_NOT_INSTALLED = 1;
constexpr uint8_t KYT_SERVICE_INSTALL_INSTALLED = 2;

// A new text (freed with free()): DREX_UNATTENDED_SERVICE_NAME when it is set, else "DrexKytService". NULL when
// memory runs out.
char* KytServiceManager_GetServiceName();
// The monitor of the named service, also when it is not installed; NULL for a NULL name, when memory runs out or
// when systemd cannot be reached on the bus.
KytServiceManager* KytServiceManager_New(const char* name);
void KytServiceManager_Free(KytServiceManager* monitor);
bool KytServiceManager_IsInstalled(KytServiceManager* monitor);
uint32_t KytServiceManager_GetServiceStatus(KytServiceManager* monitor);
bool KytServiceManager_IsRunning(KytServiceManager* monitor);
// 1, or -1 when the unit is not open (not installed, or closed by the monitor), a monitor thread was started
// already, or its events or thread cannot be made.
int KytServiceManager_StartMonitor(KytServiceManager* monitor);
// Registers "OnServiceStateChange" (a KytServiceStateChangeFn); false for another name or type or a NULL monitor.
bool KytServiceManager_RegisterCallback(KytServiceManager* monitor, const char* name, KytCallbackFunction function,
                                        void* context);

// The unit name the monitor follows (owned by the monitor); NULL for a NULL monitor.
const char* KytServiceManager_GetUnitName(KytServiceManager* monitor);
// The D-Bus address of the bus on which monitors made afterwards reach systemd; NULL or "" for the system bus
// (which sd-bus takes from DBUS_SYSTEM_BUS_ADDRESS when that is set). Process-wide.
void KytServiceManager_SetBusAddress(const char* address);
