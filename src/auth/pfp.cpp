/*
 * Runs the two sides of the password-free permission exchange as single steps on one object. The
 * viewer's step turns the name and text stored by the setters into a request message; the sharer's
 * step parses such a request, keeps it in the object and asks the registered callback for the
 * verdict. Setters must therefore run before the step that sends their text, and the callback must
 * be registered before the sharer's step. Nothing here takes a lock, so callers sharing one object
 * between threads have to serialise their calls.
 */
#include "auth/pfp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/log.h"
#include "utils/stream.h"

namespace {

constexpr const char* TAG = "KytPfp";
constexpr size_t MESSAGE_CAPACITY = 512;
constexpr size_t MESSAGE_HEADER_SIZE = 4;

enum CallbackIndex { CB_NEGOTIATE, CB_CHALLENGE, CB_RESPONSE, CB_COUNT };

// The rows stand in the order of CallbackIndex, because SharerStep picks its callback by index;
// the row of null pointers takes the one extra element in CB_COUNT + 1.
const KytCallback CALLBACKS[CB_COUNT + 1] = {
    KytCallback_Declare<KytPfpNegotiateFn>("OnPfpNegotiate"),
    {"OnPfpChallenge", nullptr, nullptr},
    {"OnPfpResponse", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

// Stores at most room - 1 bytes of the text, cut back to the start of a UTF-8 character, and a NUL.
template <typename Record> void StoreText(Record* record, const char* text)
{
    constexpr size_t room = sizeof(record->text) - 1;
    size_t n = text ? strnlen(text, room + 1) : 0;
    // strnlen looks at one byte more than the room, enough to tell that the text is too long. With
    // a room of 63, 62 ASCII letters followed by the two bytes C3 A9 give n = 63; text[63] is the
    // continuation byte A9, so n drops to 62, where C3 starts a character, and the half character
    // is left out.
    if (n > room) {
        n = room;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    if (n)
        std::memcpy(record->text, text, n);
    record->text[n] = '\0';
    record->length = static_cast<uint8_t>(n);
}

// Hands the stream's bytes out as a heap copy of exactly their length.
bool TakeOutput(KytStream* s, uint8_t** output, size_t* outputLength)
{
    // The copy outlives the stream, which both callers free right after. The outputs are set only
    // once the copy exists, so a failed allocation leaves them as KytPfp_Authenticate cleared
    // them.
    const size_t n = KytStream_GetPosition(s);
    auto* bytes = static_cast<uint8_t*>(std::malloc(n));
    if (!bytes)
        return false;
    std::memcpy(bytes, s->buffer, n);
    *output = bytes;
    *outputLength = n;
    return true;
}

} // namespace

struct KytPfp {
    KytCallback callbacks[CB_COUNT + 1];
    bool server;
    bool cancelled;
    KytPfpMsg request;
    KytPfpMsg challenge;
    KytPfpMsg response;
};

KytPfp* KytPfp_New(bool server)
{
    auto* pfp = new (std::nothrow) KytPfp{};
    if (!pfp)
        return nullptr;
    KytCallback_Init(pfp->callbacks, CALLBACKS);
    pfp->server = server;
    return pfp;
}

void KytPfp_Free(KytPfp* pfp)
{
    delete pfp;
}

bool KytPfp_RegisterCallback(KytPfp* pfp, const char* name, KytCallbackFunction function, void* context)
{
    return pfp && KytCallback_Register(pfp->callbacks, name, function, context);
}

static int ViewerStep(KytPfp* pfp, uint8_t** output, size_t* outputLength)
{
    pfp->request.type = KYT_PFP_REQUEST;
    pfp->request.flags = KYT_PFP_FLAGS;
    if (pfp->request.request.name.length == 0) {
        KYT_LOG_W(TAG, "no friendly name: the request cannot be sent");
        return -1;
    }
    KytStream* s = KytStream_New(nullptr, MESSAGE_CAPACITY, true);
    if (!s)
        return -1;
    int result = -1;
    if (KytStream_CheckSafeWrite(s, MESSAGE_HEADER_SIZE)) {
        KytStream_Write_UINT16(s, pfp->request.type);
        KytStream_Write_UINT16(s, pfp->request.flags);
        if (KytProto_WriteString64(s, &pfp->request.request.name) == 1 &&
            KytProto_WriteString256(s, &pfp->request.request.text) == 1 && TakeOutput(s, output, outputLength))
            result = 1;
    }
    KytStream_Free(s);
    return result;
}

static int SharerStep(KytPfp* pfp, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    // The two 16-bit reads below are not checked one by one, so the four header bytes must be
    // present first.
    if (!input || length < MESSAGE_HEADER_SIZE)
        return -1;
    KytStream s{};
    KytStream_Init(&s, const_cast<uint8_t*>(input), length, false);
    KytPfpMsg request{};
    request.type = KytStream_Read_UINT16(&s);
    request.flags = KytStream_Read_UINT16(&s);
    if (request.type != KYT_PFP_REQUEST || KytProto_ReadString64(&s, &request.request.name) != 1 ||
        KytProto_ReadString256(&s, &request.request.text) != 1 || !(request.flags & KYT_PFP_FLAGS)) {
        KYT_LOG_W(TAG, "unreadable request refused");
        return -1;
    }
    // Parsing went into a local, so a malformed request leaves the previous one in the object. The
    // callback gets a pointer to this stored copy, not to the input buffer.
    pfp->request = request;
    const KytCallback& negotiate = pfp->callbacks[CB_NEGOTIATE];
    if (!negotiate.function) {
        // Accepting here would let any viewer in without a password and without the local user's consent.
        KYT_LOG_W(TAG, "no one to ask: request refused");
        return -1;
    }
    const int answer = KytCallback_Call<KytPfpNegotiateFn>(negotiate, -1, pfp, &pfp->request);
    // Both 0 and negative answers end in -1; only 0 sets the mark that KytPfp_IsCancelled reads,
    // and nothing clears it again during the object's life.
    if (answer == 0)
        pfp->cancelled = true;
    if (answer < 1)
        return -1;
    if (pfp->challenge.challenge.question.length == 0)
        return 0;

    pfp->challenge.type = KYT_PFP_CHALLENGE;
    pfp->challenge.flags = KYT_PFP_FLAGS;
    KytStream* out = KytStream_New(nullptr, MESSAGE_CAPACITY, true);
    if (!out)
        return -1;
    int result = -1;
    if (KytStream_CheckSafeWrite(out, MESSAGE_HEADER_SIZE)) {
        KytStream_Write_UINT16(out, pfp->challenge.type);
        KytStream_Write_UINT16(out, pfp->challenge.flags);
        if (KytProto_WriteString256(out, &pfp->challenge.challenge.question) == 1 &&
            TakeOutput(out, output, outputLength))
            result = 1;
    }
    KytStream_Free(out);
    return result;
}

int KytPfp_Authenticate(KytPfp* pfp, const uint8_t* input, size_t length, uint8_t** output, size_t* outputLength)
{
    if (!pfp || !output || !outputLength)
        return -1;
    *output = nullptr;
    *outputLength = 0;
    return pfp->server ? SharerStep(pfp, input, length, output, outputLength) : ViewerStep(pfp, output, outputLength);
}

bool KytPfp_SetFriendlyName(KytPfp* pfp, const char* text)
{
    if (!pfp)
        return false;
    StoreText(&pfp->request.request.name, text);
    return true;
}

bool KytPfp_SetFriendlyText(KytPfp* pfp, const char* text)
{
    if (!pfp)
        return false;
    StoreText(&pfp->request.request.text, text);
    return true;
}

bool KytPfp_SetQuestion(KytPfp* pfp, const char* text)
{
    if (!pfp)
        return false;
    StoreText(&pfp->challenge.challenge.question, text);
    return true;
}

bool KytPfp_SetAnswer(KytPfp* pfp, const char* text)
{
    if (!pfp)
        return false;
    StoreText(&pfp->response.response.answer, text);
    return true;
}

const char* KytPfp_GetQuestion(const KytPfp* pfp)
{
    // The pointer leads into the object: the next KytPfp_SetQuestion rewrites the text and
    // KytPfp_Free ends its life.
    return pfp ? pfp->challenge.challenge.question.text : nullptr;
}

const char* KytPfp_GetAnswer(const KytPfp* pfp)
{
    return pfp ? pfp->response.response.answer.text : nullptr;
}

bool KytPfp_IsCancelled(const KytPfp* pfp)
{
    return pfp && pfp->cancelled;
}
