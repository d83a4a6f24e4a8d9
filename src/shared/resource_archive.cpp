/*
 * Turns a JSON manifest into lookups for texts, colours, icons and bitmaps, and fetches the files
 * it names from an archive when one is attached. The parsed manifest lives in a
 * KytResourceArchive, and each lookup goes through DotGet, mostly by way of ItemText. For
 * languages, icons and images the text found is a file name, which is then read or extracted.
 * KytResourceArchive_Init and KytResourceArchive_Parse share FromText; the latter attaches no
 * archive, so its file lookups stop early. The archive is borrowed and must outlive the object
 * that uses it.
 */
#include "shared/resource_archive.h"

#include "codec/image.h"
#include "codec/imagefile.h"
#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

using namespace kyt::win;

namespace {

constexpr const char* TAG = "KytResourceArchive";
constexpr const char* kManifest = "manifest.json";
constexpr size_t kPathSize = 64; // a formatted item path fits in this, or finds nothing

} // namespace

struct KytResourceArchive {
    KytArchive* archive = nullptr; // not owned
    nlohmann::ordered_json manifest;
    // Points into this same object, so a copied KytResourceArchive would still refer to the old
    // one. Null makes every lookup find nothing.
    const nlohmann::ordered_json* root = nullptr; // the manifest when it is an object
};

namespace {

// The value at the dotted path (each dot steps into an object), or null.
const nlohmann::ordered_json* DotGet(const KytResourceArchive* r, const char* path)
{
    if (!r || !r->root || !path)
        return nullptr;
    const nlohmann::ordered_json* node = r->root;
    const char* part = path;
    // For "icons.app" the first pass finds "icons" in the root and the second finds "app" inside
    // it. A dot within an item name therefore steps one level deeper, and a key that itself
    // contains a dot cannot be reached.
    for (;;) {
        const char* dot = std::strchr(part, '.');
        const std::string key = dot ? std::string(part, static_cast<size_t>(dot - part)) : std::string(part);
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
        if (!dot)
            return node;
        part = dot + 1;
    }
}

// The text at "<prefix>.<name>", or null (also when the path does not fit).
const char* ItemText(const KytResourceArchive* r, const char* prefix, const char* name)
{
    if (!name)
        return nullptr;
    char path[kPathSize];
    const int n = std::snprintf(path, sizeof(path), "%s.%s", prefix, name);
    // snprintf returns the length the whole path would need, so 63 characters is the most that
    // fits with the zero. "languages." takes 10 of them and leaves 53 for the name. A cut path is
    // refused because it could match a different item.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return nullptr;
    const nlohmann::ordered_json* v = DotGet(r, path);
    // The pointer refers to the manifest's own string and is valid until KytResourceArchive_Free.
    return v && v->is_string() ? v->get_ref<const std::string&>().c_str() : nullptr;
}

KytResourceArchive* FromText(KytArchive* archive, const char* text, size_t length)
{
    auto* r = new (std::nothrow) KytResourceArchive();
    if (!r)
        return nullptr;
    r->archive = archive;
    // The final false makes bad syntax yield a discarded value instead of an exception. Running
    // out of memory can still throw, so both callers wrap this function in a try block.
    r->manifest = nlohmann::ordered_json::parse(text, text + length, nullptr, false);
    if (r->manifest.is_discarded()) {
        KYT_LOG_E(TAG, "archive manifest is not valid");
        delete r;
        return nullptr;
    }
    // Valid JSON that is not an object, such as an array, still gives a usable result in which no
    // item is found.
    r->root = r->manifest.is_object() ? &r->manifest : nullptr;
    return r;
}

} // namespace

KytResourceArchive* KytResourceArchive_Init(KytArchive* archive)
{
    if (!archive)
        return nullptr;
    char* text = nullptr;
    const size_t n = KytArchive_ReadString(archive, kManifest, &text);
    // Ruling out zero here also keeps n - 1 below from wrapping to a huge length.
    if (n == 0 || !text) {
        std::free(text);
        KYT_LOG_E(TAG, "archive does not contain a valid manifest");
        return nullptr;
    }
    KytResourceArchive* r = nullptr;
    try {
        r = FromText(archive, text, n - 1); // without the appended zero
    } catch (...) {
        r = nullptr;
    }
    // Reached after a caught exception too, so the text is released either way. The parsed
    // manifest keeps its own copies of the strings.
    std::free(text);
    return r;
}

KytResourceArchive* KytResourceArchive_Parse(const char* manifest, size_t length)
{
    if (!manifest)
        return nullptr;
    try {
        return FromText(nullptr, manifest, length);
    } catch (...) {
        return nullptr;
    }
}

void KytResourceArchive_Free(KytResourceArchive* resources)
{
    delete resources;
}

int KytResourceArchive_GetStrings(KytResourceArchive* resources, char** text)
{
    if (!text)
        return -1;
    *text = nullptr;
    const nlohmann::ordered_json* v = DotGet(resources, "strings");
    if (!v)
        return -1;
    try {
        // The item may be of any JSON type. Invalid UTF-8 is replaced, where the default handler
        // would throw. An item {"a":"b"} dumps to 9 characters, so the method returns 10.
        const std::string s = v->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (s.size() + 1 > static_cast<size_t>(INT32_MAX))
            return -1;
        char* out = static_cast<char*>(std::malloc(s.size() + 1));
        if (!out)
            return -1;
        std::memcpy(out, s.c_str(), s.size() + 1);
        *text = out;
        return static_cast<int>(s.size() + 1);
    } catch (...) {
        return -1;
    }
}

int KytResourceArchive_GetLanguage(KytResourceArchive* resources, const char* language, char** text)
{
    if (!text)
        return -1;
    *text = nullptr;
    const char* file = ItemText(resources, "languages", language);
    if (!file)
        return -1;
    // A language that the manifest names but that has no archive to read from answers 0, which
    // callers can tell from the -1 for an unnamed one.
    if (!resources->archive)
        return 0;
    const size_t n = KytArchive_ReadString(resources->archive, file, text);
    // The int result could not hold this length, so the text is dropped and reported as
    // unreadable.
    if (n > static_cast<size_t>(INT32_MAX)) {
        std::free(*text);
        *text = nullptr;
        return 0;
    }
    return static_cast<int>(n);
}

const char* KytResourceArchive_GetColor(KytResourceArchive* resources, const char* name)
{
    return ItemText(resources, "colors", name);
}

HICON KytResourceArchive_GetIcon(KytResourceArchive* resources, const char* name)
{
    const char* file = ItemText(resources, "icons", name);
    if (!file || !resources->archive)
        return nullptr;
    char path[512];
    if (!KytPath_CombineKnown(path, sizeof(path), KytKnownPathTemp, "")) {
        KYT_LOG_D(TAG, "failed to get temp path");
        return nullptr;
    }
    // A new private file (0600) in the temporary folder, prefix "out".
    std::string pattern = path;
    if (pattern.empty() || pattern.back() != '/')
        pattern += '/';
    pattern += "outXXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        KYT_LOG_D(TAG, "failed to get temp file");
        return nullptr;
    }
    // mkstemp has already created the file, and the extraction below goes by its name, so the
    // descriptor is not needed.
    close(fd);
    HICON icon = nullptr;
    if (KytArchive_ExtractFile(resources->archive, file, pattern.c_str()) == 1) {
        std::u16string wide;
        for (unsigned char c : pattern)
            wide.push_back(static_cast<char16_t>(c)); // temporary paths are ASCII
        icon = static_cast<HICON>(LoadImageW(nullptr, reinterpret_cast<const WCHAR*>(wide.c_str()), IMAGE_ICON, 0, 0,
                                             LR_SHARED | LR_DEFAULTSIZE | LR_LOADFROMFILE));
    }
    // Also runs when the extraction failed, since mkstemp has left a file behind by then. It must
    // come after LoadImageW, which reads the file by its path.
    if (KytFile_Exists(pattern.c_str()))
        KytFile_Delete(pattern.c_str());
    return icon;
}

HBITMAP KytResourceArchive_DecodePng(const uint8_t* data, size_t size, int* decoderResult)
{
    // Set before the argument check, so that a call without data reports -1 and not the caller's
    // old value.
    if (decoderResult)
        *decoderResult = -1;
    if (!data || size == 0)
        return nullptr;
    drex_image image{};
    const int rc = drex_image_png_read_buffer(&image, data, size);
    if (decoderResult)
        *decoderResult = rc;
    if (rc <= 0 || !image.data || image.width <= 0 || image.height <= 0) {
        std::free(image.data);
        return nullptr;
    }
    Xpp_MultiplyAlpha(image.data, image.stride, image.data, image.stride, image.width, image.height);
    BITMAPINFO info;
    info.bmiHeader.biWidth = image.width;
    // A negative height makes the bitmap top-down, so its first row in memory is the top one, in
    // the same order as the copy loop below.
    info.bmiHeader.biHeight = -image.height;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap && bits) {
        // Rows are copied one at a time because the decoder's stride may exceed the pixel bytes.
        // With width 3 and stride 16, a row has 12 bytes, and row 2 is read at offset 32 but
        // written at offset 24.
        const size_t row = static_cast<size_t>(image.width) * 4;
        for (int32_t y = 0; y < image.height; ++y)
            std::memcpy(static_cast<uint8_t*>(bits) + row * static_cast<size_t>(y),
                        image.data + static_cast<size_t>(image.stride) * static_cast<size_t>(y), row);
    } else if (bitmap) {
        DeleteObject(bitmap);
        bitmap = nullptr;
    }
    std::free(image.data);
    return bitmap;
}

HBITMAP KytResourceArchive_GetImage(KytResourceArchive* resources, const char* name)
{
    const char* file = ItemText(resources, "images", name);
    if (!file || !resources->archive)
        return nullptr;
    uint8_t* bytes = nullptr;
    const size_t size = KytArchive_ReadBinary(resources->archive, file, &bytes);
    if (size == 0 || !bytes) {
        std::free(bytes);
        return nullptr;
    }
    int rc = 0;
    HBITMAP bitmap = KytResourceArchive_DecodePng(bytes, size, &rc);
    if (!bitmap)
        KYT_LOG_D(TAG, "failed to read image buffer (%d)", rc);
    // The bitmap has its own pixels, so the file's bytes can go whether or not the decoding
    // worked.
    std::free(bytes);
    return bitmap;
}
