// The system query tool's request parser and query runner, over what a peer sends: the first byte picks the form
// (the exec channel's one-word "--json -a ..." text, or a statement given to "--query"), the rest is the text. The
// statements run on a small fixed database under tight bounds; whatever they ask, the answer is valid JSON or a
// reason, and the database is unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sysquery/sysquery.h"

namespace {

KytSysQueryDb* Db()
{
    static KytSysQueryDb* db = [] {
        KytSysQueryDb* d = KytSysQueryDb_New();
        std::string error;
        KytSysQueryDb_AddTable(d, "etc_hosts", {{"address", false}, {"hostnames", false}},
                               {{KytSysQueryValue::Text("127.0.0.1"), KytSysQueryValue::Text("localhost")},
                                {KytSysQueryValue::Text("::1"), KytSysQueryValue::None()}},
                               &error);
        KytSysQueryDb_AddTable(d, "uptime", {{"days", true}, {"total_seconds", true}},
                               {{KytSysQueryValue::Int(1), KytSysQueryValue::Int(90000)}}, &error);
        KytSysQueryDb_Seal(d, &error);
        return d;
    }();
    return db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4097)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> words;
    if (data[0] & 1)
        words = {text};
    else
        words = {"--json", "--query", text};
    KytSysQueryRequest request;
    std::string error;
    if (KytSysQuery_ParseArgs(words, &request, &error) != 1)
        return 0;
    KytSysQueryLimits limits;
    limits.maxSteps = 200000;
    limits.maxOutputBytes = 1 << 16;
    limits.maxRows = 1000;
    std::string json;
    if (KytSysQuery_Run(Db(), request, limits, &json, &error) == 1) {
        if (!nlohmann::json::accept(json))
            __builtin_trap();
    }
    std::string count;
    KytSysQueryRequest check;
    check.query = "SELECT (SELECT count(*) FROM etc_hosts) + (SELECT count(*) FROM uptime) AS n";
    if (KytSysQuery_Run(Db(), check, KytSysQueryLimits{}, &count, &error) != 1 || count != "[{\"n\":3}]")
        __builtin_trap();
    return 0;
}
