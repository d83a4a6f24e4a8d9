/*
 * Runs one end of an authentication exchange as a state machine, with the viewer and the sharer
 * taking different paths through the same object. A begin step drops the old method object,
 * obtains credentials or lets a begin callback take over, and enters the running state. Each
 * received data message then goes through KytAuth_Authenticate, which finds the method by type in
 * a table and calls its step, and any output is framed and passed to the "Write" callback. Type
 * lists, flags and texts must be set before the method object is built, because building reads
 * them.
 */
#include "auth/auth.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "auth/pfp.h"
#include "auth/srp.h"
#include "core/proto.h"
#include "srd/srd.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytAuth";
constexpr const char* DEFAULT_IDENTITY = "drex"; // the SRP identity when no user name is set
constexpr uint32_t DEFAULT_MAX_ATTEMPTS = 3;
constexpr size_t MESSAGE_CAPACITY = 256;

// Indexes into both CALLBACKS and KytAuth::callbacks, so the order here must match the order of
// the table below. A new callback needs its entry at the same position in both, before CB_COUNT.
enum CallbackIndex {
    CB_STATE_TRANSITION,
    CB_CLIENT_BEGIN,
    CB_SERVER_BEGIN,
    CB_SERVER_AUTHENTICATING,
    CB_SUCCESS,
    CB_FAILURE,
    CB_WRITE,
    CB_CREDENTIALS,
    CB_SERVER_AUTH_SUCCESS,
    CB_COUNT,
};

const KytCallback CALLBACKS[CB_COUNT + 1] = {
    KytCallback_Declare<KytAuthStateTransitionFn>("OnStateTransition"),
    KytCallback_Declare<KytAuthEventFn>("OnClientBegin"),
    KytCallback_Declare<KytAuthEventFn>("OnServerBegin"),
    KytCallback_Declare<KytAuthEventFn>("OnServerAuthenticating"),
    KytCallback_Declare<KytAuthVerdictFn>("OnSuccess"),
    KytCallback_Declare<KytAuthVerdictFn>("OnFailure"),
    KytCallback_Declare<KytAuthWriteFn>("Write"),
    KytCallback_Declare<KytAuthCredentialsFn>("Credentials"),
    KytCallback_Declare<KytAuthEventFn>("OnServerAuthSuccess"),
    {nullptr, nullptr, nullptr},
};

// A type list with one byte per type. The count stays at or below KYT_AUTH_MAX_TYPES, because
// StoreList cuts longer input, and the common list can't outgrow the local list it is filtered
// from.
struct TypeList {
    uint32_t count;
    uint8_t types[KYT_AUTH_MAX_TYPES + 1];
};

// Replaces an owned text with a copy (NULL clears); the old one is wiped first, as it may be a password.
bool ReplaceText(char** slot, const char* text)
{
    // The copy is made before the old text is touched. A failed allocation therefore leaves the
    // slot as it was, and text may even point into the slot being replaced.
    char* copy = nullptr;
    if (text) {
        const size_t n = std::strlen(text);
        copy = static_cast<char*>(std::malloc(n + 1));
        if (!copy)
            return false;
        std::memcpy(copy, text, n + 1);
    }
    if (*slot) {
        // The platform helper is used because a plain memset just before free may be dropped by
        // the optimiser. It wipes the characters up to the terminator.
        mbedtls_platform_zeroize(*slot, std::strlen(*slot));
        std::free(*slot);
    }
    *slot = copy;
    return true;
}

} // namespace

// State of one end, shared by all steps below. The three texts are owned heap copies changed
// through ReplaceText. Of the four method pointers, the one matching type and side is set by
// KytAuth_Init, and KytAuth_Uninit releases them all.
struct KytAuth {
    bool server;
    // Set once KytAuth_Init has succeeded and cleared by KytAuth_Uninit. While it is set,
    // KytAuth_Init returns at once and builds nothing.
    bool initialised;
    KytAuthState state;
    KytCallback callbacks[CB_COUNT + 1];
    char* username;
    char* password;
    // When present, the viewer's SRD exchange asks for a password change instead of a plain logon.
    // The credentials record has no such field, so this comes only from KytAuth_SetNewPassword.
    char* newPassword;
    uint32_t type;
    // Derived from local and remote by RecomputeCommon and never set directly. KytAuth_IsSupported
    // looks only here.
    TypeList common;
    TypeList local;
    TypeList remote;
    bool rememberPassword;
    bool automaticLogin;
    // Bit 0 selects the extended SRP variant. BuildSrp reads it when it creates the object, so a
    // later change has no effect until the object is rebuilt.
    uint32_t srpExtension;
    uint32_t localFlags;
    uint32_t remoteFlags;
    KytStatus status;
    // Starts true and is only ever cleared. It goes out as the retry flag of a failure message,
    // and on the sharer it also decides whether a data message may start a new attempt after a
    // failure.
    bool retry;
    // Failed method steps, counted in KytAuth_Authenticate. Neither a begin step nor
    // KytAuth_Uninit resets it, so it adds up over retries until KytAuth_SetNumAttempts is called.
    uint32_t attempts;
    uint32_t maxAttempts;
    KytPfp* pfp;
    KytSrd* srd;
    KytSrpClient* srpClient;
    KytSrpServer* srpServer;
};

namespace {

const KytCallback& Callback(const KytAuth* auth, CallbackIndex index)
{
    return auth->callbacks[index];
}

bool IsRegistered(const KytAuth* auth, CallbackIndex index)
{
    return auth->callbacks[index].function != nullptr;
}

// ---- SRD ----
// The adapters between the framework's size_t lengths and the SRD object's interface.

KytSrd* SrdHook_New(bool server)
{
    return KytSrd_New(server, false); // full exchange, not key-only
}

void SrdHook_Free(KytSrd* srd)
{
    KytSrd_Free(srd);
}

int SrdHook_Authenticate(KytSrd* srd, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    // The SRD call takes an int length, so a larger size_t would change value in the cast.
    // Returning before output is written is fine for the caller, since KytAuth_Authenticate has
    // already set it to NULL and 0.
    if (length > static_cast<size_t>(INT_MAX))
        return -1;
    uint32_t produced = 0;
    const int rc = KytSrd_Authenticate(srd, input, static_cast<int>(length), output, &produced);
    *outputLength = produced;
    return rc;
}

// The presence of a new password, not a separate flag, decides between a change request and a
// logon.
int SrdHook_SetCredentials(KytSrd* srd, const char* username, const char* password, const char* newPassword)
{
    return newPassword ? KytSrd_SetChangeCredentials(srd, username, password, newPassword, 0)
                       : KytSrd_SetCredentials(srd, username, password);
}

// The sharer's logon check once the exchange is complete: 0 accepts the account.
int SrdHook_CheckLogon(KytSrd* srd)
{
    return KytSrd_IsChangeBlob(srd) ? KytSrd_OnChangePassword(srd, KytSrd_GetUsername(srd), KytSrd_GetPassword(srd),
                                                              KytSrd_GetNewPassword(srd))
                                    : KytSrd_OnLogon(srd, KytSrd_GetUsername(srd), KytSrd_GetPassword(srd));
}

KytStatus SrdHook_GetAuthFailureStatus(KytSrd* srd)
{
    return KytSrd_GetAuthFailureStatus(srd);
}

// ---- Methods ----
// One entry per authentication type that has a method: how its object is built for the side and one step.
// NTLM and None have none: their objects are never built and every step fails.
struct AuthMethod {
    uint32_t type;
    int (*build)(KytAuth* auth); // 1, or -1 when the object cannot be built
    int (*step)(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength);
    // The viewer's part ends with its first message and the sharer's verdict alone decides (nothing is proved to
    // the viewer): a success message is taken while the viewer's exchange still runs.
    bool verdictOnly;
};

int BuildPfp(KytAuth* auth)
{
    auth->pfp = KytPfp_New(auth->server);
    return auth->pfp ? 1 : -1;
}

int StepPfp(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    return auth->pfp ? KytPfp_Authenticate(auth->pfp, input, length, output, outputLength) : -1;
}

// Creates the SRP object for this side. When its init fails, the object is freed and the pointer
// reset, so that StepSrp sees NULL and fails instead of stepping a half-built object. The sharer
// gets no credentials here, as it learns the identity only from the viewer's message.
int BuildSrp(KytAuth* auth)
{
    const bool extended = (auth->srpExtension & 1) != 0;
    if (auth->server) {
        auth->srpServer = KytSrpServer_New();
        if (!auth->srpServer)
            return -1;
        if (KytSrpServer_Init(auth->srpServer, extended) < 1) {
            KytSrpServer_Free(auth->srpServer);
            auth->srpServer = nullptr;
            return -1;
        }
        return 1;
    }
    auth->srpClient = KytSrpClient_New();
    if (!auth->srpClient)
        return -1;
    const char* identity = auth->username ? auth->username : DEFAULT_IDENTITY;
    if (KytSrpClient_Init(auth->srpClient, extended, identity, auth->password) < 1) {
        KytSrpClient_Free(auth->srpClient);
        auth->srpClient = nullptr;
        return -1;
    }
    return 1;
}

// One SRP step. The viewer passes straight through, while the sharer first supplies the
// credentials at the point where KytSrpServer_Configure reports that they are needed.
int StepSrp(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!auth->server)
        return auth->srpClient ? KytSrpClient_Authenticate(auth->srpClient, input, length, output, outputLength) : -1;
    if (!auth->srpServer)
        return -1;
    // Before the first step: the viewer's identity is known, the owner names the password for it.
    if (KytSrpServer_Configure(auth->srpServer, input, length) > 0) {
        if (IsRegistered(auth, CB_SERVER_AUTHENTICATING)) {
            // The viewer's identity is stored before the callback runs, so the callback can read
            // it with KytAuth_GetUsername and answer with KytAuth_SetPassword. The call after this
            // block then picks up whatever is stored. Without the callback, the name and password
            // already held are used.
            if (!ReplaceText(&auth->username, KytSrpServer_GetUsername(auth->srpServer)))
                return -1;
            KytCallback_Call<KytAuthEventFn>(Callback(auth, CB_SERVER_AUTHENTICATING), 0, auth);
        }
        KytSrpServer_SetCredentials(auth->srpServer, auth->username, auth->password);
    }
    return KytSrpServer_Authenticate(auth->srpServer, input, length, output, outputLength);
}

// Only the viewer has credentials to hand over at this point, so its texts must be stored before
// KytAuth_Init is called. The sharer gets the name and password out of the exchange itself.
int BuildSrd(KytAuth* auth)
{
    auth->srd = SrdHook_New(auth->server);
    if (!auth->srd)
        return -1;
    if (!auth->server)
        SrdHook_SetCredentials(auth->srd, auth->username, auth->password, auth->newPassword);
    return 1;
}

int StepSrd(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!auth->srd)
        return -1;
    // A result of 0 means that the exchange is complete, which for the sharer is not yet
    // acceptance. The account check runs only then, and a refusal becomes -1, so it takes the same
    // failure path as a broken exchange.
    int result = SrdHook_Authenticate(auth->srd, input, length, output, outputLength);
    if (auth->server && result == 0)
        result = SrdHook_CheckLogon(auth->srd) == 0 ? 0 : -1;
    return result;
}

const AuthMethod METHODS[] = {
    {KYT_AUTH_TYPE_PFP, BuildPfp, StepPfp, true},
    {KYT_AUTH_TYPE_SRP, BuildSrp, StepSrp, false},
    {KYT_AUTH_TYPE_SRD, BuildSrd, StepSrd, false},
};

// Returns NULL for types without a table entry. KytAuth_Authenticate turns that into a failed
// step, while KytAuth_Init treats it as nothing to build.
const AuthMethod* FindMethod(uint32_t type)
{
    for (const AuthMethod& method : METHODS) {
        if (method.type == type)
            return &method;
    }
    return nullptr;
}

// ---- Sending ----

int WriteBody(KytStream* s, const void* message)
{
    return KytProto_WriteAuthenticateMsg(s, static_cast<const KytProtoAuthenticateMsg*>(message));
}

// Frames the payload and hands it to "Write": its result, 0 when nobody takes it, -1 when it cannot be framed.
int SendMsg(KytAuth* auth, const KytProtoAuthenticateMsg* msg)
{
    KytStream* s = KytStream_New(nullptr, MESSAGE_CAPACITY, true);
    if (!s)
        return -1;
    KytProtoHeader header{};
    int result = KytProto_WriteMsg(s, &header, KYT_AUTHENTICATE_MSG, 0, WriteBody, msg);
    if (result == 1) {
        result = KytCallback_Call<KytAuthWriteFn>(Callback(auth, CB_WRITE), 0, auth,
                                                  static_cast<const uint8_t*>(header.message),
                                                  static_cast<size_t>(header.messageLength));
    }
    KytStream_Free(s);
    return result;
}

int SendData(KytAuth* auth, const uint8_t* data, size_t length)
{
    // The length field of a data message has 16 bits. 65535 bytes still fit, while 65536 would be
    // cast to 0 and announce an empty message.
    if (length > UINT16_MAX) {
        KYT_LOG_W(TAG, "method message of %zu bytes does not fit a data message", length);
        return -1;
    }
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_DATA;
    msg.authType = static_cast<uint8_t>(auth->type);
    msg.dataFlags = 0;
    msg.data.length = static_cast<uint16_t>(length);
    // The message struct is also used for receiving and so holds a non-const pointer. The buffer
    // still belongs to the caller, which frees it after sending.
    msg.data.data = const_cast<uint8_t*>(data);
    return SendMsg(auth, &msg);
}

int SendSuccess(KytAuth* auth)
{
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_SUCCESS;
    return SendMsg(auth, &msg);
}

int SendFailure(KytAuth* auth, KytStatus status)
{
    KytProtoAuthenticateMsg msg{};
    msg.subtype = KYT_AUTHENTICATE_FAILURE;
    // The retry flag is read at the moment of sending, so a caller that wants to rule out another
    // attempt must clear auth->retry before calling this.
    msg.flags = auth->retry ? KYT_AUTHENTICATE_FLAG_RETRY : 0;
    msg.status = status;
    return SendMsg(auth, &msg);
}

// ---- Begin steps ----

void RecomputeCommon(KytAuth* auth)
{
    auth->common.count = 0;
    for (uint32_t i = 0; i < auth->local.count; ++i) {
        const uint8_t type = auth->local.types[i];
        if (KytAuth_IsTypeInList(auth->remote.types, auth->remote.count, type))
            auth->common.types[auth->common.count++] = type;
    }
}

// The credentials path of the begin steps: the record, the chosen type, the texts and the method object.
int CredentialsSetUp(KytAuth* auth)
{
    // Zeroed, so without a callback choice is 0 and both texts are empty. In that case the type
    // stays as it was and the stored name and password are cleared below.
    auto* record = static_cast<KytAuthCredentials*>(std::calloc(1, sizeof(KytAuthCredentials)));
    if (!record)
        return -1;
    if (KytAuth_IsSupported(auth, KYT_AUTH_TYPE_PFP))
        record->offered |= KYT_AUTH_CREDENTIALS_PFP;
    if (KytAuth_IsSupported(auth, KYT_AUTH_TYPE_SRP))
        record->offered |= KYT_AUTH_CREDENTIALS_SRP;
    if (KytAuth_IsSupported(auth, KYT_AUTH_TYPE_SRD))
        record->offered |= KYT_AUTH_CREDENTIALS_SRD;
    int result = 1;
    if (IsRegistered(auth, CB_CREDENTIALS))
        result = KytCallback_Call<KytAuthCredentialsFn>(Callback(auth, CB_CREDENTIALS), 0, auth, record);
    if (result >= 1) {
        // The record numbers its choices differently from the types: choice 4 is SRD, whose type
        // is 8. A choice of 0, an unknown one or one outside the common list leaves auth->type
        // unchanged.
        const uint32_t chosen = record->choice == KYT_AUTH_CREDENTIALS_PFP   ? KYT_AUTH_TYPE_PFP
                                : record->choice == KYT_AUTH_CREDENTIALS_SRP ? KYT_AUTH_TYPE_SRP
                                : record->choice == KYT_AUTH_CREDENTIALS_SRD ? KYT_AUTH_TYPE_SRD
                                                                             : KYT_AUTH_TYPE_NONE;
        if (chosen != KYT_AUTH_TYPE_NONE && KytAuth_IsSupported(auth, chosen))
            auth->type = chosen;
        // The callback may leave the texts unterminated; an empty text counts as none.
        record->username[sizeof(record->username) - 1] = '\0';
        record->password[sizeof(record->password) - 1] = '\0';
        if (!ReplaceText(&auth->username, record->username[0] ? record->username : nullptr) ||
            !ReplaceText(&auth->password, record->password[0] ? record->password : nullptr))
            result = -1;
        else
            KytAuth_Init(auth);
    } else {
        result = -1;
    }
    // The record holds a plain-text password, so it is wiped on the success and the failure path
    // alike before it is freed.
    mbedtls_platform_zeroize(record, sizeof(*record));
    std::free(record);
    return result;
}

// Starts a viewer attempt and sends its first message. With "OnClientBegin" registered, that
// callback decides whether to go on and has to see to the set-up itself, as CredentialsSetUp is
// then skipped. Otherwise the credentials path does it.
int BeginViewer(KytAuth* auth)
{
    KytAuth_Uninit(auth);
    bool callbackPath = false;
    int result = 1;
    if (IsRegistered(auth, CB_CLIENT_BEGIN)) {
        callbackPath = true;
        result = KytCallback_Call<KytAuthEventFn>(Callback(auth, CB_CLIENT_BEGIN), 0, auth);
        if (result < 0) {
            KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
            return result;
        }
        if (result == 0) {
            KytAuth_TransitionToState(auth, KYT_AUTH_STATE_CANCEL);
            return 0;
        }
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_CONTINUE);
    } else if (CredentialsSetUp(auth) < 1) {
        return -1;
    }

    uint8_t* output = nullptr;
    size_t outputLength = 0;
    // The viewer speaks first, so the method is stepped without input. A step result of 0 means
    // that its part is already over and leads to FINISH, while 1 leaves the exchange running.
    const int step = KytAuth_Authenticate(auth, nullptr, 0, &output, &outputLength);
    KytAuthState end = step == 0 ? KYT_AUTH_STATE_FINISH : KYT_AUTH_STATE_CONTINUE;
    if (step < 0) {
        SendFailure(auth, KSTATUS_AUTH_FAILURE);
        end = KYT_AUTH_STATE_FAILURE;
    } else if (output) {
        const int written = SendData(auth, output, outputLength);
        if (callbackPath)
            result = written;
        if (written < 1)
            end = KYT_AUTH_STATE_FAILURE; // the exchange cannot go on without this message
    }
    KytAuth_TransitionToState(auth, end);
    std::free(output);
    // The callback path reports the result of the write, or the callback's own result when nothing
    // was written. The credentials path returns 1 even if the step failed, and the failure then
    // shows in the state.
    return callbackPath ? result : 1;
}

// Prepares the sharer without stepping the method, which needs the viewer's data first. It is
// reached from KytAuth_Begin and also from RecvDataSharer. A begin callback result of 0 or below
// leaves the state untouched.
int BeginSharer(KytAuth* auth)
{
    KytAuth_Uninit(auth);
    if (IsRegistered(auth, CB_SERVER_BEGIN)) {
        const int result = KytCallback_Call<KytAuthEventFn>(Callback(auth, CB_SERVER_BEGIN), 0, auth);
        if (result > 0)
            KytAuth_TransitionToState(auth, KYT_AUTH_STATE_CONTINUE);
        return result;
    }
    if (CredentialsSetUp(auth) < 1)
        return -1;
    KytAuth_TransitionToState(auth, KYT_AUTH_STATE_CONTINUE);
    return 1;
}

// ---- Received messages ----

int RecvDataSharer(KytAuth* auth, const KytProtoAuthenticateMsg* msg)
{
    // A data message may open an attempt by itself, either the first one or a new one after a
    // failure while retry still holds. The type comes from the message and must be stored before
    // BeginSharer, whose callback or set-up works with it. KytAuth_Authenticate later checks that
    // it is in the common list.
    if (auth->state == KYT_AUTH_STATE_INITIAL || (auth->state == KYT_AUTH_STATE_FAILURE && auth->retry)) {
        auth->type = msg->authType;
        if (BeginSharer(auth) < 1)
            return -1;
    }
    // This also covers an attempt just begun, since a transition callback can veto the move to
    // CONTINUE.
    if (auth->state != KYT_AUTH_STATE_CONTINUE)
        return -1;
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    const int step = KytAuth_Authenticate(auth, msg->data.data, msg->data.length, &output, &outputLength);
    if (step < 0) {
        // The failed step has already been counted by KytAuth_Authenticate. The retry decisions
        // here and for PFP below must come before SendFailure, which copies retry into the
        // message.
        if (auth->attempts > auth->maxAttempts)
            auth->retry = false;
        KytStatus status = KSTATUS_AUTH_FAILURE;
        if (auth->type == KYT_AUTH_TYPE_SRD && auth->srd) {
            // The SRD object may know a more specific reason, such as one from the account check.
            // A status of 0 means that it has none, and the general failure status is kept.
            const KytStatus srdStatus = SrdHook_GetAuthFailureStatus(auth->srd);
            if (srdStatus != 0)
                status = srdStatus;
        }
        if (auth->type == KYT_AUTH_TYPE_PFP)
            auth->retry = false;
        SendFailure(auth, status);
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
    } else {
        bool sent = true;
        if (output && SendData(auth, output, outputLength) < 1)
            sent = false;
        // Success is declared only once it reached the viewer; a message that did not go out fails the attempt.
        if (sent && step == 0 && SendSuccess(auth) < 1)
            sent = false;
        if (!sent)
            KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
        else if (step == 0)
            KytAuth_TransitionToState(auth, KYT_AUTH_STATE_SUCCESS);
    }
    std::free(output);
    // A failed step still returns 1, because the message itself was handled. The outcome is found
    // in the state.
    return 1;
}

// Steps the viewer's method with the sharer's data. Pending output must go out before FINISH is
// entered, so a failed write fails the attempt even when the method itself ended with 0. FINISH is
// not success yet: RecvSuccessViewer still waits for the verdict.
int RecvDataViewer(KytAuth* auth, const KytProtoAuthenticateMsg* msg)
{
    if (auth->state != KYT_AUTH_STATE_CONTINUE)
        return -1;
    uint8_t* output = nullptr;
    size_t outputLength = 0;
    const int step = KytAuth_Authenticate(auth, msg->data.data, msg->data.length, &output, &outputLength);
    if (step < 0) {
        if (auth->type == KYT_AUTH_TYPE_PFP)
            auth->retry = false;
        SendFailure(auth, KSTATUS_AUTH_FAILURE);
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
    } else if (output && SendData(auth, output, outputLength) < 1) {
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
    } else if (step == 0) {
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FINISH);
    }
    std::free(output);
    return 1;
}

// The viewer takes the sharer's success only when its own method has finished (for SRP: the sharer proved that it
// knows the password with a verified H(A, M, K)); a sharer cannot skip that proof with a bare success message.
int RecvSuccessViewer(KytAuth* auth, const KytProtoAuthenticateMsg* msg)
{
    const AuthMethod* method = FindMethod(auth->type);
    // SRP and SRD must have reached FINISH. PFP is marked verdictOnly, so for it CONTINUE is
    // enough.
    const bool finished = auth->state == KYT_AUTH_STATE_FINISH ||
                          (auth->state == KYT_AUTH_STATE_CONTINUE && method && method->verdictOnly);
    if (!finished) {
        KYT_LOG_W(TAG, "success from the sharer before the %s exchange finished: refused",
                  KytAuth_GetTypeName(auth->type));
        // Cleared before SendFailure, so the sharer is told that no retry follows. The status is
        // set by hand because no failure message arrived to supply one.
        auth->retry = false;
        auth->status = KSTATUS_AUTH_FAILURE;
        SendFailure(auth, KSTATUS_AUTH_FAILURE);
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
        return -1;
    }
    KytAuth_TransitionToState(auth, KYT_AUTH_STATE_SUCCESS);
    return KytCallback_Call<KytAuthVerdictFn>(Callback(auth, CB_SUCCESS), 1, auth, msg);
}

} // namespace

KytAuth* KytAuth_New(bool server)
{
    // Value initialisation zeroes every field, so pointers start as NULL and lists as empty. Only
    // the defaults that differ from zero are set below.
    auto* auth = new (std::nothrow) KytAuth{};
    if (!auth)
        return nullptr;
    auth->server = server;
    auth->state = KYT_AUTH_STATE_INITIAL;
    KytCallback_Init(auth->callbacks, CALLBACKS);
    auth->type = KYT_AUTH_TYPE_SRP;
    auth->retry = true;
    auth->maxAttempts = DEFAULT_MAX_ATTEMPTS;
    return auth;
}

void KytAuth_Free(KytAuth* auth)
{
    if (!auth)
        return;
    KytAuth_Uninit(auth);
    ReplaceText(&auth->username, nullptr);
    ReplaceText(&auth->password, nullptr);
    ReplaceText(&auth->newPassword, nullptr);
    delete auth;
}

bool KytAuth_RegisterCallback(KytAuth* auth, const char* name, KytCallbackFunction function, void* context)
{
    return auth && KytCallback_Register(auth->callbacks, name, function, context);
}

int KytAuth_Begin(KytAuth* auth)
{
    if (!auth)
        return -1;
    return auth->server ? BeginSharer(auth) : BeginViewer(auth);
}

// Reads one message and routes it by subtype and side. A success message is refused by the sharer,
// since only the sharer gives verdicts. Subtypes not listed are passed over and return 1.
int KytAuth_RecvMsg(KytAuth* auth, KytStream* s)
{
    if (!auth || !s)
        return -1;
    KytProtoAuthenticateMsg msg{};
    if (KytProto_ReadAuthenticateMsg(s, &msg) != 1)
        return -1;
    int result = 1;
    switch (msg.subtype) {
    case KYT_AUTHENTICATE_DATA:
        result = auth->server ? RecvDataSharer(auth, &msg) : RecvDataViewer(auth, &msg);
        // The payload is released here once the handler has returned, so the handlers only borrow
        // it.
        KytProto_FreeBuffer(&msg.data);
        break;
    case KYT_AUTHENTICATE_SUCCESS:
        result = auth->server ? -1 : RecvSuccessViewer(auth, &msg);
        break;
    case KYT_AUTHENTICATE_FAILURE:
        // The status is stored before the transition so that a transition callback can read it.
        // "OnFailure" comes last and finds both status and retry up to date.
        auth->status = msg.status;
        KytAuth_TransitionToState(auth, KYT_AUTH_STATE_FAILURE);
        if (!(msg.flags & KYT_AUTHENTICATE_FLAG_RETRY))
            auth->retry = false;
        result = KytCallback_Call<KytAuthVerdictFn>(Callback(auth, CB_FAILURE), 1, auth,
                                                    static_cast<const KytProtoAuthenticateMsg*>(&msg));
        break;
    default:
        break;
    }
    return result;
}

// The single entry to the methods, which brings their results down to -1, 0 or 1. On failure it
// frees any partial output and resets it to NULL and 0, so callers can free the output
// unconditionally. Calls rejected for NULL arguments don't count as attempts.
int KytAuth_Authenticate(KytAuth* auth, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!auth || !output || !outputLength)
        return -1;
    *output = nullptr;
    *outputLength = 0;
    const AuthMethod* method = FindMethod(auth->type);
    int result = -1;
    // The sharer's type may come from the viewer's message, so it must be in the common list
    // before its step is run. The viewer's type is not checked here.
    if (method && (!auth->server || KytAuth_IsSupported(auth, auth->type)))
        result = method->step(auth, input, length, output, outputLength);
    if (result < 0) {
        result = -1;
        std::free(*output);
        *output = nullptr;
        *outputLength = 0;
        ++auth->attempts;
    } else if (result > 1) {
        result = 1;
    }
    // For SRD this runs after the account check has passed, and for all methods before the success
    // message is sent.
    if (auth->server && result == 0)
        KytCallback_Call<KytAuthEventFn>(Callback(auth, CB_SERVER_AUTH_SUCCESS), 0, auth);
    return result;
}

// Does nothing while an object is already built, so a changed type or text takes effect only after
// KytAuth_Uninit. A type without a method still counts as initialised, but its steps fail.
int KytAuth_Init(KytAuth* auth)
{
    if (!auth)
        return -1;
    if (auth->initialised)
        return 1;
    const AuthMethod* method = FindMethod(auth->type);
    if (method && method->build(auth) < 1)
        return -1;
    auth->initialised = true;
    return 1;
}

// Releases the method objects but keeps texts, type, retry and the attempt count, which lets a
// begin step use it to start over. Pointers are reset, so calling it twice does no harm.
void KytAuth_Uninit(KytAuth* auth)
{
    if (!auth)
        return;
    if (auth->srpClient) {
        KytSrpClient_Free(auth->srpClient);
        auth->srpClient = nullptr;
    }
    if (auth->srpServer) {
        KytSrpServer_Free(auth->srpServer);
        auth->srpServer = nullptr;
    }
    if (auth->pfp) {
        KytPfp_Free(auth->pfp);
        auth->pfp = nullptr;
    }
    if (auth->srd) {
        SrdHook_Free(auth->srd);
        auth->srd = nullptr;
    }
    auth->initialised = false;
}

// The callback runs while auth->state still holds the old state. A result below 1 keeps that
// state, and the begin and receive steps carry on without looking at the result.
int KytAuth_TransitionToState(KytAuth* auth, KytAuthState state)
{
    if (!auth)
        return -1;
    KYT_LOG_D(TAG, "TransitionToState: %s -> %s", KytAuth_GetStateName(auth->state), KytAuth_GetStateName(state));
    if (IsRegistered(auth, CB_STATE_TRANSITION)) {
        const int result = KytCallback_Call<KytAuthStateTransitionFn>(Callback(auth, CB_STATE_TRANSITION), 1, auth,
                                                                      auth->state, state);
        if (result < 1)
            return result;
    }
    auth->state = state;
    return 1;
}

static bool StoreList(KytAuth* auth, TypeList* list, const uint8_t* types, size_t count)
{
    if (!auth || (!types && count))
        return false;
    // Longer input is cut rather than refused: of 300 types, the first 255 are kept. A count of 0
    // empties the list and allows types to be NULL, which is why the copy is skipped then.
    list->count = static_cast<uint32_t>(std::min(count, KYT_AUTH_MAX_TYPES));
    if (list->count)
        std::memcpy(list->types, types, list->count);
    // Done on every store, so the local and the remote list can be set in either order.
    RecomputeCommon(auth);
    return true;
}

bool KytAuth_SetLocalList(KytAuth* auth, const uint8_t* types, size_t count)
{
    return auth && StoreList(auth, &auth->local, types, count);
}

bool KytAuth_SetRemoteList(KytAuth* auth, const uint8_t* types, size_t count)
{
    return auth && StoreList(auth, &auth->remote, types, count);
}

void KytAuth_SetLocalFlags(KytAuth* auth, uint32_t flags)
{
    if (!auth)
        return;
    auth->localFlags = flags;
    // Checked only in this setter for the sharer, so it must receive the viewer's flags before it
    // sets its own. The viewer has the opposite order, own flags first. Either way this must
    // happen before the SRP object is built.
    if (auth->server && (auth->localFlags & auth->remoteFlags & 1))
        auth->srpExtension |= 1;
}

void KytAuth_SetRemoteFlags(KytAuth* auth, uint32_t flags)
{
    if (!auth)
        return;
    auth->remoteFlags = flags;
    if (!auth->server && (auth->localFlags & auth->remoteFlags & 1))
        auth->srpExtension |= 1;
}

// Changes only the type number. A method object that is already built stays until KytAuth_Uninit.
bool KytAuth_SetType(KytAuth* auth, uint32_t type)
{
    if (!KytAuth_IsSupported(auth, type))
        return false;
    auth->type = type;
    return true;
}

bool KytAuth_IsSupported(const KytAuth* auth, uint32_t type)
{
    return auth && KytAuth_IsTypeInList(auth->common.types, auth->common.count, type);
}

bool KytAuth_IsTypeInList(const uint8_t* types, size_t count, uint32_t type)
{
    // memchr compares only the low byte of the value, so without this limit type 0x102 would match
    // an entry of 2.
    if (!types || type > 0xFF)
        return false;
    return std::memchr(types, static_cast<int>(type), count) != nullptr;
}

bool KytAuth_IsSrpExtended(const KytAuth* auth)
{
    return auth && (auth->srpExtension & 1);
}

bool KytAuth_IsInitialized(const KytAuth* auth)
{
    return auth && auth->initialised;
}

bool KytAuth_ShouldRetry(const KytAuth* auth)
{
    return auth && auth->retry;
}

bool KytAuth_SetUsername(KytAuth* auth, const char* username)
{
    return auth && ReplaceText(&auth->username, username);
}

bool KytAuth_SetPassword(KytAuth* auth, const char* password)
{
    return auth && ReplaceText(&auth->password, password);
}

bool KytAuth_SetNewPassword(KytAuth* auth, const char* password)
{
    return auth && ReplaceText(&auth->newPassword, password);
}

// The pointer is valid only until the name is next replaced, which a begin step may also do, or
// until the object is freed.
const char* KytAuth_GetUsername(const KytAuth* auth)
{
    return auth ? auth->username : nullptr;
}

const char* KytAuth_GetPassword(const KytAuth* auth)
{
    return auth ? auth->password : nullptr;
}

uint32_t KytAuth_GetType(const KytAuth* auth)
{
    return auth ? auth->type : KYT_AUTH_TYPE_NONE;
}

KytAuthState KytAuth_GetState(const KytAuth* auth)
{
    return auth ? auth->state : KYT_AUTH_STATE_INITIAL;
}

KytStatus KytAuth_GetStatus(const KytAuth* auth)
{
    return auth ? auth->status : 0;
}

const char* KytAuth_GetTypeName(uint32_t type)
{
    switch (type) {
    case KYT_AUTH_TYPE_NONE:
        return "None";
    case KYT_AUTH_TYPE_PFP:
        return "PFP";
    case KYT_AUTH_TYPE_SRP:
        return "SRP";
    case KYT_AUTH_TYPE_NTLM:
        return "NTLM";
    case KYT_AUTH_TYPE_SRD:
        return "SRD";
    default:
        return "Unknown";
    }
}

const char* KytAuth_GetStateName(uint32_t state)
{
    // Indexed by the state's value, so the order must follow KytAuthState. 6 gives "Final" and 7
    // is already out of range.
    static const char* const NAMES[] = {"Initial", "Continue", "Finish", "Success", "Cancel", "Failure", "Final"};
    return state < sizeof(NAMES) / sizeof(NAMES[0]) ? NAMES[state] : "Unknown";
}

KytPfp* KytAuth_GetPfp(const KytAuth* auth)
{
    return auth ? auth->pfp : nullptr;
}

// Borrowed, and NULL unless an SRD object is currently built. KytAuth_Uninit, and so every begin
// step, frees it.
KytSrd* KytAuth_GetSrd(const KytAuth* auth)
{
    return auth ? auth->srd : nullptr;
}

void KytAuth_SetRememberPassword(KytAuth* auth, bool remember)
{
    if (auth)
        auth->rememberPassword = remember;
}

bool KytAuth_GetRememberPassword(const KytAuth* auth)
{
    return auth && auth->rememberPassword;
}

void KytAuth_SetAutomaticLogin(KytAuth* auth, bool automatic)
{
    if (auth)
        auth->automaticLogin = automatic;
}

bool KytAuth_GetAutomaticLogin(const KytAuth* auth)
{
    return auth && auth->automaticLogin;
}

void KytAuth_SetMaxAttempts(KytAuth* auth, uint32_t attempts)
{
    if (auth)
        auth->maxAttempts = attempts;
}

uint32_t KytAuth_GetMaxAttempts(const KytAuth* auth)
{
    return auth ? auth->maxAttempts : 0;
}

void KytAuth_SetNumAttempts(KytAuth* auth, uint32_t attempts)
{
    if (auth)
        auth->attempts = attempts;
}

uint32_t KytAuth_GetNumAttempts(const KytAuth* auth)
{
    return auth ? auth->attempts : 0;
}
