/*
 * Runs a real listening server inside the test process and lets viewers log in to it over TCP. The
 * constructor puts a fake desktop behind the system host entries, starts the server and reads back
 * its port; the destructor undoes this in reverse. An accepted sharer gets its login and
 * association callbacks in OnAccept, before its pointer is published in accepted_, while Connect
 * sets up the matching viewer side. Sharers the server has dropped are noted in dropped_, and
 * lock_ guards both lists because callbacks and tests may use them from different threads.
 */
#include "loopback.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/pfp.h"
#include "core/proto_display.h"
#include "core/settings.h"
#include "services/system_host_server.h"
#include "session_fixture.h"
#include "sharer_script.h"
#include "utils/platform.h"

namespace kyt_test {

namespace {

// NewFake gets no context argument, so it finds the current fixture through this pointer; only one
// Loopback may therefore exist at a time.
FakeSystem* g_fake = nullptr;

KytSystem* NewFake()
{
    return g_fake ? g_fake->system() : nullptr;
}

int OnServerBegin(void*, KytAuth* auth)
{
    if (KytAuth_Init(auth) < 1)
        return -1;
    // The type is read only after KytAuth_Init succeeded. For PFP the callback's 1 stands for the
    // local user's consent, so no prompt is needed.
    if (KytAuth_GetType(auth) == KYT_AUTH_TYPE_PFP)
        KytPfp_RegisterCallback(
            KytAuth_GetPfp(auth), "OnPfpNegotiate", +[](void*, KytPfp*, const KytPfpMsg*) { return 1; }, nullptr);
    return 1;
}

int OnServerAuthenticating(void*, KytAuth* auth)
{
    // Must stay equal to the password that Credentials fills in, or the SRP login fails.
    KytAuth_SetPassword(auth, "secret");
    return 0;
}

int OnAssociateRequest(void*, KytSharer* sharer, const KytProtoAssociateMsg*)
{
    // Attaching comes first: if it fails, no association response goes out.
    if (KytSharer_Attach(sharer) != 1)
        return -1;
    return KytSharer_SendAssociateResponse(sharer, 0) > 0 ? 1 : -1;
}

int AcceptCertificate(void*, KytSharee*, KytCert*, uint32_t, int)
{
    return 1;
}

int Credentials(void* context, KytAuth* auth, KytAuthCredentials* c)
{
    // The context is not an address but the credential type itself, packed into the pointer by
    // Connect, so there is nothing to free.
    c->choice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    (void)auth;
    std::snprintf(c->username, sizeof(c->username), "viewer");
    std::snprintf(c->password, sizeof(c->password), "secret");
    return 1;
}

} // namespace

std::string UpdateMessage(int16_t x, size_t payload)
{
    KytProtoUpdateMsg update{};
    update.msgType = KYT_UPDATE_MSG;
    update.subtype = KYT_UPDATE_GRAPHICS;
    update.codecId = KYT_CODEC_JPEG;
    update.rect = {x, 0, 16, 16};
    std::vector<uint8_t> body(payload);
    // Counts up from 1 and wraps in a byte: a payload of 8 gives 1 to 8, and index 255 gives 0.
    for (size_t i = 0; i < payload; ++i)
        body[i] = static_cast<uint8_t>(i + 1);
    update.length = static_cast<uint32_t>(payload);
    const Bytes framed = Frame(KYT_UPDATE_MSG, [&](KytStream* s) {
        if (KytProto_WriteUpdateMsg(s, &update) != 1 || !KytStream_EnsureRemainingCapacity(s, body.size()))
            return -1;
        KytStream_Write(s, body.data(), body.size());
        return 1;
    });
    // Built from a range, so zero bytes in the frame are kept.
    return std::string(framed.begin(), framed.end());
}

Loopback::Loopback()
{
    fake_.surfaces = {Surface(0, 0, 1024, 768, 0x01 | 0x10), Surface(1, 1024, 800, 600, 0)};
    g_fake = &fake_;
    KytPlatform_SetEntry(nullptr, "KytSystem", reinterpret_cast<KytPlatformFn>(&NewFake));
    KytSystemHostServer_RegisterPlatformEntries(nullptr);
    settings_ = KytSettings_New(0, nullptr);
    KytSettings_SetSourceHostname(settings_, "127.0.0.1");
    // Port 0 lets the system choose; the real number is known only after the start.
    KytSettings_SetSourcePort(settings_, 0);
    KytSettings_SetEncryptionEnabled(settings_, true);
    server_ = KytServer_New(settings_);
    // An early return leaves port_ at 0, so ok() is false.
    if (!server_)
        return;
    KytServer_RegisterCallback(server_, "OnAccept", OnAccept, this);
    KytServer_RegisterCallback(server_, "OnSharerDetach", OnDetach, this);
    if (KytServer_Start(server_) < 1)
        return;
    port_ = KytServer_GetListenerPort(server_, 0);
}

Loopback::~Loopback()
{
    if (server_)
        KytServer_Stop(server_);
    std::vector<KytSharer*> left;
    {
        std::lock_guard guard(lock_);
        for (KytSharer* s : accepted_)
            if (std::find(dropped_.begin(), dropped_.end(), s) == dropped_.end())
                left.push_back(s);
    }
    // Freed outside lock_, which is not recursive: a detach callback raised from here could
    // otherwise block on it.
    for (KytSharer* s : left)
        KytSharer_Free(s);
    KytServer_Free(server_);
    KytSettings_Free(settings_);
    for (const char* name :
         {"KytSystem", "KytSystemHostServerNew", "KytSystemHostServerListen", "KytSystemHostServerFree"})
        KytPlatform_SetEntry(nullptr, name, nullptr);
    g_fake = nullptr;
}

int Loopback::OnAccept(void* context, KytServer*, KytSharer* sharer)
{
    auto* self = static_cast<Loopback*>(context);
    KytAuth* auth = KytSharer_GetAuth(sharer);
    KytAuth_RegisterCallback(auth, "OnServerBegin", OnServerBegin, nullptr);
    KytAuth_RegisterCallback(auth, "OnServerAuthenticating", OnServerAuthenticating, nullptr);
    KytSharer_RegisterCallback(sharer, "OnAssociateRequest", OnAssociateRequest, nullptr);
    KytSharer_RegisterCallback(
        sharer, "Terminate",
        +[](void* c, KytSharer*, const KytProtoTerminateMsg*) { ++static_cast<Loopback*>(c)->terminates; }, self);
    std::lock_guard guard(self->lock_);
    self->accepted_.push_back(sharer);
    return 1;
}

int Loopback::OnDetach(void* context, KytServer*, KytSharer* sharer)
{
    auto* self = static_cast<Loopback*>(context);
    ++self->detaches;
    std::lock_guard guard(self->lock_);
    // The sharer stays in accepted_ too, so the indexes used by WaitAccepted do not shift.
    self->dropped_.push_back(sharer);
    return 1;
}

std::vector<KytSharer*> Loopback::Accepted()
{
    std::lock_guard guard(lock_);
    std::vector<KytSharer*> out;
    for (KytSharer* s : accepted_)
        if (std::find(dropped_.begin(), dropped_.end(), s) == dropped_.end())
            out.push_back(s);
    return out;
}

KytSharer* Loopback::WaitAccepted(size_t index, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard guard(lock_);
            if (accepted_.size() > index)
                return accepted_[index];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

KytSharee* Loopback::Connect(uint32_t credentials, KytSettings* settings, int* result)
{
    KytSharee* sharee = KytSharee_New(settings ? settings : ViewerSettings());
    if (!sharee)
        return nullptr;
    KytSharee_RegisterCallback(sharee, "VerifyCertificate", AcceptCertificate, nullptr);
    // PFP has to be chosen when the client's authentication begins; the other types answer through
    // Credentials.
    if (credentials == KYT_AUTH_CREDENTIALS_PFP)
        KytAuth_RegisterCallback(
            KytSharee_GetAuth(sharee), "OnClientBegin",
            +[](void*, KytAuth* auth) {
                if (!KytAuth_SetType(auth, KYT_AUTH_TYPE_PFP) || KytAuth_Init(auth) < 1)
                    return -1;
                KytPfp_SetFriendlyName(KytAuth_GetPfp(auth), "viewer");
                return 1;
            },
            nullptr);
    else
        KytSharee_RegisterCallback(sharee, "Authenticate", Credentials,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(credentials)));
    int outcome = KytSharee_ConnectUrl(sharee, url().c_str(), 30000, nullptr);
    if (outcome == 1)
        outcome = KytSharee_RunUntilActive(sharee, nullptr);
    if (result)
        *result = outcome;
    // Returned even when connecting failed, with the reason in result; the caller frees it.
    return sharee;
}

} // namespace kyt_test
