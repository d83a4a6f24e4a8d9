/*
 * Creates the folder with mkdtemp and removes it in the destructor; path_ is the only state, and
 * an empty path_ means that creation failed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kyt_test {
namespace {

// $TMPDIR when it names an absolute folder, else /tmp; without trailing separators.
std::string TempRoot()
{
    const char* env = std::getenv("TMPDIR");
    std::string root = env && env[0] == '/' ? env : "/tmp";
    // "/var/tmp//" becomes "/var/tmp", while the size check keeps a plain "/" from becoming empty.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

TempDir::TempDir(const char* prefix)
{
    try {
        std::string pattern = TempRoot();
        if (pattern.back() != '/')
            pattern += '/';
        pattern += prefix && *prefix ? prefix : "kyt_test";
        pattern += "_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()))
            path_ = buffer.data();
    } catch (...) {
        path_.clear();
    }
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    try {
        // The error_code overload reports file errors without throwing, and the catch stops other
        // exceptions from leaving the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    } catch (...) {
    }
}

const std::string& TempDir::path() const
{
    return path_;
}

std::string TempDir::Path(const std::string& name) const
{
    return path_.empty() ? std::string() : path_ + "/" + name;
}

bool TempDir::ok() const
{
    return !path_.empty();
}

} // namespace kyt_test
