// The system report's files: reading the query tool's JSON output and writing the report page. No window here;
// any thread.
//
// The output a peer's tool wrote is untrusted: it is read whole only up to KYT_SYSREPORT_MAX_OUTPUT bytes and
// parsed as JSON nested at most KYT_SYSREPORT_MAX_DEPTH deep, each object's keys in the text's order (a repeated key
// kept twice) and in time linear in the text. The page is, in this order and with nothing between:
// "<!DOCTYPE html>", "<html lang=\"en\">", "<head>", the head template, "</head>", "<body>", the body template,
// "<script>", the two statements "var title = ...;" and "var data = ...;" on lines of their own (JSON, every "<"
// written as \u003c so that nothing in them can end the script element), the script template, "</script>",
// "</body>", "</html>". A custom query's rows become the single table "results".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

constexpr size_t KYT_SYSREPORT_MAX_OUTPUT = 64u << 20;
constexpr int KYT_SYSREPORT_MAX_DEPTH = 64;
constexpr size_t KYT_SYSREPORT_PATH_SIZE = 260;
constexpr size_t KYT_SYSREPORT_TITLE_SIZE = 128; // 127 bytes and the terminator

using KytSysReportJson = nlohmann::ordered_json;

// 1 with the parsed value, -1 for a file that cannot be read, is too large, too deep or no JSON.
int KytSysReport_ReadOutput(const char* path, KytSysReportJson* value);

// The page's text for the title and the parsed output (custom: wrapped as {"results": value}).
std::string KytSysReport_PageText(const std::string& title, const KytSysReportJson& value, bool custom,
                                  const std::string& headTemplate, const std::string& bodyTemplate,
                                  const std::string& scriptTemplate);

// Creates the report file in the folder, named after the title made safe for file names ("_" for what a name
// cannot hold) plus ".html", as a new file of this user only: when a file of that name is there, " (2)", " (3)" ...
// go before ".html" (a name another account could have put in the shared temporary folder is never opened). The
// path stays within KYT_SYSREPORT_PATH_SIZE bytes (the title part is cut). 1 with the path and the page written,
// -1 otherwise (nothing is left behind).
int KytSysReport_WriteFile(const char* folder, const std::string& title, const std::string& page, std::string* path);

// "%s %s" of the default title text and the local time as "%FT%TZ" (an empty title box).
std::string KytSysReport_DefaultTitle(const char* untitled);
