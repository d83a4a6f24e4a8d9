// The vault file and the key file are read from the data folder, where another program or a damaged disk may have
// left any bytes: reading them, using what was read and writing it back must hold for any input.
#include "auth/credstore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char* FixedMaster(void*, KytCredStore*)
{
    return strdup("fuzz-master");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* password = KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, data, size);
    std::free(password);

    // Paths in a folder that does not exist: nothing is read from or written to the disk.
    KytCredStore* store = KytCredStore_New("/nonexistent-kyt-fuzz/DrexKyt.vault", "/nonexistent-kyt-fuzz/DrexKyt.ukey");
    if (!store)
        return 0;
    KytCredStore_RegisterCallback(store, "GetMasterPassword", FixedMaster, nullptr);
    KytCredStore_LoadData(store, reinterpret_cast<const char*>(data), size);
    for (KytCredStoreEntry* entry = KytCredStore_GetEntries(store); entry; entry = KytCredStoreEntry_GetNext(entry)) {
        char* name = KytCredStoreEntry_GetHostname(entry);
        std::free(name);
        KytGuid* id = nullptr;
        const KytCredStoreType type = KytCredStoreEntry_HasAutoLogin(store, entry, &id);
        char* secret = nullptr;
        if (KytCredStoreEntry_GetPassword(store, entry, type, id, &secret))
            std::free(secret);
        std::free(id);
        KytCredStoreSrdRecord record;
        for (size_t i = 0; KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, i, &record); ++i) {
        }
    }
    KytGuid shared{};
    char user[128];
    char pass[64];
    KytCredStore_GetSharedEntry(store, &shared, user, sizeof(user), pass, sizeof(pass));
    KytCredStore_Save(store); // fails: the folder does not exist
    KytCredStore_Free(store);
    return 0;
}
