/*
 * Runs the broker's HTTP calls: capabilities, peer lookup, peer-id request and renewal,
 * certificate signing, and registration of a client or host. Each call builds a URL from text held
 * in the client, sends one request with its own time-out, and turns the reply into a typed result
 * or a KytVazStatusCode. The capabilities call stores the broker's version, login flag, clock
 * difference and branding in the shared KytVaz. Later calls read them back: signed requests pass
 * the stored clock difference to the signer, and registrations send the stored version, so
 * capabilities should run first. Host registration also writes the broker-given id and the
 * proof-of-possession token into the client.
 */
#include "core/vaz/vaz_api_v3.h"

#include "core/vaz/curl_helper.h"
#include "core/vaz/vaz.h"
#include "core/vaz/vaz_http_client.h"
#include "core/vaz/vaz_util.h"
#include "pki/x509/base64.h"
#include "pki/x509/name.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vaz {

namespace {

constexpr const char* TAG = "KytVaz";
// A token that does not fit here makes KytVaz_GetAccessToken return -1, which access_token()
// treats the same as having no token.
constexpr size_t kAccessTokenBufferSize = 2048;
constexpr size_t kDnsDomainBufferSize = 128;

constexpr const char* kJson = "application/json";

// The text of a URL getter, or nothing when it is NULL or not UTF-8.
std::optional<std::string> UrlText(const char* text)
{
    // An empty text passes this check; just NULL and invalid UTF-8 give nothing, which the callers
    // report as KYT_VAZ_STATUS_INTERNAL.
    if (!text || !KytFile_IsValidUtf8(text))
        return std::nullopt;
    // The copy matters because the getters lend out text that is valid only until the field is
    // next written, while the URL is still needed for the request.
    return std::string(text);
}

// A new request for the URL with the call's time-out and method.
VazResult<CurlRequest> NewRequest(const std::string& url, uint64_t timeout_ms, HttpMethod method)
{
    // Creation and time-out can both fail, and their errors are reduced to a status code here, so
    // callers can pass request.error() straight on.
    auto request = CurlRequest::create(url);
    if (!request)
        return pki::Err{request.error().to_status()};
    if (auto timeout = request.value().set_timeout(timeout_ms); !timeout)
        return pki::Err{timeout.error().to_status()};
    request.value().set_method(method);
    return std::move(request.value());
}

// Views the same memory as bytes for the response readers without copying, so the result is valid
// only as long as the text behind it.
const uint8_t* Bytes(std::string_view text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Called just before a successful return and on no error path, so an "Entered" line without its
// matching "Exited" line in the log marks a call that failed.
void LogExited(const char* name)
{
    KYT_LOG_D(TAG, "Exited %s successfully", name);
}

// Whole Unix seconds of a system-clock time point (floor).
int64_t UnixSeconds(std::chrono::system_clock::time_point when)
{
    // Floor and not truncation, so times before 1970 also round down: -0.5 s becomes -1, where a
    // plain duration_cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The shortest decimal text that reads back as the same double.
std::string DoubleText(double value)
{
    char buffer[64];
    // to_chars writes no terminating NUL, so the string must be built from the returned end
    // pointer and not from the buffer alone.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    if (error != std::errc())
        return "?";
    return std::string(buffer, end);
}

// Puts the text in double quotes and a backslash before each quote or backslash, so that a\b is
// logged as "a\\b". Other characters, control characters included, pass through unchanged.
std::string QuotedDebug(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The failure of a peer-id request or renewal: PEER_ID_CONFLICT for the problem type of an id in use.
KytVazStatusCode PeerIdFailure(const CurlRequestError& error)
{
    // The problem type can be read only when the error holds a parsed body. For the other kinds of
    // error get_if gives NULL, and the general status mapping below applies.
    if (const auto* body = std::get_if<CurlRequestError::Body>(&error.value());
        body && body->body.type == kProblemResourceAlreadyExists)
        return KYT_VAZ_STATUS_PEER_ID_CONFLICT;
    return error.to_status();
}

} // namespace

// ---- details ------------------------------------------------------------------------------------------------

namespace v3_detail {

// Estimates how far the broker's clock is ahead by comparing its time with the midpoint of the
// local send and receive times. With server 105, s0 100 and s1 101, twice is 210 - 201 = 9 and the
// result is 4. With server 100 and the same local times, twice is -1 and the result is 0.
int64_t ClockDifference(int64_t server_seconds, int64_t s0, int64_t s1)
{
    // Working with the doubled value keeps the half second that (s0 + s1) / 2 would lose too
    // early. The 128-bit type is needed because the server's value is arbitrary: doubling a large
    // int64_t would overflow, which is undefined behaviour.
    const __int128 twice = static_cast<__int128>(server_seconds) * 2 - s0 - s1;
    const __int128 difference = twice / 2; // truncates toward zero
    constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
    constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
    // Extreme server times can give a difference outside int64_t, so it is held at the nearest
    // limit before the narrowing cast.
    return static_cast<int64_t>(std::clamp(difference, kMin, kMax));
}

VazResult<std::string> ReadProviderToken(std::string_view reply)
{
    // The last argument turns exceptions off: malformed or empty input gives a discarded value,
    // which the next check turns into a status, so a bad reply does not throw through the caller.
    const nlohmann::json parsed = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    const auto member = parsed.find("provider_token");
    // Only the type is checked, so an empty string is accepted as a token. A missing member, a
    // null or a number gives UNEXPECTED_VALUE.
    if (member == parsed.end() || !member->is_string())
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    return member->get<std::string>();
}

// Undoes two layers, base64 and then DER, matching the Accept header sent by
// request_cert_to_grell_v3. A failure in either layer gives the same status, so callers cannot
// tell them apart.
VazResult<pki::x509::Certificate> ReadCertificateReply(std::string_view reply)
{
    auto der = pki::x509::base64_decode(reply);
    if (!der)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    auto certificate = pki::x509::Certificate::from_der(der.value());
    if (!certificate)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    return std::move(certificate.value());
}

// Gives both domains or neither. "CORP" with a result of 0 and "Corp.Example.COM" gives "CORP" and
// "corp.example.com"; the same user domain with a negative result or an empty DNS name gives two
// empty values.
HostDomains MakeHostDomains(const char* user_domain, int dns_result, const char* dns_domain)
{
    std::optional<std::string> user;
    if (user_domain && KytFile_IsValidUtf8(user_domain))
        user = user_domain;
    std::optional<std::string> dns;
    if (dns_result >= 0 && dns_domain && dns_domain[0] != '\0') {
        std::string lower(dns_domain);
        // Lowers ASCII letters by hand, so the result does not depend on the process locale and
        // bytes outside A-Z stay as they are. The user domain keeps its case.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        dns = std::move(lower);
    }
    // A host outside a DNS domain may still have a user domain set, so one value alone is dropped
    // and not registered as half a pair.
    if (!user || !dns)
        return {};
    return {std::move(user), std::move(dns)};
}

std::string BrandingDebugString(const BrandingInfo& branding)
{
    return "BrandingInfo { branding_url: " + QuotedDebug(branding.branding_url) +
           ", branding_hash: " + QuotedDebug(branding.branding_hash) + " }";
}

} // namespace v3_detail

// ---- VazHttpClient ------------------------------------------------------------------------------------------

VazResult<CapabilitiesV3> VazHttpClient::capabilities_v3(uint64_t timeout_ms) const
{
    static constexpr const char* kName = "VazHttpClient::capabilities_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    const std::optional<std::string> base = UrlText(KytVazHttpClient_GetVazHttpUrl(client_));
    if (!base)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewRequest(*base + "/drex/capabilities", timeout_ms, HttpMethod::Post);
    if (!request)
        return pki::Err{request.error()};
    request.value().add_header("Content-Type", kJson);
    nlohmann::json body = nlohmann::json::object();
    body["vaz_version"] = KytVazUtil_GetVazVersion();
    request.value().set_body(body.dump());

    // The two readings enclose the network round trip as closely as possible; work moved between
    // them would widen the error of the estimate. They use the system clock because the broker's
    // time is compared with them as Unix seconds.
    const auto t0 = std::chrono::system_clock::now();
    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};
    const auto t1 = std::chrono::system_clock::now();

    auto response = ReadCapabilitiesResponse(Bytes(reply.value()), reply.value().size());
    if (!response)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    const int64_t difference =
        v3_detail::ClockDifference(response.value().unix_timestamp, UnixSeconds(t0), UnixSeconds(t1));
    // The broker may have read its clock at any moment between the two readings, so the midpoint
    // can be off by half the round trip: a reply after 200 ms gives 0.1. The value is only logged
    // and not returned.
    const double uncertainty = std::chrono::duration<double>(t1 - t0).count() / 2;
    KYT_LOG_I(TAG, "Estimated clock difference with server: %" PRId64 "s (+/- %ss)", difference,
              DoubleText(uncertainty).c_str());
    if (response.value().branding)
        KYT_LOG_I(TAG, "Server has branding: %s",
                  v3_detail::BrandingDebugString(*response.value().branding).c_str());
    LogExited(kName);
    return CapabilitiesV3{std::move(response.value()), difference};
}

// ---- Vaz ----------------------------------------------------------------------------------------------------

VazResult<void> Vaz::capabilities_v3(uint64_t timeout_ms) const
{
    static constexpr const char* kName = "Vaz::capabilities_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    KytVazHttpClient* http = KytVaz_GetHttpClient(client_);
    if (!http)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto capabilities = VazHttpClient(http).capabilities_v3(timeout_ms);
    if (!capabilities)
        return pki::Err{capabilities.error()};
    const CapabilitiesResponse& response = capabilities.value().response;
    // Any other version in the reply is ignored and the client keeps the one it had, since later
    // registrations send the stored version as Vaz-Version.
    if (response.vaz_version == 2 || response.vaz_version == 3)
        KytVaz_SetVersion(client_, response.vaz_version);
    KytVaz_SetLoginRequired(client_, response.login_required);
    KytVaz_SetClockDiff(client_, capabilities.value().clock_diff);
    // Both stay empty when the reply has no branding, and the setters below still run, so they
    // pass NULL on to the client.
    std::optional<std::string> url;
    std::optional<std::string> hash;
    if (response.branding) {
        url = response.branding->branding_url;
        hash = response.branding->branding_hash;
    }
    // Branding is not essential: a value that cannot be stored leaves a warning, and the call
    // still succeeds with the version, login flag and clock difference already in place.
    if (set_branding_url(url) != KYT_VAZ_STATUS_SUCCESS)
        KYT_LOG_W(TAG, "set_branding_url failed");
    if (set_branding_hash(hash) != KYT_VAZ_STATUS_SUCCESS)
        KYT_LOG_W(TAG, "set_branding_hash failed");
    LogExited(kName);
    return {};
}

// Looks up a peer by the target in the request, signed by this peer. A successful reply is handed
// back to the caller, and nothing is stored in the client.
VazResult<ResolveResponse> Vaz::resolve_v3(const ResolveRequest& resolve, const PeerSigner& signer,
                                           uint64_t timeout_ms) const
{
    static constexpr const char* kName = "Vaz::resolve_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    const std::optional<std::string> base = UrlText(KytVaz_GetHttpUrl(client_));
    if (!base)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewRequest(*base + "/drex/resolve", timeout_ms, HttpMethod::Post);
    if (!request)
        return pki::Err{request.error()};
    // The signer gets the clock difference stored by the last capabilities call. When signing
    // fails, the call ends here and nothing is sent.
    if (KytVazStatusCode signed_ = signer.sign_request(request.value(), KytVaz_GetClockDiff(client_));
        signed_ != KYT_VAZ_STATUS_SUCCESS)
        return pki::Err{signed_};
    request.value().add_header("Content-Type", kJson);
    request.value().set_body(WriteResolveRequest(resolve)); // the writer cannot fail

    auto reply = request.value().perform();
    if (!reply) {
        const auto* body = std::get_if<CurlRequestError::Body>(&reply.error().value());
        // An HTTP 404 is an ordinary answer here, meaning that no such peer is known, so it gets
        // its own status that callers can tell from a failed request. It is seen only when the
        // error carries a parsed body; otherwise the general mapping applies.
        if (body && body->body.status == 404)
            return pki::Err{KYT_VAZ_STATUS_PEER_NOT_FOUND};
        return pki::Err{reply.error().to_status()};
    }
    auto response = ReadResolveResponse(Bytes(reply.value()), reply.value().size());
    if (!response)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};

    // A 32-bit value needs at most 8 hex digits and a NUL, so 16 bytes suffice. An id of 255 is
    // logged as 0xFF, without leading zeros.
    char zorv[16];
    std::snprintf(zorv, sizeof(zorv), "%" PRIX32, response.value().zorv_id);
    const std::string peer = "(\"" + response.value().peer_id.to_string() + "\", 0x" + zorv + ")";
    if (const auto* alias = std::get_if<ResolveByAlias>(&resolve.target))
        KYT_LOG_I(TAG, "Resolved \"%s\" -> %s", alias->alias.c_str(), peer.c_str());
    else
        KYT_LOG_I(TAG, "Resolved %s", peer.c_str());
    LogExited(kName);
    return std::move(response.value());
}

namespace {

// The common part of the peer-id request and renewal.
VazResult<std::string> PeerIdCall(KytVaz* client, const char* name, std::string_view peer_id, const char* action,
                                  const PeerSigner* signer, uint64_t timeout_ms)
{
    KYT_LOG_D(TAG, "Entered %s", name);
    const std::optional<std::string> base = UrlText(KytVaz_GetHttpUrl(client));
    if (!base)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request =
        NewRequest(*base + "/drex/peer/" + std::string(peer_id) + "/" + action, timeout_ms, HttpMethod::Post);
    if (!request)
        return pki::Err{request.error()};
    if (signer) {
        if (KytVazStatusCode signed_ = signer->sign_request(request.value(), KytVaz_GetClockDiff(client));
            signed_ != KYT_VAZ_STATUS_SUCCESS)
            return pki::Err{signed_};
    }
    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{PeerIdFailure(reply.error())};
    auto token = v3_detail::ReadProviderToken(reply.value());
    if (!token)
        return pki::Err{token.error()};
    LogExited(name);
    return std::move(token.value());
}

} // namespace

VazResult<std::string> Vaz::request_peer_id_v3(std::string_view peer_id, uint64_t timeout_ms) const
{
    // Goes out unsigned, unlike the renewal, so the stored clock difference plays no part in this
    // call.
    return PeerIdCall(client_, "Vaz::request_peer_id_v3", peer_id, "request", nullptr, timeout_ms);
}

VazResult<std::string> Vaz::renew_peer_id_v3(std::string_view peer_id, const PeerSigner& signer,
                                             uint64_t timeout_ms) const
{
    return PeerIdCall(client_, "Vaz::renew_peer_id_v3", peer_id, "renew", &signer, timeout_ms);
}

// Sends the request to the PKI address from the client's configuration and not to the broker's own
// URL. It authenticates with the provider token in place of a peer signature, and returns the
// certificate without storing it.
VazResult<pki::x509::Certificate> Vaz::request_cert_to_grell_v3(const pki::x509::CertificationRequest& csr,
                                                                std::string_view provider_token,
                                                                uint64_t timeout_ms) const
{
    static constexpr const char* kName = "Vaz::request_cert_to_grell_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    const std::optional<std::string> base = UrlText(KytVaz_GetGrellUrl(client_));
    if (!base)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewRequest(*base + "/sign", timeout_ms, HttpMethod::Post);
    if (!request)
        return pki::Err{request.error()};
    auto der = csr.to_der();
    // A request that cannot be encoded is the caller's input error, hence INVALID_ARGUMENT; it is
    // found before anything is sent.
    if (!der)
        return pki::Err{KYT_VAZ_STATUS_INVALID_ARGUMENT};
    request.value().add_header("Authorization", "Bearer " + std::string(provider_token));
    request.value().add_header("Content-Type", "application/pkcs10");
    request.value().add_header("Accept", "application/pkix-cert-base64");
    // The body is raw DER and can hold zero bytes, so it is built from a range and not from a C
    // string, which would end at the first zero.
    request.value().set_body(std::string(der.value().begin(), der.value().end()));

    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};
    auto certificate = v3_detail::ReadCertificateReply(reply.value());
    if (!certificate)
        return pki::Err{certificate.error()};
    LogExited(kName);
    return std::move(certificate.value());
}

namespace {

// The signed PUT of a registration with its headers; the body is added by the caller.
VazResult<CurlRequest> RegisterRequest(const Vaz& vaz, const PeerSigner& signer, uint64_t timeout_ms)
{
    KytVaz* client = vaz.client();
    const std::optional<std::string> base = UrlText(KytVaz_GetHttpUrl(client));
    if (!base)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    auto request = NewRequest(*base + "/drex/peer/" + signer.peer_id() + "/register", timeout_ms, HttpMethod::Put);
    if (!request)
        return pki::Err{request.error()};
    if (KytVazStatusCode signed_ = signer.sign_request(request.value(), KytVaz_GetClockDiff(client));
        signed_ != KYT_VAZ_STATUS_SUCCESS)
        return pki::Err{signed_};
    request.value().add_header("Vaz-Version", std::to_string(KytVaz_GetVersion(client)));
    // The access token is optional: without one the header is left out and the registration still
    // goes ahead. The token has a header name of its own, Http-Authorization, and not the usual
    // Authorization.
    if (std::optional<std::string> token = vaz.access_token()) {
        request.value().add_header("Http-Authorization", "Bearer " + *token);
        std::fill(token->begin(), token->end(), '\0');
    }
    return std::move(request.value());
}

// Copies the borrowed name, or gives nothing when it is NULL or not UTF-8. Both registrations then
// stop with INTERNAL before sending.
std::optional<std::string> MachineName(KytVaz* client)
{
    const char* name = KytVaz_GetMachineName(client);
    if (!name || !KytFile_IsValidUtf8(name))
        return std::nullopt;
    return std::string(name);
}

} // namespace

VazResult<void> Vaz::register_client_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "Vaz::register_client_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    auto request = RegisterRequest(*this, signer, timeout_ms);
    if (!request)
        return pki::Err{request.error()};
    const std::optional<std::string> machine = MachineName(client_);
    if (!machine)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    const char* type_text = KytVaz_GetClientType(client_);
    // A type text that ClientTypeFromText does not know ends the call before sending, so a new
    // client type has to be added to that mapping as well.
    const std::optional<ClientType> type = type_text ? ClientTypeFromText(type_text) : std::nullopt;
    if (!type)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    request.value().set_body(WriteRegisterBody(RegisterBody{*machine, ClientRegistration{*type}}));
    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};
    // Success is decided by the request alone: the reply is not read and, unlike in host
    // registration, nothing is stored in the client.
    LogExited(kName);
    return {};
}

VazResult<void> Vaz::register_host_v3(const PeerSigner& signer, uint64_t timeout_ms) const
{
    static constexpr const char* kName = "Vaz::register_host_v3";
    KYT_LOG_D(TAG, "Entered %s", kName);
    auto request = RegisterRequest(*this, signer, timeout_ms);
    if (!request)
        return pki::Err{request.error()};
    char dns[kDnsDomainBufferSize] = {};
    const int dns_result = KytVazUtil_GetDnsDomain(dns, sizeof(dns));
    // Makes sure the text ends inside the buffer, whatever the call wrote, because MakeHostDomains
    // reads it as a C string.
    dns[sizeof(dns) - 1] = '\0';
    // KytEnv_GetString hands over a heap copy, so it is owned here and freed on each return path.
    // When it is NULL, unique_ptr does not call free and the domains stay empty.
    std::unique_ptr<char, decltype(&free)> user_domain(KytEnv_GetString("USERDOMAIN"), free);
    v3_detail::HostDomains domains = v3_detail::MakeHostDomains(user_domain.get(), dns_result, dns);
    const std::optional<std::string> machine = MachineName(client_);
    if (!machine)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    const char* type_text = KytVaz_GetServerType(client_);
    const std::optional<ServerType> type = type_text ? ServerTypeFromText(type_text) : std::nullopt;
    if (!type)
        return pki::Err{KYT_VAZ_STATUS_INTERNAL};
    request.value().set_body(WriteRegisterBody(RegisterBody{
        *machine, HostRegistration{*type, std::move(domains.user_domain), std::move(domains.user_dns_domain)}}));
    auto reply = request.value().perform();
    if (!reply)
        return pki::Err{reply.error().to_status()};

    // A value holding a NUL cannot be stored as a text: it counts as missing.
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
        // Response headers are read from the request object after perform(), so it must stay alive
        // until both values have been taken.
        std::optional<std::string> value = request.value().response_header(name);
        if (value && value->find('\0') != std::string::npos)
            return std::nullopt;
        return value;
    };
    const std::optional<std::string> id = header("vaz-id");
    if (!id)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    // The id is stored before pop-token is looked up, so a reply with only vaz-id makes the call
    // fail but leaves the new id in the client.
    KytVaz_SetId(client_, id->c_str());
    std::optional<std::string> pop = header("pop-token");
    if (!pop)
        return pki::Err{KYT_VAZ_STATUS_UNEXPECTED_VALUE};
    KytVaz_SetPopToken(client_, pop->c_str());
    std::fill(pop->begin(), pop->end(), '\0');
    LogExited(kName);
    return {};
}

// Gives the token as text, or nothing when KytVaz_GetAccessToken returns 0 or less. No token and a
// token too long for the buffer therefore look the same to RegisterRequest, which leaves out the
// header in both cases.
std::optional<std::string> Vaz::access_token() const
{
    std::string buffer(kAccessTokenBufferSize, '\0');
    const int result = KytVaz_GetAccessToken(client_, buffer.data(), buffer.size());
    std::optional<std::string> token;
    if (result >= 1) {
        // The length is taken from the NUL in the buffer and not from the result, because a
        // callback needs only to return some positive value. strnlen also stops at the end of the
        // buffer when there is no NUL.
        const size_t length = strnlen(buffer.data(), buffer.size());
        std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        const auto text = pki::x509::to_utf8_lossy(pki::x509::DirectoryString::printable(std::move(bytes)));
        token = std::string(text.view());
    }
    std::fill(buffer.begin(), buffer.end(), '\0');
    return token;
}

namespace {

// The text as a C string, or NULL for none or a text holding a NUL.
const char* CText(const std::optional<std::string>& text)
{
    // A text such as "ab", NUL, "cd" would be read as just "ab" through a C string, so it is
    // passed on as NULL and not silently shortened. The returned pointer belongs to the argument
    // and is valid only while that is unchanged.
    if (!text || text->find('\0') != std::string::npos)
        return nullptr;
    return text->c_str();
}

} // namespace

KytVazStatusCode Vaz::set_branding_url(const std::optional<std::string>& url) const
{
    // The setter returns -1 for a value cut at its capacity, so a URL of 130 characters gives
    // INTERNAL here and a warning in Vaz::capabilities_v3.
    return KytVaz_SetBrandingUrl(client_, CText(url)) < 0 ? KYT_VAZ_STATUS_INTERNAL : KYT_VAZ_STATUS_SUCCESS;
}

KytVazStatusCode Vaz::set_branding_hash(const std::optional<std::string>& hash) const
{
    return KytVaz_SetBrandingHash(client_, CText(hash)) < 0 ? KYT_VAZ_STATUS_INTERNAL : KYT_VAZ_STATUS_SUCCESS;
}

} // namespace vaz
