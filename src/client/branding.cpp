/*
 * Keeps a branding archive in the app's data folder in step with a requested URL and hash, on a
 * background thread, and loads the archive for callers. KytBrandingService_SetBranding stores one
 * pending request and sets the wake event; Worker takes it, Update downloads to a side file,
 * checks it against the multihash and moves it into place, and the change is announced through the
 * registered callback. The service is one reference-counted object: a successful
 * KytBrandingService_Get is paired with one KytBrandingService_Release, and the last release stops
 * the thread. KytBrandingService_GetBranding needs neither service nor worker.
 */
#include "client/branding.h"

#include "utils/app.h"
#include "rtc/crypto.h"
#include "rtc/curl.h"
#include "rtc/proxy.h"
#include "utils/callback.h"
#include "utils/event.h"
#include "utils/file.h"
#include "utils/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr const char* TAG = "KytBrandingService";
constexpr const char* kFacadeTarget = "kyt_client::branding";
constexpr const char* kChangeCallback = "OnClientBrandingChange";
constexpr size_t kHashChunk = 131072;
constexpr long kLowSpeedLimit = 1; // bytes per second ...
constexpr long kLowSpeedTime = 30; // ... for this many seconds aborts the transfer

// Worker reads the change callback as entry 0 of the table made from this template, so that entry
// has to stay first.
const KytCallback kCallbackTemplate[] = {
    KytCallback_Declare<KytBrandingChangeFn>(kChangeCallback), // the table's one entry
    {nullptr, nullptr, nullptr},
};

} // namespace

// Two events drive the worker: stop ends it for good, wake announces a request. Besides
// workerRunning, lock guards worker, url, hash and callbacks, because requests, registrations and
// the release come from other threads.
struct KytBrandingService {
    // May hold a thread that has already returned after idling; it stays joinable until the next
    // request or the last release takes it over.
    std::thread worker;
    bool workerRunning = false; // under lock
    kyt_event stop = nullptr;
    kyt_event wake = nullptr;
    std::mutex lock;
    std::string url;
    std::string hash;
    bool hasUrl = false;
    KytCallback* callbacks = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<bool> freeOnExit{false}; // set by a release on the worker thread itself
};

namespace {

std::mutex g_serviceLock;
KytBrandingService* g_service = nullptr;
std::atomic<int32_t> g_references{0};

// Also takes a half-built service from KytBrandingService_Get, hence the null checks. The worker
// handle must be joined, detached or never started by now, since destroying a joinable std::thread
// terminates the process.
void FreeService(KytBrandingService* service)
{
    if (service->stop)
        kyt_event_close(service->stop);
    if (service->wake)
        kyt_event_close(service->wake);
    std::free(service->callbacks);
    delete service;
}

// The archive, the file a download is written to, and the text file holding the hash of the
// archive that was downloaded. The strings are usable only when ok is true.
struct Paths {
    std::string zip;  // Z
    std::string part; // P
    std::string hash; // H
    bool ok = false;
};

Paths DataPaths()
{
    Paths paths;
    KytApp* app = KytApp_Get();
    const char* data = app ? KytApp_GetDataPath(app) : nullptr;
    if (data && *data) {
        char zip[KYT_PATH_MAX_SIZE];
        char hash[KYT_PATH_MAX_SIZE];
        if (KytPath_Combine(zip, sizeof(zip), data, "branding.zip") &&
            KytPath_Combine(hash, sizeof(hash), data, ".branding")) {
            // The paths are copied into strings here, so nothing refers to the app's data once it
            // is released below. The part file sits beside the archive, which keeps the later move
            // inside one folder.
            paths.zip = zip;
            paths.part = paths.zip + ".part";
            paths.hash = hash;
            paths.ok = true;
        }
    }
    KytApp_Release();
    return paths;
}

// The ".branding" text; false when it cannot be read.
bool ReadHashFile(const std::string& path, std::string& text)
{
    size_t size = 0;
    uint8_t* data = KytFile_Load(path.c_str(), &size, 0);
    if (!data)
        return false;
    text.assign(reinterpret_cast<const char*>(data), size);
    std::free(data);
    return true;
}

struct Download {
    FILE* file = nullptr;
    CURL* handle = nullptr;
    kyt_event stop = nullptr;
    uint64_t written = 0;
};

// libcurl's write callback: returning fewer bytes than were delivered makes the transfer fail, so
// each early return of 0 aborts the download, as does a short write on a full disk.
size_t WriteToFile(char* data, size_t size, size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    if (size && count > SIZE_MAX / size)
        return 0;
    const size_t n = size * count;
    // Only the body of a successful reply is stored; an error page never becomes an archive.
    long status = 0;
    curl_easy_getinfo(download->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return 0;
    // Counts the bytes that really arrive, so the limit also holds for a reply that declares no
    // length.
    if (download->written + n > KYT_BRANDING_MAX_DOWNLOAD)
        return 0;
    const size_t done = std::fwrite(data, 1, n, download->file);
    download->written += done;
    return done;
}

// libcurl calls this repeatedly during a transfer, and a nonzero result aborts it. Only stop is
// watched: a new request does not cut a running transfer short and is taken up after it.
int WatchStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* download = static_cast<Download*>(user);
    return kyt_event_is_set(download->stop) ? 1 : 0;
}

// One transfer of the URL into P; true when it completed with a 2xx status.
bool Transfer(const std::string& url, const std::string& partPath, kyt_event stop)
{
    Download download;
    download.stop = stop;
    download.file = KytFile_Open(partPath.c_str(), "wb");
    if (!download.file)
        return false;
    bool ok = false;
    download.handle = curl_easy_init();
    if (download.handle) {
        CURL* h = download.handle;
        KytCurl_SetUrl(h, url.c_str());
        KytCurl_Config(h);
        // Set after KytCurl_Config so that these values win. Zero lifts the limit on total time,
        // as a large archive on a slow line may take long; the low-speed pair ends a stalled
        // transfer instead.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(KYT_BRANDING_MAX_DOWNLOAD));
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToFile);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
        // Without this libcurl never calls the progress callback, and a release would have to wait
        // for the transfer to end.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, WatchStop);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &download);
        CURLcode rc = KytCurl_Perform(h, false, nullptr);
        ok = KytCurl_IsSuccess(h, rc);
        if (rc == CURLE_OK && !ok)
            KYT_LOG_W(TAG, "download of branding refused: HTTP status %ld", KytCurl_GetResponseCode(h));
        KytCurl_Cleanup(h);
    }
    // Buffered data may reach the disk only on closing, so a failure here means an incomplete file
    // even if the transfer succeeded.
    if (std::fclose(download.file) != 0)
        ok = false;
    return ok;
}

// The update of the worker: 1 changed, 0 nothing to do, -1 failed or interrupted.
int Update(KytBrandingService* service, const std::string& url, const std::string& hash)
{
    Paths paths = DataPaths();
    if (!paths.ok)
        return -1;
    const char* Z = paths.zip.c_str();
    // An empty hash is a request to remove the branding; KytBrandingService_SetBranding stores one
    // when it is given null for both values.
    if (hash.empty()) {
        if (!KytFile_Exists(Z)) {
            KYT_LOG_D(TAG, "nothing to do");
            return 0;
        }
        std::string installed;
        // The archive is removed only if it still matches the hash stored when it was downloaded.
        // One that was put there by other means, or changed since, is kept.
        if (ReadHashFile(paths.hash, installed) && kyt_branding_detail::CheckHash(Z, installed.c_str()) == 1) {
            KYT_LOG_I(TAG, "deleting %s", Z);
            if (!KytFile_Delete(Z)) {
                KYT_LOG_W(TAG, "failed to delete %s", Z);
                return -1;
            }
            // A hash file left behind does not undo the removal: with the archive gone, the next
            // removal request stops at the existence check above.
            if (!KytFile_Delete(paths.hash.c_str()))
                KYT_LOG_W(TAG, "failed to delete %s", paths.hash.c_str());
            return 1;
        }
        KYT_LOG_D(TAG, "%s does not appear to be from Drex Vaz, nothing to do", Z);
        return 0;
    }
    // The content decides, not the URL: a new URL with the hash of the present archive causes no
    // download and no change callback.
    if (KytFile_Exists(Z) && kyt_branding_detail::CheckHash(Z, hash.c_str()) == 1) {
        KYT_LOG_D(TAG, "%s matches hash %s, nothing to do", Z, hash.c_str());
        return 0;
    }
    uint32_t delay = KYT_BRANDING_RETRY_FIRST_MS;
    char maskedUrl[1024];
    KytProxy_MaskUrl(url.c_str(), maskedUrl, sizeof(maskedUrl));
    while (true) {
        if (Transfer(url, paths.part, service->stop)) {
            // Only failed transfers are retried. A complete file with the wrong hash ends the
            // request, and the installed archive has not been touched up to this point.
            if (kyt_branding_detail::CheckHash(paths.part.c_str(), hash.c_str()) != 1) {
                KYT_LOG_W(TAG, "invalid checksum");
                return -1;
            }
            if (!KytFile_Move(paths.part.c_str(), Z, true)) {
                KYT_LOG_W(TAG, "failed to move file");
                return -1;
            }
            // A later removal depends on this text. If it cannot be stored the new archive still
            // counts as installed, but a removal request will then leave it in place.
            if (!KytFile_Save(paths.hash.c_str(), hash.data(), hash.size()))
                KYT_LOG_W(TAG, "failed to store download hash");
            KYT_LOG_I(TAG, "downloaded branding from %s to %s", maskedUrl, Z);
            return 1;
        }
        KYT_LOG_W(TAG, "failed to download %s, retrying in %ds", maskedUrl, static_cast<int>(delay / 1000));
        const kyt_event events[] = {service->stop, service->wake};
        // A new request ends the retries as stop does. wake is left set here, so Worker's next
        // wait returns at once and picks up the newer URL and hash.
        if (kyt_wait_multi(2, events, false, delay) != KYT_WAIT_TIMEOUT)
            return -1;
        delay = kyt_branding_detail::NextRetryDelay(delay);
    }
}

// Runs one request at a time until stop is set or no request has come for KYT_BRANDING_IDLE_MS.
// After an idle exit, the next request starts a new thread.
void Worker(KytBrandingService* service)
{
    KytSetThreadName("KytBrandingService_Thread");
    const kyt_event events[] = {service->stop, service->wake};
    while (true) {
        const uint32_t rc = kyt_wait_multi(2, events, false, KYT_BRANDING_IDLE_MS);
        if (rc == KYT_WAIT_TIMEOUT) {
            std::lock_guard<std::mutex> guard(service->lock);
            // KytBrandingService_SetBranding tests workerRunning and sets wake under this same
            // lock. So either its request is seen here and the thread goes on, or it finds
            // workerRunning false and starts a new thread; without this second look a request
            // could be lost.
            if (kyt_event_is_set(service->wake))
                continue; // a request arrived just now
            service->workerRunning = false;
            return;
        }
        if (rc != KYT_WAIT_OBJECT_0 + 1)
            break; // stop, or the wait failed
        std::string url, hash;
        {
            std::lock_guard<std::mutex> guard(service->lock);
            // Resetting and copying under one lock keeps url and hash a matching pair. Requests
            // that came before this point collapse into the latest; one that comes later sets wake
            // again and gets its own pass.
            kyt_event_reset(service->wake);
            url = service->url;
            hash = service->hash;
        }
        const int result = Update(service, url, hash);
        // Both an installation and a removal give 1. Nothing is announced while the service is
        // stopping or a newer request is already waiting.
        if (result == 1 && !kyt_event_is_set(service->stop) && !kyt_event_is_set(service->wake)) {
            KytCallback entry{};
            {
                // The entry is copied so that the callback runs without the lock. It may then call
                // back into the service, for instance to register or to set another branding,
                // which would deadlock on this non-recursive mutex.
                std::lock_guard<std::mutex> guard(service->lock);
                entry = service->callbacks[0];
            }
            KytCallback_Notify<KytBrandingChangeFn>(entry, service);
        }
    }
    {
        std::lock_guard<std::mutex> guard(service->lock);
        service->workerRunning = false;
    }
    // The lock's scope has to be closed before this, because FreeService destroys the mutex. When
    // the flag is not set, the releasing thread joins this one and frees the service.
    if (service->freeOnExit)
        FreeService(service);
}

// Base58 with the Bitcoin alphabet.
bool DecodeBase58(const std::string& text, std::vector<uint8_t>& out)
{
    static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::vector<uint8_t> number; // big-endian
    size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1')
        ++zeros;
    // Each digit turns number into number * 58 + digit, from the last byte to the first, with what
    // is left of the carry put in front. For "5R" the digits are 4 and 24: the first gives 04,
    // then 4 * 58 + 24 = 256 gives 01 00.
    for (size_t i = zeros; i < text.size(); ++i) {
        const char* p = std::strchr(alphabet, text[i]);
        // strchr finds the terminating zero when asked for a zero character, so a match on the
        // terminator is refused too.
        if (!p || !*p)
            return false;
        uint32_t carry = static_cast<uint32_t>(p - alphabet);
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += static_cast<uint32_t>(*it) * 58;
            *it = static_cast<uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry) {
            number.insert(number.begin(), static_cast<uint8_t>(carry & 0xFF));
            carry >>= 8;
        }
    }
    // A leading '1' is a zero digit that the number itself cannot show, so each one becomes a zero
    // byte in front.
    out.assign(zeros, 0);
    out.insert(out.end(), number.begin(), number.end());
    return true;
}

// Takes two digits per byte in either case, mixed if need be; an odd number of digits is refused.
bool DecodeBase16(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2)
        return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = value(text[i]), low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

// Collects five bits per character and emits a byte once eight are there. For "my" the values 12
// and 24 make 12 * 32 + 24 = 408 in ten bits, whose upper eight are 0x66; the two bits left at the
// end are dropped. Trailing '=' padding is optional.
bool DecodeBase32(const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=')
        --end;
    for (size_t i = 0; i < end; ++i) {
        char c = text[i];
        int v;
        if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return false;
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    return true;
}

bool DecodeBase64(std::string text, bool standard, std::vector<uint8_t>& out)
{
    // The standard alphabet is mapped to the URL one so that a single decoder serves both.
    // Characters belonging only to the URL alphabet are refused first, or they would pass as
    // standard text.
    if (standard) {
        for (char& c : text) {
            if (c == '+')
                c = '-';
            else if (c == '/')
                c = '_';
            else if (c == '-' || c == '_')
                return false;
        }
    }
    // Handled apart because a size of zero from the decoder counts as a failure below.
    if (text.empty()) {
        out.clear();
        return true;
    }
    const int needed = KytBase64_DecodeUrl(text.data(), text.size(), nullptr, 0);
    if (needed <= 0)
        return false;
    out.assign(static_cast<size_t>(needed), 0);
    if (KytBase64_DecodeUrl(text.data(), text.size(), out.data(), out.size()) != needed)
        return false;
    // The size the decoder reports includes one byte past the decoded data, which is taken off
    // again.
    out.pop_back();
    return true;
}

// Reads seven bits per byte, lowest group first, while the top bit says that more follow: 12 is
// 18, and 80 01 is 128. At most nine bytes (63 bits) are accepted, and offset is left behind the
// last byte read.
bool ReadVarint(const std::vector<uint8_t>& bytes, size_t& offset, uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift < 63; shift += 7) {
        if (offset >= bytes.size())
            return false;
        const uint8_t byte = bytes[offset++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// The cases are multihash codes. DecodeMultihash accepts a code that gives KYT_DIGEST_NONE without
// checking its digest size, whereas CheckHash refuses it.
KytDigestType DigestOf(uint64_t code)
{
    switch (code) {
    case 0x11:
        return KYT_DIGEST_SHA1;
    case 0x12:
        return KYT_DIGEST_SHA256;
    case 0x13:
        return KYT_DIGEST_SHA512;
    case 0x20:
        return KYT_DIGEST_SHA384;
    default:
        return KYT_DIGEST_NONE;
    }
}

void FacadeError(const char* text)
{
    KytLogFacade_Log(KYT_LOG_FACADE_ERROR, kFacadeTarget, text);
}

} // namespace

namespace kyt_branding_detail {

uint32_t NextRetryDelay(uint32_t delay)
{
    // Comparing with half the maximum before doubling keeps the product from overflowing or
    // passing the maximum. With a maximum of 60000, a delay of 20000 would give 40000, and 30000
    // or more would give 60000.
    return delay >= KYT_BRANDING_RETRY_MAX_MS / 2 ? KYT_BRANDING_RETRY_MAX_MS : delay * 2;
}

// The first character names the encoding and is not part of the data: "f0aff" gives 0A FF. The 'z'
// form has no upper-case twin here. A lone prefix succeeds with no bytes, which DecodeMultihash
// then refuses.
bool DecodeMultibase(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.empty())
        return false;
    const std::string body = text.substr(1);
    switch (text[0]) {
    case 'z':
        return DecodeBase58(body, out);
    case 'f':
    case 'F':
        return DecodeBase16(body, out);
    case 'b':
    case 'B':
        return DecodeBase32(body, out);
    case 'm':
    case 'M':
        return DecodeBase64(body, true, out);
    case 'u':
    case 'U':
        return DecodeBase64(body, false, out);
    default:
        return false;
    }
}

// The layout is code, length, digest, the first two as varints. A SHA-256 value is 12 20 followed
// by 32 bytes, 34 in all.
bool DecodeMultihash(const std::vector<uint8_t>& bytes, uint64_t& code, std::vector<uint8_t>& digest)
{
    size_t offset = 0;
    uint64_t length = 0;
    if (!ReadVarint(bytes, offset, code) || !ReadVarint(bytes, offset, length))
        return false;
    // The length must cover the rest exactly, so both missing and surplus bytes are refused.
    if (length != bytes.size() - offset)
        return false;
    const KytDigestType type = DigestOf(code);
    // For a known digest a shortened value is refused even if its stated length is consistent.
    if (type != KYT_DIGEST_NONE && length != kyt_Digest_Size(type))
        return false;
    digest.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    return true;
}

// Gives 1 when the file has this hash, 0 when it differs, and -1 when that cannot be decided
// because of a bad hash text, an unsupported digest or an unreadable file. Callers must compare
// with 1, since -1 is also true as a condition.
int CheckHash(const char* path, const char* hash)
{
    if (!hash || !KytFile_IsValidUtf8(hash)) {
        FacadeError("hash isn't a valid utf8 string");
        return -1;
    }
    if (!path || !KytFile_IsValidUtf8(path)) {
        FacadeError("file_path isn't a valid utf8 string");
        return -1;
    }
    std::vector<uint8_t> bytes, expected;
    uint64_t code = 0;
    if (!DecodeMultibase(hash, bytes) || !DecodeMultihash(bytes, code, expected))
        return -1;
    const KytDigestType type = DigestOf(code);
    if (type == KYT_DIGEST_NONE)
        return -1;
    FILE* file = KytFile_Open(path, "rb");
    if (!file)
        return -1;
    mbedtls_md_context_t context;
    if (!kyt_Digest_Init(&context, type)) {
        std::fclose(file);
        return -1;
    }
    std::vector<uint8_t> chunk(kHashChunk);
    bool ok = true;
    while (ok) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), file);
        if (n > 0)
            ok = kyt_Digest_Update(&context, chunk.data(), n);
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 131072 bytes takes a second read, which returns 0 and ends the loop.
        if (n < chunk.size()) {
            ok = ok && !std::ferror(file);
            break;
        }
    }
    std::fclose(file);
    // Large enough for SHA-512, the longest digest DigestOf can return.
    uint8_t digest[64];
    // Called even after a read error, so that each successful kyt_Digest_Init has its
    // kyt_Digest_Final.
    const bool finished = kyt_Digest_Final(&context, digest, sizeof(digest));
    if (!ok || !finished)
        return -1;
    return expected.size() == kyt_Digest_Size(type) && std::memcmp(digest, expected.data(), expected.size()) == 0 ? 1
                                                                                                                  : 0;
}

} // namespace kyt_branding_detail

// Creates the service on first use without starting a thread; the first request does that. On
// failure it returns null, takes no reference and leaves nothing behind, so a later call can try
// again.
KytBrandingService* KytBrandingService_Get()
{
    std::lock_guard<std::mutex> guard(g_serviceLock);
    if (!g_service) {
        auto* service = new (std::nothrow) KytBrandingService;
        if (!service)
            return nullptr;
        service->stop = kyt_event_create(true, false);
        service->wake = kyt_event_create(true, false);
        service->callbacks = KytCallback_New(kCallbackTemplate);
        if (!service->stop || !service->wake || !service->callbacks) {
            FreeService(service);
            return nullptr;
        }
        g_service = service;
        g_references = 0;
    }
    g_references.fetch_add(1);
    return g_service;
}

void KytBrandingService_Release()
{
    KytBrandingService* last = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_serviceLock);
        if (!g_service || g_references.load() <= 0)
            return;
        if (g_references.fetch_sub(1) - 1 > 0)
            return;
        // Taken out of the global under the lock, so a KytBrandingService_Get running at the same
        // time builds a new service instead of getting the one being shut down.
        last = g_service;
        g_service = nullptr;
    }
    last->stopping = true;
    kyt_event_set(last->stop);
    std::thread worker;
    {
        // Only the handle is moved out under the lock. Joining while holding it would deadlock,
        // since Worker needs the lock to finish.
        std::lock_guard<std::mutex> guard(last->lock);
        worker = std::move(last->worker);
    }
    if (worker.joinable() && worker.get_id() == std::this_thread::get_id()) {
        // Released from inside the change callback: the worker ends right after the callback returns (the stop
        // event is set) and frees the service itself.
        last->freeOnExit = true;
        // A thread cannot join itself, and the local handle must not be destroyed while joinable.
        worker.detach();
        return;
    }
    if (worker.joinable())
        worker.join();
    FreeService(last);
}

bool KytBrandingService_RegisterCallback(KytBrandingService* service, const char* name, KytBrandingChangeFn function,
                                         void* context)
{
    if (!service || !name)
        return false;
    // Keeps Worker from copying a half-written entry. It may already have copied the previous one,
    // so the old function can still be called after this returns, and its context has to stay
    // valid for that.
    std::lock_guard<std::mutex> guard(service->lock);
    return KytCallback_Register(service->callbacks, name, function, context);
}

// Returns 1 once the request is handed over, not when it is done. url and hash are given together
// to install, or both null to remove; a newer request replaces one the worker has not taken yet.
int KytBrandingService_SetBranding(KytBrandingService* service, const char* url, const char* hash)
{
    if (!service || (url == nullptr) != (hash == nullptr) || service->stopping)
        return -1;
    std::thread ended; // a worker that has finished, joined after the lock is given back
    {
        std::lock_guard<std::mutex> guard(service->lock);
        if (!service->workerRunning) {
            ended = std::move(service->worker);
            try {
                service->worker = std::thread(Worker, service);
            } catch (const std::exception&) {
                return -1;
            }
            // Cannot overwrite the false of a thread that has already ended, because the worker
            // clears the flag only under the lock held here.
            service->workerRunning = true;
        }
        service->hasUrl = url != nullptr;
        service->url = url ? url : "";
        service->hash = hash ? hash : "";
        KYT_LOG_D(TAG, "signalling worker thread");
        // Set after url and hash are stored, so that a woken worker finds the new request.
        kyt_event_set(service->wake);
    }
    if (ended.joinable())
        ended.join();
    return 1;
}

// Tries branding.zip and then branding.7z, first in the system folder and then in the data folder,
// and returns the first that loads. An archive in the system folder therefore takes precedence
// over the downloaded one. The caller owns the result; null means that none loaded.
KytArchive* KytBrandingService_GetBranding()
{
    KytApp* app = KytApp_Get();
    KytArchive* archive = app ? KytArchive_New() : nullptr;
    KytArchive* found = nullptr;
    if (archive) {
        const char* folders[] = {KytApp_GetSystemPath(app), KytApp_GetDataPath(app)};
        for (const char* folder : folders) {
            for (const char* name : {"branding.zip", "branding.7z"}) {
                char path[KYT_PATH_MAX_SIZE];
                if (found || !folder || !*folder || !KytPath_Combine(path, sizeof(path), folder, name))
                    continue;
                if (KytArchive_LoadFile(archive, path) == 1) {
                    KYT_LOG_I(TAG, "loaded branding archive from %s", path);
                    found = archive;
                }
            }
        }
        if (!found)
            KytArchive_Free(archive);
    }
    KytApp_Release();
    return found;
}
