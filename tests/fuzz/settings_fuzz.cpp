// Settings and language files are JSON that a user, an installer or another program may have written: loading,
// reading every key and writing back must hold for any bytes.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    KytLang* lang = KytLang_New("xx");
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
    if (size > 0)
        std::fwrite(data, 1, size, file);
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
