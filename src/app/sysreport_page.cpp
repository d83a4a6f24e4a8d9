/*
 * Turns a query tool's JSON output into a self-contained HTML report on disk. ReadOutput parses
 * the text through OutputBuilder, LoadAssets fetches the style and script files, PageText joins
 * data, templates and assets into one string, and WriteFile stores that string under a fresh name.
 * Inside PageText the same data goes out twice: as HTML tables through TableWriter and as a JSON
 * literal for the template's script. Title and data are escaped by AppendText for markup and by
 * ScriptJson for script, while templates and assets go in as they are. The calls share no state
 * but the set of asset paths already logged.
 */
#include "app/sysreport_page.h"

#include "utils/file.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr const char* TAG = "KytSysReport";
constexpr std::string_view TITLE_MARKER = "<!--title-->";
constexpr std::string_view TABLES_MARKER = "<!--tables-->";

// The value as JSON text with every "<" escaped.
std::string ScriptJson(const KytSysReportJson& value)
{
    // Bytes that are not valid UTF-8 become U+FFFD here; with the library's default handler dump
    // would throw instead.
    const std::string text = value.dump(-1, ' ', false, KytSysReportJson::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // In JSON text this character can only stand inside a string, so the escape is valid
        // wherever it lands and the script reads the same value back.
        if (c == '<')
            out += "\\u003c";
        else
            out.push_back(c);
    }
    return out;
}

// Loops because write may take less than it is given: of 100000 bytes a first call may take 65536,
// and the next then asks for the remaining 34464. An empty text succeeds without a call.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, or the loop could spin without progress.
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
        // Held until the value that follows arrives, when Put moves it into the open object.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(Json::array()); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // True once a root was placed and each container opened since has been closed; ReadOutput
    // takes the result only then.
    bool done() const { return rooted_ && open_.empty(); }
    Json take() { return std::move(root_); }

private:
    // The value in its place: the root, the open array's next element or the open object's member of the last key.
    // Only the open containers are pointed at, and only the innermost one grows, so no pointer moves.
    Json* Put(Json&& v)
    {
        // With no container open the value is the root, and a second root is refused.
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
        // A moved-from string has unspecified content, so it is emptied before the next key.
        key_.clear();
        return &object.back().second;
    }

    bool Open(Json&& v)
    {
        // Checked before the value is placed: with 64 containers open a 65th is refused, while a
        // plain value inside the 64th is still accepted.
        if (open_.size() >= static_cast<size_t>(KYT_SYSREPORT_MAX_DEPTH))
            return false;
        Json* placed = Put(std::move(v));
        if (!placed)
            return false;
        // This is the address inside the parent, so later values are filled in where the container
        // already stands and closing it needs no copy.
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

// The text as HTML character data or attribute value: never markup.
void AppendText(std::string& out, std::string_view text)
{
    for (const char ch : text) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative, pass
        // the test for less than 0x20 and be replaced; this way UTF-8 sequences go through
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
                out += "\xEF\xBF\xBD"; // U+FFFD: no control character reaches the page
            else
                out.push_back(ch);
        }
    }
}

// Nested arrays and objects are dumped first and then escaped as a whole, since strings inside
// them may hold markup as well.
void AppendValue(std::string& out, const KytSysReportJson& value)
{
    if (value.is_null())
        return;
    if (value.is_string())
        AppendText(out, value.get_ref<const std::string&>());
    else
        AppendText(out, value.dump(-1, ' ', false, KytSysReportJson::error_handler_t::replace));
}

// Writes the tables of the data until the page's share of them is full.
class TableWriter {
public:
    // Keeps the page's length at this point, so that only what the tables add counts towards their
    // limit, not the head and styles before them.
    explicit TableWriter(std::string& out) : out_(out), start_(out.size()) {}

    void Write(const KytSysReportJson& data)
    {
        if (!data.is_object())
            return;
        int index = 0;
        for (auto it = data.begin(); it != data.end() && !full_; ++it, ++index)
            Table(it.key(), it.value(), index);
        if (full_)
            out_ += "<p class=\"text-warning\">The rest of the report is left out: it would make the page larger than " +
                    std::to_string(KYT_SYSREPORT_MAX_TABLES_HTML >> 20) + " MiB.</p>\n";
    }

private:
    // Latches: once the limit is passed it stays true, which ends the loops over cells, rows and
    // members in turn and makes Write add its closing notice. Exactly the limit is not yet full.
    bool Full()
    {
        if (!full_ && out_.size() - start_ > KYT_SYSREPORT_MAX_TABLES_HTML)
            full_ = true;
        return full_;
    }

    void Table(const std::string& name, const KytSysReportJson& rows, int index)
    {
        // Numbered rather than named, because a member's name may hold characters that do not fit
        // an id or a selector, and may occur twice. The first panel is table0, and its heading
        // toggles that same id.
        const std::string id = "table" + std::to_string(index);
        out_ += "<div class=\"panel panel-default\">\n<div class=\"panel-heading\" data-toggle=\"collapse\" "
                "data-target=\"#" +
                id + "\"><h4 class=\"panel-title\">";
        AppendText(out_, name);
        out_ += "</h4></div>\n<div id=\"" + id + "\" class=\"panel-collapse\"><div class=\"panel-body\">\n";
        if (!rows.is_array() || rows.empty())
            out_ += "<p>No data</p>\n";
        else
            Rows(rows);
        out_ += "</div></div>\n</div>\n";
    }

    void Rows(const KytSysReportJson& rows)
    {
        // The first row alone fixes the columns: a key that turns up only in a later row gets
        // none. Pointers to the keys suffice because the data is not changed while it is written.
        const KytSysReportJson& first = rows.front();
        std::vector<const std::string*> keys;
        if (first.is_object()) {
            keys.reserve(first.size());
            for (auto it = first.begin(); it != first.end(); ++it)
                keys.push_back(&it.key());
        }
        out_ += "<table class=\"table table-condensed table-bordered\">";
        if (!keys.empty()) {
            out_ += "<thead><tr>";
            for (const std::string* key : keys) {
                out_ += "<th>";
                AppendText(out_, *key);
                out_ += "</th>";
            }
            out_ += "</tr></thead>";
        }
        out_ += "\n<tbody>\n";
        // Three keys give a span of 3; with one key or none a plain cell already fills the table's
        // width.
        const std::string span = keys.size() > 1 ? " colspan=\"" + std::to_string(keys.size()) + "\"" : "";
        for (const KytSysReportJson& row : rows) {
            // Leaving by break still runs the closing tags below and those in Table, so a table
            // cut short remains well formed.
            if (Full())
                break;
            out_ += "<tr>";
            // When the first row is no object there are no columns, and even object rows are then
            // written as JSON in one cell.
            if (row.is_object() && !keys.empty())
                Cells(row, keys);
            else {
                out_ += "<td" + span + ">";
                AppendValue(out_, row);
                out_ += "</td>";
            }
            out_ += "</tr>\n";
        }
        out_ += "</tbody></table>\n";
    }

    // The row's values in the order of the keys: the row's own order where it is the same (the usual case), else
    // through an index of the row, so that no row costs more than its size and the columns.
    void Cells(const KytSysReportJson& row, const std::vector<const std::string*>& keys)
    {
        // For the columns a, b, c and a row with only a and c: a matches in step, b does not match
        // c, so the index is built and b gets an empty cell, then c is found through the index.
        // Once built, the index serves the rest of the row.
        std::unordered_map<std::string_view, const KytSysReportJson*> index;
        bool indexed = false;
        auto next = row.begin();
        for (const std::string* key : keys) {
            // Tested per cell as well as per row, since a single row may have enough columns to
            // pass the limit by itself.
            if (Full())
                return;
            const KytSysReportJson* cell = nullptr;
            if (!indexed && next != row.end() && next.key() == *key) {
                cell = &next.value();
                ++next;
            } else {
                if (!indexed) {
                    index.reserve(row.size());
                    // For a key the row repeats, emplace keeps the first value and ignores the
                    // later ones.
                    for (auto it = row.begin(); it != row.end(); ++it)
                        index.emplace(it.key(), &it.value());
                    indexed = true;
                }
                const auto found = index.find(*key);
                if (found != index.end())
                    cell = found->second;
            }
            out_ += "<td>";
            if (cell)
                AppendValue(out_, *cell);
            out_ += "</td>";
        }
    }

    std::string& out_;
    const size_t start_;
    bool full_ = false;
};

// The needle must be given in lower case, because only the text's side is lowered. An empty needle
// is never found.
bool ContainsNoCase(const std::string& text, std::string_view needle)
{
    if (needle.empty() || text.size() < needle.size())
        return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t j = 0;
        // The cast is needed because tolower is undefined for negative values other than EOF. The
        // outer loop's bound keeps i + j inside the text.
        while (j < needle.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == needle[j])
            ++j;
        if (j == needle.size())
            return true;
    }
    return false;
}

// The file's text when it is a regular file of at most KYT_SYSREPORT_MAX_ASSET bytes that nothing in can end the
// element it goes into; else empty with false.
bool ReadAsset(const std::string& path, std::string* text)
{
    text->clear();
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could
    // tell that it is no regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= KYT_SYSREPORT_MAX_ASSET;
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Counted again while reading, as the file may grow after fstat gave its size.
        if (n < 0 || text->size() + static_cast<size_t>(n) > KYT_SYSREPORT_MAX_ASSET)
            ok = false;
        if (n <= 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // An asset is pasted unescaped into a style or script element, so one that holds a closing tag
    // or a comment opener is refused whole. An empty file is refused too and counts as missing.
    ok = ok && !text->empty() && !ContainsNoCase(*text, "</script") && !ContainsNoCase(*text, "</style") &&
         !ContainsNoCase(*text, "<!--");
    if (!ok)
        text->clear();
    return ok;
}

// True the first time the path is told of in this process.
bool FirstNotice(const std::string& path)
{
    static std::mutex lock;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(lock);
    // insert reports true only when the path was not in the set yet; the lock makes the test and
    // the entry one step for concurrent callers.
    return told.insert(path).second;
}

} // namespace

int KytSysReport_LoadAssets(const char* folder, KytSysReportAssets* assets)
{
    if (!assets)
        return -1;
    *assets = KytSysReportAssets{};
    std::string base = folder && *folder ? folder : KYT_SYSREPORT_ASSET_FOLDER;
    if (base.back() != '/')
        base += "/";
    // Pairs each relative path with the field it fills. ReadAsset clears the field on failure, so
    // PageText can take an empty string as absent.
    const struct {
        const char* name;
        std::string* text;
    } files[] = {
        {"bootstrap/css/bootstrap.min.css", &assets->bootstrapCss},
        {"bootstrap/css/bootstrap-theme.min.css", &assets->bootstrapThemeCss},
        {"jquery/jquery.min.js", &assets->jquery},
        {"bootstrap/js/bootstrap.min.js", &assets->bootstrapJs},
    };
    int missing = 0;
    for (const auto& file : files) {
        const std::string path = base + file.name;
        if (ReadAsset(path, file.text))
            continue;
        ++missing;
        if (FirstNotice(path))
            KYT_LOG_W(TAG, "%s is missing or cannot be used: reports are written without it", path.c_str());
    }
    return missing;
}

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
        // Compared before appending, so the text never grows past the limit; a file of exactly
        // that size is still accepted.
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
    // sax_parse is strict by default, so anything but whitespace after the root value fails as
    // well. The caller's value is assigned only after success and keeps its old content otherwise.
    if (!KytSysReportJson::sax_parse(text, &builder) || !builder.done())
        return -1;
    KytSysReportJson parsed = builder.take();
    *value = std::move(parsed);
    return 1;
}

std::string KytSysReport_PageText(const std::string& title, const KytSysReportJson& value, bool custom,
                                  const KytSysReportTemplates& templates, const KytSysReportAssets& assets)
{
    // Declared outside the branch because data may refer to it until the page is finished.
    KytSysReportJson wrapped;
    if (custom) {
        wrapped = KytSysReportJson::object();
        wrapped["results"] = value;
    }
    // Both sides are lvalues of the same class, so this binds to one of them without copying what
    // may be a large value.
    const KytSysReportJson& data = custom ? wrapped : value;
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head>";
    page += templates.head;
    page += "<title>";
    AppendText(page, title);
    page += "</title>";
    for (const std::string* style : {&assets.bootstrapCss, &assets.bootstrapThemeCss}) {
        if (!style->empty())
            page += "<style>" + *style + "</style>";
    }
    page += "</head><body>";
    const std::string& body = templates.body;
    const size_t titleAt = body.find(TITLE_MARKER);
    const size_t tablesAt = body.find(TABLES_MARKER);
    // The template's text around the markers, in their order.
    struct Piece {
        size_t at;
        size_t length;
        bool tables;
    };
    std::vector<Piece> pieces;
    if (titleAt != std::string::npos)
        pieces.push_back({titleAt, TITLE_MARKER.size(), false});
    if (tablesAt != std::string::npos)
        pieces.push_back({tablesAt, TABLES_MARKER.size(), true});
    // Sorted by position so that the loop below can walk the body once from front to back,
    // whichever marker the template puts first.
    if (pieces.size() == 2 && pieces[0].at > pieces[1].at)
        std::swap(pieces[0], pieces[1]);
    // The first body byte not yet copied. For a body of A, the tables marker, B, the title marker
    // and C, the tables marker is at 1 with 13 bytes, so from becomes 14; B is copied up to 15,
    // and after the title marker's 12 bytes from is 27, where C starts.
    size_t from = 0;
    for (const Piece& piece : pieces) {
        page.append(body, from, piece.at - from);
        if (piece.tables)
            TableWriter(page).Write(data);
        else
            AppendText(page, title);
        from = piece.at + piece.length;
    }
    page.append(body, from, std::string::npos);
    if (tablesAt == std::string::npos)
        TableWriter(page).Write(data);
    // Bootstrap's script is nested in this test because it fails without jQuery; when jQuery is
    // empty both are left out.
    if (!assets.jquery.empty()) {
        page += "<script>" + assets.jquery + "</script>";
        if (!assets.bootstrapJs.empty())
            page += "<script>" + assets.bootstrapJs + "</script>";
    }
    page += "<script>";
    // Both variables are written before the template's script, which can therefore use them as
    // soon as it runs.
    page += "var title = " + ScriptJson(KytSysReportJson(title)) + ";\n";
    page += "var data = " + ScriptJson(data) + ";\n";
    page += templates.script;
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
    // The sanitized name is malloc memory owned by this function, so it is copied and freed at
    // once, ahead of the returns below.
    std::free(safe);
    std::string base = folder;
    if (base.back() != '/')
        base += "/";
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string suffix = attempt == 1 ? ".html" : " (" + std::to_string(attempt) + ").html";
        // Refuses a folder so long that not one byte would be left for the title, which also keeps
        // the subtraction below from wrapping around.
        if (base.size() + suffix.size() + 1 >= KYT_SYSREPORT_PATH_SIZE)
            return -1;
        // Cut anew on each attempt because the suffix grows: with a folder of 5 bytes, ".html"
        // leaves 249 bytes for the title and " (2).html" leaves 245.
        std::string cut = name.substr(0, KYT_SYSREPORT_PATH_SIZE - 1 - base.size() - suffix.size());
        // Never end inside a UTF-8 sequence.
        while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
            cut.pop_back();
        if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0)
            cut.pop_back();
        if (cut.empty())
            cut = "_";
        const std::string candidate = base + cut + suffix;
        // O_EXCL makes the test for an existing name and the creation one step, and it fails on a
        // symbolic link too. Only EEXIST leads to the next number; other errors would not go away
        // with another name.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        const bool written = WriteAll(fd, page);
        // Some file systems report a failed write only on close, so its result counts as much as
        // that of the writes.
        const bool closed = close(fd) == 0;
        if (!written || !closed) {
            unlink(candidate.c_str());
            return -1;
        }
        *path = candidate;
        return 1;
    }
    // All 100 names were taken.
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
    // The stamp takes 20 bytes for a four-digit year, so with the space a text of up to 106 bytes
    // fits whole into the 127; a longer one loses the end of the stamp first.
    if (title.size() > KYT_SYSREPORT_TITLE_SIZE - 1)
        title.resize(KYT_SYSREPORT_TITLE_SIZE - 1);
    return title;
}
