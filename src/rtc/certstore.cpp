/*
 * Checks peer certificates against a CA chain and a linked list of accepted host and hash pairs,
 * and carries that list between memory and a text file. Text comes in through
 * KytCertException_ParseBuffer and ParseLineView, one node per line, and goes out through
 * KytCertException_ListToString and KytCertException_WriteToFile. A newly added exception passes
 * the same line parser, so both ways in apply the same rules. g_storeLock guards the shared
 * store's lifetime and is taken before a store's own lock where both are needed. The list
 * functions take no lock, so whoever edits a shared store's list must hold that store's lock.
 */
#include "rtc/certstore.h"

#include "rtc/crypto.h"
#include "utils/event.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

struct KytCertException {
    // NUL-terminated; StoredHost refuses longer texts, so the copy with its NUL fits.
    char host[KYT_CERT_EXCEPTION_HOST_SIZE];
    uint8_t hash[KYT_CERT_EXCEPTION_HASH_SIZE];
    KytCertException* next;
};

// Owns the CA chain and the nodes reachable from head; KytCertStore_Free releases both.
struct KytCertStore {
    std::string knownHostsFile; // empty: no file, saves fail
    KytCert* caChain = nullptr;
    KytCertException* head = nullptr;
    // Every access to the list and the CA chain holds this lock. The dialog holds it from KytCertStore_GetExceptions
    // to KytCertStore_ReleaseExceptions; the holder and the depth of that hold tell a matching release.
    std::recursive_mutex lock;
    std::atomic<KytThreadId> listHolder{0};
    // Counts nested KytCertStore_GetExceptions calls; two holds need two releases before other
    // threads get in.
    std::atomic<int> listHolds{0};
};

namespace {

constexpr const char* kLogger = "KytCertStore";
// Two digits for each hash byte: 32 bytes give 64 digits.
constexpr size_t kHashDigits = 2 * KYT_CERT_EXCEPTION_HASH_SIZE;

std::mutex g_storeLock; // guards the creation and the end of the process-wide store
KytCertStore* g_store = nullptr;
std::atomic<int> g_storeReferences{0};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next run of non-blank characters at or after *pos; empty at the end of the line.
std::string_view NextToken(std::string_view line, size_t* pos)
{
    size_t begin = *pos;
    while (begin < line.size() && IsBlank(line[begin]))
        ++begin;
    size_t end = begin;
    while (end < line.size() && !IsBlank(line[end]))
        ++end;
    *pos = end;
    // On an exhausted line begin equals the size, for which substr gives an empty view and does
    // not throw.
    return line.substr(begin, end - begin);
}

// The position of the ":" that starts the port of a host token, npos when the token has no port. A bare IPv6
// address (more than one ":" and no brackets) has none; "[address]:port" has its port after the bracket.
size_t PortSeparator(std::string_view token)
{
    if (!token.empty() && token.front() == '[') {
        const size_t close = token.find(']');
        // In "[::1]:4489" the bracket closes at 4, so 5 is returned; "[::1]" has nothing after its
        // bracket and so no port.
        if (close == std::string_view::npos || close + 1 >= token.size() || token[close + 1] != ':')
            return std::string_view::npos;
        return close + 1;
    }
    const size_t first = token.find(':');
    // A second colon marks a bare IPv6 address: "::1" has them at 0 and 1, while "host:80" has
    // only the one at 4.
    if (first == std::string_view::npos || token.find(':', first + 1) != std::string_view::npos)
        return std::string_view::npos;
    return first;
}

// The host text stored for a host token under the port rule; false for a token that cannot be stored (empty,
// longer than 255 characters, or holding control characters that would break the file's lines).
bool StoredHost(std::string_view token, std::string* host)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    for (char c : token) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    const size_t colon = PortSeparator(token);
    if (colon != std::string_view::npos) {
        const std::string digits(token.substr(colon + 1));
        const long port = std::strtol(digits.c_str(), nullptr, 10); // no digits: 0
        // "host:4489" and "host:0" are both kept as "host", while "host:5000" stays whole.
        // "host:abc" reads as port 0 and loses its suffix as well.
        if (port == KYT_CERT_STORE_DEFAULT_PORT || port == 0)
            token = token.substr(0, colon);
    }
    // Tested after the port is cut, so ":4489" is refused as empty and a long port that is dropped
    // does not count towards the length.
    if (token.empty() || token.size() >= KYT_CERT_EXCEPTION_HOST_SIZE)
        return false;
    host->assign(token);
    return true;
}

// Writes to the node only after both tokens have passed and the string copies are made, so a
// refused line or a std::bad_alloc leaves it untouched. The next link is not changed.
int ParseLineView(KytCertException* node, std::string_view line)
{
    if (!node)
        return -1;
    size_t pos = 0;
    const std::string_view hostToken = NextToken(line, &pos);
    const std::string_view hashToken = NextToken(line, &pos);
    std::string host;
    if (hashToken.size() != kHashDigits || !StoredHost(hostToken, &host))
        return -1;
    const std::string digits(hashToken); // non-hexadecimal digits count as 0
    KytString_HexToBin(digits.c_str(), node->hash, sizeof(node->hash));
    std::memcpy(node->host, host.c_str(), host.size() + 1);
    return 1;
}

// A length of 0 or a missing pointer counts as failure, so a certificate without signed data
// cannot match an exception.
bool HashCertificate(const KytCert* certificate, uint8_t hash[KYT_CERT_EXCEPTION_HASH_SIZE])
{
    const uint8_t* data = nullptr;
    const size_t length = KytCert_GetSignData(certificate, &data);
    return length > 0 && data && kyt_Digest(KYT_DIGEST_SHA256, data, length, hash);
}

// The caller must hold the store's lock, since the list is walked while the text is built.
int SaveLocked(KytCertStore* store)
{
    if (store->knownHostsFile.empty())
        return -1;
    // NULL comes back both for an empty list and when memory runs out; only the head tells the two
    // apart.
    char* text = KytCertException_ListToString(store->head);
    if (!text && store->head)
        return -1; // out of memory: an empty file would lose the list
    const int result = KytCertException_WriteToFile(store->knownHostsFile.c_str(), text);
    std::free(text);
    if (result != 1)
        KYT_LOG_W(kLogger, "cannot write %s", store->knownHostsFile.c_str());
    return result;
}

} // namespace

KytCertStore* KytCertStore_Get(const char* knownHostsFile)
{
    // Held over creation and counting, so two first callers cannot each make a store, and no
    // caller can receive one that a parallel release is freeing.
    std::lock_guard<std::mutex> guard(g_storeLock);
    if (!g_store) {
        g_store = KytCertStore_New(knownHostsFile);
        if (!g_store)
            return nullptr;
    } else if (knownHostsFile && *knownHostsFile && g_store->knownHostsFile.empty()) {
        // Made first by a user without a file (a certificate set of the broker client): the first caller that names
        // the "known_hosts" file gives the store its file and the exceptions in it.
        std::lock_guard<std::recursive_mutex> storeGuard(g_store->lock);
        try {
            g_store->knownHostsFile = knownHostsFile;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        // Parsing gives -1 for a text without a complete line, so the size test keeps an empty
        // file from being logged as damaged.
        if (KytFile_Size(knownHostsFile) > 0 && KytCertException_ParseFile(&g_store->head, knownHostsFile) != 1)
            KYT_LOG_W(kLogger, "%s: read %d exceptions, the rest is damaged", knownHostsFile,
                      KytCertException_GetElementCount(g_store->head));
    }
    // The failing returns above add no reference, so a caller that got NULL owes no release.
    g_storeReferences.fetch_add(1);
    return g_store;
}

int KytCertStore_Release()
{
    std::lock_guard<std::mutex> guard(g_storeLock);
    if (g_storeReferences.load() <= 0)
        return 0;
    // fetch_sub gives the count before the subtraction: with one reference it returns 1, left
    // becomes 0 and the store is freed.
    const int left = g_storeReferences.fetch_sub(1) - 1;
    if (left == 0) {
        KytCertStore_Free(g_store);
        // Cleared so that the next KytCertStore_Get makes a new store from the path it is given.
        g_store = nullptr;
    }
    return left;
}

KytCertStore* KytCertStore_New(const char* knownHostsFile)
{
    try {
        auto* store = new (std::nothrow) KytCertStore;
        if (!store)
            return nullptr;
        if (knownHostsFile && *knownHostsFile) {
            store->knownHostsFile = knownHostsFile;
            // A missing or empty file is an empty list; a damaged line keeps the entries before it.
            if (KytFile_Size(knownHostsFile) > 0 && KytCertException_ParseFile(&store->head, knownHostsFile) != 1)
                KYT_LOG_W(kLogger, "%s: read %d exceptions, the rest is damaged", knownHostsFile,
                          KytCertException_GetElementCount(store->head));
        }
        return store;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Takes no lock, because the lock is destroyed with the store: no other thread may still be using
// it and no list hold may be open.
void KytCertStore_Free(KytCertStore* store)
{
    if (!store)
        return;
    KytCertException_FreeList(&store->head);
    KytCert_Free(store->caChain);
    delete store;
}

int KytCertStore_AddCaChain(KytCertStore* store, KytCert* certificate)
{
    if (!store)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    // Handing in the chain that the store already holds must not free it, as the same pointer is
    // stored again below.
    if (store->caChain != certificate)
        KytCert_Free(store->caChain);
    store->caChain = certificate;
    return 1;
}

KytCert* KytCertStore_GetCaChain(KytCertStore* store)
{
    if (!store)
        return nullptr;
    // The lock covers reading the pointer, not the caller's later use of the chain.
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    return store->caChain;
}

int KytCertStore_VerifyCert(KytCertStore* store, const KytCert* certificate, const char* name)
{
    // Without a name the CA check would accept the certificate for any host.
    if (!store || !certificate || !name)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    // A missing chain or a failed check is not final: an exception can still accept the
    // certificate.
    if (store->caChain && KytCert_Verify(certificate, store->caChain, nullptr, name) == 0)
        return 0;
    uint8_t hash[KYT_CERT_EXCEPTION_HASH_SIZE];
    if (!HashCertificate(certificate, hash))
        return -1;
    // The name is compared with the stored host text as it stands, so it has to come in the form
    // the port rule stores, "host" and not "host:4489". An entry for the name with a different
    // hash still gives -1.
    const KytCertException* node = KytCertException_FindElement(store->head, name);
    return node && std::memcmp(node->hash, hash, sizeof(hash)) == 0 ? 0 : -1;
}

int KytCertStore_AddException(KytCertStore* store, const KytCert* certificate, const char* name)
{
    if (!store || !certificate || !name)
        return -1;
    uint8_t hash[KYT_CERT_EXCEPTION_HASH_SIZE];
    char digits[kHashDigits + 2] = {};
    // A blank in the name would shift the tokens of its line.
    if (std::strpbrk(name, " \t") || !HashCertificate(certificate, hash))
        return -1;
    KytString_BinToHex(hash, digits, sizeof(hash), 0);
    // The node is completed before the list is touched, so a failure up to that point leaves the
    // name's old entry in force.
    KytCertException* node = KytCertException_New();
    if (!node)
        return -1;
    try {
        // Going through a text line applies the port rule, the length limit and the control
        // character check just as for a line of the file.
        const std::string line = std::string(name) + " " + digits;
        if (ParseLineView(node, line) != 1) {
            KytCertException_Free(node);
            return -1;
        }
    } catch (const std::bad_alloc&) {
        KytCertException_Free(node);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    // For a new name the search gives NULL, the removal passes it on and freeing NULL does
    // nothing, so no separate case is needed.
    KytCertException_Free(KytCertException_Remove(&store->head, KytCertException_FindElement(store->head, name)));
    KytCertException_Append(&store->head, node);
    // A failed save does not undo the change: the result is -1, yet the exception stays in the
    // list in memory.
    return SaveLocked(store);
}

int KytCertStore_SaveExceptions(KytCertStore* store)
{
    if (!store)
        return -1;
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    return SaveLocked(store);
}

KytCertException* KytCertStore_GetExceptions(KytCertStore* store)
{
    if (!store)
        return nullptr;
    // Locked without a guard because the hold must outlast this call. The lock is recursive, so
    // the holder can still call other store functions, but these work from store->head and do not
    // see a changed head before the release.
    store->lock.lock();
    store->listHolder = KytGetCurrentThreadId();
    store->listHolds.fetch_add(1);
    return store->head;
}

void KytCertStore_ReleaseExceptions(KytCertStore* store, KytCertException* head)
{
    if (!store)
        return;
    // Only the holder changes these, so the holder reads its own values here.
    if (store->listHolds.load() > 0 && store->listHolder.load() == KytGetCurrentThreadId()) {
        store->head = head;
        // The holder is cleared before unlocking; afterwards another thread could already have
        // entered its own id, which would then be overwritten.
        if (store->listHolds.fetch_sub(1) == 1)
            store->listHolder = 0;
        store->lock.unlock();
        return;
    }
    KYT_LOG_W(kLogger, "KytCertStore_ReleaseExceptions without KytCertStore_GetExceptions on this thread");
    // Without a hold there is nothing to unlock, and unlocking a mutex the thread does not own is
    // undefined; the head is stored under a brief lock instead.
    std::lock_guard<std::recursive_mutex> guard(store->lock);
    store->head = head;
}

KytCertException* KytCertException_New()
{
    auto* node = new (std::nothrow) KytCertException;
    // The plain new leaves the members undefined; this assignment gives an empty host, a zero hash
    // and no next node.
    if (node)
        *node = KytCertException{};
    return node;
}

void KytCertException_Free(KytCertException* node)
{
    delete node;
}

void KytCertException_FreeList(KytCertException** head)
{
    if (!head)
        return;
    KytCertException* node = *head;
    while (node) {
        // Read before the node is freed, as its memory must not be touched afterwards.
        KytCertException* next = node->next;
        KytCertException_Free(node);
        node = next;
    }
    *head = nullptr;
}

int KytCertException_ParseLine(KytCertException* node, const char* line)
{
    if (!line)
        return -1;
    return ParseLineView(node, line);
}

int KytCertException_ParseBuffer(KytCertException** head, const char* text)
{
    if (!head || !text)
        return -1;
    const std::string_view all(text);
    size_t begin = 0;
    bool anyLine = false;
    // Text after the last line feed is not a complete line.
    for (size_t end = all.find('\n'); end != std::string_view::npos; end = all.find('\n', begin)) {
        std::string_view line = all.substr(begin, end - begin);
        // Lines ending in CR LF would otherwise carry the CR into the hash token, making it 65
        // characters long and refused.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        begin = end + 1;
        anyLine = true;
        KytCertException* node = KytCertException_New();
        // A blank line has no hash token, so it ends the reading like any other bad line.
        if (!node || ParseLineView(node, line) != 1) {
            KytCertException_Free(node);
            return -1;
        }
        KytCertException_Append(head, node);
    }
    return anyLine ? 1 : -1;
}

int KytCertException_ParseFile(KytCertException** head, const char* path)
{
    if (!head)
        return -1;
    // Emptied before the path is looked at, so a missing path or a failed load also leaves an
    // empty list.
    KytCertException_FreeList(head);
    size_t size = 0;
    uint8_t* data = path ? KytFile_Load(path, &size, 0) : nullptr;
    if (!data)
        return -1;
    // The loaded file ends with a NUL; a NUL inside it ends the text there.
    const int result = KytCertException_ParseBuffer(head, reinterpret_cast<const char*>(data));
    std::free(data);
    return result;
}

char* KytCertException_ListToString(const KytCertException* head)
{
    if (!head)
        return nullptr;
    try {
        std::string text;
        char digits[kHashDigits + 2] = {};
        for (const KytCertException* node = head; node; node = node->next) {
            KytString_BinToHex(node->hash, digits, sizeof(node->hash), 0);
            // The host "a" gives a line of 67 bytes: 1 for the host, 1 blank, 64 digits and the
            // line feed.
            text.append(node->host).append(" ").append(digits, kHashDigits).append("\n");
        }
        // Copied into malloc memory because the caller releases the text with free().
        auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
        if (copy)
            std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int KytCertException_WriteToFile(const char* path, const char* text)
{
    if (!path)
        return -1;
    return KytFile_Save(path, text, text ? std::strlen(text) : 0) ? 1 : -1;
}

// Leaves the node's own next link alone: a fresh or removed node ends the list, while one with
// followers brings them along.
int KytCertException_Append(KytCertException** head, KytCertException* node)
{
    if (!head || !node)
        return -1;
    KytCertException* last = KytCertException_FindLast(*head);
    if (last)
        last->next = node;
    else
        *head = node;
    return 1;
}

KytCertException* KytCertException_Remove(KytCertException** head, KytCertException* node)
{
    if (!head || !node || !*head)
        return nullptr;
    // The first node has no predecessor, so the caller's head pointer itself moves on; that is why
    // its address is passed.
    if (*head == node) {
        *head = node->next;
    } else {
        KytCertException* prev = KytCertException_FindPrev(*head, node);
        if (!prev)
            return nullptr;
        prev->next = node->next;
    }
    // Cut off so that the node can be appended again without dragging along the rest of its former
    // list.
    node->next = nullptr;
    return node;
}

KytCertException* KytCertException_FindElement(KytCertException* head, const char* host)
{
    if (!host)
        return nullptr;
    for (KytCertException* node = head; node; node = node->next) {
        // Case counts here: "Host" and "host" are separate entries.
        if (std::strcmp(node->host, host) == 0)
            return node;
    }
    return nullptr;
}

KytCertException* KytCertException_FindLast(KytCertException* head)
{
    KytCertException* node = head;
    while (node && node->next)
        node = node->next;
    return node;
}

KytCertException* KytCertException_FindPrev(KytCertException* head, const KytCertException* node)
{
    if (!node)
        return nullptr;
    for (KytCertException* prev = head; prev; prev = prev->next) {
        if (prev->next == node)
            return prev;
    }
    return nullptr;
}

KytCertException* KytCertException_GetNext(const KytCertException* node)
{
    return node ? node->next : nullptr;
}

int KytCertException_SetNext(KytCertException* node, KytCertException* next)
{
    if (!node)
        return -1;
    // The former followers are not freed; the caller must keep them reachable or free them.
    node->next = next;
    return 0;
}

int KytCertException_GetElementCount(const KytCertException* head)
{
    int count = 0;
    for (const KytCertException* node = head; node; node = node->next)
        ++count;
    return count;
}

const char* KytCertException_GetHostname(const KytCertException* node)
{
    // Points into the node, so it is valid only until the node is freed.
    return node ? node->host : nullptr;
}

const uint8_t* KytCertException_GetHash(const KytCertException* node, size_t* length)
{
    if (length)
        *length = node ? KYT_CERT_EXCEPTION_HASH_SIZE : 0;
    return node ? node->hash : nullptr;
}
