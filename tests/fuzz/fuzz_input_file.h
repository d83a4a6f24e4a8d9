// For fuzz targets whose parser reads a file: the input goes to one file in a private folder that lives for the
// whole run and is removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kyt_fuzz {

inline char g_inputFolder[] = "/tmp/kyt_fuzz_input_XXXXXX"; // a plain array: it outlives the exit handler
inline std::string g_inputName;                             // the file's name in the folder

inline void RemoveInputFolder()
{
    unlink((std::string(g_inputFolder) + "/" + g_inputName).c_str());
    rmdir(g_inputFolder);
}

// Writes the input to <folder>/<name> and returns the path; empty when the folder or file cannot be made.
inline std::string WriteInputFile(const char* name, const uint8_t* data, size_t size)
{
    static const bool made = [name] {
        g_inputName = name;
        if (!mkdtemp(g_inputFolder))
            return false;
        std::atexit(RemoveInputFolder);
        return true;
    }();
    if (!made)
        return "";
    const std::string path = std::string(g_inputFolder) + "/" + g_inputName;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return "";
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok ? path : "";
}

} // namespace kyt_fuzz
