// An OAuth token of the broker login: a JWT with the local expiry timer that its "iat" and "exp" claims give.
//
// Loading a token reads "iat" and "exp" from its payload; when both are positive and "iat" < "exp", a timer of
// (exp - iat) seconds starts at load time, so that the server's clock never matters, only the lifetime it granted.
// A lifetime beyond the timer's range (about 24.8 days) is cut to that range: such a token is renewed early.
// The token counts as expired once the timer has run out; a token without usable claims never expires locally.
// A holder is used by one thread at a time (the OAuth client guards its holders with its own lock).
#pragma once

struct KytOAuthJwt;

KytOAuthJwt* KytOAuthJwt_New(); // an empty holder with its own KytJwt; NULL when memory runs out
void KytOAuthJwt_Free(KytOAuthJwt* holder);
// Loads the compact text (KytJwt_Load) and sets the expiry timer as above; 1, or -1 (no timer then).
int KytOAuthJwt_Load(KytOAuthJwt* holder, const char* text);
const char* KytOAuthJwt_GetRaw(const KytOAuthJwt* holder); // the compact text, NULL before Load or SignJwt
// FALSE for NULL or when the expiry timer has run out; TRUE otherwise.
bool KytOAuthJwt_IsValid(const KytOAuthJwt* holder);
// Milliseconds left before expiry: -1 when the token never expires (or for NULL), 0 once expired.
int KytOAuthJwt_GetTimeLeft(const KytOAuthJwt* holder);
// Forwarded to the KytJwt operations of the same names; -1 for NULL.
int KytOAuthJwt_SetHeader(KytOAuthJwt* holder, const char* json);
int KytOAuthJwt_SetPayload(KytOAuthJwt* holder, const char* json);
int KytOAuthJwt_SignJwt(KytOAuthJwt* holder, const char* privateKeyFile);
