// The system report's files: the query tool's output read with its limits, the page's fixed frame and its data
// that no text can break out of, and the report file made new, private and never through a planted name.
#include "app/sysreport_page.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

TEST(SysReportPage, ThePageIsTheFrameAroundTheTemplatesAndTheTwoStatements)
{
    const auto value = KytSysReportJson::parse(R"({"etc_hosts":[{"hostnames":"</script><b>x</b>"}]})");
    const std::string page = KytSysReport_PageText("T</script>", value, false, "HEAD", "BODY", "SCRIPT");
    EXPECT_EQ(page, "<!DOCTYPE html><html lang=\"en\"><head>HEAD</head><body>BODY<script>"
                    "var title = \"T\\u003c/script>\";\n"
                    "var data = {\"etc_hosts\":[{\"hostnames\":\"\\u003c/script>\\u003cb>x\\u003c/b>\"}]};\n"
                    "SCRIPT</script></body></html>");
    // Nothing of the data can close the script element: the only "</script" is the frame's own.
    EXPECT_EQ(page.find("</script"), page.rfind("</script"));

    // A custom query's rows are the one table "results".
    const auto rows = KytSysReportJson::parse(R"([{"n":1},{"n":2}])");
    const std::string custom = KytSysReport_PageText("Q", rows, true, "", "", "");
    EXPECT_NE(custom.find("var data = {\"results\":[{\"n\":1},{\"n\":2}]};\n"), std::string::npos) << custom;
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
