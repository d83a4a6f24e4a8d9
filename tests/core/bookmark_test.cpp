/*
 * Exercises the bookmark store, which keeps one JSON file per bookmark in a folder, and checks
 * both the lists it loads and the files it leaves behind. Small helpers write and read raw files,
 * name the folder's entries and run whole load, change and save rounds, so that a change is judged
 * by loading it afresh. The caller frees a loaded list together with the bookmarks in it, while a
 * bookmark taken out of a list is the caller's again. Child processes cover a write that breaks
 * off part way and two writers sharing a folder; they report through their exit codes, because a
 * failed expectation inside a child would not reach the parent.
 */
#include "core/bookmark.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Json = nlohmann::json;

// Binary mode keeps the bytes as they are for exact comparisons. A file that cannot be opened
// reads as empty text.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The stream closes when the function returns, so the text is on file
// before the next call loads it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The labels of the folder's list, in list order.
std::vector<std::string> Labels(const std::string& folder)
{
    // Loads anew on each call, so the result shows what was saved and not what some list in memory
    // holds.
    KytBookmark* list = KytBookmarkList_Load(folder.c_str());
    std::vector<std::string> labels;
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b)) {
        // The label is null when the file holds no string there, and a std::string must not be
        // built from null.
        const char* label = KytBookmark_GetLabel(b);
        labels.emplace_back(label ? label : "<none>");
    }
    KytBookmarkList_Free(&list);
    return labels;
}

// Every entry name of the folder.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    // readdir promises no order, hence the sort below. A folder that cannot be opened gives an
    // empty result.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One complete round of adding: load the folder, append, save the whole list. The list takes over
// the new bookmark, so freeing the list frees it too. The forked writers use this as well, so it
// reports by its return value and not by an assertion.
bool AddBookmark(const std::string& folder, const std::string& label)
{
    KytBookmark* list = KytBookmarkList_Load(folder.c_str());
    KytBookmark* b = KytBookmark_New();
    KytBookmark_SetLabel(b, label.c_str());
    KytBookmark_SetTargetId(b, ("host-" + label).c_str());
    KytBookmarkList_Append(&list, b);
    const bool ok = KytBookmarkList_Save(list, folder.c_str(), KYT_BOOKMARK_SAVE_BY_ID);
    KytBookmarkList_Free(&list);
    return ok;
}

// Returns the first exact, case-sensitive match. The result may be null, and some callers pass it
// straight on to see the store refuse it.
KytBookmark* FindLabel(KytBookmark* list, const std::string& label)
{
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b))
        if (const char* l = KytBookmark_GetLabel(b); l && label == l)
            return b;
    return nullptr;
}

// A change made through the store the way the windows make it, and the folder's labels afterwards.
struct Step {
    // Names the step in the failure message.
    const char* what;
    // Returns true when the change went as the step expects, so a step that expects a refusal
    // negates the call.
    std::function<bool(const std::string& folder)> change;
    // The labels in list order after this step and all the steps before it.
    std::vector<std::string> expected;
};

// The steps build on one another in one folder, so their order matters: each expected list follows
// from the one before.
TEST(Bookmark, AddsEditsMovesAndDeletesReadBackFromTheFolder)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    const std::string folder = dir.Path("bookmarks"); // made by the first save
    // Saves just this one file; the null path means the file it was loaded from. Its index does
    // not change, so the bookmark keeps its place in the list.
    auto edit = [](const std::string& f, const std::string& from, const std::string& to) {
        KytBookmark* list = KytBookmarkList_Load(f.c_str());
        KytBookmark* b = FindLabel(list, from);
        const bool ok = b && KytBookmark_SetLabel(b, to.c_str()) && KytBookmark_Save(b, nullptr);
        KytBookmarkList_Free(&list);
        return ok;
    };
    // The target position counts in the list without the moved entry. Moving "basement" from the
    // front to 2 leaves two others at 0 and 1, so 2 is the end.
    auto move = [](const std::string& f, const std::string& label, int to) {
        KytBookmark* list = KytBookmarkList_Load(f.c_str());
        KytBookmark* b = KytBookmarkList_Remove(&list, FindLabel(list, label));
        const bool ok = b && KytBookmarkList_InsertAt(&list, b, to) &&
                        KytBookmarkList_Save(list, f.c_str(), KYT_BOOKMARK_SAVE_BY_ID);
        if (!ok)
            KytBookmark_Free(b);
        KytBookmarkList_Free(&list);
        return ok;
    };
    // Only the one file goes and the others keep their numbers, so the indices may have a gap
    // until the next list save numbers them afresh.
    auto remove = [](const std::string& f, const std::string& label) {
        KytBookmark* list = KytBookmarkList_Load(f.c_str());
        const bool ok = KytBookmark_Delete(FindLabel(list, label), nullptr);
        KytBookmarkList_Free(&list);
        return ok;
    };
    // Sorting changes only the list in memory. The save writes the new order into the index
    // members, and that is what a later load goes by.
    auto sort = [](const std::string& f) {
        KytBookmark* list = KytBookmarkList_Load(f.c_str());
        const bool ok =
            KytBookmarkList_SortByAlpha(&list) && KytBookmarkList_Save(list, f.c_str(), KYT_BOOKMARK_SAVE_BY_ID);
        KytBookmarkList_Free(&list);
        return ok;
    };
    const std::vector<Step> steps = {
        {"add to an empty folder", [](const std::string& f) { return AddBookmark(f, "office"); }, {"office"}},
        {"add a second", [](const std::string& f) { return AddBookmark(f, "Attic"); }, {"office", "Attic"}},
        {"add a third",
         [](const std::string& f) { return AddBookmark(f, "basement"); },
         {"office", "Attic", "basement"}},
        {"edit the middle one",
         [&](const std::string& f) { return edit(f, "Attic", "attic pc"); },
         {"office", "attic pc", "basement"}},
        {"move the last to the front",
         [&](const std::string& f) { return move(f, "basement", 0); },
         {"basement", "office", "attic pc"}},
        {"move the front to the end",
         [&](const std::string& f) { return move(f, "basement", 2); },
         {"office", "attic pc", "basement"}},
        {"sort by name", sort, {"attic pc", "basement", "office"}},
        {"delete the middle one", [&](const std::string& f) { return remove(f, "basement"); }, {"attic pc", "office"}},
        {"delete an absent one", [&](const std::string& f) { return !remove(f, "cellar"); }, {"attic pc", "office"}},
        {"add after deleting",
         [](const std::string& f) { return AddBookmark(f, "cellar"); },
         {"attic pc", "office", "cellar"}},
    };
    // EXPECT lets the remaining steps run after a failure, so one run shows how far the damage
    // reaches.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.change(folder));
        EXPECT_EQ(Labels(folder), step.expected);
    }
    // The last list save named every file by its id and numbered the files in list order.
    KytBookmark* list = KytBookmarkList_Load(folder.c_str());
    int position = 0;
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b), ++position) {
        // GetId returns the id as text; a caller that wants the binary form passes a GUID in place
        // of the null.
        const std::string path = folder + "/" + KytBookmark_GetId(b, nullptr) + ".drex";
        EXPECT_EQ(KytBookmark_GetFilename(b), path);
        const Json file = Json::parse(ReadText(path));
        EXPECT_EQ(file["index"], position);
        EXPECT_EQ(file["id"], KytBookmark_GetId(b, nullptr));
        EXPECT_EQ(file["targetId"], KytBookmark_GetTargetId(b));
    }
    KytBookmarkList_Free(&list);
    EXPECT_EQ(Entries(folder).size(), 3u); // no stale or temporary file
}

// The file names run in another order than the expected result, so reading the folder
// alphabetically would not pass by chance.
TEST(Bookmark, LoadOrdersByIndexThenLabelCaseInsensitively)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    WriteText(dir.Path("a.drex"), R"({"index": 2, "label": "a"})");
    WriteText(dir.Path("b.drex"), R"({"index": 0, "label": "z"})");
    WriteText(dir.Path("c.drex"), R"({"index": 1, "label": "m"})");
    // Shares index 1 with "alpha" and "m". A case-sensitive comparison would put "Beta" first,
    // because capitals sort before small letters.
    WriteText(dir.Path("d.drex"), R"({"index": 1, "label": "Beta"})");
    WriteText(dir.Path("e.drex"), R"({"index": 1, "label": "alpha"})");
    // A missing index counts as 0, so this one ties with "z" and comes before it by label.
    WriteText(dir.Path("f.drex"), R"({"label": "no index"})");
    // The largest unsigned 32-bit value, written as a floating-point number. Read as a signed -1
    // it would sort first instead of last.
    WriteText(dir.Path("g.drex"), R"({"index": 4294967295.0, "label": "last"})");
    // Valid content with a low index, so only its extension can keep it out of the list.
    WriteText(dir.Path("ignored.txt"), R"({"index": 0, "label": "not a bookmark file"})");
    EXPECT_EQ(Labels(dir.path()), (std::vector<std::string>{"no index", "z", "alpha", "Beta", "m", "a", "last"}));
}

TEST(Bookmark, DamagedOrHostileFilesAreSkippedAndNothingLeavesTheFolder)
{
    kyt_test::TempDir dir("kyt_bookmark");
    kyt_test::TempDir outside("kyt_bookmark_outside");
    ASSERT_TRUE(dir.ok() && outside.ok());
    const std::string folder = dir.path();
    // The id mixes upper and lower case so that the rewriting to canonical form can be seen
    // further down.
    WriteText(dir.Path("good.drex"), R"({"id": "01234567-89AB-CDEF-0123-456789abcdef", "index": 0, "label": "good"})");
    struct Case {
        const char* name;
        std::string content;
    };
    // Some of these are valid JSON and fail for another reason. "deepobject.drex" is small and has
    // an object at its root, so only its 66 levels of nesting can rule it out. "huge.drex" is over
    // the size limit by the few characters around its label.
    const std::vector<Case> skipped = {
        {"empty.drex", ""},
        {"text.drex", "not json at all"},
        {"cut.drex", R"({"label": "cut)"},
        {"array.drex", R"(["label", "x"])"},
        {"string.drex", R"("label")"},
        {"badutf8.drex", "{\"label\": \"\xC3\x28\"}"},
        {"deep.drex", std::string(100000, '[') + std::string(100000, ']')},
        {"deepobject.drex", "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}"},
        {"huge.drex", "{\"label\": \"" + std::string(KYT_BOOKMARK_FILE_MAX_SIZE, 'x') + "\"}"},
    };
    for (const Case& c : skipped)
        WriteText(dir.Path(c.name), c.content);
    // Loaded, with the wrong types read as absent.
    WriteText(dir.Path("types.drex"),
              R"({"id": 7, "index": "first", "label": 12, "targetId": ["x"], "uniqueId": {"a": 1}})");
    // Both members try to climb out of the folder, because either one can become part of a file
    // name when the list is saved.
    WriteText(dir.Path("escape.drex"), R"({"id": "../../../../tmp/escape", "index": 3, "label": "../../up/../x"})");
    // Far beyond any integer type, so it counts as 0. The bookmark then sorts among those with
    // index 0 by its label.
    WriteText(dir.Path("bigindex.drex"), R"({"index": 1e300, "label": "big index"})");
    // Not regular files: a link to a bookmark outside and a folder named like a bookmark.
    WriteText(outside.Path("target.drex"), R"({"index": 0, "label": "outside"})");
    // The link's name and its target would both pass as a bookmark, so the store has to look at
    // the kind of file to skip it.
    ASSERT_EQ(symlink(outside.Path("target.drex").c_str(), dir.Path("link.drex").c_str()), 0);
    ASSERT_EQ(mkdir(dir.Path("folder.drex").c_str(), 0700), 0);

    KytBookmark* list = KytBookmarkList_Load(folder.c_str());
    // The good file, the one with wrong types, the escaping one and the one with the big index.
    ASSERT_EQ(KytBookmarkList_Count(list), 4);
    std::vector<std::string> labels;
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b))
        labels.emplace_back(KytBookmark_GetLabel(b) ? KytBookmark_GetLabel(b) : "<none>");
    // The first three tie at index 0 and go by label, a missing label first. The escaping one has
    // index 3.
    EXPECT_EQ(labels, (std::vector<std::string>{"<none>", "big index", "good", "../../up/../x"}));
    // Looked up by its missing label and not by position, so this part does not depend on the sort
    // order.
    KytBookmark* types = KytBookmarkList_Find(
        list, [](const KytBookmark* b, void*) { return KytBookmark_GetLabel(b) == nullptr; }, nullptr);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(KytBookmark_GetTargetId(types), nullptr);
    EXPECT_FALSE(KytBookmark_GetUniqueId(types, nullptr));
    // Starts at a value that is neither answer, so the 0 expected below proves that the call wrote
    // it.
    int found = -1;
    // The dotted path reaches into the object, where "a" is the number 1. Asked for as a string it
    // counts as not found; asked for as an integer it is found.
    EXPECT_EQ(KytBookmark_GetStrValue(types, "uniqueId.a", &found), nullptr);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(KytBookmark_GetIntValue(types, "uniqueId.a", &found), 1);
    EXPECT_EQ(found, 1);
    // The good one's id was rewritten in canonical form; the others got fresh ids.
    EXPECT_STREQ(KytBookmark_GetId(KytBookmark_Next(KytBookmark_Next(list)), nullptr),
                 "01234567-89ab-cdef-0123-456789abcdef");
    // Saved by id or by label, every file stays in the folder.
    EXPECT_TRUE(KytBookmarkList_Save(list, folder.c_str(), KYT_BOOKMARK_SAVE_BY_ID));
    // Without the flag the files are named by label, which moves the ones just saved by id.
    EXPECT_TRUE(KytBookmarkList_Save(list, folder.c_str(), 0));
    for (KytBookmark* b = list; b; b = KytBookmark_Next(b)) {
        const std::string path = KytBookmark_GetFilename(b);
        // rfind with position 0 matches only at the start. Together with the next check, which
        // finds no further slash, it shows that the file lies directly in the folder and not below
        // it.
        EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;
        EXPECT_EQ(path.find('/', folder.size() + 1), std::string::npos) << path;
    }
    KytBookmarkList_Free(&list);
    EXPECT_EQ(Entries(outside.path()), std::vector<std::string>{"target.drex"});
    EXPECT_EQ(ReadText(outside.Path("target.drex")), R"({"index": 0, "label": "outside"})");
    // The saves by label moved the files saved by id: one file per bookmark.
    EXPECT_EQ(Entries(folder).size(), skipped.size() + 4 + 2);
    // Each slash of the label became an underscore while the dots stayed, so the label is now one
    // plain file name.
    EXPECT_NE(access(dir.Path(".._.._up_.._x.drex").c_str(), F_OK), -1);
    for (const Case& c : skipped)
        EXPECT_EQ(ReadText(dir.Path(c.name)), c.content) << c.name; // a skipped file is left alone
}

TEST(Bookmark, FailedWritesAreReportedAndLeaveTheOldFileWhole)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    // The folder cannot be made: a file stands where it would be.
    WriteText(dir.Path("blocked"), "x");
    KytBookmark* b = KytBookmark_New();
    EXPECT_FALSE(KytBookmark_Save(b, dir.Path("blocked/sub/b.drex").c_str()));
    // A path as long as the size constant itself is already too long.
    EXPECT_FALSE(KytBookmark_SetFilename(b, std::string(KYT_BOOKMARK_PATH_SIZE, 'a').c_str()));
    // A name with a separator would put the file into another folder, so it is refused and not
    // altered.
    EXPECT_FALSE(KytBookmark_SetFile(b, dir.path().c_str(), "a/b", ".drex"));
    EXPECT_FALSE(KytBookmark_SetFile(b, "", "b", ".drex")); // never the root folder
    EXPECT_FALSE(KytBookmark_SetFile(b, dir.path().c_str(), std::string(600, 'n').c_str(), ".drex"));
    ASSERT_TRUE(KytBookmark_SetLabel(b, "first"));
    const std::string path = dir.Path("b.drex");
    ASSERT_TRUE(KytBookmark_Save(b, path.c_str()));
    // Kept so that the file can be compared byte for byte after the failed write.
    const std::string before = ReadText(path);
    // The file system refuses the larger file part way (a file size limit, in a child process).
    ASSERT_TRUE(KytBookmark_SetLabel(b, std::string(100000, 'L').c_str()));
    // The size limit holds for a whole process, and an unprivileged one cannot raise its hard
    // limit again. Setting it in a child leaves the other tests free to write.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The default action of this signal ends the process. Ignored, it lets the write fail with
        // an error that the save has to report.
        signal(SIGXFSZ, SIG_IGN);
        // Room for the start of the file but not for its label of 100000 letters, so the failure
        // comes in the middle of the content.
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Exits with 0 when the save reported failure, as it should. _exit skips the exit handlers
        // and the buffered output that the child inherited from the test program.
        _exit(KytBookmark_Save(b, nullptr) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
    // The old content must survive whole, and the folder may hold no half-written temporary file
    // either.
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"b.drex", "blocked"}));
    KytBookmark_Free(b);
}

TEST(Bookmark, TypedValuesAndIdsReadBackFromTheFile)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    KytBookmark* b = KytBookmark_New();
    ASSERT_NE(b, nullptr);
    const std::string path = dir.Path("b.drex");
    // What a new bookmark saves besides its id, which is erased before the comparison because it
    // differs from one bookmark to the next.
    const Json fresh = Json::parse(R"({"index": 0, "label": "", "uniqueId": null})");
    {
        Json doc;
        ASSERT_TRUE(KytBookmark_Save(b, path.c_str()));
        doc = Json::parse(ReadText(path));
        EXPECT_EQ(doc["id"], KytBookmark_GetId(b, nullptr));
        doc.erase("id");
        EXPECT_EQ(doc, fresh);
    }
    KytGuid unique{};
    // Given in mixed case, while the file below must hold it in lower case.
    ASSERT_TRUE(KytGuid_StrToBin("AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee", &unique));
    EXPECT_TRUE(KytBookmark_SetUniqueId(b, &unique));
    // Stored as an unsigned 32-bit number, so -1 becomes 4294967295 in the file. GetIntValue turns
    // it back into -1 further down.
    EXPECT_TRUE(KytBookmark_SetIntValue(b, "minusOne", -1));
    // Each dot leads one object deeper, and missing objects are created on the way.
    EXPECT_TRUE(KytBookmark_SetBoolValue(b, "options.view.fullScreen", true));
    EXPECT_TRUE(KytBookmark_SetStrValue(b, "options.name", "x"));
    EXPECT_FALSE(KytBookmark_SetStrValue(b, "options.name.deeper", "y")); // "name" is no object
    EXPECT_FALSE(KytBookmark_SetLabel(b, nullptr));
    ASSERT_TRUE(KytBookmark_Save(b, nullptr));
    Json doc = Json::parse(ReadText(path));
    EXPECT_EQ(doc["uniqueId"], "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    EXPECT_EQ(doc["minusOne"], 4294967295u);
    EXPECT_EQ(doc["options"], Json::parse(R"({"view": {"fullScreen": true}, "name": "x"})"));
    // A member the store knows nothing about. It must survive a load and a save.
    doc["extra"] = {{"kept", true}};
    // Not a GUID, so loading cannot take it over as the bookmark's id.
    doc["id"] = "not a guid";
    WriteText(path, doc.dump());

    KytBookmark* read = KytBookmark_New();
    KytGuid before{};
    // Remembers the id given by New, to be compared with the id after the load.
    KytBookmark_GetId(read, &before);
    ASSERT_TRUE(KytBookmark_Load(read, path.c_str()));
    KytGuid after{};
    KytBookmark_GetId(read, &after);
    EXPECT_TRUE(KytGuid_IsEqual(&before, &after)); // kept its own id, not written into the document
    EXPECT_EQ(std::string(KytBookmark_GetStrValue(read, "id", nullptr)), "not a guid");
    int found = 0;
    EXPECT_EQ(KytBookmark_GetIntValue(read, "minusOne", &found), -1);
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(KytBookmark_GetBoolValue(read, "options.view.fullScreen", &found));
    EXPECT_EQ(found, 1);
    // The member exists but holds a string. The found flag tells this case from a stored false.
    EXPECT_FALSE(KytBookmark_GetBoolValue(read, "options.name", &found));
    EXPECT_EQ(found, 0);
    KytGuid readUnique{};
    EXPECT_TRUE(KytBookmark_GetUniqueId(read, &readUnique));
    EXPECT_TRUE(KytGuid_IsEqual(&readUnique, &unique));
    // Setting the nil GUID clears the unique id: reading it then fails, and the file holds null.
    KytGuid nil{};
    EXPECT_TRUE(KytBookmark_SetUniqueId(read, &nil));
    EXPECT_FALSE(KytBookmark_GetUniqueId(read, nullptr));
    // With no binary id given, the text is used. Text that is no GUID is refused.
    EXPECT_FALSE(KytBookmark_SetId(read, nullptr, "xyz"));
    EXPECT_TRUE(KytBookmark_SetId(read, nullptr, "11111111-2222-3333-4444-555555555555"));
    ASSERT_TRUE(KytBookmark_Save(read, nullptr));
    doc = Json::parse(ReadText(path));
    EXPECT_TRUE(doc["uniqueId"].is_null());
    EXPECT_EQ(doc["id"], "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(doc["extra"], Json::parse(R"({"kept": true})"));
    // A failed load leaves the bookmark as it was.
    WriteText(dir.Path("bad.drex"), "[1]");
    // Valid JSON, but an array at the root and not an object.
    EXPECT_FALSE(KytBookmark_Load(read, dir.Path("bad.drex").c_str()));
    EXPECT_FALSE(KytBookmark_Load(read, dir.Path("missing.drex").c_str()));
    EXPECT_STREQ(KytBookmark_GetId(read, nullptr), "11111111-2222-3333-4444-555555555555");
    KytBookmark_Free(read);
    KytBookmark_Free(b);
}

TEST(Bookmark, ListOperations)
{
    KytBookmark* list = nullptr;
    KytBookmark* items[3] = {};
    // Items 0, 1 and 2 carry "c", "a" and "b"; the checks below go by these positions in the
    // array, wherever the items stand in the list.
    const char* labels[3] = {"c", "a", "b"};
    for (int i = 0; i < 3; ++i) {
        items[i] = KytBookmark_New();
        KytBookmark_SetLabel(items[i], labels[i]);
        ASSERT_TRUE(KytBookmarkList_Append(&list, items[i]));
    }
    // Captures the head by reference, because inserting, swapping and sorting may put another item
    // at the front.
    auto order = [&list] {
        std::string s;
        for (KytBookmark* b = list; b; b = KytBookmark_Next(b))
            s += KytBookmark_GetLabel(b);
        return s;
    };
    KytBookmark* extra = KytBookmark_New();
    KytBookmark_SetLabel(extra, "x");
    // The list has three items, so position 5 lies past the end and is refused, whereas position 3
    // just below appends. After the refusal the bookmark still belongs to the test.
    EXPECT_FALSE(KytBookmarkList_InsertAt(&list, extra, 5));
    EXPECT_EQ(order(), "cab");
    // Taking out something that is not in the list returns null and changes nothing.
    EXPECT_EQ(KytBookmarkList_Remove(&list, extra), nullptr);
    EXPECT_FALSE(KytBookmarkList_Swap(&list, items[0], extra));
    EXPECT_TRUE(KytBookmarkList_InsertAt(&list, extra, 3));
    EXPECT_EQ(order(), "cabx");
    EXPECT_EQ(KytBookmarkList_Remove(&list, extra), extra);
    // Exchanges "c" at the head with "b" at the tail, so the head pointer has to change as well:
    // "cab" becomes "bac".
    EXPECT_TRUE(KytBookmarkList_Swap(&list, items[0], items[2]));
    EXPECT_EQ(order(), "bac");
    EXPECT_TRUE(KytBookmarkList_Swap(&list, items[1], items[1]));
    EXPECT_EQ(KytBookmarkList_GetIndex(list, items[0]), 2);
    EXPECT_EQ(KytBookmarkList_Tail(list), items[0]);
    EXPECT_EQ(KytBookmarkList_Prev(list, items[0]), items[1]);
    EXPECT_EQ(KytBookmarkList_Prev(list, list), nullptr);
    EXPECT_TRUE(KytBookmarkList_SortByAlpha(&list));
    EXPECT_EQ(order(), "abc");
    KytBookmark_SetLabel(extra, "B");
    // "B" equals "b" when case is ignored, and a new entry goes behind its equals. The order is
    // then "abBc", with the new one at 2.
    EXPECT_TRUE(KytBookmarkList_Insert(&list, extra, nullptr)); // after the equal "b"
    EXPECT_EQ(KytBookmarkList_GetIndex(list, extra), 2);
    KytGuid id{};
    KytBookmark_GetId(items[1], &id);
    EXPECT_EQ(KytBookmarkList_FindById(list, &id), items[1]);
    EXPECT_EQ(KytBookmarkList_Find(list, nullptr, nullptr), nullptr);
    // Writes each position into the bookmark's own index member, which the next line reads back.
    KytBookmarkList_SetIndices(list);
    EXPECT_EQ(KytBookmark_GetIntValue(extra, "index", nullptr), 2);
    EXPECT_EQ(KytBookmarkList_Count(list), 4);
    // All four bookmarks are in the list by now, so this one call frees them, and it sets the head
    // to null.
    KytBookmarkList_Free(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(KytBookmarkList_Load("/nonexistent/folder"), nullptr);
}

// "p<process>-<number>", built up piece by piece (GCC 12 warns falsely on "literal" + std::to_string).
std::string NameOf(int process, int number)
{
    std::string name = "p";
    name += std::to_string(process);
    name += '-';
    name += std::to_string(number);
    return name;
}

TEST(Bookmark, TwoProcessesAddingToOneFolderLoseNothing)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    const std::string folder = dir.Path("bookmarks");
    constexpr int PER_PROCESS = 25;
    pid_t children[2] = {};
    for (int p = 0; p < 2; ++p) {
        // Both children are started before either is waited for, so that their work can overlap.
        children[p] = fork();
        ASSERT_NE(children[p], -1);
        if (children[p] == 0) {
            bool ok = true;
            for (int i = 0; i < PER_PROCESS; ++i) {
                // The call stands to the left of "&& ok" so that it runs even after an earlier
                // failure. Each round saves the whole list as it was loaded, while the other
                // process may have added or edited files since.
                ok = AddBookmark(folder, NameOf(p, i)) && ok;
                // Edit the first of one's own while the other writes.
                KytBookmark* list = KytBookmarkList_Load(folder.c_str());
                // Only this process edits its own first bookmark, so a failure here comes from
                // sharing the folder and not from two edits of the same entry.
                if (KytBookmark* b = FindLabel(list, NameOf(p, 0)))
                    ok = KytBookmark_SetTargetId(b, std::to_string(i).c_str()) && KytBookmark_Save(b, nullptr) && ok;
                KytBookmarkList_Free(&list);
            }
            // Leaves without running the rest of the test program a second time in the child.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> names = Entries(folder);
    EXPECT_EQ(names.size(), 2u * PER_PROCESS); // every bookmark, no temporary file
    // The list order depends on how the two processes took turns, so only the set of labels is
    // compared.
    std::vector<std::string> labels = Labels(folder);
    std::sort(labels.begin(), labels.end());
    std::vector<std::string> expected;
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < PER_PROCESS; ++i)
            expected.push_back(NameOf(p, i));
    // Needed because text order differs from number order: "p0-10" comes before "p0-2".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels, expected);
}

TEST(Bookmark, ComparisonsAndSaveByLabelMovesTheLoadedFile)
{
    kyt_test::TempDir dir("kyt_bookmark");
    ASSERT_TRUE(dir.ok());
    KytBookmark* a = KytBookmark_New();
    KytBookmark* b = KytBookmark_New();
    KytBookmark_SetLabel(a, "alpha");
    KytBookmark_SetLabel(b, "ALPHA");
    EXPECT_EQ(KytBookmark_Compare_Alpha(a, b), 0);
    KytBookmark_SetLabel(b, "Beta");
    EXPECT_LT(KytBookmark_Compare_Alpha(a, b), 0);
    // Index values compare as unsigned, so -1 counts as 4294967295 and comes after the 0 of the
    // other, untouched bookmark.
    KytBookmark_SetIntValue(a, "index", -1);
    EXPECT_EQ(KytBookmark_Compare_Index(a, b), 1);
    EXPECT_EQ(KytBookmark_Compare_Index(b, a), -1);
    KytBookmark_Free(b);
    ASSERT_TRUE(KytBookmark_SetFile(a, dir.path().c_str(), "old", ".drex"));
    ASSERT_TRUE(KytBookmark_Save(a, nullptr));
    // A second copy, read from the file. The original stays with the test and is freed separately
    // at the end.
    KytBookmark* list = KytBookmarkList_Load(dir.path().c_str());
    ASSERT_NE(list, nullptr);
    // The folder holds a single bookmark, so the head of the list is the one to rename.
    KytBookmark_SetLabel(list, "new: name?");
    EXPECT_TRUE(KytBookmarkList_Save(list, dir.path().c_str(), 0));
    // The colon and the question mark became underscores while the space stayed. "old.drex" is
    // gone, because the save moved the loaded file and did not write a second one.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"new_ name_.drex"});
    KytBookmarkList_Free(&list);
    KytBookmark_Free(a);
}

} // namespace
