// A private temporary folder for one test: made on construction, removed with everything in it on destruction.
#pragma once

#include <string>

namespace kyt_test {

class TempDir {
public:
    // Makes <$TMPDIR or /tmp>/<prefix>_XXXXXX; ok() tells whether it worked.
    explicit TempDir(const char* prefix = "kyt_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, without a trailing separator; empty when it could not be made.
    const std::string& path() const;
    // path() + "/" + name; empty when the folder could not be made, so nothing lands outside it.
    std::string Path(const std::string& name) const;
    bool ok() const;

private:
    std::string path_;
};

} // namespace kyt_test
