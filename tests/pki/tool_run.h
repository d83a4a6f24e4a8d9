// Runs an independent tool (python3-cryptography, PyJWT, openssl) as a child process with an argument vector (no
// shell), and gives back its exit code and what it wrote. The tools' paths under the source tree come from
// KYT_SOURCE_DIR.
#pragma once

#include <string>
#include <vector>

namespace kyt_test {

struct ToolResult {
    int exit_code = -1; // -1 when the program could not be run or died of a signal
    std::string out;
    std::string err;
};

ToolResult RunTool(const std::vector<std::string>& argv);

// The path of a file of tests/support/fakes.
std::string FakePath(const std::string& name);

} // namespace kyt_test
