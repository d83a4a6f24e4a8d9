// drex-sysquery: the system-information query tool that the exec channel's system query runs (package 1). See
// sysquery/sysquery.h for the requests it answers.
#include "sysquery/sysquery.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // What one statement may take of the process's memory, whatever it asks for.
    sqlite3_hard_heap_limit64(256ll << 20);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out;
    std::string err;
    const int code = KytSysQuery_Main(args, &out, &err);
    if (!out.empty())
        std::fwrite(out.data(), 1, out.size(), stdout);
    if (!err.empty())
        std::fwrite(err.data(), 1, err.size(), stderr);
    return std::fflush(stdout) == 0 ? code : 1;
}
