#include "core/vaz/vaz_oauth_data.h"

#include <new>
#include <optional>
#include <string>

struct KytVazOAuthData {
    KytOAuthClient* oauthClient = nullptr;
    std::string stateFilePath;
    std::optional<std::string> popToken;
};

KytVazOAuthData* KytVazOAuthData_New()
{
    return new (std::nothrow) KytVazOAuthData();
}

void KytVazOAuthData_Free(KytVazOAuthData* record)
{
    delete record;
}

KytOAuthClient* KytVazOAuthData_GetOAuthClient(KytVazOAuthData* record)
{
    return record ? record->oauthClient : nullptr;
}

const char* KytVazOAuthData_GetPopToken(KytVazOAuthData* record)
{
    return record && record->popToken ? record->popToken->c_str() : nullptr;
}

bool KytVazOAuthData_SetPopToken(KytVazOAuthData* record, const char* token)
{
    if (!record)
        return false;
    try {
        if (token)
            record->popToken = std::string(token);
        else
            record->popToken.reset();
    } catch (...) {
        record->popToken.reset();
        return false;
    }
    return true;
}

const char* KytVazOAuthData_GetAccessToken(KytVazOAuthData* record, bool device)
{
    (void)device;
    if (!record || !record->oauthClient)
        return nullptr;
    return nullptr;
}
