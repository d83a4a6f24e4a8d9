/*
 * Obtains the client's service certificate and uses it to sign in as a service. Creating a
 * certificate prepares the folder, fetches the CA chain, sends a signing request and loads the
 * stored result; loading one skips the request. ServiceAuthorization then signs a short-lived
 * assertion with the certificate's key, trades it for a code and trades the code for the service
 * token. The client's fields are read and written under its lock, which is released around the
 * HTTPS exchanges. Methods that take the lock must not be called with it held, since std::mutex is
 * not recursive.
 */
#include "rtc/oauth.h"

#include "utils/app.h"
#include "pki/x509/base64.h"
#include "rtc/crypto.h"
#include "rtc/oauth_internal.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/timer.h"
#include "utils/url.h"


#include <cctype>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

using namespace kyt_oauth;

namespace {

// Seconds between "iat" and "exp" of the assertion that KytOAuthClient_BuildJWT signs.
constexpr int kAssertionLifetimeS = 60;

// No 0, 1, l or o; the i stands between k and m. 32 characters, so a random byte's low five bits pick one evenly.
constexpr char kVerifierAlphabet[] = "23456789abcdefghjkimnpqrstuvwxyz";
// The mask 31 in GenerateVerifier relies on exactly 32 characters; sizeof also counts the closing
// NUL.
static_assert(sizeof(kVerifierAlphabet) - 1 == 32);

// An empty text counts as blank. The characters are taken as unsigned because std::isspace is
// undefined for negative values other than EOF.
bool IsBlank(const std::string& text)
{
    for (unsigned char c : text)
        if (!std::isspace(c))
            return false;
    return true;
}

// Fills out with length characters and a NUL, so the buffer needs length + 1 bytes. A random byte
// of 227 gives 227 & 31 = 3 and so the character '5'. It fails when length exceeds the local
// buffer or the random generator reports an error.
bool GenerateVerifier(char* out, size_t length)
{
    unsigned char random[KYT_OAUTH_CODE_VERIFIER_LENGTH];
    if (length > sizeof(random) || mbedtls_f_rng(nullptr, random, length) != 0)
        return false;
    for (size_t i = 0; i < length; ++i)
        out[i] = kVerifierAlphabet[random[i] & 31];
    out[length] = '\0';
    mbedtls_platform_zeroize(random, sizeof(random));
    return true;
}

// Serves both the PKCE challenge and the "x5t" thumbprint, which have to be in the URL-safe
// alphabet.
std::string Base64Url(const uint8_t* data, size_t length)
{
    return pki::x509::base64url_encode(std::span<const uint8_t>(data, length));
}
} // namespace

// Runs the whole service login in two exchanges: a GET carrying the assertion and the PKCE
// challenge returns "auth_code", and a POST carrying that code and the plain verifier returns
// "access_token". The server can match the two because the challenge is the SHA-256 of the
// verifier. A failure at any step returns -1 and leaves the current service token in place.
int kyt_oauth::ServiceAuthorization(KytOAuthClient* client)
{
    if (!EnsureConfiguration(client))
        return -1;
    // Copies, so that the lock can be dropped before KytOAuthClient_BuildJWT, which takes it
    // itself, and before the exchanges.
    std::string endpoint, clientId, scope, baseUrl;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        const std::string* value = StringField(client->openIdConfig, "authorization_endpoint");
        if (!value || !client->clientId || !client->scope || !client->baseUrl)
            return -1;
        endpoint = *value;
        clientId = *client->clientId;
        scope = *client->scope;
        baseUrl = *client->baseUrl;
    }
    KytOAuthJwt* assertion = nullptr;
    if (KytOAuthClient_BuildJWT(client, &assertion) != 1)
        return -1;

    char verifier[KYT_OAUTH_CODE_VERIFIER_LENGTH + 1];
    uint8_t digest[32];
    // The digest covers the verifier's characters without the NUL, as the S256 method requires;
    // the server computes it over the same text.
    if (!GenerateVerifier(verifier, KYT_OAUTH_CODE_VERIFIER_LENGTH) ||
        !kyt_Digest(KYT_DIGEST_SHA256, verifier, KYT_OAUTH_CODE_VERIFIER_LENGTH, digest)) {
        KytOAuthJwt_Free(assertion);
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(client->lock);
        // The field has the same size as the local buffer, so the NUL is copied too. The client's
        // destructor clears this copy.
        std::memcpy(client->codeVerifier, verifier, sizeof(verifier));
    }
    const std::string challenge = Base64Url(digest, sizeof(digest));
    const char* assertionText = KytOAuthJwt_GetRaw(assertion);
    Request authorize{"AuthorizeService", {}, false, std::nullopt, {}, nullptr};
    authorize.url = Format("%s?code_challenge=%s&code_challenge_method=%s&is_service=%s&scope=%s&client_id=%s"
                           "&response_type=%s&assertion=%s",
                           endpoint.c_str(), FormValue(challenge).c_str(), "S256", "true", FormValue(scope).c_str(),
                           FormValue(clientId).c_str(), "code", FormValue(assertionText ? assertionText : "").c_str());
    // Freed only after the URL is built, because the assertion text is read from this holder.
    KytOAuthJwt_Free(assertion);
    if (!Fits(authorize.call, "URL", authorize.url, kServiceUrlLimit)) {
        mbedtls_platform_zeroize(verifier, sizeof(verifier));
        return -1;
    }
    static const long accepted200[] = {200, 0};
    authorize.accepted = accepted200;
    Reply reply = Exchange(authorize, client->stop);
    std::string code;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (reply.accepted)
            client->serviceAuthorization = ParseObject(reply.body);
        // A refused reply gives no value here and leaves the earlier serviceAuthorization as it
        // was. The pointer leads into that document, so the code is copied before the lock is
        // released.
        const std::string* value = reply.accepted ? StringField(client->serviceAuthorization, "auth_code") : nullptr;
        if (value)
            code = *value;
    }
    // Covers a refused exchange, a body that is no JSON object, and a missing or empty
    // "auth_code".
    if (code.empty()) {
        mbedtls_platform_zeroize(verifier, sizeof(verifier));
        return -1;
    }

    Request login{"LoginService", Format("%s/%s", baseUrl.c_str(), "auth/token"), true, std::nullopt, {kFormType},
                  nullptr};
    login.body = Format("grant_type=%s&client_id=%s&code=%s&code_verifier=%s", "authorization_code",
                        FormValue(clientId).c_str(), FormValue(code).c_str(), FormValue(verifier).c_str());
    // The body is complete, so the local verifier is cleared here once for all the returns that
    // follow.
    mbedtls_platform_zeroize(verifier, sizeof(verifier));
    if (!Fits(login.call, "URL", login.url, kUrlLimit) || !Fits(login.call, "Body", *login.body, kLoginBodyLimit))
        return -1;
    // An OAuth token endpoint reports its errors with status 400 and a JSON body. Accepting it
    // lets the "error" and "error_description" fields reach the log below.
    static const long accepted200or400[] = {200, 400, 0};
    login.accepted = accepted200or400;
    reply = Exchange(login, client->stop);
    if (!reply.accepted)
        return -1;
    // Held to the end, because token points into serviceTokenReply and the service token is
    // replaced below.
    std::lock_guard<std::mutex> guard(client->lock);
    client->serviceTokenReply = ParseObject(reply.body);
    const std::string* token = StringField(client->serviceTokenReply, "access_token");
    if (!token) {
        KYT_LOG_D(TAG, "Service can't get an access token. Error: %s - Error description: %s",
                  StringOr(client->serviceTokenReply, "error", "unknown").c_str(),
                  StringOr(client->serviceTokenReply, "error_description", "unknown").c_str());
        return -1;
    }
    KytOAuthJwt* holder = KytOAuthJwt_New();
    if (!holder || KytOAuthJwt_Load(holder, token->c_str()) != 1) {
        KYT_LOG_D(TAG, "The service access token does not read as a JWT");
        KytOAuthJwt_Free(holder);
        return -1;
    }
    // The old token is freed only once the new one has loaded, so a bad reply does not cost the
    // client a token it already has.
    KytOAuthJwt_Free(client->serviceToken);
    client->serviceToken = holder;
    return 1;
}

// Sets the certificate folder to <data folder>/sarvo/<host of the base URL>, creates it when
// needed and gives the certificate set its paths. Each host thus has its own folder. The other
// certificate steps depend on these paths, so this runs first.
int KytOAuthClient_InitCertificatePath(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::string baseUrl;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->baseUrl)
            baseUrl = *client->baseUrl;
    }
    KytUrl url{};
    std::string host;
    if (!baseUrl.empty() && KytUrl_Split(baseUrl.c_str(), &url, 0) == 1 && url.host)
        host = url.host;
    // Reached on each path: the zero-initialised structure lets it be freed even when no split
    // took place.
    KytUrl_Free(&url);
    // The host becomes a single folder name, so an empty one, "." or "..", and any with a slash or
    // backslash are refused; otherwise the path could lead out of the sarvo folder.
    const bool safeHost = !host.empty() && host != "." && host != ".." && host.find('/') == std::string::npos &&
                          host.find('\\') == std::string::npos;
    const std::string uniqueId = ClientUniqueId();
    const std::string data = DataFolder();
    if (!safeHost || uniqueId.empty() || data.empty()) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetOAuthPath failure: %d", -1);
        return -1;
    }
    const std::string sarvo = data + "/sarvo";
    const std::string folder = sarvo + "/" + host;
    // Uses >= because the NUL needs a place too: 511 characters are the most that fit the 512
    // bytes.
    if (folder.size() >= kFolderSize) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetOAuthPath failure: %d", -1);
        return -1;
    }
    // The service key lives here: the folders are the user's alone.
    const uint32_t mode = 0700;
    // The parent comes first, so that it also gets the restricted mode when it is new.
    for (const std::string& path : {sarvo, folder}) {
        if (!KytFile_Exists(path.c_str()) && !PathMakePathX(path.c_str(), &mode))
            return -1;
    }
    std::lock_guard<std::mutex> guard(client->lock);
    std::memcpy(client->certFolder, folder.c_str(), folder.size() + 1);
    return KytCertData_InitPaths(client->certs, client->certFolder, uniqueId.c_str()) ? 1 : -1;
}

// Downloads the CA chain and stores it when it differs from the one held. *changed tells the
// caller about the difference; it is false after a failed download, and stays true when the new
// chain could not be saved, although the result is then -1.
int KytOAuthClient_GetCaChain(KytOAuthClient* client, bool* changed)
{
    if (!client || !changed)
        return -1;
    *changed = false;
    Request request{"GetCaChain", {}, false, std::nullopt, {}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl)
            return -1;
        request.url = Format("%s/%s", client->baseUrl->c_str(), "pki/chain");
    }
    if (!Fits(request.call, "URL", request.url, kUrlLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    const std::string chain = reply.body.c_str(); // the text up to a NUL, as a zero-terminated reply reads
    // An empty or blank reply must not replace the stored chain.
    if (IsBlank(chain))
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    if (KytCertData_CompareCaChain(client->certs, chain.c_str()) != 0) {
        *changed = true;
        if (!KytCertData_SaveChainFile(client->certs, chain.c_str()))
            return -1;
    }
    return 1;
}

// Sends a certificate signing request for uniqueId, authorised by the access token, and saves the
// certificate from the reply to its file. It does not load that certificate; LoadStoredCertificate
// does so afterwards.
int KytOAuthClient_RequestServiceCertificate(KytOAuthClient* client, const char* uniqueId)
{
    if (!client || !uniqueId || !*uniqueId)
        return -1;
    const char* token = KytOAuthClient_GetAccessToken(client, true);
    if (!token)
        return -1;
    Request request{"RequestServiceCertificate", {}, true, std::nullopt, {kJsonType}, nullptr};
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (!client->baseUrl || !client->clientId)
            return -1;
        char* csr = KytCertData_GetCsr(client->certs, uniqueId, true);
        if (!csr)
            return -1;
        Json body = {
            {"client_id", *client->clientId}, {"app_id", "drex-unattended"}, {"unique_id", uniqueId}, {"csr", csr}};
        // The JSON document has its own copy of the text, so the CSR can go before the request is
        // sent.
        std::free(csr);
        request.url = Format("%s/%s", client->baseUrl->c_str(), "service");
        // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would
        // throw an exception instead.
        request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    request.headers.push_back(Format("Authorization: %s %s", "Bearer", token));
    // headers[1] is the Authorization line, since kJsonType already stands at index 0.
    if (!Fits(request.call, "URL", request.url, kUrlLimit) ||
        !Fits(request.call, "Body", *request.body, kJsonBodyLimit) ||
        !Fits(request.call, "Authorization header", request.headers[1], kHeaderLimit))
        return -1;
    static const long accepted[] = {200, 0};
    request.accepted = accepted;
    Reply reply = Exchange(request, client->stop);
    if (!reply.accepted)
        return -1;
    const std::optional<Json> document = ParseObject(reply.body);
    // Points into the local document, which therefore has to live until the certificate is saved.
    const std::string* certificate = StringField(document, "certificate");
    if (!certificate || certificate->empty())
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCertData_SaveCrtFile(client->certs, certificate->c_str()) ? 1 : -1;
}

namespace {

// The stored certificate checked against the stored chain, kept as the set's certificate; 1 or -1.
int LoadStoredCertificate(KytOAuthClient* client, const std::string& uniqueId)
{
    std::lock_guard<std::mutex> guard(client->lock);
    KytCert* trust = KytCertData_GetTrustCa(client->certs);
    if (!trust) {
        KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
        return -1;
    }
    KytCert* loaded = KytCertData_CertificateLoad(client->certs, trust, uniqueId.c_str(), false, nullptr);
    KytCert_Free(trust);
    if (!loaded) {
        KYT_LOG_D(TAG, "Certificate can't be loaded.");
        return -1;
    }
    const bool kept = KytCertData_SetServerCert(client->certs, loaded) != nullptr;
    // Released whether or not the set took the certificate; loaded is not used beyond this point.
    KytCert_Free(loaded);
    return kept ? 1 : -1;
}

} // namespace

// Obtains a new certificate from the server. The order matters: the paths must exist before the
// chain is saved, and the chain must be there before the certificate is checked against it.
int KytOAuthClient_CertificateCreate(KytOAuthClient* client)
{
    if (!client)
        return -1;
    int status = KytOAuthClient_InitCertificatePath(client);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_InitCertPath failure: %d", status);
        return status;
    }
    bool changed = false;
    status = KytOAuthClient_GetCaChain(client, &changed);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetCaChain failure: %d", status);
        return status;
    }
    {
        // Tries the stored chain before a certificate is requested, so that an unusable one fails
        // without troubling the server. The block ends the lock, which the request takes again.
        std::lock_guard<std::mutex> guard(client->lock);
        KytCert* trust = KytCertData_GetTrustCa(client->certs);
        if (!trust) {
            KYT_LOG_W(TAG, "KytCertData_GetTrustCa failed");
            return -1;
        }
        KytCert_Free(trust);
    }
    const std::string uniqueId = ClientUniqueId();
    status = KytOAuthClient_RequestServiceCertificate(client, uniqueId.c_str());
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_RequestServiceCertificate failure: %d", status);
        return status;
    }
    return LoadStoredCertificate(client, uniqueId);
}

// Uses the certificate already on disk, after refreshing the chain, and does not ask for a new
// one.
int KytOAuthClient_CertificateLoad(KytOAuthClient* client)
{
    if (!client)
        return -1;
    int status = KytOAuthClient_InitCertificatePath(client);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_InitCertPath failure: %d", status);
        return status;
    }
    bool changed = false;
    status = KytOAuthClient_GetCaChain(client, &changed);
    if (status != 1) {
        KYT_LOG_W(TAG, "KytOAuthClient_GetCaChain failure: %d", status);
        return status;
    }
    // A chain that differs from the one held ends the load before the stored certificate is looked
    // at.
    if (changed)
        return -1;
    return LoadStoredCertificate(client, ClientUniqueId());
}

int KytOAuthClient_CertificateDelete(KytOAuthClient* client)
{
    if (!client)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    return KytCertData_CertificateDelete(client->certs);
}

// Builds the assertion that proves possession of the certificate's key: an RS256 JWT naming the
// certificate by thumbprint. On success the caller owns *token and frees it with KytOAuthJwt_Free;
// on failure it is NULL, unless token itself was NULL.
int KytOAuthClient_BuildJWT(KytOAuthClient* client, KytOAuthJwt** token)
{
    if (!client || !token)
        return -1;
    *token = nullptr;
    const std::string uniqueId = ClientUniqueId();
    // Held through the signing, since the certificate data and the key path come from the set that
    // this lock guards.
    std::lock_guard<std::mutex> guard(client->lock);
    const KytCert* certificate = KytCertData_GetServerCertificate(client->certs);
    const uint8_t* der = nullptr;
    const size_t derLength = certificate ? KytCert_GetRawData(certificate, &der) : 0;
    const char* keyFile = KytCertData_GetKeyFilePath(client->certs);
    if (!derLength || !keyFile || !*keyFile || !client->baseUrl || !client->scope || uniqueId.empty())
        return -1;
    // "x5t" is by definition the SHA-1 thumbprint of the DER certificate, hence 20 bytes.
    uint8_t thumbprint[20];
    if (!kyt_Digest(KYT_DIGEST_SHA1, der, derLength, thumbprint))
        return -1;
    const Json header = {{"alg", "RS256"},
                         {"typ", "JWT"},
                         {"kid", "pub_rsa_" + uniqueId},
                         {"x5t", Base64Url(thumbprint, sizeof(thumbprint))}};
    const uint64_t now = KytUnixTime_Get();
    // The broker is both issuer and audience. With now at 1700000000, "exp" becomes 1700000060.
    const Json payload = {
        {"iss", *client->baseUrl},         {"aud", *client->baseUrl}, {"sub", uniqueId}, {"uid", uniqueId},
        {"scope", *client->scope},         {"permission", ""},        {"usr", "sarvo"},  {"iat", now},
        {"exp", now + kAssertionLifetimeS}};
    KytOAuthJwt* holder = KytOAuthJwt_New();
    const auto dump = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // Signing comes last because the signature covers header and payload; the chain stops at the
    // first step that fails.
    if (!holder || KytOAuthJwt_SetHeader(holder, dump(header).c_str()) != 1 ||
        KytOAuthJwt_SetPayload(holder, dump(payload).c_str()) != 1 || KytOAuthJwt_SignJwt(holder, keyFile) != 1) {
        KytOAuthJwt_Free(holder);
        return -1;
    }
    *token = holder;
    return 1;
}
