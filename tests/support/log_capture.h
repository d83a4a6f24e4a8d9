// Collects the records that reach WLog while it is alive, for tests that
// check what a module logs.
#pragma once

#include <string>
#include <vector>

namespace kyt_test {

struct LogRecord {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const;
    // Number of records at `level` whose text contains `part`.
    int Count(int level, const std::string& part) const;
    void Clear();
};

} // namespace kyt_test
