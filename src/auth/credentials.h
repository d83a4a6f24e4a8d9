// Credential utilities: the generator of the sharer's generated password, the rule that decides when the stored
// generated password is replaced, a digits-only test, and the splitting and joining of "domain\user" account names.
// No state.
#pragma once

#include <cstddef>

struct KytSettings;

// Random source in mbed TLS's form: fills out with length random bytes; 0 on success.
using KytCredentialsRandomFn = int (*)(void* context, unsigned char* out, size_t length);

// TRUE with length random characters and a NUL in buffer (length + 1 bytes); FALSE with the buffer untouched for
// a NULL buffer, a length outside 1..32 or a failing random source. Characters are drawn without bias: from the
// 32-character alphabet, or the digits 0-9 when alphanumeric is clear.
bool KytCredentials_GeneratePassword(char* buffer, size_t length, bool alphanumeric);
// The same with the given random source in place of the crypto module's (tests inject known bytes).
bool KytCredentials_GeneratePasswordFrom(char* buffer, size_t length, bool alphanumeric, KytCredentialsRandomFn random,
                                         void* context);
// TRUE when text is not NULL, length is 1..32 and each of its first length characters is '0'..'9'.
bool KytCredentials_IsNumeric(const char* text, size_t length);
// Replaces the stored generated password (PersonalPassword) when it does not fit the configured length and
// character set, when reuse is off, or when force is set; nothing happens for a personal password. TRUE; FALSE
// for NULL settings or when a new password could not be generated or stored.
bool KytCredentials_UpdatePassword(KytSettings* settings, bool force);
// Splits at the first backslash into new texts (freed with free()); without one the domain is empty. FALSE with
// both outs NULL for a NULL argument or when memory fails.
bool KytCredentials_ParseUsername(const char* name, char** user, char** domain);
// "domain\user" with a non-empty domain, else a copy of user, as a new text (freed with free()). FALSE for a NULL
// or empty user, a NULL out pointer or when memory fails.
bool KytCredentials_QualifyUsername(const char* user, const char* domain, char** qualified);
