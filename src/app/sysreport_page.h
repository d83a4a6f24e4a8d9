// The system report's files: reading the query tool's JSON output and writing the report page. No window here;
// any thread.
//
// The output a peer's tool wrote is untrusted: it is read whole only up to KYT_SYSREPORT_MAX_OUTPUT bytes and
// parsed as JSON nested at most KYT_SYSREPORT_MAX_DEPTH deep, each object's keys in the text's order (a repeated key
// kept twice) and in time linear in the text. The page is whole in itself: its tables are HTML
// written when it is made, so that a reader that runs no script (the application's own view) shows them, and the
// styles and scripts it uses (Bootstrap and jQuery from Debian's packages, never the network) are copied into it, so
// that a saved or exported report works offline. It is, in this order and with nothing between:
// "<!DOCTYPE html>", "<html lang=\"en\">", "<head>", the head template, "<title>" the title "</title>", each
// stylesheet found as "<style>" its text "</style>" (Bootstrap's, then its theme), "</head>", "<body>", the body
// template with its first "<!--title-->" replaced by the title and its first "<!--tables-->" by the tables (the
// tables after the template when it has no such marker), each script found as "<script>" its text "</script>"
// (jQuery, then Bootstrap's, which needs it), "<script>", the two statements "var title = ...;" and
// "var data = ...;" on lines of their own (JSON, every "<" written as \u003c so that nothing in them can end the
// script element), the script template, "</script>", "</body>", "</html>". A custom query's rows become the single
// table "results".
//
// The tables: for each member of the data object (none when the data is no object), a panel headed by the member's
// name holding "No data" for anything but a non-empty array, else a table whose header row lists the keys of the
// first row object and whose rows list each row object's values for those keys (a string as it is, null empty, any
// other value as JSON); a row that is no object shows its value in one cell across the table. Every text is written
// escaped (&, <, >, " and '; C0 controls but tab and line ends, and DEL, as U+FFFD), never as markup. The tables'
// HTML stops at KYT_SYSREPORT_MAX_TABLES_HTML bytes with a line saying the rest is left out (a peer's output could
// otherwise make a page many times its own size: one row of many keys, many empty rows).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

constexpr size_t KYT_SYSREPORT_MAX_OUTPUT = 64u << 20;
constexpr int KYT_SYSREPORT_MAX_DEPTH = 64;
constexpr size_t KYT_SYSREPORT_PATH_SIZE = 260;
constexpr size_t KYT_SYSREPORT_TITLE_SIZE = 128; // 127 bytes and the terminator
constexpr size_t KYT_SYSREPORT_MAX_TABLES_HTML = KYT_SYSREPORT_MAX_OUTPUT; // the tables no larger than the output
constexpr size_t KYT_SYSREPORT_MAX_ASSET = 1u << 20;
// Where Debian's libjs-bootstrap and libjs-jquery put their files.
constexpr const char* KYT_SYSREPORT_ASSET_FOLDER = "/usr/share/javascript";

using KytSysReportJson = nlohmann::ordered_json;

// 1 with the parsed value, -1 for a file that cannot be read, is too large, too deep or no JSON.
int KytSysReport_ReadOutput(const char* path, KytSysReportJson* value);

// The theme's page templates (KytResource_GetReportTemplate 0, 1 and 2).
struct KytSysReportTemplates {
    std::string head;
    std::string body;
    std::string script;
};

// The packaged files the page carries; an empty one is left out of the page.
struct KytSysReportAssets {
    std::string bootstrapCss;      // bootstrap/css/bootstrap.min.css
    std::string bootstrapThemeCss; // bootstrap/css/bootstrap-theme.min.css
    std::string jquery;            // jquery/jquery.min.js
    std::string bootstrapJs;       // bootstrap/js/bootstrap.min.js
};

// Reads the assets from the folder (KYT_SYSREPORT_ASSET_FOLDER in the application). A file that is missing, no
// regular file, larger than KYT_SYSREPORT_MAX_ASSET or holding what could end its element ("</script", "</style" or
// "<!--" in any case) stays empty, and is logged once per process and path. The number of files left empty; -1
// without assets.
int KytSysReport_LoadAssets(const char* folder, KytSysReportAssets* assets);

// The page's text for the title and the parsed output (custom: wrapped as {"results": value}).
std::string KytSysReport_PageText(const std::string& title, const KytSysReportJson& value, bool custom,
                                  const KytSysReportTemplates& templates, const KytSysReportAssets& assets);

// Creates the report file in the folder, named after the title made safe for file names ("_" for what a name
// cannot hold) plus ".html", as a new file of this user only: when a file of that name is there, " (2)", " (3)" ...
// go before ".html" (a name another account could have put in the shared temporary folder is never opened). The
// path stays within KYT_SYSREPORT_PATH_SIZE bytes (the title part is cut). 1 with the path and the page written,
// -1 otherwise (nothing is left behind).
int KytSysReport_WriteFile(const char* folder, const std::string& title, const std::string& page, std::string* path);

// "%s %s" of the default title text and the local time as "%FT%TZ" (an empty title box).
std::string KytSysReport_DefaultTitle(const char* untitled);
