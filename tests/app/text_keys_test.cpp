// Every text key the windows use has a text in the English language table: a key that is missing would reach the
// user as the key itself ("wndMain.msgConnectionFailed"). The keys are collected from the sources of the windows,
// the seam's window kit and the status table: the literal arguments of T(...), KytT(...) and KytT_P(...), and every
// other string literal shaped like a key of one of the table's groups ("wndCredentials.cmbAuthSRP" in a table).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "a": {"b": "text"} becomes "a.b" -> "text".
void Flatten(const nlohmann::json& node, const std::string& prefix, std::map<std::string, std::string>& out)
{
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
        if (it->is_object())
            Flatten(*it, key, out);
        else if (it->is_string())
            out[key] = it->get<std::string>();
    }
}

// Where each key was found, for the failure message.
using Uses = std::map<std::string, std::string>;

Uses CollectKeys(const std::set<std::string>& groups)
{
    const fs::path root = KYT_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const char* folder : {"src/app", "src/ui"})
        for (const auto& entry : fs::recursive_directory_iterator(root / folder))
            if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
                files.push_back(entry.path());
    files.push_back(root / "src/core/status.cpp");

    const std::regex call(R"re(\b(?:T|KytT|KytT_P)\(\s*"([^"\\]+)")re");
    const std::regex literal(R"re("([a-zA-Z][a-zA-Z0-9]*)\.([a-zA-Z0-9_.]+)")re");
    Uses uses;
    for (const fs::path& file : files) {
        const std::string text = Read(file);
        const std::string where = fs::relative(file, root).string();
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
            uses.emplace((*it)[1].str(), where);
        for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it)
            if (groups.count((*it)[1].str()))
                uses.emplace((*it)[1].str() + "." + (*it)[2].str(), where);
    }
    return uses;
}

TEST(TextKeys, EveryKeyTheWindowsUseHasAnEnglishText)
{
    const nlohmann::json table =
        nlohmann::json::parse(Read(fs::path(KYT_SOURCE_DIR) / "resources/i18n/en.json"), nullptr, true, true);
    ASSERT_TRUE(table.is_object());
    std::map<std::string, std::string> texts;
    Flatten(table, "", texts);
    std::set<std::string> groups;
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it->is_object())
            groups.insert(it.key());
    ASSERT_TRUE(groups.count("wndMain"));

    const Uses uses = CollectKeys(groups);
    // The collection works: the keys of the failure messages are among them.
    for (const char* known : {"wndMain.msgConnectionFailed", "wndMain.msgInvalidTarget", "wndMain.msgTargetBadPort",
                              "kstatus.msgConnectRefused", "wndCredentials.cmbAuthSRP", "drex.productName"})
        EXPECT_TRUE(uses.count(known)) << known << " was not found in the sources";
    for (const auto& [key, where] : uses) {
        const auto text = texts.find(key);
        EXPECT_TRUE(text != texts.end() && !text->second.empty())
            << "\"" << key << "\" (used in " << where << ") has no text in resources/i18n/en.json";
    }
}

} // namespace
