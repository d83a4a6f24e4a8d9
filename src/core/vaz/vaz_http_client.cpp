/*
 * Registers, checks and removes this machine at the broker over HTTPS and keeps the local
 * certificate files in step with the broker's answers. Init must succeed first: it fills in the
 * URLs, the realm's folder and the unique id that names both the files and the signing key. Each
 * REST call builds an Exchange, whose Run does the transfer and judges the status; the machine's
 * key and certificate files are replaced or deleted only after an accepted reply. Loading and
 * registering share TrustChain and LoadAndSet, so neither makes a certificate current without a
 * trust CA.
 */
#include "core/vaz/vaz_http_client.h"

#include "core/app.h"
#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_private_files.h"
#include "core/vaz/vaz_util.h"
#include "rtc/cert.h"
#include "rtc/certdata.h"
#include "rtc/curl.h"
#include "rtc/oauthutil.h"
#include "rtc/useragent.h"
#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#define TAG "KytVaz"

namespace {

constexpr const char* kMachinePath = "machine";
constexpr const char* kPendingSuffix = ".pending"; // base name of a registration in progress
constexpr size_t kDateSize = 64;
constexpr size_t kSignatureSize = 1024;
constexpr size_t kBodySize = 2048;
constexpr size_t kNameSize = 256;
constexpr size_t kReplyLimit = 64 * 1024; // a machine reply is a few kilobytes; more is no reply of the broker

struct Reply {
    std::string text;
    bool overflow = false;
};

// The body arrives in pieces, so the bound is checked on the sum: with 65000 bytes held, a piece
// of 600 would make 65600, over the 65536 allowed, and is not stored.
size_t CollectReply(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<Reply*>(user);
    const size_t bytes = size * count;
    if (reply->text.size() + bytes > kReplyLimit) {
        reply->overflow = true;
        return 0; // libcurl ends the transfer with its write error
    }
    reply->text.append(data, bytes);
    return bytes;
}

// Owns the header list for one request. A copy would free the same list twice, so an Exchange is
// built in place.
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    bool Add(const std::string& line)
    {
        // On failure curl_slist_append answers NULL and leaves the old list intact, which the
        // destructor must still be able to free.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown)
            return false;
        list = grown;
        return true;
    }
};

// One request to the broker: method, URL, header lines and body. The reply's status goes to *status whenever a
// reply came (0 otherwise); the result is that of KytOAuthUtil_CheckCurlError (TRUE: failed or refused).
struct Exchange {
    const char* call;
    const char* method; // "GET", "POST" or "DELETE"
    std::string url;
    CurlList headers;
    std::string body;
    Reply reply;

    // TRUE means failure here, the reverse of the bool helpers around it. `accepted` lists the
    // statuses to let through and ends with 0; `status` may be NULL.
    bool Run(const long* accepted, long* status)
    {
        if (status)
            *status = 0;
        CURL* handle = KytOAuthUtil_GetCurlRequest(url.c_str(), nullptr);
        if (!handle)
            return true;
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectReply);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
        const bool post = std::strcmp(method, "POST") == 0;
        if (post) {
            // libcurl keeps only a pointer to the body, so `body` must stay unchanged until the
            // transfer is over.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        } else if (std::strcmp(method, "GET") != 0) {
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
        }
        const CURLcode rc = KytCurl_Perform(handle, post, &headers.list);
        long code = 0;
        // The status is stored before it is judged, so the caller also learns a refused one such
        // as 403; a broken transfer leaves the 0 set above.
        if (rc == CURLE_OK && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && status)
            *status = code;
        const bool failed = KytOAuthUtil_CheckCurlError(call, handle, rc, accepted, nullptr);
        KytCurl_Cleanup(handle);
        return failed;
    }
};

} // namespace

// `certs` is owned by the client. `folder` stays empty until Init has made the realm's folder, and
// other methods test it to tell whether certificate paths can be set.
struct KytVazHttpClient {
    KytVazText<KYT_VAZ_HTTP_CLIENT_URL_LENGTH> url;
    KytVazText<KYT_VAZ_HTTP_CLIENT_LINK_LENGTH> httpUrl;
    KytVazText<KYT_VAZ_HTTP_CLIENT_LINK_LENGTH> pkiUri;
    KytCertData* certs = nullptr;
    std::string folder;   // the realm's folder
    std::string uniqueId; // the client unique id: base name of the files and key id of the signatures
};

namespace {

// Fresh paths after the files went: a deleted file empties its path in the set, and the loaded certificate is no
// longer this machine's.
bool ResetCertificateSet(KytVazHttpClient* client)
{
    // The new set is complete before the old one is freed, so a failure leaves `client->certs`
    // valid and as it was.
    KytCertData* fresh = KytCertData_New();
    if (!fresh)
        return false;
    if (!client->folder.empty() && !KytCertData_InitPaths(fresh, client->folder.c_str(), client->uniqueId.c_str())) {
        KytCertData_Free(fresh);
        return false;
    }
    KytCertData_Free(client->certs);
    client->certs = fresh;
    return true;
}

// Refreshes the chain and gives the trust CA, logging the failing step; NULL and *result on failure.
KytCert* TrustChain(KytVazHttpClient* client, bool* changed, int* result)
{
    *changed = false;
    // A negative fetch result is passed on unchanged, while a missing trust CA becomes -1. The
    // caller frees the CA returned.
    int rc = KytCertData_GetVazCaChain(client->certs, client->pkiUri.c_str(), changed);
    if (rc < 0) {
        KYT_LOG_W(TAG, "KytVazHttpClient_GetCaChain failure: %d", rc);
        *result = rc;
        return nullptr;
    }
    KytCert* trust = KytCertData_GetTrustCa(client->certs);
    if (!trust) {
        KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
        *result = -1;
    }
    return trust;
}

// Loads the stored certificate and key against the trust chain and makes them current; TRUE when loaded.
bool LoadAndSet(KytVazHttpClient* client, const KytCert* trust, bool adjust)
{
    KytCert* certificate =
        KytCertData_CertificateLoad(client->certs, trust, client->uniqueId.c_str(), adjust, nullptr);
    bool set = certificate && KytCertData_SetServerCert(client->certs, certificate);
    KytCert_Free(certificate);
    return set;
}

// TRUE when none of the set's files is left (a deleted file's path is emptied by the set).
bool FilesGone(const KytCertData* set)
{
    for (const char* path : {KytCertData_GetCertPath(set), KytCertData_GetKeyFilePath(set), KytCertData_GetCsrPath(set),
                             KytCertData_GetCaChainPath(set)}) {
        if (path && path[0] && KytFile_Exists(path))
            return false;
    }
    return true;
}

// Reads at most limit + 1 characters, enough to decide: for a limit of 127, a length of 127
// passes, and anything longer counts as 128 and fails.
bool Fits(const char* text, size_t limit)
{
    return strnlen(text, limit + 1) <= limit;
}

} // namespace

KytVazHttpClient* KytVazHttpClient_New()
{
    auto* client = new (std::nothrow) KytVazHttpClient();
    if (!client)
        return nullptr;
    client->certs = KytCertData_New();
    if (!client->certs) {
        delete client;
        return nullptr;
    }
    return client;
}

void KytVazHttpClient_Free(KytVazHttpClient* client)
{
    if (!client)
        return;
    KytCertData_Free(client->certs);
    delete client;
}

// Each step needs the ones before it. A failing step returns -1 but keeps what the earlier ones
// stored, so the client is ready for use only after a result of 1.
int KytVazHttpClient_Init(KytVazHttpClient* client, const char* brokerUrl, const KytVazConfiguration* configuration)
{
    if (!client || !brokerUrl || !Fits(brokerUrl, KYT_VAZ_HTTP_CLIENT_URL_LENGTH))
        return -1;
    client->url.Set(brokerUrl);
    char httpUrl[KYT_VAZ_HTTP_CLIENT_LINK_LENGTH + 1] = {};
    if (KytVazUtil_GetVazHttpUrl(httpUrl, sizeof(httpUrl), brokerUrl) < 1)
        return -1;
    client->httpUrl.Set(httpUrl);

    // Declared outside the branch because `configuration` may point to it until the end of the
    // method.
    KytVazConfiguration fetched;
    if (!configuration) {
        if (KytVazUtil_GetConfiguration(brokerUrl, &fetched) < 1)
            return -1;
        configuration = &fetched;
    }
    client->pkiUri.Set(configuration->pkiUri.c_str());

    KytApp* app = KytApp_Get();
    const KytUniqueId* id = KytApp_GetUniqueId(app);
    client->uniqueId = id ? id->text : "";
    KytApp_Release();
    if (client->uniqueId.empty())
        return -1;

    char folder[KYT_VAZ_PATH_LENGTH + 1] = {};
    if (KytVazUtil_GetVazPath(folder, sizeof(folder), configuration->realm.c_str()) < 1 ||
        !KytVazFiles_MakePrivateFolder(folder))
        return -1;
    client->folder = folder;
    return KytCertData_InitPaths(client->certs, folder, client->uniqueId.c_str()) ? 1 : -1;
}

const char* KytVazHttpClient_GetVazHttpUrl(KytVazHttpClient* client)
{
    return client ? client->httpUrl.c_str() : nullptr;
}

KytCertData* KytVazHttpClient_GetCertData(KytVazHttpClient* client)
{
    return client ? client->certs : nullptr;
}

KytCert* KytVazHttpClient_GetCert(KytVazHttpClient* client)
{
    return client ? KytCertData_GetServerCertificate(client->certs) : nullptr;
}

int KytVazHttpClient_LoadCertificate(KytVazHttpClient* client, bool adjust)
{
    if (!client)
        return -1;
    bool changed = false;
    int result = -1;
    KytCert* trust = TrustChain(client, &changed, &result);
    if (!trust)
        return result;
    // A new chain means the broker's PKI changed under the stored certificate: it is not loaded.
    const bool loaded = !changed && LoadAndSet(client, trust, adjust);
    KytCert_Free(trust);
    if (!loaded) {
        KYT_LOG_D(TAG, "Certificate can't be loaded.");
        return -1;
    }
    return 1;
}

int KytVazHttpClient_IsMachineRegistered(KytVazHttpClient* client, long* httpStatus)
{
    if (httpStatus)
        *httpStatus = 0;
    if (!client || client->httpUrl.empty())
        return -1;
    // Without a loaded certificate there is no request: the answer is 0 and *httpStatus stays 0.
    if (!KytCertData_GetServerCertificate(client->certs)) {
        KYT_LOG_D(TAG, "No certificate: Machine is not registered.");
        return 0;
    }
    char date[kDateSize];
    if (KytChrono_GetRfc2822Date(date, sizeof(date)) < 1)
        return -1;
    // The signed text and the Date header below must carry the same string; formatting the time
    // twice could give two different seconds and a signature that does not fit the header.
    const std::string signingString = std::string("date: ") + date;
    char signature[kSignatureSize];
    if (KytVazUtil_CreateHttpSignature(KytCertData_GetKeyFilePath(client->certs), client->uniqueId.c_str(),
                                       signingString.c_str(), signature, sizeof(signature)) < 1) {
        KYT_LOG_E(TAG, "CreateHttpSignature failed.");
        return -1;
    }
    Exchange exchange{"GetMachine", "GET", {}, {}, {}, {}};
    exchange.url = std::string(client->httpUrl.c_str()) + "/" + kMachinePath + "/" + client->uniqueId;
    if (!exchange.headers.Add(std::string("Date: ") + date) ||
        !exchange.headers.Add(std::string("Authorization: ") + signature))
        return -1;
    // 401 and 404 are accepted so that Run does not report them as failures; they become 0 below,
    // while 403 or 500 ends in -1.
    static const long accepted[] = {200, 401, 404, 0};
    long status = 0;
    const bool failed = exchange.Run(accepted, &status);
    if (httpStatus)
        *httpStatus = status;
    if (failed)
        return -1;
    return status == 401 || status == 404 ? 0 : 1;
}

// `result` stays -1 until the last nested condition holds, and every path after the first
// allocation meets the same clean-up at the end. The new certificate is not loaded here;
// RegisterMachine does that.
int KytVazHttpClient_RequestCreateMachine(KytVazHttpClient* client, const char* machineId, const char* accessToken,
                                          long* httpStatus)
{
    if (httpStatus)
        *httpStatus = 0;
    if (!client || client->httpUrl.empty() || !accessToken || !*accessToken || !machineId || !*machineId ||
        client->folder.empty())
        return -1;
    // The new key pair, request and certificate are made beside the current files, which they replace only once
    // the broker's certificate proves to belong to the new key.
    KytCertData* pending = KytCertData_New();
    if (!pending)
        return -1;
    int result = -1;
    char* csr = nullptr;
    // The suffix keeps the two sets apart in one folder: for the id "m1" the new key is
    // m1.pending.key beside m1.key.
    if (KytCertData_InitPaths(pending, client->folder.c_str(), (client->uniqueId + kPendingSuffix).c_str()))
        csr = KytCertData_GetCsr(pending, machineId, false);
    if (csr) {
        char machineName[kNameSize] = {};
        KytVazUtil_GetComputerName(machineName, sizeof(machineName));
        char userAgent[kNameSize] = {};
        KytUserAgent_GetString(userAgent, sizeof(userAgent));
        nlohmann::ordered_json document = {
            {"csr", csr}, {"machine_id", machineId}, {"machine_name", machineName}, {"user_agent", userAgent}};
        Exchange exchange{"CreateMachine", "POST", {}, {}, {}, {}};
        exchange.url = std::string(client->httpUrl.c_str()) + "/" + kMachinePath;
        // The computer name may hold bytes that are not UTF-8; the replace handler substitutes
        // U+FFFD where dump would otherwise throw.
        exchange.body = document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
        static const long accepted[] = {200, 0};
        // Evaluated left to right: a body of 2048 bytes or more, or a header that cannot be added,
        // stops before anything is sent.
        if (exchange.body.size() < kBodySize && exchange.headers.Add("Content-Type: application/json") &&
            exchange.headers.Add(std::string("Authorization: Bearer ") + accessToken) &&
            !exchange.Run(accepted, httpStatus)) {
            // With exceptions off, text that is not JSON yields a discarded value; that is no
            // object, so `member` becomes end() and the reply is dropped.
            const nlohmann::json reply = nlohmann::json::parse(exchange.reply.text, nullptr, false);
            const auto member = reply.is_object() ? reply.find("certificate") : reply.end();
            if (member != reply.end() && member->is_string() && !member->get_ref<const std::string&>().empty() &&
                KytCertData_SaveCrtFile(pending, member->get_ref<const std::string&>().c_str())) {
                // Reading both back from disk checks the very files about to be moved; a
                // certificate issued for another key fails KytCert_ValidKey and replaces nothing.
                KytCert* issued = KytCert_Load(KytCertData_GetCertPath(pending), KytCertData_GetKeyFilePath(pending),
                                               nullptr);
                const bool matches = issued && KytCert_ValidKey(issued);
                KytCert_Free(issued);
                if (matches && KytFile_Move(KytCertData_GetKeyFilePath(pending),
                                            KytCertData_GetKeyFilePath(client->certs), true) &&
                    KytFile_Move(KytCertData_GetCsrPath(pending), KytCertData_GetCsrPath(client->certs), true) &&
                    KytFile_Move(KytCertData_GetCertPath(pending), KytCertData_GetCertPath(client->certs), true))
                    result = 1;
            }
        }
        std::free(csr);
    }
    KytCertData_CertificateDelete(pending); // whatever of the pending files is left
    KytCertData_Free(pending);
    return result;
}

int KytVazHttpClient_RegisterMachine(KytVazHttpClient* client, const char* accessToken, long* httpStatus)
{
    if (httpStatus)
        *httpStatus = 0;
    if (!client)
        return -1;
    bool changed = false;
    int result = -1;
    // The trust CA comes first, so the broker is not asked for a certificate that could not be
    // checked. `changed` is ignored because the certificate loaded below is requested after the
    // refresh.
    KytCert* trust = TrustChain(client, &changed, &result);
    if (!trust)
        return result;
    result = KytVazHttpClient_RequestCreateMachine(client, client->uniqueId.c_str(), accessToken, httpStatus);
    if (result < 0) {
        KYT_LOG_W(TAG, "KytVazHttpClient_RequestCreateMachine failure: %d", result);
        KytCert_Free(trust);
        return result;
    }
    // A certificate just issued may start slightly in the future when the broker's clock is ahead,
    // hence the adjustment. A failure here gives -1 although the broker has already registered the
    // machine.
    const bool loaded = LoadAndSet(client, trust, true);
    KytCert_Free(trust);
    if (!loaded) {
        KYT_LOG_D(TAG, "Certificate can't be loaded.");
        return -1;
    }
    return 1;
}

int KytVazHttpClient_UnregisterMachine(KytVazHttpClient* client, const char* accessToken, long* httpStatus)
{
    if (httpStatus)
        *httpStatus = 0;
    if (!client || client->httpUrl.empty() || !accessToken || !*accessToken)
        return -1;
    Exchange exchange{"DeleteMachine", "DELETE", {}, {}, {}, {}};
    exchange.url = std::string(client->httpUrl.c_str()) + "/" + kMachinePath + "/" + client->uniqueId;
    if (!exchange.headers.Add(std::string("Authorization: Bearer ") + accessToken))
        return -1;
    static const long accepted[] = {200, 0};
    // The broker comes first: if it refuses or cannot be reached, the local files stay and the
    // machine can still sign its requests.
    if (exchange.Run(accepted, httpStatus))
        return -1;
    // The order matters: FilesGone has to look at the old set, because ResetCertificateSet fills
    // in fresh paths. A -1 from here follows a DELETE that the broker has already accepted.
    if (KytCertData_CertificateDelete(client->certs) != 1 || !FilesGone(client->certs) ||
        !ResetCertificateSet(client)) {
        KYT_LOG_W(TAG, "KytCertData_CertificateDelete failed.");
        return -1;
    }
    return 1;
}

// Only 1 counts, so an error (-1) reads as not registered, just like 0.
bool KytVaz_IsMachineRegistered(KytVaz* client)
{
    return client && client->httpClient && KytVazHttpClient_IsMachineRegistered(client->httpClient, nullptr) == 1;
}
