#include "vaz_rpc_fixture.h"

#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_handler.h"
#include "core/vaz/vaz_internal.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "utils/dispatch.h"
#include "utils/env.h"

#include <cstdlib>

namespace kyt_test {

BrokerThreadStandIn::BrokerThreadStandIn(KytDispatchQueue* queue) : queue_(queue)
{
    thread_ = std::thread([this] {
        KytDispatchQueue_SetOwner(queue_, KytGetCurrentThreadId());
        owning_ = true;
        while (!stop_) {
            // The 20 ms limit lets the loop notice stop_ even when nothing is queued.
            kyt_wait_single(KytDispatchQueue_GetEvent(queue_), 20);
            KytDispatchItem item{};
            while (KytDispatch_Dequeue(queue_, &item)) {
                KytDispatch_Exec(queue_, &item);
                ++ran_;
            }
        }
    });
    // Returns only once the new thread owns the queue, so Link never hands the peer a queue
    // without its owner.
    while (!owning_)
        std::this_thread::yield();
}

BrokerThreadStandIn::~BrokerThreadStandIn()
{
    stop_ = true;
    thread_.join();
}

void VazRpcTest::SetUp()
{
    for (const char* name : {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH", VAZ_VERSION}) {
        char* value = KytEnv_GetString(name);
        saved_.push_back({name, value ? value : "", value != nullptr});
        std::free(value);
        KytEnv_Set(name, nullptr);
    }
    ASSERT_TRUE(root_.ok());
    KytEnv_Set("DREX_DATA_PATH", root_.Path("data").c_str());
    KytEnv_Set("DREX_SYSTEM_PATH", root_.Path("system").c_str());
    KytEnv_Set("DREX_DOWNLOAD_PATH", root_.Path("downloads").c_str());
    services_ = std::make_unique<FakeServices>("router,broker");
    ASSERT_TRUE(services_->ok()) << services_->Log();
    client_ = KytVaz_Get(("wss://localhost:" + std::to_string(services_->port("router", "wss")) + "/").c_str());
    ASSERT_NE(client_, nullptr);
    KytVaz_SetEnabled(client_, true);
}

bool VazRpcTest::Link()
{
    // A repeated call keeps the existing link. After a failure, TearDown frees whatever rpc_ and
    // peer_ already hold.
    if (peer_)
        return true;
    rpc_ = ZorvRpc_New(0);
    if (!rpc_)
        return false;
    std::string url = "tcp://127.0.0.1:" + std::to_string(services_->port("router", "tcp"));
    if (ZorvRpc_SetRemoteUrl(rpc_, url.c_str()) != 1)
        return false;
    ZorvRpcPeer* peer = nullptr;
    if (ZorvRpc_ClientConnect(rpc_, &peer, 10000, nullptr) != 0 || !peer)
        return false;
    peer_ = peer;
    brokerThread_ = std::make_unique<BrokerThreadStandIn>(client_->dispatchQueue);
    // The queue and the handler are set before the peer's thread starts, so its first request
    // already finds both.
    ZorvRpcPeer_SetDispatchQueue(peer_, client_->dispatchQueue);
    ZorvRpcPeer_SetHttpHandler(peer_, KytVaz_OnHttpRequest, client_);
    if (ZorvRpcPeer_StartThread(peer_) != 0)
        return false;
    client_->rpc = rpc_;
    client_->peer = peer_;
    client_->brokerRpcId = services_->ports()["router"].value("broker_id", 0u);
    // Set last, when rpc, peer and brokerRpcId are already filled in.
    KytVaz_SetState(client_, KYT_VAZ_STATE_CONNECTED);
    return true;
}

uint32_t VazRpcTest::PeerId() const
{
    return peer_ ? ZorvRpcPeer_GetOwnId(peer_) : 0;
}

nlohmann::json VazRpcTest::Control(const std::string& method, const std::string& path,
                                   const std::string& body) const
{
    FakeServices::Reply reply = services_->Control(method, path, body);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.Json();
}

void VazRpcTest::TearDown()
{
    // The fixture frees peer_ and rpc_ itself, so the client must let go of them first.
    if (client_) {
        client_->peer = nullptr;
        client_->rpc = nullptr;
        KytVaz_SetState(client_, KYT_VAZ_STATE_DISCONNECTED);
    }
    if (peer_) {
        ZorvRpcPeer_StopThread(peer_);
        ZorvRpcPeer_Free(peer_);
        peer_ = nullptr;
    }
    brokerThread_.reset();
    if (rpc_) {
        ZorvRpc_Free(rpc_);
        rpc_ = nullptr;
    }
    if (client_) {
        KytVaz_Release(client_);
        client_ = nullptr;
    }
    services_.reset();
    for (const auto& v : saved_)
        KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
    EXPECT_EQ(KytVaz_GetRef(nullptr), 0) << "a default client was left behind";
}

} // namespace kyt_test
