/*
 * Couples a JWT with a countdown that starts when the text is loaded. KytOAuthJwt_Load fills both
 * parts, and KytOAuthJwt_IsValid and KytOAuthJwt_GetTimeLeft then read just the countdown. The
 * header, payload and signing calls pass straight to the JWT and leave the timer alone.
 */
#include "rtc/oauth_jwt.h"

#include "rtc/jwt.h"
#include "utils/timer.h"

#include <cstdint>
#include <limits>
#include <new>
#include <optional>

struct KytOAuthJwt {
    KytJwt* jwt = nullptr;
    // No timer means no known expiry, which KytOAuthJwt_GetTimeLeft reports as -1.
    std::optional<KytTimer> timer;
};

KytOAuthJwt* KytOAuthJwt_New()
{
    auto* holder = new (std::nothrow) KytOAuthJwt;
    if (!holder)
        return nullptr;
    holder->jwt = KytJwt_New();
    if (!holder->jwt) {
        delete holder;
        return nullptr;
    }
    return holder;
}

void KytOAuthJwt_Free(KytOAuthJwt* holder)
{
    if (!holder)
        return;
    KytJwt_Free(holder->jwt);
    delete holder;
}

int KytOAuthJwt_Load(KytOAuthJwt* holder, const char* text)
{
    if (!holder || !holder->jwt)
        return -1;
    // Dropped before parsing, so a reload does not run on with the previous token's countdown.
    holder->timer.reset();
    if (KytJwt_Load(holder->jwt, text) != 1)
        return -1;
    if (!KytJwt_HasPayloadDoubleValue(holder->jwt, "iat") || !KytJwt_HasPayloadDoubleValue(holder->jwt, "exp"))
        return 1;
    const double iat = KytJwt_GetPayloadDoubleValue(holder->jwt, "iat");
    const double exp = KytJwt_GetPayloadDoubleValue(holder->jwt, "exp");
    // Written as negated comparisons so that a NaN claim is refused too.
    if (!(iat > 0) || !(exp > 0) || !(iat < exp))
        return 1;
    // The lifetime in milliseconds, kept inside the timer's range (its -1 means disabled).
    constexpr double kMaxMs = static_cast<double>(std::numeric_limits<int32_t>::max());
    // With iat 1000 and exp 4600 this gives 3600000 ms. The limit is tested before the cast,
    // because converting an out-of-range double to an integer is undefined.
    const double ms = (exp - iat) * 1000.0;
    const int32_t timeout = ms >= kMaxMs ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(ms);
    holder->timer.emplace();
    KytTimer_Create(&*holder->timer, timeout, 0);
    KytTimer_Start(&*holder->timer, 0);
    return 1;
}

const char* KytOAuthJwt_GetRaw(const KytOAuthJwt* holder)
{
    return holder ? KytJwt_GetRaw(holder->jwt) : nullptr;
}

int KytOAuthJwt_GetTimeLeft(const KytOAuthJwt* holder)
{
    if (!holder || !holder->timer)
        return -1;
    return KytTimer_GetTimeout(const_cast<KytTimer*>(&*holder->timer), 0);
}

bool KytOAuthJwt_IsValid(const KytOAuthJwt* holder)
{
    // Only 0 means expired; the -1 of a token without a timer counts as valid.
    return holder && KytOAuthJwt_GetTimeLeft(holder) != 0;
}

int KytOAuthJwt_SetHeader(KytOAuthJwt* holder, const char* json)
{
    return holder && holder->jwt ? KytJwt_SetHeader(holder->jwt, json) : -1;
}

int KytOAuthJwt_SetPayload(KytOAuthJwt* holder, const char* json)
{
    return holder && holder->jwt ? KytJwt_SetPayload(holder->jwt, json) : -1;
}

int KytOAuthJwt_SignJwt(KytOAuthJwt* holder, const char* privateKeyFile)
{
    return holder && holder->jwt ? KytJwt_SignJwt(holder->jwt, privateKeyFile) : -1;
}
