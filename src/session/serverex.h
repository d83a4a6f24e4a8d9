// The listening server's address watcher: it tells the server which IPv4 addresses of the machine to listen on
// (connected ones that are not loopback, unspecified or link-local) and keeps the listeners in step with the
// machine's addresses. The kernel's address and link notifications (a NETLINK_ROUTE socket) are watched by one
// thread of the watcher, started by the server's first listener creation; every notification re-reads the
// addresses, opens listeners on new ones and closes those of addresses that went away. Logs go to "KytServerEx".
#pragma once

#include <vector>

#include "rtc/tcp.h"

struct KytServer;
struct KytServerEx;

// One row of the machine's IPv4 address table.
struct KytServerExAddressRow {
    char address[KYT_INTERFACE_ADDRESS_SIZE];
    char broadcast[KYT_INTERFACE_ADDRESS_SIZE];
    char netmask[KYT_INTERFACE_ADDRESS_SIZE];
    bool connected; // the interface is up and running
};

// Where the address table comes from: fills rows in table order, 1, or -1 when the table cannot be read.
using KytServerExAddressSourceFn = int (*)(void* context, std::vector<KytServerExAddressRow>* rows);
// Replaces the process-wide address table source; a null function restores the system's (getifaddrs, sorted by
// address).
void KytServerEx_SetAddressSource(KytServerExAddressSourceFn source, void* context);

// The "KytServerNew" platform entry: creates the watcher, stores it with KytServerEx_Free in the server's
// extension slot and registers KytServerEx_OnGetInterfaces as "OnDetectInterfaces". Null on failure (the slot
// stays empty).
KytServerEx* KytServerEx_New(KytServer* server);
// Stops the notification thread (a running change finishes first) and frees the watcher. Null does nothing.
void KytServerEx_Free(KytServerEx* extension);
// The addresses to serve in table order, in a new array of 46-byte slots (free()), null when none is kept: their
// number, or -1 when the table cannot be read.
int KytServerEx_GetAdaptersAddresses(char (**addresses)[KYT_INTERFACE_ADDRESS_SIZE]);
// The "OnDetectInterfaces" handler: writes at most 64 addresses into the server's slots, remembers them as served
// and arms the notification; their number, or -1 (the server then detects the interfaces itself).
int KytServerEx_OnGetInterfaces(KytServerEx* extension, KytServer* server,
                                char (*addresses)[KYT_INTERFACE_ADDRESS_SIZE]);
// The address-change step: opens listeners on addresses not served yet and closes those of served addresses that
// are gone. Concurrent calls never overlap: a call made while one runs makes the running one repeat the step.
void KytServerEx_OnIpInterfaceChange(KytServerEx* extension);
