/*
 * Sends requests to the broker over the client's RPC link and reads the answers.
 * KytVaz_RpcHttpRequest carries a ready HTTP request and hands back the status code, which
 * KytVaz_ExpectRpcStatus compares; KytVaz_CapabilitiesV2 uses both to learn the broker's version
 * and whether a login is required. KytVaz_RpcHttpRequest and KytVaz_RpcResolve hold the link
 * through a LinkUse for the length of the call. KytVaz_Resolve first waits for the connection and
 * spends what is left of its timeout on the lookup.
 */
#include "core/vaz/vaz_rpc_requests.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_internal.h"
#include "rpc/zorv_msg.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "utils/http.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <string>

#define TAG "KytVaz"

namespace {

constexpr const char* kHttpCallSync = "ZorvRpc_HttpCallSync";

// Frees the lines of KytHttp_SplitHeaderLines.
struct Lines {
    char** lines = nullptr;
    int count = 0;
    ~Lines() { std::free(lines); }
};

// One use of the client's RPC link by a call on any thread: the peer, held against KytVaz_Disconnect for the call,
// and a cancel event of the call's own that fires on the caller's cancel event or on the link's close.
class LinkUse {
public:
    // When a step fails, the count taken here is given back at once and peer() returns NULL, so
    // the caller has one thing to test.
    LinkUse(KytVaz* client, kyt_event cancel) : client_(client)
    {
        {
            // The peer is read and the count raised under one lock, so no other holder of linkLock
            // sees a peer in use but not counted.
            std::lock_guard<std::mutex> guard(client->linkLock);
            if (!client->peer)
                return;
            peer_ = client->peer;
            ++client->linkUsers;
        }
        stop_ = kyt_event_create(true, false);
        done_ = kyt_event_create(true, false);
        kyt_event closed = ZorvRpcPeer_GetCloseEvent(peer_);
        if (!stop_ || !done_ || !closed) {
            Leave();
            return;
        }
        try {
            watcher_ = std::thread([this, cancel, closed] {
                // The order matters: done_ is first, so KYT_WAIT_OBJECT_0 means the call ended by
                // itself and stop_ stays unset. cancel is last, so a count of 2 leaves it out when
                // the caller gave none. Any other result, a failed wait included, cancels the
                // call.
                kyt_event handles[3] = {done_, closed, cancel};
                if (kyt_wait_multi(cancel ? 3 : 2, handles, false, KYT_INFINITE) != KYT_WAIT_OBJECT_0)
                    kyt_event_set(stop_);
            });
        } catch (const std::system_error&) {
            Leave();
        }
    }
    ~LinkUse() { Leave(); }
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

    // The watcher starts last, so a joinable watcher proves that the events and the count are in
    // place.
    ZorvRpcPeer* peer() const { return watcher_.joinable() ? peer_ : nullptr; }
    kyt_event cancel() const { return stop_; }

private:
    // Runs twice when the constructor gave up, so it clears what it has ended. The watcher is
    // joined before the events are closed because it waits on them, and the count drops last
    // because the watcher also uses the peer's close event.
    void Leave()
    {
        if (watcher_.joinable()) {
            kyt_event_set(done_);
            watcher_.join();
        }
        if (stop_)
            kyt_event_close(stop_);
        if (done_)
            kyt_event_close(done_);
        stop_ = done_ = nullptr;
        if (peer_) {
            std::lock_guard<std::mutex> guard(client_->linkLock);
            --client_->linkUsers;
            // Notified under the lock, so a waiter cannot go on until this block has let go of the
            // mutex.
            client_->linkIdle.notify_all();
            peer_ = nullptr;
        }
    }

    KytVaz* client_;
    ZorvRpcPeer* peer_ = nullptr;
    kyt_event stop_ = nullptr;
    kyt_event done_ = nullptr;
    std::thread watcher_;
};

} // namespace

KytStream* KytVazRequest_New()
{
    return KytStream_New(nullptr, KYT_VAZ_REQUEST_INITIAL_SIZE, true);
}

// 1 means that a status line was read, whatever its code: a 404 gives 1 with *status 404. On -1
// the status keeps its old value.
int KytVaz_RpcHttpRequest(KytVaz* client, uint32_t dstId, KytStream* request, ZorvHttpCall* call, int* status,
                          int32_t timeoutMs, kyt_event cancel)
{
    if (!client || !request || !call || !status)
        return -1;
    LinkUse link(client, cancel);
    if (!link.peer())
        return -1;
    // The position serves as the request's length, so the stream must still stand right after the
    // last byte written.
    if (ZorvHttpCall_SetReq(call, request->buffer, KytStream_GetPosition(request)) != ZORV_RPC_SUCCESS)
        return -1;
    int32_t rc = ZorvRpc_HttpCallSync(link.peer(), dstId, call, timeoutMs, link.cancel());
    if (KytVaz_CheckError(kHttpCallSync, 0, rc))
        return -1;
    if (!call->response || call->responseLength == 0)
        return -1;
    Lines head;
    head.count = KytHttp_SplitHeaderLines(call->response, call->responseLength, &head.lines);
    if (head.count < 1)
        return -1;
    int code = 0;
    if (KytHttp_ParseStatusLine(head.lines[0], nullptr, nullptr, &code, nullptr) != 1)
        return -1;
    *status = code;
    return 1;
}

int32_t KytVaz_RpcResolve(KytVaz* client, const char* name, uint32_t* id, int32_t timeoutMs, kyt_event cancel)
{
    if (!client || !name || !id)
        return ZORV_RPC_ERROR_ARGUMENT;
    LinkUse link(client, cancel);
    if (!link.peer())
        return ZORV_RPC_ERROR_INTERNAL;
    return ZorvRpc_ResolveSync(link.peer(), name, id, timeoutMs, link.cancel());
}

int KytVaz_ExpectRpcStatus(const ZorvHttpCall* call, int status, int expected)
{
    if (status == expected)
        return 1;
    KYT_LOG_E(TAG, "Error status code %d. Server response: %s", status,
              (call && call->response) ? call->response : "");
    return -1;
}

int KytVaz_CapabilitiesV2(KytVaz* client, int32_t timeoutMs, kyt_event cancel)
{
    if (!client)
        return -1;
    const std::string body = nlohmann::json({{"vaz_version", client->version}}).dump();
    KytStream* request = KytVazRequest_New();
    if (!request)
        return -1;
    bool written = KytStream_Format(request, "POST %s HTTP/1.1\r\n", KYT_VAZ_CAPABILITIES_PATH) > 0 &&
                   KytStream_Format(request, "%s: %s\r\n", KYT_VAZ_HEADER_CONTENT_TYPE, KYT_VAZ_CONTENT_TYPE_JSON) > 0 &&
                   KytStream_Format(request, "%s: %d\r\n", KYT_VAZ_HEADER_CONTENT_LENGTH,
                                    static_cast<int>(body.size())) > 0 &&
                   KytStream_Format(request, "\r\n%s", body.c_str()) > 0;
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    int status = 0;
    int result = -1;
    if (written && KytVaz_RpcHttpRequest(client, client->brokerRpcId, request, &call, &status, timeoutMs, cancel) == 1 &&
        KytVaz_ExpectRpcStatus(&call, status, 200) == 1) {
        char* content = nullptr;
        size_t contentLength = 0;
        if (KytHttp_GetContent(call.response, call.responseLength, &content, &contentLength,
                               KYT_VAZ_CONTENT_TYPE_JSON) == 1) {
            nlohmann::json reply = nlohmann::json::parse(content, content + contentLength, nullptr, false);
            if (reply.is_object()) {
                // A reply without a usable vaz_version counts as 2: the number 1 gives 1, while 3
                // or the text "1" leaves 2.
                uint32_t version = 2;
                auto v = reply.find("vaz_version");
                if (v != reply.end() && v->is_number_integer()) {
                    int64_t value = v->get<int64_t>();
                    if (value == 1 || value == 2)
                        version = static_cast<uint32_t>(value);
                }
                auto login = reply.find("login_required");
                bool loginRequired = login != reply.end() && login->is_boolean() && login->get<bool>();
                // The client changes only once the reply has proved to be an object; a failed call
                // leaves version, capabilities and branding as they were.
                client->version = version;
                client->capabilities = loginRequired
                                           ? (KYT_VAZ_CAPABILITY_V2 | KYT_VAZ_CAPABILITY_LOGIN_REQUIRED)
                                           : KYT_VAZ_CAPABILITY_V2;
                client->brandingUrl.Clear();
                client->brandingHash.Clear();
                result = 1;
            }
        }
        std::free(content);
    }
    ZorvHttpCall_Uninit(&call);
    KytStream_Free(request);
    return result;
}

int KytVaz_Resolve(KytVaz* client, const char* name, uint32_t* id, uint32_t timeoutMs, kyt_event cancel)
{
    if (!name || !name[0])
        return -1;
    // One reference for the length of the call.
    KytVaz* held = client ? client : KytVaz_Get(nullptr);
    if (!held)
        return -1;
    // A client passed in gets a reference here, while one from KytVaz_Get is released as it came,
    // so the single release at the end serves both paths.
    if (client)
        KytVaz_AddRef(client);
    int result = -1;
    if (held->enabled) {
        const auto start = std::chrono::steady_clock::now();
        int waited = KytVaz_Wait(held, timeoutMs, cancel);
        if (waited < 1) {
            result = waited;
        } else {
            int32_t remaining = -1;
            if (timeoutMs != KYT_INFINITE) {
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                // With a timeout of 5000 ms and 1200 ms spent waiting, 3800 ms remain for the
                // lookup. A used-up timeout gives 0, which the lookup would take as no limit, so
                // the check below skips it and the result stays -1.
                int64_t left = static_cast<int64_t>(timeoutMs) - elapsed;
                remaining = left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)) : 0;
            } else {
                remaining = 0; // no limit
            }
            if (held->peer && (timeoutMs == KYT_INFINITE || remaining > 0)) {
                int32_t rc = ZorvRpc_ResolveSync(held->peer, name, id, remaining, cancel);
                if (rc == ZORV_RPC_SUCCESS)
                    result = 1;
                else if (rc == ZORV_RPC_ERROR_CANCELLED)
                    result = 0;
            }
        }
    }
    KytVaz_Release(held);
    return result;
}
