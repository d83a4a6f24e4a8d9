// The system report's files: the query tool's output read with its limits; the page's frame, its tables as HTML (read
// back by libxml2's parser) that no text can break out of, bounded against outputs that would swell them, and the
// packaged styles and scripts it carries, left out when missing or unsafe; the report file made new, private and
// never through a planted name.
#include "app/sysreport_page.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SysReportPage, TheOutputIsReadAsJsonWithinItsLimits)
{
    kyt_test::TempDir dir("kyt_sysreport");
    ASSERT_TRUE(dir.ok());
    KytSysReportJson value;
    Write(dir.Path("ok.json"), R"({"uptime":[{"days":1}],"users":[]})");
    ASSERT_EQ(KytSysReport_ReadOutput(dir.Path("ok.json").c_str(), &value), 1);
    // The tables keep the tool's order.
    EXPECT_EQ(value.begin().key(), "uptime");
    EXPECT_EQ(value["uptime"][0]["days"], 1);

    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("missing.json").c_str(), &value), -1);
    Write(dir.Path("bad.json"), "{\"a\": [1, 2");
    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("bad.json").c_str(), &value), -1);
    // Nested as deep as allowed is read; one deeper is refused.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    Write(dir.Path("deep_ok.json"), nested(KYT_SYSREPORT_MAX_DEPTH));
    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("deep_ok.json").c_str(), &value), 1);
    Write(dir.Path("deep.json"), nested(KYT_SYSREPORT_MAX_DEPTH + 2));
    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("deep.json").c_str(), &value), -1);
    // An output larger than the limit is refused without being parsed.
    {
        std::ofstream big(dir.Path("big.json"), std::ios::binary);
        big << "[\"";
        const std::string block(1 << 20, 'x');
        for (size_t i = 0; i <= KYT_SYSREPORT_MAX_OUTPUT / block.size(); ++i)
            big << block;
        big << "\"]";
    }
    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("big.json").c_str(), &value), -1);
    EXPECT_EQ(KytSysReport_ReadOutput(nullptr, &value), -1);

    // An object of many keys is read with them all in their order (looking each up among those before it, as
    // ordered_json inserts, would take hours here).
    {
        std::ofstream wide(dir.Path("wide.json"), std::ios::binary);
        wide << "[{";
        for (int i = 0; i < 200000; ++i)
            wide << (i ? "," : "") << "\"k" << i << "\":" << i;
        wide << "}]";
    }
    ASSERT_EQ(KytSysReport_ReadOutput(dir.Path("wide.json").c_str(), &value), 1);
    ASSERT_EQ(value[0].size(), 200000u);
    int expected = 0;
    bool ordered = true;
    for (auto it = value[0].begin(); it != value[0].end(); ++it, ++expected)
        ordered = ordered && it.key() == "k" + std::to_string(expected) && it.value() == expected;
    EXPECT_TRUE(ordered);
    // Text after the value, or two values, is no output.
    Write(dir.Path("two.json"), "{} {}");
    EXPECT_EQ(KytSysReport_ReadOutput(dir.Path("two.json").c_str(), &value), -1);
}

// The number of times the part occurs in the text.
size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

KytSysReportAssets SomeAssets()
{
    KytSysReportAssets assets;
    assets.bootstrapCss = "CSS1";
    assets.bootstrapThemeCss = "CSS2";
    assets.jquery = "JQ";
    assets.bootstrapJs = "BJS";
    return assets;
}

TEST(SysReportPage, ThePageIsTheFrameAroundTheTemplatesTheTablesTheAssetsAndTheTwoStatements)
{
    const auto value = KytSysReportJson::parse(R"({"etc_hosts":[{"hostnames":"</script><b>x</b>"}]})");
    const KytSysReportTemplates templates{"HEAD", "<main><!--title-->|<!--tables--></main>", "SCRIPT"};
    const std::string page = KytSysReport_PageText("T</script>", value, false, templates, SomeAssets());
    const std::string head = "<!DOCTYPE html><html lang=\"en\"><head>HEAD<title>T&lt;/script&gt;</title>"
                             "<style>CSS1</style><style>CSS2</style></head><body><main>T&lt;/script&gt;|";
    const std::string tail = "</main><script>JQ</script><script>BJS</script><script>"
                             "var title = \"T\\u003c/script>\";\n"
                             "var data = {\"etc_hosts\":[{\"hostnames\":\"\\u003c/script>\\u003cb>x\\u003c/b>\"}]};\n"
                             "SCRIPT</script></body></html>";
    ASSERT_EQ(page.substr(0, head.size()), head);
    ASSERT_GE(page.size(), head.size() + tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    // Between them, the table: its name and its value as text.
    const std::string tables = page.substr(head.size(), page.size() - head.size() - tail.size());
    EXPECT_NE(tables.find(">etc_hosts<"), std::string::npos) << tables;
    EXPECT_NE(tables.find(">&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;<"), std::string::npos) << tables;
    // Nothing of the data can close an element or open one: the only "</script" are the frame's own.
    EXPECT_EQ(Count(page, "</script"), 3u);
    EXPECT_EQ(Count(page, "<b>"), 0u);

    // A custom query's rows are the one table "results".
    const auto rows = KytSysReportJson::parse(R"([{"n":1},{"n":2}])");
    const std::string custom = KytSysReport_PageText("Q", rows, true, templates, SomeAssets());
    EXPECT_NE(custom.find("var data = {\"results\":[{\"n\":1},{\"n\":2}]};\n"), std::string::npos) << custom;
    EXPECT_NE(custom.find(">results<"), std::string::npos) << custom;
}

TEST(SysReportPage, WhatIsMissingIsLeftOutAndTheTablesStay)
{
    const auto value = KytSysReportJson::parse(R"({"uptime":[{"days":7}]})");
    struct Case {
        const char* name;
        KytSysReportAssets assets;
        const char* body;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    KytSysReportAssets noJquery = SomeAssets();
    noJquery.jquery.clear();
    KytSysReportAssets noTheme = SomeAssets();
    noTheme.bootstrapThemeCss.clear();
    const Case cases[] = {
        {"nothing found", {}, "<b1><!--tables--></b1>", {"<b1>", ">uptime<", ">7<", "</b1><script>var title"},
         {"<style>", "JQ", "BJS"}},
        // Bootstrap's script needs jQuery: without it, it stays out too.
        {"no jQuery", noJquery, "<!--tables-->", {"<style>CSS1</style><style>CSS2</style>", ">7<"}, {"JQ", "BJS"}},
        {"no theme", noTheme, "<!--tables-->", {"<style>CSS1</style></head>", "<script>JQ</script><script>BJS"},
         {"CSS2"}},
        // A body without the marker: the tables follow it; without the title marker the title is only the page's.
        {"no markers", SomeAssets(), "<b1></b1>", {"<title>T</title>", "<b1></b1><div", ">uptime<"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string page = KytSysReport_PageText("T", value, false, {"", c.body, ""}, c.assets);
        for (const std::string& part : c.present)
            EXPECT_NE(page.find(part), std::string::npos) << part << " in\n" << page;
        for (const std::string& part : c.absent)
            EXPECT_EQ(page.find(part), std::string::npos) << part << " in\n" << page;
    }
}

std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(SysReportPage, AnotherHtmlParserReadsEveryTableCellAsItsValue)
{
    kyt_test::TempDir dir("kyt_sysreport");
    ASSERT_TRUE(dir.ok());
    const auto value = KytSysReportJson::parse(R"j({
        "first": [{"a": "<i>1</i> & 'q' \"d\"", "b": null, "c": 2.5, "d": {"x": [1]}},
                  {"b": "B", "a": "A"}, {"c": true}, "loose"],
        "empty": [], "no_array": {"k": 1}, "scalars": [1, "two"],
        "controls": [{"t": "a\u0001b\u007fc\td"}]})j");
    const std::string page =
        KytSysReport_PageText("Cells", value, false, {"<meta charset=\"utf-8\">", "<!--tables-->", ""}, {});
    const std::string file = dir.Path("page.html");
    Write(file, page);
    // libxml2's HTML parser, from the command line: the page parses without a complaint.
    ASSERT_EQ(Shell("xmllint --html --noout '" + file + "' 2>&1; echo rc=$?"), "rc=0\n");
    const auto at = [&](const std::string& xpath) {
        std::string out = Shell("xmllint --html --xpath 'string(" + xpath + ")' '" + file + "' 2>&1");
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    EXPECT_EQ(at("count(//h4)"), "5");
    const char* names[] = {"first", "empty", "no_array", "scalars", "controls"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(at("(//h4)[" + std::to_string(i + 1) + "]"), names[i]);
    const std::string first = "(//table)[1]";
    struct Cell {
        const char* path;
        const char* text;
    };
    const Cell cells[] = {
        {"//th[1]", "a"}, {"//th[2]", "b"}, {"//th[3]", "c"}, {"//th[4]", "d"}, {"count(//th)", "4"},
        {"//tbody/tr[1]/td[1]", "<i>1</i> & 'q' \"d\""}, {"//tbody/tr[1]/td[2]", ""},
        {"//tbody/tr[1]/td[3]", "2.5"}, {"//tbody/tr[1]/td[4]", "{\"x\":[1]}"},
        // A row of its own order: its values under their keys' columns; a key it lacks, an empty cell.
        {"//tbody/tr[2]/td[1]", "A"}, {"//tbody/tr[2]/td[2]", "B"}, {"//tbody/tr[2]/td[3]", ""},
        {"//tbody/tr[3]/td[3]", "true"}, {"count(//tbody/tr[3]/td)", "4"},
        // A row that is no object: one cell across the table.
        {"//tbody/tr[4]/td[1]", "loose"}, {"//tbody/tr[4]/td[1]/@colspan", "4"},
    };
    for (const Cell& c : cells) {
        const std::string path = std::string(c.path).rfind("count(", 0) == 0
                                     ? "count(" + first + std::string(c.path).substr(6)
                                     : first + c.path;
        EXPECT_EQ(at(path), c.text) << path;
    }
    EXPECT_EQ(at("count(//table)"), "3"); // first, scalars, controls
    EXPECT_EQ(at("(//div[@class=\"panel-body\"])[2]/p"), "No data");
    EXPECT_EQ(at("(//div[@class=\"panel-body\"])[3]/p"), "No data");
    EXPECT_EQ(at("count((//table)[2]//th)"), "0");
    EXPECT_EQ(at("(//table)[2]//tr[1]/td"), "1");
    EXPECT_EQ(at("(//table)[2]//tr[2]/td"), "two");
    // No control character reaches the page: each is the replacement character; the tab stays.
    EXPECT_EQ(at("(//table)[3]//td"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\td");
}

TEST(SysReportPage, ATableOfManyColumnsAndEmptyRowsStopsAtTheBound)
{
    // One row of many keys, then many rows without them: every later row would be a row of empty cells.
    KytSysReportJson first = KytSysReportJson::object();
    auto& keys = first.get_ref<KytSysReportJson::object_t&>();
    for (int i = 0; i < 20000; ++i)
        keys.emplace_back(std::string("k").append(std::to_string(i)), i);
    KytSysReportJson rows = KytSysReportJson::array();
    rows.push_back(first);
    for (int i = 0; i < 500; ++i)
        rows.push_back(KytSysReportJson::object());
    KytSysReportJson value = KytSysReportJson::object();
    value["wide"] = std::move(rows);
    value["after"] = KytSysReportJson::array({KytSysReportJson::object({{"x", 1}})});
    const std::string page = KytSysReport_PageText("Wide", value, false, {"", "<!--tables-->", ""}, {});
    EXPECT_LT(page.size(), KYT_SYSREPORT_MAX_TABLES_HTML + (4u << 20));
    EXPECT_NE(page.find("The rest of the report is left out"), std::string::npos);
    // The tables end whole before the scripts; the table after the cut is not begun.
    EXPECT_EQ(page.find(">after<"), std::string::npos);
    const size_t scripts = page.find("<script>var title");
    ASSERT_NE(scripts, std::string::npos);
    const std::string tables = page.substr(0, scripts);
    EXPECT_EQ(Count(tables, "<table"), 1u);
    EXPECT_EQ(Count(tables, "</table>"), 1u);
    EXPECT_EQ(Count(tables, "<div"), Count(tables, "</div>"));
    EXPECT_EQ(Count(tables, "<tr>"), Count(tables, "</tr>"));
}

TEST(SysReportPage, TheAssetsAreTheSafePackagedFilesAndEachMissingOneIsLoggedOnce)
{
    // Debian's packages as the machine has them (scripts/packages.txt installs them).
    KytSysReportAssets real;
    EXPECT_EQ(KytSysReport_LoadAssets(KYT_SYSREPORT_ASSET_FOLDER, &real), 0);
    EXPECT_NE(real.bootstrapCss.find("Bootstrap v3"), std::string::npos);
    EXPECT_NE(real.bootstrapThemeCss.find("Bootstrap v3"), std::string::npos);
    EXPECT_NE(real.jquery.find("jQuery v"), std::string::npos);
    EXPECT_NE(real.bootstrapJs.find("Bootstrap's JavaScript requires jQuery"), std::string::npos);

    kyt_test::TempDir dir("kyt_sysreport_assets");
    ASSERT_TRUE(dir.ok());
    for (const char* sub : {"bootstrap", "bootstrap/css", "bootstrap/js", "jquery"})
        ASSERT_EQ(mkdir(dir.Path(sub).c_str(), 0700), 0);
    Write(dir.Path("bootstrap/css/bootstrap.min.css"), "body{color:#333}");
    // The theme is not there; jQuery holds what would end its script element; Bootstrap's script is too large.
    Write(dir.Path("jquery/jquery.min.js"), "var s = '</SCRIPT >';");
    Write(dir.Path("bootstrap/js/bootstrap.min.js"), std::string(KYT_SYSREPORT_MAX_ASSET + 1, ';'));
    kyt_test::LogCapture log;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        KytSysReportAssets assets = SomeAssets();
        EXPECT_EQ(KytSysReport_LoadAssets(dir.path().c_str(), &assets), 3);
        EXPECT_EQ(assets.bootstrapCss, "body{color:#333}");
        EXPECT_TRUE(assets.bootstrapThemeCss.empty());
        EXPECT_TRUE(assets.jquery.empty());
        EXPECT_TRUE(assets.bootstrapJs.empty());
        // Each told the first time only.
        for (const char* name :
             {"bootstrap/css/bootstrap-theme.min.css", "jquery/jquery.min.js", "bootstrap/js/bootstrap.min.js"})
            EXPECT_EQ(log.Count(KYT_LOG_WARN, dir.Path(name)), 1) << name;
        EXPECT_EQ(log.Count(KYT_LOG_WARN, dir.Path("bootstrap/css/bootstrap.min.css")), 0);
    }
    EXPECT_EQ(KytSysReport_LoadAssets(dir.path().c_str(), nullptr), -1);
}

TEST(SysReportPage, TheFileIsNewPrivateAndNamedAfterTheSafeTitle)
{
    kyt_test::TempDir dir("kyt_sysreport");
    ASSERT_TRUE(dir.ok());
    std::string path;
    ASSERT_EQ(KytSysReport_WriteFile(dir.path().c_str(), "a/b:c*?", "PAGE", &path), 1);
    EXPECT_EQ(path, dir.Path("a_b_c__.html"));
    EXPECT_EQ(Read(path), "PAGE");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same title again: the existing file stays as it was and the new one gets a number.
    std::string second;
    ASSERT_EQ(KytSysReport_WriteFile(dir.path().c_str(), "a/b:c*?", "SECOND", &second), 1);
    EXPECT_EQ(second, dir.Path("a_b_c__ (2).html"));
    EXPECT_EQ(Read(path), "PAGE");
    EXPECT_EQ(Read(second), "SECOND");
}

TEST(SysReportPage, ANamePlantedInTheFolderIsNeverWrittenThrough)
{
    kyt_test::TempDir dir("kyt_sysreport");
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.Path("target");
    Write(target, "MINE");
    ASSERT_EQ(symlink(target.c_str(), dir.Path("Report.html").c_str()), 0);
    std::string path;
    ASSERT_EQ(KytSysReport_WriteFile(dir.path().c_str(), "Report", "PAGE", &path), 1);
    EXPECT_EQ(path, dir.Path("Report (2).html"));
    EXPECT_EQ(Read(target), "MINE");

    // A folder that is not there: nothing written, nothing returned.
    std::string none;
    EXPECT_EQ(KytSysReport_WriteFile(dir.Path("no/such").c_str(), "Report", "PAGE", &none), -1);
    EXPECT_TRUE(none.empty());
}

TEST(SysReportPage, ALongTitleIsCutToThePathLimitOnACharacterBoundary)
{
    kyt_test::TempDir dir("kyt_sysreport");
    ASSERT_TRUE(dir.ok());
    std::string title;
    for (int i = 0; i < 200; ++i)
        title += "\xC3\xA9"; // é
    std::string path;
    ASSERT_EQ(KytSysReport_WriteFile(dir.path().c_str(), title, "PAGE", &path), 1);
    EXPECT_LT(path.size(), KYT_SYSREPORT_PATH_SIZE);
    EXPECT_EQ(path.substr(path.size() - 5), ".html");
    const std::string name = path.substr(dir.path().size() + 1, path.size() - dir.path().size() - 6);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.size() % 2, 0u) << "cut inside a character";
    EXPECT_EQ(name.substr(0, 2), "\xC3\xA9");
    EXPECT_EQ(Read(path), "PAGE");
}

TEST(SysReportPage, TheDefaultTitleIsTheTextAndTheTime)
{
    const std::string title = KytSysReport_DefaultTitle("Untitled");
    ASSERT_EQ(title.size(), std::string("Untitled 2024-01-02T03:04:05Z").size()) << title;
    EXPECT_EQ(title.substr(0, 9), "Untitled ");
    EXPECT_EQ(title[13], '-');
    EXPECT_EQ(title[19], 'T');
    EXPECT_EQ(title.back(), 'Z');
    EXPECT_LT(KytSysReport_DefaultTitle(std::string(300, 'x').c_str()).size(), KYT_SYSREPORT_TITLE_SIZE);
}

} // namespace
