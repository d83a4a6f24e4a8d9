// Builds the command of an exec task from untrusted texts (what a viewer sends): the first byte picks the style and
// flags, the rest is split into the executable and the arguments at the first NUL. The argument vector must keep
// the command text as one element for the styles that pass it whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/exec/exec_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint32_t styles[] = {1, 2, 4, 8, 16, 64};
    ExecTaskParams p;
    p.exec_style = styles[data[0] % 6];
    p.exec_flags = data[0] >> 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    if (nul != std::string::npos) {
        p.executable = rest.substr(0, nul);
        p.cli_args = rest.substr(nul + 1);
    } else {
        p.cli_args = rest;
    }
    std::string program;
    std::string line;
    std::vector<std::string> argv;
    ExecManagerError error{};
    if (!ExecTask_BuildCommand(p, nullptr, &program, &argv, &line, &error))
        return 0;
    if (p.exec_style == 2 && (argv.size() != 3 || argv[2] != *p.cli_args))
        __builtin_trap();
    if (p.exec_style == 16 && (argv.size() != 2 || argv[1] != *p.cli_args))
        __builtin_trap();
    (void)ExecTask_SplitWords(rest);
    return 0;
}
