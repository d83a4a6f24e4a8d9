/*
 * Generates random passwords, decides when the stored generated one is replaced, and splits or
 * joins account names around a backslash. Generation pulls bytes from a callback, turns the
 * accepted ones into characters and fills the caller's buffer once the full length is reached. The
 * update path reads the settings, generates into a stack buffer, stores the result through the
 * settings and wipes the buffer. The name functions hand out heap texts built with a common copy
 * helper or joined in place.
 */
#include "auth/credentials.h"

#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "rtc/crypto.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytCredentials";

// No 0, 1, l or o; the i stands between k and m.
constexpr char ALPHABET[] = "23456789abcdefghjkimnpqrstuvwxyz";
// sizeof counts the closing NUL; without the - 1 the modulo could pick it and cut a password
// short.
constexpr size_t ALPHABET_SIZE = sizeof(ALPHABET) - 1;
constexpr size_t DIGIT_COUNT = 10;
constexpr size_t MAX_PASSWORD_LENGTH = 32;
constexpr uint32_t DEFAULT_PASSWORD_LENGTH = 6;

static_assert(ALPHABET_SIZE == 32, "the alphabet has 32 characters");

// The largest multiple of the alphabet size among byte values: bytes at or above it are drawn again, so that
// every character is equally likely.
constexpr unsigned Limit(size_t size)
{
    // For 10 digits 256 % 10 is 6, so the limit is 250 and bytes 250 to 255 are rejected. For 32
    // characters the remainder is 0, the limit is 256 and no byte is rejected.
    return static_cast<unsigned>(256 - 256 % size);
}

// An empty range yields true, so KytCredentials_IsNumeric checks the length itself.
bool IsDigits(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

char* CopyText(const char* text, size_t length)
{
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

} // namespace

bool KytCredentials_GeneratePasswordFrom(char* buffer, size_t length, bool alphanumeric, KytCredentialsRandomFn random,
                                         void* context)
{
    if (!buffer || !random || length < 1 || length > MAX_PASSWORD_LENGTH)
        return false;
    const size_t size = alphanumeric ? ALPHABET_SIZE : DIGIT_COUNT;
    const unsigned limit = Limit(size);
    // Characters collect here first, so a source that fails in a later round leaves the caller's
    // buffer untouched.
    char result[MAX_PASSWORD_LENGTH];
    unsigned char bytes[MAX_PASSWORD_LENGTH];
    size_t filled = 0;
    bool ok = true;
    while (ok && filled < length) {
        // Each round asks just for what is missing, so neither array can overflow. With 6 digits
        // wanted and one byte of 252 among them, five are kept and the next round draws one more.
        const size_t want = length - filled;
        if (random(context, bytes, want) != 0) {
            ok = false;
            break;
        }
        for (size_t i = 0; i < want; ++i) {
            if (bytes[i] >= limit)
                continue;
            result[filled++] = alphanumeric ? ALPHABET[bytes[i] % size] : static_cast<char>('0' + bytes[i] % size);
        }
    }
    if (ok) {
        std::memcpy(buffer, result, length);
        buffer[length] = '\0';
    } else {
        KYT_LOG_W(TAG, "random source failed: no password generated");
    }
    // Both arrays would reveal the password, so they are wiped after success and failure alike.
    mbedtls_platform_zeroize(result, sizeof(result));
    mbedtls_platform_zeroize(bytes, sizeof(bytes));
    return ok;
}

bool KytCredentials_GeneratePassword(char* buffer, size_t length, bool alphanumeric)
{
    return KytCredentials_GeneratePasswordFrom(buffer, length, alphanumeric, mbedtls_f_rng, nullptr);
}

bool KytCredentials_IsNumeric(const char* text, size_t length)
{
    return text && length >= 1 && length <= MAX_PASSWORD_LENGTH && IsDigits(text, length);
}

bool KytCredentials_UpdatePassword(KytSettings* settings, bool force)
{
    if (!settings)
        return false;
    // A type other than 0 counts as success with nothing changed.
    if (KytSettings_GetPersonalPasswordType(settings) != 0)
        return true;
    const char* current = KytSettings_GetPersonalPassword(settings);
    const size_t currentLength = current ? std::strlen(current) : 0;
    // A configured length that generation cannot serve: 0 takes the default, a longer one the longest possible.
    uint32_t length = KytSettings_GetGeneratedPasswordLength(settings);
    if (length == 0)
        length = DEFAULT_PASSWORD_LENGTH;
    else if (length > MAX_PASSWORD_LENGTH)
        length = MAX_PASSWORD_LENGTH;
    const bool reuse = KytSettings_GetGeneratedPasswordReuse(settings);
    const bool alphanumeric = KytSettings_GetGeneratedPasswordCharSet(settings) != 0;

    // Reuse needs an existing password of exactly the length worked out above; a length changed in
    // the settings therefore leads to a new one.
    if (!force && currentLength > 0 && reuse && currentLength == length) {
        // A digits-only password is replaced under the alphanumeric set, so that a switch of sets takes effect.
        const bool numeric = KytCredentials_IsNumeric(current, currentLength);
        // With length 6, "482913" stays under the digit set and is replaced under the alphanumeric
        // one.
        if (alphanumeric ? !numeric : numeric)
            return true;
    }
    char password[MAX_PASSWORD_LENGTH + 1];
    bool ok = KytCredentials_GeneratePassword(password, length, alphanumeric);
    if (ok)
        ok = KytSettings_SetPersonalPassword(settings, password) == 0;
    mbedtls_platform_zeroize(password, sizeof(password));
    return ok;
}

bool KytCredentials_ParseUsername(const char* name, char** user, char** domain)
{
    // The outs are cleared before the arguments are checked, so a caller may free them after a
    // failure too.
    if (user)
        *user = nullptr;
    if (domain)
        *domain = nullptr;
    if (!name || !user || !domain)
        return false;
    const char* slash = std::strchr(name, '\\');
    // "DOM\ann" gives "ann" and "DOM"; "ann" alone gives an empty domain text, not NULL. A second
    // backslash stays in the user part.
    char* u = slash ? CopyText(slash + 1, std::strlen(slash + 1)) : CopyText(name, std::strlen(name));
    char* d = slash ? CopyText(name, static_cast<size_t>(slash - name)) : CopyText("", 0);
    if (!u || !d) {
        // One copy may have succeeded; free() ignores the NULL one.
        std::free(u);
        std::free(d);
        return false;
    }
    *user = u;
    *domain = d;
    return true;
}

bool KytCredentials_QualifyUsername(const char* user, const char* domain, char** qualified)
{
    if (qualified)
        *qualified = nullptr;
    if (!user || !*user || !qualified)
        return false;
    const size_t userLength = std::strlen(user);
    if (!domain || !*domain) {
        *qualified = CopyText(user, userLength);
        return *qualified != nullptr;
    }
    const size_t domainLength = std::strlen(domain);
    // Room for the domain, the backslash, the user and the NUL: "DOM" and "ann" need 3 + 1 + 3 + 1
    // = 8 bytes.
    auto* text = static_cast<char*>(std::malloc(domainLength + 1 + userLength + 1));
    if (!text)
        return false;
    std::memcpy(text, domain, domainLength);
    text[domainLength] = '\\';
    // The extra byte copies the user's NUL, which ends the joined text.
    std::memcpy(text + domainLength + 1, user, userLength + 1);
    *qualified = text;
    return true;
}
