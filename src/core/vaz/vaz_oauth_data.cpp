#include "core/vaz/vaz_oauth_data.h"

#include "rtc/oauth.h"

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
    auto* record = new (std::nothrow) KytVazOAuthData();
    if (!record)
        return nullptr;
    record->oauthClient = KytOAuthClient_New();
    if (!record->oauthClient) {
        delete record;
        return nullptr;
    }
    return record;
}

void KytVazOAuthData_Free(KytVazOAuthData* record)
{
    if (!record)
        return;
    KytOAuthClient_Free(record->oauthClient);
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
    if (!record || !record->oauthClient)
        return nullptr;
    return KytOAuthClient_GetAccessToken(record->oauthClient, device);
}
