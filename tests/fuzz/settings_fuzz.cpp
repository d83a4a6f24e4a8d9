// Settings and language files are JSON that a user, an installer or another program may have written: loading,
// reading every key and writing back must hold for any bytes, of any size and nested to any depth.
#include "core/settings.h"
#include "utils/i18n.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

char g_folder[] = "/tmp/kyt_settings_fuzz_XXXXXX"; // a plain array: it outlives the exit handler

void RemoveFolder()
{
    unlink((std::string(g_folder) + "/in.cfg").c_str());
    unlink((std::string(g_folder) + "/out.cfg").c_str());
    rmdir(g_folder);
}

// One private folder for the whole run, made on first use and removed at exit; empty when it cannot be made.
std::string Folder()
{
    static const bool made = [] {
        if (!mkdtemp(g_folder))
            return false;
        std::atexit(RemoveFolder);
        return true;
    }();
    return made ? g_folder : "";
}

// Inputs that start with a mark byte are grown before use, so that small inputs reach what only large files have:
//   0xFE d1 d2 k rest   rest wrapped in (d1 << 8 | d2) * 4 levels of nesting, arrays or objects by the bits of k
//   0xFD n1 n2 rest     rest repeated to (n1 << 8 | n2) * 64 bytes (up to 4 MiB)
std::string Grown(const uint8_t* data, size_t size)
{
    const std::string plain(reinterpret_cast<const char*>(data), size);
    if (size < 3 || (data[0] != 0xFE && data[0] != 0xFD))
        return plain;
    const size_t count = static_cast<size_t>(data[1]) << 8 | data[2];
    if (data[0] == 0xFD) {
        const std::string rest = plain.substr(3);
        if (rest.empty())
            return plain;
        std::string out;
        while (out.size() < count * 64)
            out += rest;
        return out;
    }
    const uint8_t kinds = size > 3 ? data[3] : 0;
    const std::string rest = size > 4 ? plain.substr(4) : "1";
    const size_t depth = count * 4;
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        const bool object = (kinds >> (i % 8)) & 1;
        open += object ? "{\"AccessControl\":" : "[";
        close += object ? '}' : ']';
    }
    return open + rest + std::string(close.rbegin(), close.rend());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = Grown(data, size);

    // Language files are read whole into a document: the grown inputs go to the settings only, which refuse a deep
    // document before building it, so that a run stays short.
    KytLang* lang = text.size() <= 64 * 1024 ? KytLang_New("xx") : nullptr;
    if (lang) {
        KytLang_LoadFromString(lang, text.c_str());
        KytLang_Free(lang);
    }

    const std::string folder = Folder();
    if (folder.empty())
        return 0;
    const std::string input = folder + "/in.cfg";
    const std::string output = folder + "/out.cfg";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (!file)
        return 0;
    if (!text.empty())
        std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    KytSettings* settings = KytSettings_New(0, nullptr);
    if (settings) {
        if (KytSettings_LoadFile(settings, input.c_str()) >= 0) {
            KytSettings_GetMaxFrameRate(settings);
            KytSettings_GetVazUrl(settings);
            KytSettings_GetAccessControlChat(settings);
            KytSettings_WriteFile(settings, output.c_str());
        }
        KytSettings_Free(settings);
    }
    unlink(output.c_str());
    return 0;
}
