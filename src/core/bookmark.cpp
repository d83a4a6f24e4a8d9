/*
 * A bookmark is kept as its whole JSON object, so members this code does not know survive a load
 * and a save, in their order. Getters and setters reach members by dotted paths through Lookup and
 * Store; only the id is also held outside the document, in binary and as text. Save writes a
 * temporary file and renames it, after moving the file from its former name if that changed. Lists
 * are chained through the bookmark's own next pointer, so a bookmark can be in one list at a time,
 * and sorting or swapping goes through a vector that is linked up again.
 */
#include "core/bookmark.h"

#include "utils/file.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* TAG = "KytBookmark";
constexpr const char* KEY_ID = "id";
constexpr const char* KEY_INDEX = "index";
constexpr const char* KEY_LABEL = "label";
constexpr const char* KEY_TARGET_ID = "targetId";
constexpr const char* KEY_UNIQUE_ID = "uniqueId";
constexpr const char* TEMP_SUFFIX = ".tmp-XXXXXX"; // no ".drex" at the end: a left-over never loads

} // namespace

struct KytBookmark {
    // The id in binary form; idText and the document's "id" member are written from it, so change
    // it through KytBookmark_SetId.
    KytGuid id{};
    char idText[KYT_BOOKMARK_ID_TEXT_SIZE] = {};
    // Where the next load, save or delete goes; setting it touches no file.
    std::string path;
    // Where the file was last loaded from or saved to; when it differs from path, Save moves that
    // file along.
    std::string loadedPath;
    std::string savePath; // the temporary file while saving
    Json document = Json::object();
    // The link to the following bookmark, null at the end of a list or outside one.
    KytBookmark* next = nullptr;
};

namespace {

bool FitsPath(const std::string& path)
{
    // Strictly less, so that the terminating zero fits as well.
    return path.size() < KYT_BOOKMARK_PATH_SIZE;
}

// A number member as the 32 bits of its integer part; 0 for what has none.
uint32_t ToU32(const Json& value)
{
    // Asked first, because is_number_integer is true for unsigned numbers too. Only the low 32
    // bits stay: 4294967297 gives 1.
    if (value.is_number_unsigned())
        return static_cast<uint32_t>(value.get<uint64_t>());
    // A negative number wraps: -1 gives 4294967295, which a cast to int32_t turns back into -1.
    if (value.is_number_integer())
        return static_cast<uint32_t>(value.get<int64_t>());
    if (!value.is_number_float())
        return 0;
    // The fraction is cut off towards zero, so -2.7 becomes -2 and then 4294967294.
    const double d = value.get<double>();
    if (!std::isfinite(d))
        return 0;
    // Converting a floating-point number outside the integer's range is undefined in C++, so
    // values from 2^64 up give 0 and never reach the cast.
    if (d >= 0)
        return d < 18446744073709551616.0 ? static_cast<uint32_t>(static_cast<uint64_t>(d)) : 0;
    return d > -9223372036854775808.0 ? static_cast<uint32_t>(static_cast<int64_t>(d)) : 0;
}

// The member at a dotted path, or null.
const Json* Lookup(const Json& root, const char* name)
{
    if (!name)
        return nullptr;
    const Json* at = &root;
    const char* part = name;
    for (;;) {
        const char* dot = std::strchr(part, '.');
        const std::string key = dot ? std::string(part, static_cast<size_t>(dot - part)) : std::string(part);
        // Tested at each step, the root included, since a part of the path can only be looked up
        // in an object.
        if (!at->is_object())
            return nullptr;
        auto it = at->find(key);
        if (it == at->end())
            return nullptr;
        at = &*it;
        if (!dot)
            return at;
        part = dot + 1;
    }
}

// Sets the member at a dotted path, making the objects on the way; FALSE when one on the way is not an object.
bool Store(Json& root, const char* name, Json value)
{
    if (!name)
        return false;
    try {
        Json* at = &root;
        const char* part = name;
        for (;;) {
            const char* dot = std::strchr(part, '.');
            const std::string key = dot ? std::string(part, static_cast<size_t>(dot - part)) : std::string(part);
            if (!at->is_object())
                return false;
            if (!dot) {
                (*at)[key] = std::move(value);
                return true;
            }
            auto it = at->find(key);
            if (it == at->end())
                at = &((*at)[key] = Json::object());
            else
                at = &*it;
            part = dot + 1;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// The text belongs to the document: it is valid until this member is set again or another text is
// parsed.
const char* StringMember(const KytBookmark* b, const char* name)
{
    if (!b)
        return nullptr;
    const Json* v = Lookup(b->document, name);
    return v && v->is_string() ? v->get_ref<const std::string&>().c_str() : nullptr;
}

void WriteIdText(KytBookmark* b)
{
    // The document gets its id from the binary form, so a file that spelled it otherwise is saved
    // in this program's spelling.
    KytGuid_BinToStr(&b->id, b->idText, 0);
    try {
        b->document[KEY_ID] = b->idText;
    } catch (const std::exception&) {
    }
}

// The deepest nesting of arrays and objects in the text, counted outside strings.
int Depth(const char* data, size_t size)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string; if that leads past the
            // end, the loop's test stops it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // The count may fall below 0 on a stray closing bracket, but the parser refuses such
            // text at that very character.
            --depth;
        }
    }
    return deepest;
}

// The file's bytes when it is a regular file (not a link) of at most the largest size.
bool ReadFile(const std::string& path, std::string* out)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // named pipe, which the check for a regular file then turns away.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= KYT_BOOKMARK_FILE_MAX_SIZE;
    if (!ok) {
        // A regular file gets here because of its size; folders, pipes and devices are refused
        // without a message.
        if (S_ISREG(st.st_mode))
            KYT_LOG_W(TAG, "KytBookmark_Load: %s is larger than %llu bytes", path.c_str(),
                      static_cast<unsigned long long>(KYT_BOOKMARK_FILE_MAX_SIZE));
        close(fd);
        return false;
    }
    try {
        out->clear();
        char buffer[16384];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            out->append(buffer, static_cast<size_t>(n));
            if (out->size() > KYT_BOOKMARK_FILE_MAX_SIZE) { // grew while read
                ok = false;
                break;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    close(fd);
    return ok;
}

// Writes the text under a temporary name beside the path, flushes it and renames it over the path.
bool WriteWhole(KytBookmark* b, const std::string& text)
{
    // The temporary file lies in the same folder because rename replaces a file in one step only
    // within a file system.
    b->savePath = b->path + TEMP_SUFFIX;
    if (!FitsPath(b->savePath)) {
        b->savePath.clear();
        return false;
    }
    // mkstemp writes the name it chose over the X's, so it needs a buffer of its own that it may
    // change.
    std::vector<char> name(b->savePath.begin(), b->savePath.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        KYT_LOG_W(TAG, "KytBookmark_Save: no temporary file beside %s (%s)", b->path.c_str(), std::strerror(errno));
        b->savePath.clear();
        return false;
    }
    b->savePath = name.data();
    // Only the owner may read and write the file; the rename carries this mode over to the final
    // name.
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; a signal
    // merely repeats the call.
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The bytes are forced to disk before the rename, so that after a crash the final name does
    // not stand for a file whose content was never written.
    ok = ok && fsync(fd) == 0;
    // close stands on the left so that it runs even when an earlier step failed.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(b->savePath.c_str(), b->path.c_str()) == 0;
    // On failure only the temporary file is removed; what was at the path before is still there.
    if (!ok) {
        KYT_LOG_W(TAG, "KytBookmark_Save: %s could not be written (%s)", b->path.c_str(), std::strerror(errno));
        unlink(b->savePath.c_str());
    }
    b->savePath.clear();
    return ok;
}

bool MakeFolderOf(const std::string& path)
{
    // For "/home/x/a.drex" the folder is "/home/x"; without a slash, or with just the leading one,
    // there is nothing to make.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = path.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    return KytFile_MakePath(folder.c_str(), nullptr, true);
}

std::vector<KytBookmark*> ToVector(KytBookmark* first)
{
    std::vector<KytBookmark*> all;
    for (KytBookmark* b = first; b; b = b->next)
        all.push_back(b);
    return all;
}

// Writes every next pointer anew, the last one as null, and answers the new head, null for no
// bookmarks. It allocates nothing, so it cannot fail halfway.
KytBookmark* Relink(const std::vector<KytBookmark*>& all)
{
    KytBookmark* first = nullptr;
    // Points at the link to be filled next: first the head, then the next member of the bookmark
    // just placed.
    KytBookmark** at = &first;
    for (KytBookmark* b : all) {
        *at = b;
        at = &b->next;
    }
    *at = nullptr;
    return first;
}

// Compares addresses, so another bookmark with the same id does not count.
bool Contains(const KytBookmark* first, const KytBookmark* bookmark)
{
    for (const KytBookmark* b = first; b; b = b->next)
        if (b == bookmark)
            return true;
    return false;
}

} // namespace

// ---- bookmark ----

KytBookmark* KytBookmark_New()
{
    auto* b = new (std::nothrow) KytBookmark();
    if (!b)
        return nullptr;
    try {
        if (!KytGuid_Generate(&b->id)) {
            delete b;
            return nullptr;
        }
        KytGuid_BinToStr(&b->id, b->idText, 0);
        // The order of these assignments is the order of the members in a saved file. "targetId"
        // is not among them, so its getter answers null until it is set.
        b->document = Json::object();
        b->document[KEY_ID] = b->idText;
        b->document[KEY_INDEX] = 0;
        b->document[KEY_LABEL] = "";
        b->document[KEY_UNIQUE_ID] = nullptr;
    } catch (const std::exception&) {
        delete b;
        return nullptr;
    }
    return b;
}

// Frees this bookmark alone, not those after it, and leaves its file. Take it out of its list
// first, or the one before it keeps a dangling pointer.
void KytBookmark_Free(KytBookmark* bookmark)
{
    delete bookmark;
}

bool KytBookmark_Parse(KytBookmark* bookmark, const char* data, size_t size)
{
    if (!bookmark || (!data && size) || size > KYT_BOOKMARK_FILE_MAX_SIZE)
        return false;
    if (!data)
        data = "";
    if (Depth(data, size) > KYT_BOOKMARK_FILE_MAX_DEPTH)
        return false;
    try {
        // With the last argument false a syntax error does not throw but gives a discarded value,
        // which the next line tests.
        Json parsed = Json::parse(data, data + size, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return false;
        // Replaced only now, so text that is refused leaves the bookmark as it was.
        bookmark->document = std::move(parsed);
        auto it = bookmark->document.find(KEY_ID);
        KytGuid id{};
        // When the id is missing or unreadable, the bookmark keeps the binary id it already had.
        if (it != bookmark->document.end() && it->is_string() &&
            KytGuid_StrToBin(it->get_ref<const std::string&>().c_str(), &id)) {
            bookmark->id = id;
            WriteIdText(bookmark);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool KytBookmark_Load(KytBookmark* bookmark, const char* path)
{
    if (!bookmark)
        return false;
    // The new path is kept even when the load then fails; loadedPath changes only on success.
    if (path && !KytBookmark_SetFilename(bookmark, path))
        return false;
    std::string text;
    if (bookmark->path.empty() || !ReadFile(bookmark->path, &text))
        return false;
    if (!KytBookmark_Parse(bookmark, text.data(), text.size()))
        return false;
    bookmark->loadedPath = bookmark->path;
    return true;
}

bool KytBookmark_Save(KytBookmark* bookmark, const char* path)
{
    if (!bookmark)
        return false;
    if (path && !KytBookmark_SetFilename(bookmark, path))
        return false;
    if (bookmark->path.empty() || !MakeFolderOf(bookmark->path))
        return false;
    std::string text;
    try {
        // The text is made before any file is touched, so a failure here leaves the disk alone.
        // Bytes that are not UTF-8 are written as U+FFFD.
        text = bookmark->document.dump(4, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return false;
    }
    // A bookmark loaded from a.drex and renamed to b.drex is moved first and then written over, so
    // a.drex does not remain as a second copy.
    if (!bookmark->loadedPath.empty() && bookmark->loadedPath != bookmark->path)
        KytFile_Move(bookmark->loadedPath.c_str(), bookmark->path.c_str(), false); // a failure is not reported
    if (!WriteWhole(bookmark, text))
        return false;
    // The file is now here: a later save under another name moves this one, so none stays behind.
    try {
        bookmark->loadedPath = bookmark->path;
    } catch (const std::exception&) {
    }
    return true;
}

bool KytBookmark_Delete(KytBookmark* bookmark, const char* path)
{
    if (!bookmark)
        return false;
    if (path && !KytBookmark_SetFilename(bookmark, path))
        return false;
    // Only the file goes; the bookmark stays in memory and in its list. A file that is not there
    // gives false.
    return !bookmark->path.empty() && unlink(bookmark->path.c_str()) == 0;
}

// The text is the bookmark's own buffer, so a later SetId or Parse changes what the pointer shows.
const char* KytBookmark_GetId(const KytBookmark* bookmark, KytGuid* guid)
{
    if (!bookmark)
        return nullptr;
    if (guid)
        *guid = bookmark->id;
    return bookmark->idText;
}

bool KytBookmark_SetId(KytBookmark* bookmark, const KytGuid* guid, const char* text)
{
    if (!bookmark)
        return false;
    KytGuid id{};
    // The binary id wins when both are given. Text is converted into a local first, so an
    // unreadable one changes nothing.
    if (guid)
        id = *guid;
    else if (!text || !KytGuid_StrToBin(text, &id))
        return false;
    bookmark->id = id;
    WriteIdText(bookmark);
    return true;
}

const char* KytBookmark_GetLabel(const KytBookmark* bookmark)
{
    return StringMember(bookmark, KEY_LABEL);
}

const char* KytBookmark_GetTargetId(const KytBookmark* bookmark)
{
    return StringMember(bookmark, KEY_TARGET_ID);
}

bool KytBookmark_SetLabel(KytBookmark* bookmark, const char* text)
{
    // The document takes a copy; a pointer obtained earlier from the getter is no longer valid
    // afterwards.
    return bookmark && text && Store(bookmark->document, KEY_LABEL, Json(text));
}

bool KytBookmark_SetTargetId(KytBookmark* bookmark, const char* text)
{
    return bookmark && text && Store(bookmark->document, KEY_TARGET_ID, Json(text));
}

bool KytBookmark_GetUniqueId(const KytBookmark* bookmark, KytGuid* guid)
{
    const char* text = StringMember(bookmark, KEY_UNIQUE_ID);
    if (!text)
        return false;
    // Without a guid to fill, the answer only tells that the member is text, not that it can be
    // read as a GUID.
    return guid ? KytGuid_StrToBin(text, guid) : true;
}

bool KytBookmark_SetUniqueId(KytBookmark* bookmark, const KytGuid* guid)
{
    if (!bookmark)
        return false;
    // A missing or nil GUID is stored as JSON null, which KytBookmark_GetUniqueId then reports as
    // absent.
    if (!guid || KytGuid_IsNil(guid))
        return Store(bookmark->document, KEY_UNIQUE_ID, Json(nullptr));
    char text[KYT_BOOKMARK_ID_TEXT_SIZE] = {};
    KytGuid_BinToStr(guid, text, 0);
    return Store(bookmark->document, KEY_UNIQUE_ID, Json(text));
}

const char* KytBookmark_GetStrValue(const KytBookmark* bookmark, const char* name, int* found)
{
    const Json* v = bookmark ? Lookup(bookmark->document, name) : nullptr;
    const bool ok = v && v->is_string();
    if (found)
        *found = ok ? 1 : 0;
    return ok ? v->get_ref<const std::string&>().c_str() : nullptr;
}

int32_t KytBookmark_GetIntValue(const KytBookmark* bookmark, const char* name, int* found)
{
    const Json* v = bookmark ? Lookup(bookmark->document, name) : nullptr;
    const bool ok = v && v->is_number();
    // Tells a stored 0 from a member that is missing or not a number, as both return 0.
    if (found)
        *found = ok ? 1 : 0;
    return ok ? static_cast<int32_t>(ToU32(*v)) : 0;
}

bool KytBookmark_GetBoolValue(const KytBookmark* bookmark, const char* name, int* found)
{
    const Json* v = bookmark ? Lookup(bookmark->document, name) : nullptr;
    const bool ok = v && v->is_boolean();
    if (found)
        *found = ok ? 1 : 0;
    return ok && v->get<bool>();
}

bool KytBookmark_SetStrValue(KytBookmark* bookmark, const char* name, const char* text)
{
    return bookmark && text && Store(bookmark->document, name, Json(text));
}

bool KytBookmark_SetIntValue(KytBookmark* bookmark, const char* name, int32_t value)
{
    // Stored as unsigned: -1 stands as 4294967295 in the file, and KytBookmark_GetIntValue casts
    // it back to -1.
    return bookmark && Store(bookmark->document, name, Json(static_cast<uint32_t>(value)));
}

bool KytBookmark_SetBoolValue(KytBookmark* bookmark, const char* name, bool flag)
{
    return bookmark && Store(bookmark->document, name, Json(flag));
}

const char* KytBookmark_GetFilename(const KytBookmark* bookmark)
{
    return bookmark ? bookmark->path.c_str() : nullptr;
}

bool KytBookmark_SetFilename(KytBookmark* bookmark, const char* path)
{
    if (!bookmark || !path || std::strlen(path) >= KYT_BOOKMARK_PATH_SIZE)
        return false;
    try {
        bookmark->path = path;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool KytBookmark_SetFile(KytBookmark* bookmark, const char* folder, const char* name, const char* extension)
{
    // A slash in the name would lead into another folder, so such a name is refused.
    if (!bookmark || !folder || !*folder || !name || std::strchr(name, '/'))
        return false;
    try {
        std::string path = folder;
        // Both "/b" and "/b/" with the name "x" and the extension ".drex" give "/b/x.drex"; the
        // extension brings its own dot.
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
        if (extension)
            path += extension;
        if (!FitsPath(path)) {
            KYT_LOG_W(TAG, "KytBookmark_SetFile: the path of %s is too long", name);
            return false;
        }
        bookmark->path = std::move(path);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

KytBookmark* KytBookmark_Next(const KytBookmark* bookmark)
{
    return bookmark ? bookmark->next : nullptr;
}

int KytBookmark_Compare_Alpha(const KytBookmark* a, const KytBookmark* b)
{
    const char* x = KytBookmark_GetLabel(a);
    const char* y = KytBookmark_GetLabel(b);
    // A missing label counts as empty and sorts first; as unsigned values, the bytes of non-ASCII
    // letters sort after all ASCII.
    const auto* p = reinterpret_cast<const unsigned char*>(x ? x : "");
    const auto* q = reinterpret_cast<const unsigned char*>(y ? y : "");
    // Folds only A to Z, independent of the locale.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    for (;; ++p, ++q) {
        // "Zoo" against "apple" gives 122 - 97 = 25, so "apple" comes first; "ab" against "abc"
        // meets the terminator and gives 0 - 99 = -99.
        const int d = static_cast<int>(lower(*p)) - static_cast<int>(lower(*q));
        if (d != 0 || !*p)
            return d;
    }
}

int KytBookmark_Compare_Index(const KytBookmark* a, const KytBookmark* b)
{
    auto index = [](const KytBookmark* k) -> uint32_t {
        if (!k)
            return 0;
        auto it = k->document.find(KEY_INDEX);
        return it != k->document.end() ? ToU32(*it) : 0;
    };
    const uint32_t x = index(a);
    const uint32_t y = index(b);
    // Compared rather than subtracted, since a difference of two unsigned values would wrap. An
    // index stored as -1 counts as 4294967295 and sorts last.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- list ----

KytBookmark* KytBookmarkList_Load(const char* folder)
{
    if (!folder || !*folder)
        return nullptr;
    std::string pattern = folder;
    if (pattern.back() != '/')
        pattern += '/';
    // The search reports bare file names, so the folder with its slash is kept for building each
    // full path.
    const std::string base = pattern;
    pattern += "*";
    pattern += KYT_BOOKMARK_EXTENSION;
    if (!FitsPath(pattern))
        return nullptr;
    std::vector<KytBookmark*> all;
    KytFindData data{};
    KytFindHandle* find = FindFirstFileX(pattern.c_str(), &data);
    if (!find)
        return nullptr;
    do {
        // In a do-while loop continue goes to the condition, so the next entry is still fetched.
        if (data.attributes & KYT_FILE_ATTRIBUTE_DIRECTORY)
            continue;
        KytBookmark* b = KytBookmark_New();
        if (!b)
            break; // out of memory: what was read so far
        const std::string path = base + data.fileName;
        // One unreadable file does not end the loading; its bookmark is freed and the rest go on.
        if (!KytBookmark_Load(b, path.c_str())) {
            KYT_LOG_W(TAG, "KytBookmarkList_Load: %s is not a bookmark file; skipped", path.c_str());
            KytBookmark_Free(b);
            continue;
        }
        try {
            all.push_back(b);
        } catch (const std::exception&) {
            KytBookmark_Free(b);
            break;
        }
    } while (FindNextFileX(find, &data));
    FindCloseX(find);
    // The saved index decides and the label breaks ties; bookmarks equal in both keep the order in
    // which the search found them.
    std::stable_sort(all.begin(), all.end(), [](const KytBookmark* a, const KytBookmark* b) {
        const int byIndex = KytBookmark_Compare_Index(a, b);
        return byIndex != 0 ? byIndex < 0 : KytBookmark_Compare_Alpha(a, b) < 0;
    });
    return Relink(all);
}

bool KytBookmarkList_Save(KytBookmark* first, const char* folder, uint32_t flags)
{
    bool all = true;
    int position = 0;
    // The position advances for bookmarks that could not be saved as well, so the stored indices
    // match the places in the list.
    for (KytBookmark* b = first; b; b = b->next, ++position) {
        KytBookmark_SetIntValue(b, KEY_INDEX, position);
        // Without a folder each bookmark is saved under the path it already has.
        if (folder) {
            bool named = false;
            if (flags & KYT_BOOKMARK_SAVE_BY_ID) {
                named = KytBookmark_SetFile(b, folder, b->idText, KYT_BOOKMARK_EXTENSION);
            } else {
                const char* label = KytBookmark_GetLabel(b);
                if (char* safe = KytFile_SanitizeName(label ? label : "", '_')) {
                    // SetFile copies the name into the path, so the sanitized text can be freed
                    // right after.
                    named = KytBookmark_SetFile(b, folder, safe, KYT_BOOKMARK_EXTENSION);
                    std::free(safe);
                }
            }
            // A failure is remembered for the answer, but the remaining bookmarks are still saved.
            if (!named) {
                all = false;
                continue;
            }
        }
        if (!KytBookmark_Save(b, nullptr))
            all = false;
    }
    return all;
}

// Changes the documents in memory only; the files get the new numbers with the next save.
void KytBookmarkList_SetIndices(KytBookmark* first)
{
    int position = 0;
    for (KytBookmark* b = first; b; b = b->next)
        KytBookmark_SetIntValue(b, KEY_INDEX, position++);
}

void KytBookmarkList_Free(KytBookmark** list)
{
    if (!list)
        return;
    KytBookmark* b = *list;
    while (b) {
        // Read before the free, because the link lies inside the bookmark that goes away.
        KytBookmark* next = b->next;
        KytBookmark_Free(b);
        b = next;
    }
    *list = nullptr;
}

// Removes the files and keeps the bookmarks and their links. The answer is true even when some
// file could not be removed.
bool KytBookmarkList_Delete(KytBookmark* first)
{
    for (KytBookmark* b = first; b; b = b->next)
        KytBookmark_Delete(b, nullptr);
    return true;
}

bool KytBookmarkList_Append(KytBookmark** list, KytBookmark* bookmark)
{
    if (!list || !bookmark)
        return false;
    // Walking the address of each link, rather than the bookmarks, makes the empty list no special
    // case: the new one is then written to the head itself.
    KytBookmark** at = list;
    while (*at)
        at = &(*at)->next;
    // The old link is overwritten, so a bookmark still in another list has to be removed from
    // there first.
    bookmark->next = nullptr;
    *at = bookmark;
    return true;
}

bool KytBookmarkList_Prepend(KytBookmark** list, KytBookmark* bookmark)
{
    if (!list || !bookmark)
        return false;
    bookmark->next = *list;
    *list = bookmark;
    return true;
}

bool KytBookmarkList_InsertAt(KytBookmark** list, KytBookmark* bookmark, int position)
{
    if (!list || !bookmark || position < 0)
        return false;
    KytBookmark** at = list;
    // In a list of three, position 3 appends; position 4 meets the null link at i = 3 and is
    // refused with the list unchanged.
    for (int i = 0; i < position; ++i) {
        if (!*at)
            return false;
        at = &(*at)->next;
    }
    bookmark->next = *at;
    *at = bookmark;
    return true;
}

bool KytBookmarkList_Insert(KytBookmark** list, KytBookmark* bookmark, KytBookmarkCompareFn compare)
{
    if (!list || !bookmark)
        return false;
    if (!compare)
        compare = &KytBookmark_Compare_Alpha;
    KytBookmark** at = list;
    // Passes over equal entries, so a new bookmark lands behind those it ties with. The place is
    // right only if the list is already sorted by the same comparison.
    while (*at && compare(*at, bookmark) <= 0)
        at = &(*at)->next;
    bookmark->next = *at;
    *at = bookmark;
    return true;
}

KytBookmark* KytBookmarkList_Remove(KytBookmark** list, KytBookmark* bookmark)
{
    if (!list || !bookmark)
        return nullptr;
    for (KytBookmark** at = list; *at; at = &(*at)->next) {
        if (*at == bookmark) {
            *at = bookmark->next;
            // The bookmark is unlinked but not freed; it now belongs to the caller and can go into
            // another list.
            bookmark->next = nullptr;
            return bookmark;
        }
    }
    return nullptr;
}

bool KytBookmarkList_Swap(KytBookmark** list, KytBookmark* a, KytBookmark* b)
{
    // Both have to be in the list, because std::find would otherwise give the end position, which
    // must not be swapped.
    if (!list || !a || !b || !Contains(*list, a) || !Contains(*list, b))
        return false;
    if (a == b)
        return true;
    std::vector<KytBookmark*> all;
    try {
        all = ToVector(*list);
    } catch (const std::exception&) {
        return false;
    }
    // Exchanging the two slots and linking anew also covers neighbours and the head, which would
    // need care with bare pointers.
    std::iter_swap(std::find(all.begin(), all.end(), a), std::find(all.begin(), all.end(), b));
    *list = Relink(all);
    return true;
}

bool KytBookmarkList_Sort(KytBookmark** list, KytBookmarkCompareFn compare)
{
    if (!list)
        return false;
    if (!compare)
        compare = &KytBookmark_Compare_Alpha;
    try {
        std::vector<KytBookmark*> all = ToVector(*list);
        // Works on the vector only, so an exception here leaves the list's links untouched. Ties
        // keep their former order.
        std::stable_sort(all.begin(), all.end(),
                         [compare](const KytBookmark* a, const KytBookmark* b) { return compare(a, b) < 0; });
        *list = Relink(all);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool KytBookmarkList_SortByAlpha(KytBookmark** list)
{
    return KytBookmarkList_Sort(list, &KytBookmark_Compare_Alpha);
}

bool KytBookmarkList_SortByIndex(KytBookmark** list)
{
    return KytBookmarkList_Sort(list, &KytBookmark_Compare_Index);
}

int KytBookmarkList_Count(const KytBookmark* first)
{
    int n = 0;
    for (const KytBookmark* b = first; b; b = b->next)
        ++n;
    return n;
}

// Null for an empty list.
KytBookmark* KytBookmarkList_Tail(KytBookmark* first)
{
    KytBookmark* b = first;
    while (b && b->next)
        b = b->next;
    return b;
}

KytBookmark* KytBookmarkList_Prev(KytBookmark* first, const KytBookmark* bookmark)
{
    // The test for a null bookmark is needed because the last entry's next is null and would
    // otherwise match it.
    for (KytBookmark* b = first; b; b = b->next)
        if (b->next == bookmark && bookmark)
            return b;
    return nullptr;
}

// Counts the place in the list from 0, by address; the stored "index" member is not consulted and
// may differ.
int KytBookmarkList_GetIndex(const KytBookmark* first, const KytBookmark* bookmark)
{
    int i = 0;
    for (const KytBookmark* b = first; b; b = b->next, ++i)
        if (b == bookmark)
            return i;
    return -1;
}

KytBookmark* KytBookmarkList_Find(KytBookmark* first, KytBookmarkPredicateFn predicate, void* user)
{
    if (!predicate)
        return nullptr;
    // Stops at the first match in list order; user is handed to the predicate untouched.
    for (KytBookmark* b = first; b; b = b->next)
        if (predicate(b, user))
            return b;
    return nullptr;
}

// Compares the binary ids, so spelling does not matter; of several bookmarks with one id, the
// first is answered.
KytBookmark* KytBookmarkList_FindById(KytBookmark* first, const KytGuid* id)
{
    for (KytBookmark* b = first; b; b = b->next)
        if (KytGuid_IsEqual(&b->id, id))
            return b;
    return nullptr;
}
