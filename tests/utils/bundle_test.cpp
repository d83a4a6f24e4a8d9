/*
 * Checks resource bundles: an LZ4 block that unpacks to one blob, with a table of names, sizes and
 * offsets into it. Opening unpacks the block and points the data pointer of each entry into the
 * blob, finding looks a name up in an open bundle, and closing resets those pointers. HandBuilt
 * supplies a small bundle whose fields can be spoiled to provoke refusals. The generated bundles
 * are then checked for their layout, and two of their entries against the files they were made
 * from.
 */
#include "utils/bundle.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that the text can be compared byte for byte. A file that cannot be
// opened records a failure, and the test goes on with an empty string.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path kResources = fs::path(KYT_SOURCE_DIR) / "resources";

// A bundle built here the way the generator lays it out: "a.txt" ("hello") then "b.bin" (three bytes).
struct HandBuilt {
    // The entries hold the addresses of these members, so the object has to stay where it was
    // built; a copy would still point into the original.
    const uint32_t sizeA = 5;
    const uint32_t sizeB = 3;
    const uint8_t* dataA = nullptr;
    const uint8_t* dataB = nullptr;
    ruvo_bundle_entry entries[3] = {
        {"a.txt", &sizeA, &dataA, 0},
        {"b.bin", &sizeB, &dataB, 7},
        {nullptr, nullptr, nullptr, 0},
    };
    std::vector<uint8_t> packed;
    ruvo_bundle bundle{};

    HandBuilt()
    {
        // The length is given because the text contains zero bytes. 5 + 2 for "hello" puts the
        // second entry at offset 7, and 3 + 2 more make 12.
        const std::string blob("hello\0\0\x01\x00\x02\0\0", 12);
        packed.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(blob.size()))));
        const int n = LZ4_compress_default(blob.data(), reinterpret_cast<char*>(packed.data()),
                                           static_cast<int>(blob.size()), static_cast<int>(packed.size()));
        // Shrinks from the worst-case bound to the bytes written. The bundle takes the size and
        // the address of this vector next, so this has to come first.
        packed.resize(static_cast<size_t>(n));
        bundle = {"test", blob.size(), nullptr, packed.size(), packed.data(), entries};
    }
    // Also runs after a test has closed the bundle itself or after a refused open.
    ~HandBuilt() { ruvo_bundle_close(&bundle); }
};

TEST(BundleTest, OpenFindAndCloseAHandBuiltBundle)
{
    HandBuilt b;
    uint32_t size = 99;
    // A miss sets the size to 0, which the start value of 99 makes visible.
    EXPECT_EQ(ruvo_bundle_find(&b.bundle, "a.txt", &size), nullptr); // closed
    EXPECT_EQ(size, 0u);

    ASSERT_TRUE(ruvo_bundle_open(&b.bundle));
    ASSERT_NE(b.bundle.data, nullptr);
    EXPECT_EQ(b.dataA, b.bundle.data);
    EXPECT_EQ(b.dataB, b.bundle.data + 7);

    const uint8_t* a = ruvo_bundle_find(&b.bundle, "a.txt", &size);
    ASSERT_EQ(a, b.dataA);
    EXPECT_EQ(size, 5u);
    // The string comparison works because zero bytes follow the entry in the blob.
    EXPECT_STREQ(reinterpret_cast<const char*>(a), "hello");
    const uint8_t* bin = ruvo_bundle_find(&b.bundle, "b.bin", nullptr);
    ASSERT_NE(bin, nullptr);
    // Compares five bytes for an entry of three, so the two zero bytes behind it are covered as
    // well.
    EXPECT_EQ(std::memcmp(bin, "\x01\x00\x02\0\0", 5), 0);
    // Names match exactly: another case, a mere prefix, an unknown name and the empty name all
    // miss.
    for (const char* name : {"A.TXT", "a.tx", "missing", ""}) {
        size = 99;
        EXPECT_EQ(ruvo_bundle_find(&b.bundle, name, &size), nullptr) << name;
        EXPECT_EQ(size, 0u);
    }

    EXPECT_TRUE(ruvo_bundle_close(&b.bundle));
    EXPECT_EQ(b.bundle.data, nullptr);
    EXPECT_EQ(b.dataA, nullptr);
    EXPECT_EQ(b.dataB, nullptr);
    EXPECT_EQ(ruvo_bundle_find(&b.bundle, "a.txt", nullptr), nullptr);
}

TEST(BundleTest, OpenRefusesBadBlocks)
{
    {
        HandBuilt b;
        // Announces 13 bytes where the block unpacks to 12.
        b.bundle.uncompressedSize += 1; // the block unpacks to less than announced
        EXPECT_FALSE(ruvo_bundle_open(&b.bundle));
        EXPECT_EQ(b.bundle.data, nullptr);
        EXPECT_EQ(b.dataA, nullptr);
    }
    {
        HandBuilt b;
        b.packed[0] = 0xff; // a literal run far longer than the block
        EXPECT_FALSE(ruvo_bundle_open(&b.bundle));
        EXPECT_EQ(b.dataA, nullptr);
    }
    {
        HandBuilt b;
        // The block itself unpacks, but 10 + 3 is 13 and the blob has 12 bytes. The first entry is
        // valid and still gets no pointer: a refused open leaves no entry filled.
        b.entries[1].offset = 10; // the entry would run past the blob
        EXPECT_FALSE(ruvo_bundle_open(&b.bundle));
        EXPECT_EQ(b.dataA, nullptr);
    }
    // A bundle with just the terminating entry and no packed block opens and closes successfully.
    ruvo_bundle_entry none[1] = {{nullptr, nullptr, nullptr, 0}};
    ruvo_bundle empty = {"empty", 0, nullptr, 0, nullptr, none};
    EXPECT_TRUE(ruvo_bundle_open(&empty));
    EXPECT_EQ(ruvo_bundle_find(&empty, "x", nullptr), nullptr);
    EXPECT_TRUE(ruvo_bundle_close(&empty));
}

// The generated bundles follow the layout: offsets back to back with two zero bytes after each entry.
TEST(BundleTest, EmbeddedBundlesHaveTheLayoutAndTheSourceFiles)
{
    // firstEntries lists the leading names in order; a bundle may hold more, but not fewer.
    struct Case {
        ruvo_bundle* bundle;
        const char* name;
        std::vector<std::string> firstEntries;
    };
    const Case cases[] = {
        {&ruvo_bundle_i18n,
         "i18n",
         {"de.json", "en.json", "fr.json", "it.json", "pl.json", "zh-CN.json", "zh-TW.json"}},
        {&ruvo_bundle_webpki, "webpki", {"certs.pem"}},
        {&ruvo_bundle_shared, "shared", {"drex_sondr_report_head.html", "drex_sondr_report_body.html"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.bundle->name, c.name);
        ASSERT_TRUE(ruvo_bundle_open(c.bundle));
        uint64_t expectedOffset = 0;
        size_t index = 0;
        // The table ends at the entry whose data pointer is null.
        for (const ruvo_bundle_entry* e = c.bundle->entries; e->data; ++e, ++index) {
            if (index < c.firstEntries.size()) {
                EXPECT_EQ(e->name, c.firstEntries[index]);
            }
            EXPECT_EQ(e->offset, expectedOffset) << e->name;
            EXPECT_EQ(*e->data, c.bundle->data + e->offset);
            EXPECT_EQ((*e->data)[*e->size], 0);
            EXPECT_EQ((*e->data)[*e->size + 1], 0);
            // An entry starts where the previous one and its two zero bytes end, and after the
            // last entry the sum has to equal the unpacked size.
            expectedOffset += *e->size + 2;
        }
        EXPECT_GE(index, c.firstEntries.size());
        EXPECT_EQ(c.bundle->uncompressedSize, expectedOffset);
        EXPECT_TRUE(ruvo_bundle_close(c.bundle));
    }

    // The loop above closed its bundles, so this one has to be opened again before a lookup.
    ASSERT_TRUE(ruvo_bundle_open(&ruvo_bundle_i18n));
    uint32_t size = 0;
    const auto* en = reinterpret_cast<const char*>(ruvo_bundle_find(&ruvo_bundle_i18n, "en.json", &size));
    ASSERT_NE(en, nullptr);
    // Equal lengths show that the text holds no zero byte of its own and can be used as a C
    // string.
    EXPECT_EQ(std::strlen(en), size);
    EXPECT_EQ(std::string(en, size), ReadText(kResources / "i18n" / "en.json"));
    EXPECT_EQ(ruvo_bundle_find(&ruvo_bundle_i18n, "EN.JSON", nullptr), nullptr);
    ruvo_bundle_close(&ruvo_bundle_i18n);
    EXPECT_EQ(ruvo_bundle_find(&ruvo_bundle_i18n, "en.json", nullptr), nullptr);

    ASSERT_TRUE(ruvo_bundle_open(&ruvo_bundle_webpki));
    const auto* pem = reinterpret_cast<const char*>(ruvo_bundle_find(&ruvo_bundle_webpki, "certs.pem", &size));
    ASSERT_NE(pem, nullptr);
    // Compares with the certificate file installed on the machine that runs the test, so the
    // bundle must have been generated from the same contents.
    EXPECT_EQ(std::string(pem, size), ReadText("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_NE(std::strstr(pem, "-----BEGIN CERTIFICATE-----"), nullptr);
    ruvo_bundle_close(&ruvo_bundle_webpki);
}

} // namespace
