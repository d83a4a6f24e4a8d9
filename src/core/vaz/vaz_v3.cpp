#include "core/vaz/vaz_v3.h"

#include "core/vaz/vaz_status.h"

// Placeholder bodies until the calls land: every entry point fails.
uint32_t KytVaz_CapabilitiesV3(KytVaz*, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}

uint32_t KytVaz_RequestPeerIdV3(KytVaz*, const char*, const char*, char*, size_t, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}

uint32_t KytVaz_RenewPeerIdV3(KytVaz*, const char*, const char*, const char*, char*, size_t, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}

uint32_t KytVaz_RegisterClientV3(KytVaz*, const char*, const char*, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}

uint32_t KytVaz_RegisterHostV3(KytVaz*, const char*, const char*, uint32_t)
{
    return KYT_VAZ_STATUS_INTERNAL;
}
