// Listening TCP sockets: a KytListener owns one non-blocking listening socket and a manual-reset event selected
// for accept, read and close on it, under a GUID that names it.
#pragma once

#include "rtc/tcp.h"
#include "utils/event.h"

#include <netdb.h>
#include <sys/socket.h>

struct KytListener;

KytListener* KytListener_New(int value);      // fresh id, no socket; NULL on failure
void KytListener_Free(KytListener* listener); // closes the event and the socket; NULL ignored
void KytListener_Set(KytListener* listener, const char* address, int port);       // a NULL address keeps the old one
int KytListener_Attach(KytListener* listener, KytSocket socket, kyt_event event); // adopts both; 1
const char* KytListener_GetId(KytListener* listener);                             // the GUID's text
const char* KytListener_GetAddress(KytListener* listener);
int KytListener_GetPort(KytListener* listener);
int KytListener_GetValue(KytListener* listener);
kyt_event KytListener_GetEvent(KytListener* listener);
KytSocket KytListener_GetSocket(KytListener* listener);
// Opens the listening socket on the address: 0, or the failing call's result (-1).
int KytListener_Listen(KytListener* listener, const struct sockaddr* address, socklen_t length);
// Resolves host and port (first IPv4 entry, else the last IPv6 one) and listens there; -1001 when nothing resolves.
int KytListener_ListenTo(KytListener* listener, const char* host, int port);
int KytListener_ListenUrl(KytListener* listener, const char* url); // scheme optional; -1 for a bad URL
KytListener* KytListener_TcpCreate(const struct addrinfo* entry);  // NULL when listening fails
