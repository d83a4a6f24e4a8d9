// The transfer window fills its status texts from translated formats (the language tables and the branding
// archive hold them) with text arguments: any format and any arguments give a text within the size, never longer
// than the format and the arguments together.
#include "app/filetransfer_window.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The input: one byte for the size, then the format and up to five arguments, each ended by a NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t limit = static_cast<size_t>(data[0]) * 4;
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size && parts.size() <= 6; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    if (parts.size() > 6)
        parts.resize(6);
    std::vector<const char*> args;
    size_t total = parts[0].size();
    for (size_t i = 1; i < parts.size(); ++i) {
        args.push_back(parts[i].c_str());
        total += parts[i].size();
    }
    const char* a[5] = {};
    for (size_t i = 0; i < args.size() && i < 5; ++i)
        a[i] = args[i];
    const std::string out =
        KytFileTransferUi_Format(parts[0].c_str(), {a[0], a[1], a[2], a[3], a[4]}, limit);
    if ((limit > 0 && out.size() > limit - 1) || out.size() > total)
        abort();
    return 0;
}
