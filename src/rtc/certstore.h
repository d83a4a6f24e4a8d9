// The trust store of session connections: the CA chain handed out by the broker and the user's certificate
// exceptions, one per host, kept in the "known_hosts" file. A peer certificate is accepted when it chains to the CA
// chain under the expected name, or when the user once accepted exactly this certificate for this name.
//
// "known_hosts": one exception per line, "<host> <hash>\n". The host is a host name or address, optionally followed
// by ":" and a decimal port; the hash is the SHA-256 of the certificate's to-be-signed part as 64 hexadecimal digits
// (written in lower case). Reading takes any run of blanks as the separator and drops a carriage return before the
// line feed. Port rule (reading a line and adding an exception alike): when the port is 4489 (the default session
// port) or 0 (no port, or no digits) the host is kept without it; any other port stays part of the host.
//
// The store is shared by the UI thread (dialogs) and the session threads; every store function takes its lock.
#pragma once

#include "rtc/cert.h"

#include <cstddef>
#include <cstdint>

struct KytCertStore;
struct KytCertException; // one node of a singly linked exception list

constexpr size_t KYT_CERT_EXCEPTION_HOST_SIZE = 256; // host text and its NUL: at most 255 characters
constexpr size_t KYT_CERT_EXCEPTION_HASH_SIZE = 32;  // SHA-256 of the DER TBSCertificate
constexpr int KYT_CERT_STORE_DEFAULT_PORT = 4489;    // the session port that the host text leaves out

// Certificate store.
// The process-wide store, created on first use from the given "known_hosts" path (NULL gives a store without a file,
// whose saves fail); a store without a file takes the first path given later and reads it, any other path is ignored
// once the store exists. Each call adds one reference. NULL when it cannot be made.
KytCertStore* KytCertStore_Get(const char* knownHostsFile);
// Drops one reference (never below 0); the last frees the store. The references left.
int KytCertStore_Release();
// A store holding the exceptions read from the file (a missing or unreadable file gives an empty list).
KytCertStore* KytCertStore_New(const char* knownHostsFile);
void KytCertStore_Free(KytCertStore* store); // only for a store made by KytCertStore_New directly
// Replaces the CA chain (freeing the previous one); the store owns the new one (NULL removes it). 1, -1 for NULL.
int KytCertStore_AddCaChain(KytCertStore* store, KytCert* certificate);
// The CA chain; valid until the next KytCertStore_AddCaChain.
KytCert* KytCertStore_GetCaChain(KytCertStore* store);
// 0 when the certificate chains to the CA chain under the name, or an exception for exactly this name holds its
// hash; -1 otherwise.
int KytCertStore_VerifyCert(KytCertStore* store, const KytCert* certificate, const char* name);
// Records the certificate's hash for the name (replacing the name's entry, the new line goes last) and saves the
// file; 1, or -1 when the entry cannot be made (the list then unchanged) or the file cannot be written.
int KytCertStore_AddException(KytCertStore* store, const KytCert* certificate, const char* name);
// Writes the whole list to "known_hosts" (an empty list leaves an empty file); 1 or -1.
int KytCertStore_SaveExceptions(KytCertStore* store);
// Locks the store and gives the head of its exception list for editing with the list functions below; the same
// thread must hand the (edited) head back with KytCertStore_ReleaseExceptions, which stores it and unlocks.
KytCertException* KytCertStore_GetExceptions(KytCertStore* store);
void KytCertStore_ReleaseExceptions(KytCertStore* store, KytCertException* head);

// Exception lists.
KytCertException* KytCertException_New(); // an empty node; NULL when memory runs out
void KytCertException_Free(KytCertException* node);
void KytCertException_FreeList(KytCertException** head); // frees every node and clears the head
// Fills a node from one line "<host> <64 hex digits>" (further tokens ignored); 1 or -1.
int KytCertException_ParseLine(KytCertException* node, const char* line);
// Append the entries of a text (up to its last line feed) or file (the head emptied first); 1 when every line
// parsed, -1 otherwise (also for a text without any complete line). The first bad line ends the reading; the
// entries before it are kept.
int KytCertException_ParseBuffer(KytCertException** head, const char* text);
int KytCertException_ParseFile(KytCertException** head, const char* path);
char* KytCertException_ListToString(const KytCertException* head);    // the file text (free()); NULL for an empty list
int KytCertException_WriteToFile(const char* path, const char* text); // replaces the file (NULL: empty); 1 or -1
int KytCertException_Append(KytCertException** head, KytCertException* node); // at the end; 1, -1 for NULL
// Unlinks the node from the list and returns it; NULL when it is not in the list.
KytCertException* KytCertException_Remove(KytCertException** head, KytCertException* node);
// The first node whose host text equals the host exactly.
KytCertException* KytCertException_FindElement(KytCertException* head, const char* host);
KytCertException* KytCertException_FindLast(KytCertException* head);
// The node before the given one; NULL for the head or a node not in the list.
KytCertException* KytCertException_FindPrev(KytCertException* head, const KytCertException* node);
KytCertException* KytCertException_GetNext(const KytCertException* node);
int KytCertException_SetNext(KytCertException* node, KytCertException* next); // -1 for a NULL node, else 0
int KytCertException_GetElementCount(const KytCertException* head);
const char* KytCertException_GetHostname(const KytCertException* node);
// The 32 hash bytes, with 32 in *length (0 and NULL for a NULL node).
const uint8_t* KytCertException_GetHash(const KytCertException* node, size_t* length);
