// PFP (prompt for permission), authentication type 1: no password. The viewer announces itself with a friendly
// name and a text; the sharer's local user accepts or refuses through the "OnPfpNegotiate" callback. One object
// type serves both sides; the authentication framework runs its step and carries its messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto.h"
#include "utils/callback.h"

struct KytPfp;

enum KytPfpMsgType : uint16_t {
    KYT_PFP_REQUEST = 1,
    KYT_PFP_CHALLENGE = 2,
    KYT_PFP_RESPONSE = 3,
};

constexpr uint16_t KYT_PFP_FLAGS = 0x0001; // the flags every PFP message carries; bit 0 is required

// One PFP message: type and flags, then by type the request's name and text, the challenge's question or the
// response's answer. The name keeps at most 63 characters, the other texts at most 255, always NUL-terminated.
struct KytPfpMsg {
    uint16_t type;
    uint16_t flags;
    union {
        struct {
            KytProtoString64 name;
            KytProtoString256 text;
        } request;
        struct {
            KytProtoString256 question;
        } challenge;
        struct {
            KytProtoString256 answer;
        } response;
    };
};

// "OnPfpNegotiate": above 0 accepts the request, 0 cancels it, below 0 refuses it. Without it the sharer refuses
// every request: nobody was asked. "OnPfpChallenge" and "OnPfpResponse" are named but never called.
using KytPfpNegotiateFn = int (*)(void* context, KytPfp* pfp, const KytPfpMsg* request);

KytPfp* KytPfp_New(bool server);
void KytPfp_Free(KytPfp* pfp);
bool KytPfp_RegisterCallback(KytPfp* pfp, const char* name, KytCallbackFunction function, void* context);
// One step. Viewer (input ignored): 1 with the request as output, -1 without a friendly name. Sharer (input: the
// request): 0 accepted, 1 with the challenge as output when a question is stored, -1 refused, cancelled or
// unreadable. The output is a heap buffer freed with free(); NULL when there is none.
int KytPfp_Authenticate(KytPfp* pfp, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength);
// The setters store the text cut to its room at a character boundary (NULL stores the empty text); TRUE, FALSE for
// a NULL object.
bool KytPfp_SetFriendlyName(KytPfp* pfp, const char* text);
bool KytPfp_SetFriendlyText(KytPfp* pfp, const char* text);
bool KytPfp_SetQuestion(KytPfp* pfp, const char* text);
bool KytPfp_SetAnswer(KytPfp* pfp, const char* text);
const char* KytPfp_GetQuestion(const KytPfp* pfp);
const char* KytPfp_GetAnswer(const KytPfp* pfp);
bool KytPfp_IsCancelled(const KytPfp* pfp);
