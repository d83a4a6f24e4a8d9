/*
 * Establishes who this client is to the broker and keeps that identity on disk between runs.
 * KytVaz_Identify drives the sequence: it loads the stored id and token, registers with them,
 * saves what registration left in the client, then verifies over the RPC link where the role needs
 * it. Results travel through the shared KytVaz object rather than through return values, so the
 * order of the steps matters. The certificate functions work on a KytCertData set: they refresh
 * the CA chain, keep, renew or request the certificate, then write and load it. The last function
 * copies server certificates into a folder of their own.
 */
#include "core/vaz/vaz_identity.h"

#include "utils/app.h"
#include "core/settings.h"
#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_internal.h"
#include "core/vaz/vaz_oauth_data.h"
#include "core/vaz/vaz_private_files.h"
#include "core/vaz/vaz_rpc_requests.h"
#include "core/vaz/vaz_status.h"
#include "core/vaz/vaz_thread.h"
#include "core/vaz/vaz_util.h"
#include "core/vaz/vaz_v3.h"
#include "rpc/zorv_rpc.h"
#include "rtc/cert.h"
#include "rtc/certdata.h"
#include "utils/file.h"
#include "utils/fileaccess.h"
#include "utils/http.h"
#include "utils/log.h"
#include "utils/stream.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#define TAG "KytVaz"

namespace {

// 65536 bytes. A larger state file is not read at all: loading then falls back to the legacy
// settings, and saving writes the file anew without comparing.
constexpr size_t kStateFileLimit = 64 * 1024;
constexpr size_t kAccessTokenSize = 2048;
constexpr size_t kSignatureSize = 1024;
constexpr size_t kDateSize = 64;

// Owns the array of header lines that ReplyStatus fills and releases it with a single free(). It
// has no copy protection, so pass it by pointer as here: a copy would free the same array twice.
// Fill each instance once, because a second fill would lose the first array.
struct HeadLines {
    char** lines = nullptr;
    int count = 0;
    ~HeadLines() { std::free(lines); }
};

// The reply's head split and its status: the status, or -1 when the head does not parse.
int ReplyStatus(const char* reply, size_t length, HeadLines* head)
{
    if (!reply || length == 0)
        return -1;
    // The array is stored in the caller's HeadLines even when the status line then fails to parse,
    // so its destructor cleans up on every path and the caller can look up header fields after a
    // success.
    head->count = KytHttp_SplitHeaderLines(reply, length, &head->lines);
    if (head->count < 1)
        return -1;
    int status = 0;
    if (KytHttp_ParseStatusLine(head->lines[0], nullptr, nullptr, &status, nullptr) != 1)
        return -1;
    return status;
}

// Returns a malloc() copy that the caller must free(), or NULL when memory runs out, in which case
// the length is left untouched. The terminating zero is copied too but not counted in the length:
// "abc" takes 4 bytes and reports 3.
char* CopyOut(const std::string& text, size_t* length)
{
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    if (length)
        *length = text.size();
    return out;
}

// Wraps a text in a new request stream that the caller releases with KytStream_Free; NULL when the
// stream cannot be made or grown.
KytStream* StreamOf(const char* text, size_t length)
{
    KytStream* request = KytVazRequest_New();
    if (!request)
        return nullptr;
    // Room for the whole text is reserved first, so a shortage of memory is caught here and the
    // write below needs no check of its own.
    if (!KytStream_EnsureRemainingCapacity(request, length)) {
        KytStream_Free(request);
        return nullptr;
    }
    KytStream_Write(request, text, length);
    return request;
}

// Saves the issued PEM as the set's certificate and makes it the current one: 0, or 1.
uint32_t SaveAndLoad(KytCertData* set, const char* id, const char* pem, const char* failureText)
{
    if (!KytCertData_SaveCrtFile(set, pem)) {
        KYT_LOG_W(TAG, failureText, KytVazStatusCode_GetName(KYT_VAZ_STATUS_INTERNAL));
        return KYT_VAZ_STATUS_INTERNAL;
    }
    ::chmod(KytCertData_GetCertPath(set), 0600);
    // The set is loaded from the file just written, so the save has to come first. When the load
    // fails the new file stays on disk, and the next attempt finds it there.
    if (!KytCertData_CertLoadSet(set, id, false)) {
        KYT_LOG_W(TAG, "KytCertData_CertLoadSet failure");
        return KYT_VAZ_STATUS_INTERNAL;
    }
    return KYT_VAZ_STATUS_SUCCESS;
}

// Compares the last extension without regard to case: "host.PEM" is accepted, while "host.pem.bak"
// is not, because its extension is ".bak".
bool HasExtension(const std::filesystem::path& file)
{
    std::string ext = file.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // a plain char can hold with non-ASCII names.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".crt" || ext == ".key" || ext == ".pem";
}

} // namespace

// ---- the state file ----

int KytVaz_GetVazStatePath(KytVaz* client, char* out, size_t size)
{
    if (!client || !out)
        return -1;
    const char* folder = client->version == 2 ? client->vazPath.c_str() : client->serverVazPath.c_str();
    // An empty folder is refused, since the path would otherwise become "/.state" in the root
    // directory.
    if (!folder[0])
        return -1;
    int n = snprintf(out, size, "%s/%s", folder, KYT_VAZ_STATE_FILE);
    // snprintf returns the length it wanted without the terminator, so a result equal to the size
    // already means a cut path. With a size of 16, the folder "/var/vaz" gives 8 + 1 + 6 = 15 and
    // fits; a folder one character longer gives 16 and is refused.
    return (n > 0 && static_cast<size_t>(n) < size) ? 1 : -1;
}

// Sets both members on every call with a client: a value found neither in the file nor in the
// settings becomes an empty string, replacing whatever the client held.
// KytVaz_WriteRegisterRequest then leaves out the id and token headers.
void KytVaz_LoadVazState(KytVaz* client)
{
    if (!client)
        return;
    char path[KYT_VAZ_PATH_LENGTH + 16];
    nlohmann::json state;
    if (KytVaz_GetVazStatePath(client, path, sizeof(path)) == 1) {
        size_t size = 0;
        uint8_t* data = KytFile_Size(path) <= kStateFileLimit ? KytFile_Load(path, &size, 0) : nullptr;
        if (data)
            state = nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                          reinterpret_cast<const char*>(data) + size, nullptr, false);
        std::free(data);
        // Covers a missing file, one that is too large and one that is not JSON alike: the parser
        // is called with exceptions off and yields a discarded value, which is no object. Loading
        // goes on with the legacy settings.
        if (!state.is_object())
            KYT_LOG_D(TAG, "failed to load vaz state from %s", path);
    }
    // Each member is looked up on its own, so the id can come from the file and the token from the
    // settings. A member that is not a string counts as missing, but an empty string in the file
    // counts as present and stops the fallback.
    auto take = [&](const char* member, const char* setting) -> std::string {
        if (state.is_object()) {
            auto it = state.find(member);
            if (it != state.end() && it->is_string())
                return it->get<std::string>();
        }
        const char* legacy = nullptr;
        if (client->settings && KytSettings_GetStrValue(client->settings, setting, &legacy) == 1 && legacy)
            return legacy;
        return {};
    };
    std::string id = take(KYT_VAZ_STATE_ID, KYT_VAZ_SETTING_ID);
    std::string token = take(KYT_VAZ_STATE_TOKEN, KYT_VAZ_SETTING_TOKEN);
    client->id.Set(id.c_str());
    client->token.Set(token.c_str());
}

void KytVaz_SaveVazState(KytVaz* client)
{
    if (!client)
        return;
    char path[KYT_VAZ_PATH_LENGTH + 16];
    if (KytVaz_GetVazStatePath(client, path, sizeof(path)) != 1) {
        KYT_LOG_W(TAG, "Failed to save vaz state");
        return;
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!KytVazFiles_MakePrivateFolder(folder.c_str()))
        return;
    nlohmann::json state;
    std::string text;
    // dump() throws when a string is not valid UTF-8, which an id or token taken from a reply
    // could be; nothing is written then and the existing file stays as it is.
    try {
        state = {{KYT_VAZ_STATE_ID, client->id.c_str()}, {KYT_VAZ_STATE_TOKEN, client->token.c_str()}};
        text = state.dump();
    } catch (const std::exception&) {
        KYT_LOG_W(TAG, "Failed to save vaz state");
        return;
    }
    size_t size = 0;
    uint8_t* data = KytFile_Size(path) <= kStateFileLimit ? KytFile_Load(path, &size, 0) : nullptr;
    if (data) {
        nlohmann::json stored = nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                                      reinterpret_cast<const char*>(data) + size, nullptr, false);
        std::free(data);
        // The comparison is between parsed values, so a file that differs only in spacing or
        // member order is left alone. A file that does not parse never equals the object and is
        // rewritten.
        if (stored == state)
            return;
    }
    // The legacy keys go only after the write has succeeded; removing them earlier could lose the
    // sole stored copy of the identity.
    if (KytVazFiles_WritePrivate(path, text.data(), text.size()) && client->settings) {
        KytSettings_RemoveValue(client->settings, KYT_VAZ_SETTING_ID);
        KytSettings_RemoveValue(client->settings, KYT_VAZ_SETTING_TOKEN);
    }
}

// ---- the version-2 requests ----

bool KytVaz_WriteRegisterRequest(KytVaz* client, char** request, size_t* length)
{
    if (!client || !request)
        return false;
    *request = nullptr;
    std::string text = std::string("POST ") + KYT_VAZ_REGISTER_PATH + " HTTP/1.1\r\n";
    // The id and token are sent as a pair or not at all. Without them the request carries no
    // earlier identity, as on a first registration.
    if (!client->id.empty() && !client->token.empty()) {
        text += std::string(KYT_VAZ_HEADER_ID) + ": " + client->id.c_str() + "\r\n";
        text += std::string(KYT_VAZ_HEADER_TOKEN) + ": " + client->token.c_str() + "\r\n";
    }
    text += std::string(KYT_VAZ_HEADER_VERSION) + ": " + std::to_string(client->version) + "\r\n";
    text += std::string(KYT_VAZ_HEADER_USER_AGENT) + ": " + client->userAgent.c_str() + "\r\n";
    text += std::string(KYT_VAZ_HEADER_MACHINE_NAME) + ": " + client->machineName.c_str() + "\r\n";
    text += std::string(KYT_VAZ_HEADER_CLIENT_TYPE) + ": " + KytVaz_GetClientType(client) + "\r\n";
    text += std::string(KYT_VAZ_HEADER_SERVER_TYPE) + ": " + KytVaz_GetServerType(client) + "\r\n";
    if (const char* clientId = KytVaz_GetClientUniqueId(client))
        text += std::string(KYT_VAZ_HEADER_CLIENT_UNIQUE_ID) + ": " + clientId + "\r\n";
    if (const char* machineId = KytVaz_GetMachineUniqueId(client))
        text += std::string(KYT_VAZ_HEADER_MACHINE_UNIQUE_ID) + ": " + machineId + "\r\n";

    // Chooses how the request is authorized: a registered machine signs the date with its private
    // key, any other client sends a bearer token. A failure on the signing path ends the whole
    // request instead of falling back to the token.
    if (client->httpClient && KytVazHttpClient_IsMachineRegistered(client->httpClient, nullptr) >= 1) {
        const char* keyPath = KytCertData_GetKeyFilePath(KytVazHttpClient_GetCertData(client->httpClient));
        if (!keyPath || !keyPath[0]) {
            KYT_LOG_E(TAG, "No private key. We can't create a http signature.");
            return false;
        }
        char date[kDateSize] = {};
        char signature[kSignatureSize] = {};
        const char* machineId = client->machineUniqueId.c_str();
        // The signed string is "date: " followed by the same text that goes out in the date header
        // below. The two must stay identical, since a verifier rebuilds the signed string from the
        // header.
        if (KytChrono_GetRfc2822Date(date, sizeof(date)) < 1 ||
            KytVazUtil_CreateHttpSignature(keyPath, machineId, (std::string("date: ") + date).c_str(), signature,
                                           sizeof(signature)) < 1) {
            KYT_LOG_E(TAG, "CreateHttpSignature failed.");
            return false;
        }
        text += std::string(KYT_VAZ_HEADER_DATE) + ": " + date + "\r\n";
        text += std::string(KYT_VAZ_HEADER_AUTHORIZATION) + ": " + signature + "\r\n";
    } else {
        char token[kAccessTokenSize] = {};
        // A missing access token is no error: the request then goes out without an authorization
        // header.
        if (KytVaz_GetAccessToken(client, token, sizeof(token)) > 0)
            text += std::string(KYT_VAZ_HEADER_AUTHORIZATION) + ": Bearer " + token + "\r\n";
        std::memset(token, 0, sizeof(token));
    }
    text += "\r\n";
    *request = CopyOut(text, length);
    std::fill(text.begin(), text.end(), '\0');
    return *request != nullptr;
}

// Needs the id and the proof-of-possession token that registration stored in the client. A missing
// token is sent as an empty header value, leaving the refusal to the other side.
bool KytVaz_WriteVerifyRequest(KytVaz* client, char** request, size_t* length)
{
    if (!client || !request)
        return false;
    const char* pop = KytVaz_GetPopToken(client);
    std::string text = std::string("GET / HTTP/1.1\r\n") + KYT_VAZ_HEADER_ID + ": " + client->id.c_str() + "\r\n" +
                       KYT_VAZ_HEADER_VAZ_POP_TOKEN + ": " + (pop ? pop : "") + "\r\n\r\n";
    *request = CopyOut(text, length);
    std::fill(text.begin(), text.end(), '\0');
    return *request != nullptr;
}

// ---- registration and verification ----

int KytVaz_Register(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client)
        return -1;
    if (client->version >= 3) {
        // The service process skips the client role and registers only as a host. Any other
        // process registers as a client first, and goes on to the host role only when it is also a
        // server. Each registration gets the full timeoutMs, not what the first one left over.
        if (!client->serviceProcess) {
            uint32_t status =
                KytVaz_RegisterClientV3(client, KytCertData_GetKeyFilePath(client->clientPeerCerts),
                                        KytCertData_GetCertPath(client->clientPeerCerts), timeoutMs);
            if (status != KYT_VAZ_STATUS_SUCCESS)
                return -1;
            // The event is checked between the two roles, so a cancelled attempt does not start
            // the host registration.
            if (event && kyt_event_is_set(event))
                return 0;
            if (!client->server)
                return 1;
        }
        uint32_t status = KytVaz_RegisterHostV3(client, KytCertData_GetKeyFilePath(client->serverPeerCerts),
                                                KytCertData_GetCertPath(client->serverPeerCerts), timeoutMs);
        if (status != KYT_VAZ_STATUS_SUCCESS)
            return -1;
        return (event && kyt_event_is_set(event)) ? 0 : 1;
    }

    char* text = nullptr;
    size_t length = 0;
    if (!KytVaz_WriteRegisterRequest(client, &text, &length))
        return -1;
    // The stream holds its own copy of the text, so the original can be cleared and freed before
    // the request is sent.
    KytStream* request = StreamOf(text, length);
    std::memset(text, 0, length);
    std::free(text);
    if (!request)
        return -1;
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    int status = 0;
    int result = -1;
    // Two statuses must be 200: the one reported by the RPC call and the one parsed from the
    // reply's own status line.
    if (KytVaz_RpcHttpRequest(client, client->brokerRpcId, request, &call, &status,
                              static_cast<int32_t>(timeoutMs), event) == 1 &&
        status == 200) {
        HeadLines head;
        if (ReplyStatus(call.response, call.responseLength, &head) == 200) {
            const char* id = KytHttp_GetFieldValue(head.lines, head.count, KYT_VAZ_HEADER_ID);
            const char* token = KytHttp_GetFieldValue(head.lines, head.count, KYT_VAZ_HEADER_TOKEN);
            // Success needs the id, the token and the proof-of-possession token. If only the last
            // is missing the result stays -1, although the client already holds the new id and
            // token.
            if (id && token) {
                client->id.Set(id);
                client->token.Set(token);
                const char* pop = KytHttp_GetFieldValue(head.lines, head.count, KYT_VAZ_HEADER_POP_TOKEN);
                if (pop) {
                    KytVaz_SetPopToken(client, pop);
                    result = 1;
                }
            }
        }
    }
    std::memset(request->buffer, 0, request->capacity);
    KytStream_Free(request);
    ZorvHttpCall_Uninit(&call);
    return result;
}

int KytVaz_Verify(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client || !client->peer)
        return -1;
    char* text = nullptr;
    size_t length = 0;
    if (!KytVaz_WriteVerifyRequest(client, &text, &length))
        return -1;
    uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    int32_t rc = ZorvRpc_VerifySync(client->peer, reinterpret_cast<const uint8_t*>(text), length, &reply,
                                    &replyLength, static_cast<int32_t>(timeoutMs), event);
    std::memset(text, 0, length);
    std::free(text);
    if (rc < 0) {
        KYT_LOG_E(TAG, "%s received error code from ZorvRpc: %s", "ZorvRpc_VerifySync", ZorvRpc_ErrorName(rc));
        ZorvRpc_FreeBuffer(reply);
        return -1;
    }
    HeadLines head;
    int status = ReplyStatus(reinterpret_cast<const char*>(reply), replyLength, &head);
    // The reply can be released here because only the parsed status is used from now on; no header
    // field is read from it.
    ZorvRpc_FreeBuffer(reply);
    return status == 200 ? 1 : -1;
}

// ---- identification ----

int KytVaz_Identify(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client)
        return -1;
    // Settings are imported before the login data is initialised and exported again only at the
    // end, so a failed attempt never writes settings back through KytVaz_ExportSettings.
    if (client->settings)
        KytVaz_ImportSettings(client, client->settings);
    if (KytVazOAuthData_Init(client->oauth, &client->configuration) < 1) {
        KYT_LOG_W(TAG, "KytVazOAuthData_Init failure");
        return -1;
    }
    if (!client->serviceProcess) {
        int rc = KytVazHttpClient_LoadCertificate(client->httpClient, true);
        if (rc < 0) {
            KYT_LOG_W(TAG, "KytVazHttpClient_LoadCertificate failure: %d", rc);
            return -1;
        }
    }
    // Must come before registration, which sends the stored id and token so that the broker can
    // recognise the client.
    KytVaz_LoadVazState(client);
    int rc = KytVaz_Register(client, timeoutMs, event);
    if (rc < 0) {
        KYT_LOG_W(TAG, "KytVaz_Register failure: %d", rc);
        return -1;
    }
    // The token is a secret: only the id goes to the log.
    KYT_LOG_D(TAG, "Identity after Register %s", client->id.c_str());
    // Saved before verification, so an identity just issued survives a failed verification and is
    // offered again on the next attempt.
    KytVaz_SaveVazState(client);
    // Only a pure client of version 3 or later skips verification. A service process or a server
    // of those versions is verified like a version-2 client.
    bool clientOnly = client->version >= 3 && !client->serviceProcess && !client->server;
    if (!clientOnly) {
        rc = KytVaz_Verify(client, timeoutMs, event);
        if (rc < 0) {
            KYT_LOG_W(TAG, "KytVaz_Verify failure: %d", rc);
            return -1;
        }
    }
    if (client->settings)
        KytVaz_ExportSettings(client, client->settings);
    return 1;
}

// ---- peer certificates ----

uint32_t KytVaz_PeerCertificateInit(KytVaz* client, KytCertData* set, const char* id, uint32_t timeoutMs,
                                    kyt_event /*event*/)
{
    if (!client || !set || !id || !id[0])
        return KYT_VAZ_STATUS_INTERNAL;
    // The chain first: a certificate is judged against the PKI's chain of now, not a stored one that may be stale.
    bool changed = false;
    if (KytCertData_GetVazCaChain(set, client->configuration.pkiUri.c_str(), &changed) < 1) {
        KYT_LOG_W(TAG, "KytVaz_GetCaChain failure");
        return KYT_VAZ_STATUS_INTERNAL;
    }
    KytCert* trust = KytCertData_GetTrustCa(set);
    if (!trust) {
        KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
        return KYT_VAZ_STATUS_INTERNAL;
    }
    const std::string certPath = KytCertData_GetCertPath(set);
    bool exists = !certPath.empty() && KytFile_Exists(certPath.c_str());
    uint32_t flags = 0;
    // The stored certificate has to be judged before the next call, which hands the trust chain
    // over to the store. Without a file the flags stay 0 and nothing is loaded.
    KytCert* loaded = exists ? KytCertData_CertificateLoad(set, trust, id, false, &flags) : nullptr;
    KytCertData_AddCaChainInCertStore(set, trust); // the store takes the chain
    // Sorts the stored certificate by its flags: 0 may be kept, 1 leads to the renewal below, and
    // anything higher, such as 3, deletes the file and takes the path of a first request.
    if (exists && flags > 0x01) {
        // Issued for another id, by another PKI, or its key is gone: not ours to renew. A new certificate for the
        // same id replaces it.
        KYT_LOG_W(TAG, "Stored certificate for %s does not verify (flags 0x%08X)", id, flags);
        KytCert_Free(loaded);
        loaded = nullptr;
        KytFile_Delete(certPath.c_str());
        exists = false;
    }

    char pem[KYT_VAZ_CERT_PEM_SIZE] = {};
    if (exists) {
        // A certificate is kept only if the chain did not change, no flag is set, it was loaded
        // and it is not yet due for renewal. A changed chain therefore forces a renewal even of a
        // certificate that still verifies.
        bool current = !changed && flags == 0 && loaded && !KytCert_ShouldBeRenewed(loaded);
        KytCert_Free(loaded);
        if (current) {
            if (KytCertData_CertLoadSet(set, id, false))
                return KYT_VAZ_STATUS_SUCCESS;
            KYT_LOG_W(TAG, "KytCertData_CertLoadSet failure");
            return KYT_VAZ_STATUS_INTERNAL;
        }
        KYT_LOG_I(TAG, "Renew certificate for %s", id);
        uint32_t status = KytVaz_RenewPeerIdV3(client, id, KytCertData_GetKeyFilePath(set), certPath.c_str(), pem,
                                               sizeof(pem), timeoutMs);
        if (status != KYT_VAZ_STATUS_SUCCESS) {
            KYT_LOG_W(TAG, "KytVaz_RenewPeerIdV3 failure: %s", KytVazStatusCode_GetName(status));
            KYT_LOG_W(TAG, "KytVaz_RenewPeerCertificate failure: %s", KytVazStatusCode_GetName(status));
            // The status is handed back unchanged so that the caller can tell a conflicting id or
            // a bad certificate from a local failure and choose its retry.
            return status;
        }
        return SaveAndLoad(set, id, pem, "KytVaz_RenewPeerCertificate failure: %s");
    }

    KYT_LOG_I(TAG, "Request initial certificate for %s", id);
    // The key is private in every process, not only in the service.
    char* csr = KytCertData_GetCsr(set, id, true);
    if (!csr) {
        KYT_LOG_W(TAG, "KytCertData_GetCsr failed");
        KYT_LOG_W(TAG, "KytVaz_RequestPeerCertificate failure: %s",
                  KytVazStatusCode_GetName(KYT_VAZ_STATUS_INTERNAL));
        return KYT_VAZ_STATUS_INTERNAL;
    }
    // The request below takes the path of the key file, not the CSR text, so the text is dropped
    // as soon as the call has succeeded.
    std::free(csr);
    ::chmod(KytCertData_GetKeyFilePath(set), 0600);
    uint32_t status =
        KytVaz_RequestPeerIdV3(client, id, KytCertData_GetKeyFilePath(set), pem, sizeof(pem), timeoutMs);
    if (status != KYT_VAZ_STATUS_SUCCESS) {
        KYT_LOG_W(TAG, "KytVaz_RequestPeerIdV3 failure: %s", KytVazStatusCode_GetName(status));
        KYT_LOG_W(TAG, "KytVaz_RequestPeerCertificate failure: %s", KytVazStatusCode_GetName(status));
        return status;
    }
    return SaveAndLoad(set, id, pem, "KytVaz_RequestPeerCertificate failure: %s");
}

// ---- version 2: the broker id certificate ----

int KytVaz_RequestCertificateV2(KytVaz* client, const char* csr, char** certificate, uint32_t timeoutMs,
                                kyt_event event)
{
    if (!client || !csr || !certificate)
        return -1;
    *certificate = nullptr;
    std::string body;
    try {
        // JSON turns the line breaks of the CSR into \n escapes, so the content length must be
        // taken from the finished body. A CSR of "A", a line break and "B" gives an indented body
        // of 21 bytes, and that is the number sent.
        body = nlohmann::json({{"csr", csr}}).dump(4);
    } catch (const std::exception&) {
        return -1;
    }
    std::string text = std::string("POST ") + KYT_VAZ_PKI_CERTIFICATE_PATH + " HTTP/1.1\r\n" +
                       KYT_VAZ_HEADER_CONTENT_TYPE + ": " + KYT_VAZ_CONTENT_TYPE_JSON + "\r\n" +
                       KYT_VAZ_HEADER_CONTENT_LENGTH + ": " + std::to_string(body.size()) + "\r\n\r\n" + body;
    KytStream* request = StreamOf(text.c_str(), text.size());
    if (!request)
        return -1;
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    int status = 0;
    int result = -1;
    if (KytVaz_RpcHttpRequest(client, client->brokerRpcId, request, &call, &status,
                              static_cast<int32_t>(timeoutMs), event) == 1 &&
        KytVaz_ExpectRpcStatus(&call, status, 200) == 1) {
        char* content = nullptr;
        size_t contentLength = 0;
        // The content buffer passes to the caller, who must free() it. On every failure after the
        // argument check *certificate stays NULL.
        if (KytHttp_GetContent(call.response, call.responseLength, &content, &contentLength, nullptr) == 1) {
            *certificate = content;
            result = 1;
        }
    }
    KytStream_Free(request);
    ZorvHttpCall_Uninit(&call);
    return result;
}

int KytVaz_VazIdCertificateInit(KytVaz* client, uint32_t timeoutMs, kyt_event event)
{
    if (!client)
        return -1;
    int rc = KytVaz_GetVazPath(client);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_GetVazPath failure: %d", rc);
        return -1;
    }
    KytCertData* set = client->brokerIdCerts;
    const char* id = client->id.c_str();
    // The id names the certificate files, so registration must have supplied one before this runs;
    // an empty id fails here.
    if (!id[0] || !KytCertData_InitPaths(set, client->vazPath.c_str(), id))
        return -1;
    bool changed = false;
    rc = KytCertData_GetVazCaChain(set, client->configuration.pkiUri.c_str(), &changed);
    if (rc < 1) {
        KYT_LOG_W(TAG, "KytVaz_GetCaChain failure: %d", rc);
        return -1;
    }
    KytCert* trust = KytCertData_GetTrustCa(set);
    if (!trust) {
        KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
        return -1;
    }
    KytCertData_AddCaChainInCertStore(set, trust);
    // The stored certificate is used only with an unchanged chain. There is no renewal here: a
    // changed chain or a failed load leads straight to a new request.
    if (!changed && KytCertData_CertLoadSet(set, id, false))
        return 1;

    int result = -1;
    if (client->version < 2) {
        KYT_LOG_E(TAG, "Unexpected VazVersion: %d", static_cast<int>(client->version));
    } else if (char* csr = KytCertData_GetCsr(set, id, true)) {
        char* certificate = nullptr;
        result = KytVaz_RequestCertificateV2(client, csr, &certificate, timeoutMs, event);
        std::free(csr);
        if (result == 1)
            result = SaveAndLoad(set, id, certificate, "KytVaz_RequestVazIdCertificate failure: %s") == 0 ? 1 : -1;
        std::free(certificate);
    }
    if (result != 1)
        KYT_LOG_W(TAG, "KytVaz_RequestVazIdCertificate failure: %d", result);
    return result;
}

// ---- import of server certificates ----

int KytVazUtil_ImportServerCertificates(KytVaz* client, const char* folder)
{
    if (!client || !folder || !folder[0])
        return -1;
    // Versions below 3 keep no separate server folder to fill, so there is nothing to do.
    if (client->version < 3)
        return 0;
    KytUniqueId id{};
    if (!KytApp_LoadUniqueId(&id, folder))
        return -1;
    namespace fs = std::filesystem;
    const fs::path base(folder);
    const fs::path serverFolder = base / "server";
    int entries = KytFile_Count(serverFolder.c_str());
    if (entries < 0)
        return -1;
    KytUniqueId held{};
    // An id that loads, together with more than one entry in the folder, counts as an import
    // already done. An id with nothing beside it does not, and the copy goes ahead.
    if (KytApp_LoadUniqueId(&held, serverFolder.c_str()) && entries > 1)
        return 0;
    if (!KytVazFiles_MakePrivateFolder(serverFolder.c_str()))
        return -1;

    const std::string prefix = id.text;
    std::error_code error;
    // The error code keeps a missing folder from throwing: the loop then runs zero times, and the
    // id is still saved below with result 1.
    for (const auto& realm : fs::directory_iterator(base / KYT_VAZ_FOLDER, error)) {
        if (!realm.is_directory(error))
            continue;
        for (const auto& file : fs::directory_iterator(realm.path(), error)) {
            const std::string name = file.path().filename().string();
            // Takes regular files whose name starts with this machine's id and has a certificate
            // or key extension. For an id text "ab12", "ab12.crt" is copied while "ab13.crt" and
            // "ab12.txt" are passed over. A name shorter than the id simply compares as different.
            if (!file.is_regular_file(error) || name.compare(0, prefix.size(), prefix) != 0 ||
                !HasExtension(file.path()))
                continue;
            // The realm folder keeps its name, so "vaz/r1/ab12.key" ends up as
            // "server/vaz/r1/ab12.key". The folder is made only once a matching file turns up, so
            // realms without one leave no empty folder behind.
            const fs::path target = serverFolder / KYT_VAZ_FOLDER / realm.path().filename();
            if (!KytVazFiles_MakePrivateFolder(target.c_str()))
                return -1;
            const fs::path copy = target / name;
            if (KytFs_CopyFile(file.path().c_str(), copy.c_str()) != 1)
                return -1;
            ::chmod(copy.c_str(), 0600);
        }
    }
    // The id is saved last. A failed copy returns earlier, so a server folder that had no id
    // before still has none, and the check above lets the next run start over.
    return KytApp_SaveUniqueId(&id, serverFolder.c_str()) ? 1 : 0;
}
