#include "app/sysreport_page.h"

#include "utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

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

// Builds the parsed value as the text gives it, each key appended after those before it (ordered_json's own
// insertion looks a key up among all those before it: an object of n keys would cost n * n / 2 compares, which a
// peer's output could make hours), nested at most KYT_SYSREPORT_MAX_DEPTH deep. A key the text repeats is kept
// twice. The interface is nlohmann's SAX one: false stops the parse.
class OutputBuilder {
public:
    using Json = KytSysReportJson;

    bool null() { return Put(Json(nullptr)) != nullptr; }
    bool boolean(bool v) { return Put(Json(v)) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return Put(Json(v)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(Json(v)) != nullptr; }
    bool string(Json::string_t& v) { return Put(Json(std::move(v))) != nullptr; }
    bool binary(Json::binary_t&) { return false; } // never in JSON text
    bool start_object(std::size_t) { return Open(Json::object()); }
    bool key(Json::string_t& k)
    {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Json::array()); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool done() const { return rooted_ && open_.empty(); }
    Json take() { return std::move(root_); }

private:
    // The value in its place: the root, the open array's next element or the open object's member of the last key.
    // Only the open containers are pointed at, and only the innermost one grows, so no pointer moves.
    Json* Put(Json&& v)
    {
        if (open_.empty()) {
            if (rooted_)
                return nullptr;
            rooted_ = true;
            root_ = std::move(v);
            return &root_;
        }
        Json* top = open_.back();
        if (top->is_array()) {
            auto& array = top->get_ref<Json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        auto& object = top->get_ref<Json::object_t&>();
        object.emplace_back(std::move(key_), std::move(v)); // the vector's own: no look-up
        key_.clear();
        return &object.back().second;
    }

    bool Open(Json&& v)
    {
        if (open_.size() >= static_cast<size_t>(KYT_SYSREPORT_MAX_DEPTH))
            return false;
        Json* placed = Put(std::move(v));
        if (!placed)
            return false;
        open_.push_back(placed);
        return true;
    }

    bool Close()
    {
        if (open_.empty())
            return false;
        open_.pop_back();
        return true;
    }

    Json root_;
    bool rooted_ = false;
    std::vector<Json*> open_;
    Json::string_t key_;
};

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
    OutputBuilder builder;
    if (!KytSysReportJson::sax_parse(text, &builder) || !builder.done())
        return -1;
    KytSysReportJson parsed = builder.take();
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
