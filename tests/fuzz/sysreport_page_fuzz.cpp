// The system report's reading of the query tool's output (a file a peer's tool wrote) and the page written from it:
// any bytes are read or refused without a crash; what is read is what nlohmann's own parser reads of the same text
// (the same value, where no key repeats); the first byte picks a table report or a custom query, and the page's
// tables are only the writer's own tags around escaped text, within their bound.
#include "app/sysreport_page.h"

#include "fuzz_input_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

bool RepeatsAKey(const KytSysReportJson& v)
{
    if (v.is_array()) {
        for (const auto& e : v)
            if (RepeatsAKey(e))
                return true;
    } else if (v.is_object()) {
        std::set<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!keys.insert(it.key()).second || RepeatsAKey(it.value()))
                return true;
    }
    return false;
}

constexpr std::string_view TAGS[] = {"<div", "</div>", "<h4", "</h4>", "<p", "</p>", "<table", "</table>",
                                     "<thead>", "</thead>", "<tbody>", "</tbody>", "<tr>", "</tr>", "<th>",
                                     "</th>", "<td", "</td>"};

bool OwnTagAt(std::string_view text, size_t at)
{
    for (std::string_view tag : TAGS)
        if (text.substr(at, tag.size()) == tag)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool custom = data[0] & 1;
    const std::string path = kyt_fuzz::WriteInputFile("out.json", data + 1, size - 1);
    if (path.empty())
        return 0;
    KytSysReportJson value;
    if (KytSysReport_ReadOutput(path.c_str(), &value) != 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!KytSysReportJson::accept(text))
        abort(); // read what is no JSON
    if (!RepeatsAKey(value) && KytSysReportJson::parse(text) != value)
        abort();

    const KytSysReportTemplates templates{"", "<main><!--tables--></main>", ""};
    const std::string page = KytSysReport_PageText("Fuzz", value, custom, templates, {});
    const size_t begin = page.find("<main>");
    const size_t end = page.find("</main><script>", begin);
    if (begin == std::string::npos || end == std::string::npos)
        abort();
    const std::string_view tables = std::string_view(page).substr(begin + 6, end - begin - 6);
    if (tables.size() > KYT_SYSREPORT_MAX_TABLES_HTML + 4096)
        abort();
    for (size_t at = tables.find('<'); at != std::string_view::npos; at = tables.find('<', at + 1))
        if (!OwnTagAt(tables, at))
            abort(); // a "<" of the data written as markup
    // The one script element is the frame's.
    if (page.find("</script") != page.rfind("</script"))
        abort();
    return 0;
}
