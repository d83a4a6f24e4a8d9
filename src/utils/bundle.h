// Resource bundles compiled into the program: one raw LZ4 block holding the
// entries back to back in table order, each followed by two zero bytes (so a
// text entry is NUL-terminated in place), and a table that names them.
#pragma once

#include <cstdint>

struct ruvo_bundle_entry {
    const char* name;
    const uint32_t* size; // the entry's size, without the two zero bytes
    const uint8_t** data; // receives the entry's address while the bundle is open; NULL ends the table
    uint32_t offset;      // in the unpacked blob: previous offset + previous size + 2
};

struct ruvo_bundle {
    const char* name;
    uint64_t uncompressedSize;     // sum over all entries of size + 2
    uint8_t* data;                 // the unpacked blob, NULL while closed
    uint64_t compressedSize;       // 0 for a bundle without entries
    const uint8_t* compressedData; // the LZ4 block in the program's data
    ruvo_bundle_entry* entries;
};

// The bundles generated at build time.
extern ruvo_bundle ruvo_bundle_i18n;   // language tables "<code>.json"
extern ruvo_bundle ruvo_bundle_webpki; // "certs.pem", the trusted CA certificates
extern ruvo_bundle ruvo_bundle_shared; // images and report pages

// Unpacks the blob and points every entry's data variable into it; TRUE at once for an empty bundle or one that
// is open already. FALSE when memory runs out or the block does not unpack to the uncompressed size.
bool ruvo_bundle_open(ruvo_bundle* bundle);
// The address of the first entry named exactly so (NULL while closed or when none is) and its size (0 then).
const uint8_t* ruvo_bundle_find(const ruvo_bundle* bundle, const char* name, uint32_t* size);
// Clears every entry's data variable and frees the blob; TRUE.
bool ruvo_bundle_close(ruvo_bundle* bundle);
