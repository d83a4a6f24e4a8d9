/*
 * Unpacks an LZ4-compressed resource bundle into one heap blob and hands out pointers into it by
 * entry name. Opening fills each entry's data variable, lookups then read them, and closing clears
 * them and frees the blob, so an address obtained from a bundle is valid only until it is closed.
 */
#include "utils/bundle.h"

#include <lz4.h>

#include <climits>
#include <cstdlib>
#include <cstring>

bool ruvo_bundle_open(ruvo_bundle* bundle)
{
    if (!bundle)
        return false;
    if (bundle->data || bundle->compressedSize == 0)
        return true;
    // LZ4 takes its sizes as int, which sets the upper limit.
    if (bundle->uncompressedSize == 0 || bundle->uncompressedSize > INT_MAX || bundle->compressedSize > INT_MAX ||
        !bundle->compressedData)
        return false;

    auto* blob = static_cast<uint8_t*>(std::malloc(bundle->uncompressedSize));
    if (!blob)
        return false;
    const int unpacked =
        LZ4_decompress_safe(reinterpret_cast<const char*>(bundle->compressedData), reinterpret_cast<char*>(blob),
                            static_cast<int>(bundle->compressedSize), static_cast<int>(bundle->uncompressedSize));
    if (unpacked < 0 || static_cast<uint64_t>(unpacked) != bundle->uncompressedSize) {
        std::free(blob);
        return false;
    }
    // A table that points outside the blob is refused as a whole.
    for (const ruvo_bundle_entry* entry = bundle->entries; entry && entry->data; ++entry) {
        // The sum is formed in 64 bits, so a large 32-bit offset cannot wrap round and pass; the 2
        // covers the zero bytes after each entry.
        if (!entry->size || static_cast<uint64_t>(entry->offset) + *entry->size + 2 > bundle->uncompressedSize) {
            std::free(blob);
            return false;
        }
    }
    // Published only after the whole table passed, so a failed open leaves the bundle closed.
    bundle->data = blob;
    for (ruvo_bundle_entry* entry = bundle->entries; entry && entry->data; ++entry)
        *entry->data = blob + entry->offset;
    return true;
}

const uint8_t* ruvo_bundle_find(const ruvo_bundle* bundle, const char* name, uint32_t* size)
{
    if (size)
        *size = 0;
    if (!bundle || !name || !bundle->data)
        return nullptr;
    for (const ruvo_bundle_entry* entry = bundle->entries; entry && entry->data; ++entry) {
        if (entry->name && std::strcmp(entry->name, name) == 0) {
            if (size)
                *size = *entry->size;
            return *entry->data;
        }
    }
    return nullptr;
}

bool ruvo_bundle_close(ruvo_bundle* bundle)
{
    if (!bundle)
        return true;
    for (ruvo_bundle_entry* entry = bundle->entries; entry && entry->data; ++entry)
        *entry->data = nullptr;
    std::free(bundle->data);
    bundle->data = nullptr;
    return true;
}
