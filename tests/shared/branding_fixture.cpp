/*
 * Makes test files of known content: one-colour images as PNG and ICO bytes, and a ZIP of named
 * files. The PNG goes through the codec's file writer and is read back from a temporary folder,
 * while the ICO is put together byte by byte with Put16 and Put32. BrandingZip writes each added
 * file into its own folder at once and notes the path; Write then packs the noted paths in that
 * order. Failures show as an empty vector or an empty path.
 */
#include "branding_fixture.h"

#include "codec/imagefile.h"
#include "utils/archive.h"

#include <cstdio>
#include <fstream>

namespace kyt_test {

namespace {

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so 0x11223344 becomes 44 33 22 11, the little-endian order ICO needs.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

} // namespace

std::vector<uint8_t> SolidPng(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    TempDir dir("kyt_png");
    std::vector<uint8_t> pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), {b, g, r, a});
    const std::string path = dir.Path("solid.png");
    if (KytPng_WriteToFile(path.c_str(), pixels.data(), width, height) != 1)
        return {};
    return ReadAll(path);
}

std::vector<uint8_t> SolidIco(int size, uint8_t b, uint8_t g, uint8_t r, uint8_t a)
{
    // Mask rows hold one bit per pixel, padded to 4 bytes: size 16 gives 4, size 33 gives 8.
    const uint32_t maskRow = static_cast<uint32_t>(((size + 31) / 32) * 4);
    const uint32_t imageBytes = 40 + static_cast<uint32_t>(size * size * 4) + maskRow * static_cast<uint32_t>(size);
    std::vector<uint8_t> out;
    Put16(out, 0); // reserved
    Put16(out, 1); // icon
    Put16(out, 1); // one image
    // A size of 256 is stored as 0, which ICO reads as 256.
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(0); // colours
    out.push_back(0);
    Put16(out, 1);  // planes
    Put16(out, 32); // bits
    Put32(out, imageBytes);
    Put32(out, 6 + 16); // offset
    // BITMAPINFOHEADER with the doubled height of the colour and mask rows.
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(size));
    Put32(out, static_cast<uint32_t>(size * 2));
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(size * size * 4) + maskRow * static_cast<uint32_t>(size));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    for (int i = 0; i < size * size; ++i)
        out.insert(out.end(), {b, g, r, a});
    out.insert(out.end(), maskRow * static_cast<uint32_t>(size), 0);
    return out;
}

BrandingZip::BrandingZip() : dir_("kyt_branding")
{
}

void BrandingZip::Add(const std::string& name, const std::string& content)
{
    Add(name, std::vector<uint8_t>(content.begin(), content.end()));
}

void BrandingZip::Add(const std::string& name, const std::vector<uint8_t>& content)
{
    const std::string path = dir_.Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    files_.push_back(path);
}

std::string BrandingZip::Write()
{
    const std::string zip = dir_.Path("branding.zip");
    KytZipWriter* w = KytZipWriter_New(zip.c_str());
    if (!w)
        return "";
    bool ok = true;
    // The call stands before "&& ok" so that each file is still tried after a failure.
    for (const std::string& f : files_)
        ok = KytZipWriter_WriteFile(w, f.c_str()) == 1 && ok;
    ok = KytZipWriter_Finalize(w) == 1 && ok;
    KytZipWriter_Free(w);
    return ok ? zip : "";
}

} // namespace kyt_test
