// Runs every decoder of the service-control protocol over untrusted bytes: service-control messages of both
// directions, broadcasts, channel-host control and the four reply forms, and the handlers that take them off the
// channel (without a client, so only the reading runs). A message that decodes is written again by its encoder and
// must decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "rtc/nng_socket.h"
#include "services/service_control_msg.h"

namespace sc = service_control;
using M = sc::ServiceControlMessage;

namespace {

// Picks the encoder by the code and takes from the body the alternative that code needs. std::get
// throws when the body holds another alternative, and nothing here catches it, so a decoder that
// pairs a code with the wrong body type ends the run too. The caller owns the message returned and
// frees it.
sc::Result<KytNngMessage*> Encode(const sc::ServiceControlRequest& r)
{
    switch (r.code) {
    case M::UpdateVazState:
        return sc::encode_update_vaz_state(std::get<sc::VazStateUpdate>(r.body));
    case M::GetChannelState:
        return sc::encode_get_channel_state(std::get<std::string>(r.body).c_str());
    case M::SetInvitationPassword:
        return sc::encode_set_invitation_password(std::get<std::string>(r.body).c_str());
    case M::IsMachineRegistered:
        return sc::encode_is_machine_registered(std::get<std::string>(r.body).c_str());
    case M::GetAccessControlState:
        return sc::encode_get_access_control_state(std::get<uint16_t>(r.body));
    case M::SetAuthInfo: {
        const auto& a = std::get<sc::AuthInfo>(r.body);
        return sc::encode_set_auth_info(a.allowNoPassword, a.allowPersonalPassword, a.personalPassword.c_str());
    }
    case M::SendAccessControlNotification: {
        const auto& n = std::get<sc::AccessControlNotification>(r.body);
        return sc::encode_send_access_control_notification(n.itemId, n.value);
    }
    case M::RegisterMachine:
    case M::UnregisterMachine:
        // Both codes share one body type and one encoder, so the code is passed along to keep them
        // apart.
        return sc::encode_machine_registration(r.code, std::get<sc::MachineRegistration>(r.body));
    case M::OnPfpNegotiate: {
        const auto& p = std::get<sc::PfpNegotiation>(r.body);
        return sc::encode_on_pfp_negotiate(p.friendlyName.c_str(), p.friendlyText.c_str());
    }
    case M::EnrollMachineWithToken: {
        const auto& e = std::get<sc::EnrollWithToken>(r.body);
        // An empty broker URL is passed as null here, unlike in the enrollment by id below, and
        // must still come back as an empty string or the comparison in RoundTrip traps.
        return sc::encode_enroll_with_token(e.token.c_str(), e.brokerUrl.empty() ? nullptr : e.brokerUrl.c_str());
    }
    case M::EnrollMachineWithId: {
        const auto& e = std::get<sc::EnrollWithId>(r.body);
        return sc::encode_enroll_with_id(e.tokenId.c_str(), e.brokerUrl.c_str());
    }
    default:
        return sc::encode_code_only(r.code);
    }
}

bool SameBody(const sc::ServiceControlRequest& a, const sc::ServiceControlRequest& b)
{
    // Comparing the variants checks which alternative is held before its value, so equal content
    // under another type counts as different.
    return a.code == b.code && a.body == b.body;
}

void RoundTrip(const sc::ServiceControlRequest& request)
{
    auto encoded = Encode(request);
    if (!encoded)
        __builtin_trap(); // whatever decodes must be writable again
    auto again = sc::decode_service_control(KytNngMessage_GetData(encoded.value()),
                                            KytNngMessage_GetLength(encoded.value()));
    if (!again || !SameBody(again.value(), request))
        __builtin_trap();
    KytNngMessage_Free(encoded.value());
}

// Returns a message holding a copy of the bytes, which the caller frees, or null when it cannot be
// made or sized.
KytNngMessage* Message(const uint8_t* data, size_t size)
{
    KytNngMessage* m = KytNngMessage_New();
    if (!m)
        return nullptr;
    if (KytNngMessage_SetLength(m, static_cast<uint32_t>(size)) != 1) {
        KytNngMessage_Free(m);
        return nullptr;
    }
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        std::memcpy(KytNngMessage_GetData(m), data, size);
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // 4096 bytes still run, 4097 do not; the bound also keeps the cast to 32 bits in Message
    // lossless.
    if (size > 4096)
        return 0;
    auto request = sc::decode_service_control(data, size);
    if (request)
        RoundTrip(request.value());
    (void)sc::decode_broadcast(data, size);
    (void)sc::decode_channel_host_control(data, size);
    (void)sc::decode_reply_i32(data, size);
    (void)sc::decode_reply_u16(data, size);
    (void)sc::decode_reply_bool(data, size);
    if (auto reply = sc::decode_broker_reply(data, size))
        (void)sc::read_broker_reply(M::IsMachineRegistered, reply.value());

    // One message serves all three handlers in turn and is freed here after the last, so none of
    // them may free it. The request handler's reply is a separate message to free; a null reply is
    // accepted.
    if (KytNngMessage* m = Message(data, size)) {
        sc::on_service_control_notification(m, nullptr);
        sc::on_service_broadcast_notification(m, nullptr);
        KytNngMessage* reply = sc::on_service_control_request(m, nullptr);
        if (reply && KytNngMessage_GetLength(reply) != 4)
            __builtin_trap(); // every answer of the application is 4 bytes
        KytNngMessage_Free(reply);
        KytNngMessage_Free(m);
    }
    return 0;
}
