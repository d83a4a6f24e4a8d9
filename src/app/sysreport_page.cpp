#include "app/sysreport_page.h"

#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// The value as JSON text with every "<" escaped.
std::string ScriptJson(const KytSysReportJson& value)
{
    const std::string text = value.dump(-1, ' ', false, KytSysReportJson::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int KytSysReport_ReadOutput(const char* path, KytSysReportJson* value)
{
    if (!path || !value)
        return -1;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return -1;
    std::string text;
    char buffer[65536];
    size_t n;
    bool tooLarge = false;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
        if (text.size() + n > KYT_SYSREPORT_MAX_OUTPUT) {
            tooLarge = true;
            break;
        }
        text.append(buffer, n);
    }
    std::fclose(f);
    if (tooLarge)
        return -1;
    bool tooDeep = false;
    KytSysReportJson::parser_callback_t limit = [&tooDeep](int depth, KytSysReportJson::parse_event_t,
                                                          KytSysReportJson&) {
        if (depth > KYT_SYSREPORT_MAX_DEPTH)
            tooDeep = true;
        return !tooDeep;
    };
    KytSysReportJson parsed = KytSysReportJson::parse(text, limit, false);
    if (tooDeep || parsed.is_discarded())
        return -1;
    *value = std::move(parsed);
    return 1;
}

std::string KytSysReport_PageText(const std::string& title, const KytSysReportJson& value, bool custom,
                                  const std::string& headTemplate, const std::string& bodyTemplate,
                                  const std::string& scriptTemplate)
{
    KytSysReportJson data;
    if (custom) {
        data = KytSysReportJson::object();
        data["results"] = value;
    }
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head>";
    page += headTemplate;
    page += "</head><body>";
    page += bodyTemplate;
    page += "<script>";
    page += "var title = " + ScriptJson(KytSysReportJson(title)) + ";\n";
    page += "var data = " + ScriptJson(custom ? data : value) + ";\n";
    page += scriptTemplate;
    page += "</script></body></html>";
    return page;
}

int KytSysReport_WriteFile(const char* folder, const std::string& title, const std::string& page, std::string* path)
{
    if (!folder || !*folder || !path)
        return -1;
    char* safe = KytFile_SanitizeName(title.c_str(), '_');
    if (!safe)
        return -1;
    std::string name = safe;
    std::free(safe);
    std::string base = folder;
    if (base.back() != '/')
        base += "/";
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string suffix = attempt == 1 ? ".html" : " (" + std::to_string(attempt) + ").html";
        if (base.size() + suffix.size() + 1 >= KYT_SYSREPORT_PATH_SIZE)
            return -1;
        std::string cut = name.substr(0, KYT_SYSREPORT_PATH_SIZE - 1 - base.size() - suffix.size());
        // Never end inside a UTF-8 sequence.
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0)
            cut.pop_back();
        if (cut.empty())
            cut = "_";
        const std::string candidate = base + cut + suffix;
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        const bool written = WriteAll(fd, page);
        const bool closed = close(fd) == 0;
        if (!written || !closed) {
            unlink(candidate.c_str());
            return -1;
        }
        *path = candidate;
        return 1;
    }
    return -1;
}

std::string KytSysReport_DefaultTitle(const char* untitled)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64] = {};
    std::strftime(stamp, sizeof(stamp), "%FT%TZ", &local);
    std::string title = std::string(untitled ? untitled : "") + " " + stamp;
    if (title.size() > KYT_SYSREPORT_TITLE_SIZE - 1)
        title.resize(KYT_SYSREPORT_TITLE_SIZE - 1);
    return title;
}
