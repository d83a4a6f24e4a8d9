#include "rtc/webpki.h"

#include "utils/bundle.h"
#include "utils/env.h"
#include "utils/log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

struct KytWebPki {
    mbedtls_x509_crt chain;
};

namespace {

constexpr const char* kLogger = "KytWebPki";
constexpr const char* kBundleEntry = "certs.pem";

std::mutex g_pkiLock;    // guards the creation and the end of the process-wide store
std::mutex g_bundleLock; // the bundle is opened and closed by one loader at a time
KytWebPki* g_pki = nullptr;
std::atomic<int> g_pkiReferences{0};

// Parses the bundle's text (with its terminating zero) into the chain; a failure is tried once more.
int BundleInit(KytWebPki* store, const uint8_t* text, uint32_t size)
{
    int result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = mbedtls_x509_crt_parse(&store->chain, text, size + 1);
        if (result >= 0)
            break;
        KYT_LOG_E(kLogger, "KytWebPki_BundleInit: mbedtls_x509_crt_parse failure: 0x%04X", -result);
    }
    if (result > 0) // certificates of kinds the library does not know are skipped
        KYT_LOG_D(kLogger, "KytWebPki_Init: skipped %d CA certs of the embedded bundle", result);
    return result < 0 ? result : 0;
}

int ChainLength(const mbedtls_x509_crt* chain)
{
    int count = 0;
    for (const mbedtls_x509_crt* node = chain; node && node->raw.len > 0; node = node->next)
        ++count;
    return count;
}

// The extra CA file named by KYT_WEBPKI_EXTRA_CA_FILE_ENV, added to the chain: true when there is none or every
// certificate of it was added; a file that cannot be read, is too large or holds something that does not parse adds
// nothing and is logged (the bundle's anchors stay the store).
bool AddExtraCaFile(KytWebPki* store)
{
    char* path = KytEnv_GetString(KYT_WEBPKI_EXTRA_CA_FILE_ENV);
    if (!path || !*path) {
        std::free(path);
        return true;
    }
    const std::string name = path;
    std::free(path);
    struct stat info {};
    std::vector<unsigned char> text;
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > KYT_WEBPKI_EXTRA_CA_FILE_MAX) {
        KYT_LOG_E(kLogger, "KytWebPki_Init: the extra CA file %s is no regular file of at most %llu bytes",
                  name.c_str(), static_cast<unsigned long long>(KYT_WEBPKI_EXTRA_CA_FILE_MAX));
        return false;
    }
    if (FILE* file = std::fopen(name.c_str(), "rb")) {
        text.resize(static_cast<size_t>(info.st_size) + 1);
        const size_t read = std::fread(text.data(), 1, text.size() - 1, file);
        std::fclose(file);
        text.resize(read);
        text.push_back('\0');
    }
    if (text.size() <= 1) {
        KYT_LOG_E(kLogger, "KytWebPki_Init: the extra CA file %s cannot be read", name.c_str());
        return false;
    }
    // Parsed into a chain of its own first, so that a file with a broken part adds nothing.
    mbedtls_x509_crt extra;
    mbedtls_x509_crt_init(&extra);
    const int result = mbedtls_x509_crt_parse(&extra, text.data(), text.size());
    const int count = ChainLength(&extra);
    bool ok = result == 0 && count > 0;
    if (ok) {
        for (const mbedtls_x509_crt* node = &extra; node && node->raw.len > 0; node = node->next)
            ok = mbedtls_x509_crt_parse_der(&store->chain, node->raw.p, node->raw.len) == 0 && ok;
    }
    mbedtls_x509_crt_free(&extra);
    if (!ok) {
        KYT_LOG_E(kLogger, "KytWebPki_Init: the extra CA file %s holds no certificates or some that do not parse",
                  name.c_str());
        return false;
    }
    KYT_LOG_I(kLogger, "KytWebPki_Init: trusts the %d CA certificates of %s as well", count, name.c_str());
    return true;
}

} // namespace

KytWebPki* KytWebPki_Get()
{
    std::lock_guard<std::mutex> guard(g_pkiLock);
    if (!g_pki) {
        g_pki = KytWebPki_New(true);
        if (!g_pki)
            return nullptr;
    }
    g_pkiReferences.fetch_add(1);
    return g_pki;
}

int KytWebPki_Release()
{
    std::lock_guard<std::mutex> guard(g_pkiLock);
    if (g_pkiReferences.load() <= 0)
        return 0;
    const int left = g_pkiReferences.fetch_sub(1) - 1;
    if (left == 0) {
        KytWebPki_Free(g_pki);
        g_pki = nullptr;
    }
    return left;
}

KytWebPki* KytWebPki_New(bool load)
{
    auto* store = new (std::nothrow) KytWebPki;
    if (!store)
        return nullptr;
    mbedtls_x509_crt_init(&store->chain);
    if (load && KytWebPki_Init(store) != 0) {
        KYT_LOG_E(kLogger, "KytWebPki_Init failure");
        KytWebPki_Free(store);
        return nullptr;
    }
    return store;
}

int KytWebPki_Init(KytWebPki* store)
{
    if (!store)
        return -1;
    // The chain keeps its own copies, so the unpacked bundle is held only while it is parsed.
    std::lock_guard<std::mutex> guard(g_bundleLock);
    if (!ruvo_bundle_open(&ruvo_bundle_webpki)) {
        KYT_LOG_E(kLogger, "KytWebPki_Init: ruvo_bundle_open failure");
        return -1;
    }
    uint32_t size = 0;
    const uint8_t* text = ruvo_bundle_find(&ruvo_bundle_webpki, kBundleEntry, &size);
    int result = -1;
    if (!text || size == 0) {
        KYT_LOG_E(kLogger, "KytWebPki_Init: the bundle has no %s", kBundleEntry);
    } else {
        result = BundleInit(store, text, size);
        if (result == 0)
            KYT_LOG_D(kLogger, "KytWebPki_Init: loaded embedded CA bundle");
    }
    ruvo_bundle_close(&ruvo_bundle_webpki);
    if (result == 0)
        AddExtraCaFile(store);
    return result;
}

void KytWebPki_Free(KytWebPki* store)
{
    if (!store)
        return;
    mbedtls_x509_crt_free(&store->chain);
    delete store;
}

mbedtls_x509_crt* KytWebPki_GetCaChainHandle(KytWebPki* store)
{
    return store ? &store->chain : nullptr;
}
