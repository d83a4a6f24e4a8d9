// The elevated listener of the global-settings server takes its requests from another process: any bytes must be
// answered OK or ERR without harm. Each input is one request to a fresh listener over settings folders of the run's
// own (the save request, the empty one, is left out: it only writes what was loaded). A request text that splits
// into words must split the same after being written again.
#include "services/config_command.h"
#include "utils/app.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

char g_folder[] = "/tmp/kyt_config_fuzz_XXXXXX"; // a plain array: it outlives the exit handler

void RemoveFolder()
{
    KytApp_Release();
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

bool Prepare()
{
    static const bool ready = [] {
        if (!mkdtemp(g_folder))
            return false;
        const std::string root(g_folder);
        setenv("DREX_DATA_PATH", (root + "/data").c_str(), 1);
        setenv("DREX_SYSTEM_PATH", (root + "/system").c_str(), 1);
        setenv("DREX_DOWNLOAD_PATH", (root + "/downloads").c_str(), 1);
        KytApp_Get(); // held for the run: the folders are computed once
        std::atexit(RemoveFolder);
        return true;
    }();
    return ready;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!Prepare() || size == 0)
        return 0;
    const char* argv[] = {"--listen", "0123ABCD-0000-1111-2222-333344445555"};
    KytConfig* listener = KytConfig_New(false, 2, argv, 0);
    if (!listener)
        std::abort();
    KytConfig_HandleRequest(listener, data, size);
    KytConfig_Free(listener);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    if (config_request::split(text, &words)) {
        std::vector<std::string> again;
        if (!config_request::split(config_request::join(words), &again) || again != words)
            std::abort();
    }
    return 0;
}
