// The options window: which pages and rows each scope shows, every page's controls showing the settings' values and
// OK writing what the user set into the user's settings file, values that do not fit their setting refused on their
// row, the machine-wide values going through the configuration server to the machine's file once unlocked, and a
// failed apply that keeps the window open and sends the machine-wide values again on the next OK.
#include "app/options_window.h"
#include "app/options_window_internal.h"

#include "app_fixture.h"
#include "core/settings.h"
#include "dialog_driver.h"
#include "platform/ui/window.h"
#include "services/config_command.h"
#include "support/temp_dir.h"
#include "ui/button.h"
#include "ui/combobox.h"
#include "ui/layout.h"
#include "ui/message_window.h"
#include "ui/textbox.h"
#include "ui/trackbar.h"
#include "ui/utilities.h"
#include "ui/window.h"
#include "utils/app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kyt::win;
using Json = nlohmann::json;

namespace {

// Defined before g_foldersSet because its paths are read there; objects in one file are built in
// the order they are written.
kyt_test::TempDir g_folders("kyt_options_tests");
// Runs during static initialization, so the three variables are in place before main starts the
// tests. The final 0 keeps a value that is already set, which is why the code below asks the
// application for its paths instead of using g_folders.
[[maybe_unused]] const bool g_foldersSet = [] {
    setenv("DREX_DATA_PATH", g_folders.Path("data").c_str(), 0);
    setenv("DREX_SYSTEM_PATH", g_folders.Path("system").c_str(), 0);
    setenv("DREX_DOWNLOAD_PATH", g_folders.Path("downloads").c_str(), 0);
    return true;
}();

// Copies the getter's string before KytApp_Release, so the result does not depend on the
// application object afterwards. A missing application or a null path gives an empty string.
std::string AppPath(const char* (*get)(const KytApp*))
{
    KytApp* app = KytApp_Get();
    std::string path = app && get(app) ? get(app) : "";
    KytApp_Release();
    return path;
}

std::string UserFile()
{
    return AppPath(KytApp_GetConfigFile);
}

// The machine-wide file. MachineOptions fills it and chains it to the settings, and its tests read
// it back to see what the configuration server wrote.
std::string SystemFile()
{
    return AppPath(KytApp_GetSystemPath) + "/DrexKyt.cfg";
}

// A missing file gives a null value and text that does not parse gives a discarded one, since
// exceptions are switched off. Neither is an object, so is_object() tells both from a real
// settings file.
Json ReadJson(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return Json();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, false);
}

// Closes every message box the window shows and keeps its text.
struct MessageBoxes {
    // In the order shown. Tests compare the whole list, so an extra box fails them as well as a
    // wrong text.
    std::vector<std::string> texts;
    // The hook keeps a pointer to this object, so it has to exist before the window runs and stay
    // in place until the destructor clears the hook. Without it a message box would wait for a
    // user.
    MessageBoxes()
    {
        KytMessageWindow_SetTestHook(
            [](void* user, const KytMessageWindowView* view) {
                static_cast<MessageBoxes*>(user)->texts.emplace_back(view->text ? view->text : "");
                HWND hwnd = view->window->GetHandle();
                // The deferred call takes the handle by value, so it does not need the view once
                // the hook has returned.
                kyt_test::Soon([hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); });
            },
            this);
    }
    ~MessageBoxes() { KytMessageWindow_SetTestHook(nullptr, nullptr); }
};

// Runs the window with `steps` run inside its loop (they end the dialog); the dialog's result.
int RunWindow(KytOptionsWindow* window, std::function<void(KytOptionsWindow*)> steps)
{
    // Lives on this function's stack and is handed to the hook by address. That holds because
    // KytOptionsWindow_Run blocks until the dialog ends, which also lets the steps capture a
    // test's locals by reference.
    struct Context {
        std::function<void(KytOptionsWindow*)> steps;
    } context{std::move(steps)};
    KytOptionsWindow_SetTestHook(
        [](void* user, KytOptionsWindow* w) {
            auto* c = static_cast<Context*>(user);
            // The steps are queued instead of called here, so they run from the dialog's message
            // loop, where clicks and message boxes work as they do for a user.
            kyt_test::Soon([c, w] { c->steps(w); });
        },
        &context);
    // Returns once the steps have ended the dialog: the tests expect 1 after OK and 2 after
    // Cancel. Steps that do neither leave this call waiting.
    const int result = KytOptionsWindow_Run(window);
    // Cleared before context goes out of scope, as the hook still points to it.
    KytOptionsWindow_SetTestHook(nullptr, nullptr);
    return result;
}

// Goes through the button as a user would, so an accepted OK also closes the dialog. Tests that
// need the result code, or the window still open, call KytOptionsWindow_Apply instead.
void PressOk(KytOptionsWindow* w)
{
    kyt_test::Click(KytOptionsWindow_FindButton(w, "OK")->GetHandle());
}

void PressCancel(KytOptionsWindow* w)
{
    kyt_test::Click(KytOptionsWindow_FindButton(w, "Cancel")->GetHandle());
}

// Gives null when the scope has no such row or the row holds another kind of control. Callers use
// the result unchecked, so they must name a row the window shows and its right control type.
template <typename T> T* Control(KytOptionsWindow* w, const char* setting)
{
    return dynamic_cast<T*>(KytOptionsWindow_FindControl(w, setting));
}

class OptionsWindow : public ::testing::Test {
protected:
    // Starts each test without a user's file or a machine-wide folder, so a file found after a run
    // was written during that test.
    void SetUp() override
    {
        // The folders the application takes (the first of this binary's files to set them chose them).
        std::filesystem::create_directories(std::filesystem::path(UserFile()).parent_path());
        std::filesystem::remove(UserFile());
        std::filesystem::remove_all(AppPath(KytApp_GetSystemPath));
        settings_ = KytSettings_New(0, nullptr);
        // A fatal failure in SetUp keeps the test body from running with null settings.
        ASSERT_NE(settings_, nullptr);
        // The Connectivity page's status lines check the broker URL of the settings: no broker outside this machine.
        KytSettings_SetVazUrl(settings_, "");
    }
    void TearDown() override
    {
        KytSettings_Free(settings_);
        std::filesystem::remove(UserFile());
    }

    // Expected titles, row errors and message boxes are spelled in English in the tests. As a
    // member it exists from before SetUp until after TearDown.
    kyt_test::EnglishTexts texts_;
    KytSettings* settings_ = nullptr;
};

// ---- scopes ----

TEST_F(OptionsWindow, EachScopeShowsItsPagesRowsAndTitle)
{
    struct Case {
        // A bit set: 1 for the user's rows, 2 for the machine-wide rows, 3 for both.
        int scope;
        // Names in display order joined by '|'. Scope 3 shows the union: six user pages and five
        // machine-wide ones share General and Advanced, which leaves nine.
        const char* pages;
        const char* title;
        bool controlMode; // a user row of General
        bool srd;         // a machine-wide row of Security
    };
    const Case cases[] = {
        {1, "General|Advanced|Performance|Recording|Certificates|Credentials", "Drex Kyt User Options", true, false},
        {2, "General|Security|Connectivity|Advanced|Access Control", "Drex Kyt Server Options", false, true},
        {3, "General|Security|Connectivity|Advanced|Performance|Recording|Access Control|Certificates|Credentials",
         "Drex Kyt Options", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        // The last argument is false, so there is no unlocking here. The MachineOptions tests pass
        // true and get a window that starts locked.
        KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, c.scope, nullptr, false);
        ASSERT_NE(window, nullptr);
        std::string pages, title;
        bool controlMode = false, srd = false, analytics = false, logging = false;
        // The steps just collect values and the checks follow after the run. A fatal assertion
        // inside the lambda would return before PressCancel and leave the dialog loop running.
        EXPECT_EQ(RunWindow(window,
                            [&](KytOptionsWindow* w) {
                                pages = KytOptionsWindow_GetPageNames(w);
                                char text[64] = {};
                                GetWindowTextX(KytOptionsWindow_GetHandle(w), text, sizeof(text));
                                title = text;
                                controlMode = KytOptionsWindow_FindControl(w, "ControlMode") != nullptr;
                                srd = KytOptionsWindow_FindControl(w, "AllowSystemAuth") != nullptr;
                                analytics = KytOptionsWindow_FindControl(w, "AnalyticsEnabled") != nullptr;
                                logging = KytOptionsWindow_FindControl(w, "LoggingLevel") != nullptr;
                                PressCancel(w);
                            }),
                  2);
        KytOptionsWindow_Free(window);
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(controlMode, c.controlMode);
        EXPECT_EQ(srd, c.srd);
        // The low bit marks scopes with user rows: 1 & 1 and 3 & 1 give 1, 2 & 1 gives 0, which
        // compares equal to false.
        EXPECT_EQ(analytics, c.scope & 1) << "a user row of Advanced";
        EXPECT_TRUE(logging) << "a row of both scopes";
    }
    EXPECT_FALSE(std::filesystem::exists(UserFile())) << "Cancel writes nothing";
}

// ---- values shown and written ----

enum class Kind { Check, Combo, Text, Track };
// One setting traced from the control to the file: what the control shows first, what the test
// puts in, and what must be stored.
struct Row {
    const char* setting;
    Kind kind;
    // Text rows leave this 0, as their first text is not compared.
    int shown;          // check state, list index or position the default settings show
    int number;         // what the test sets: check state, list index, position
    const char* text;   // what the test types into a text box
    // A null value means the key must be absent from the file.
    Json stored;        // what the file then holds under the setting
};

// One run covers all rows: each control is compared with its expected start value and then
// changed, OK is pressed once, and the file is checked row by row after the window is gone.
TEST_F(OptionsWindow, EveryPageShowsTheSettingsAndOkWritesWhatWasSet)
{
    KytSettings_SetAccessControlClipboard(settings_, 3); // "disable", written back as 4
    // Shown as list index 1; the row below picks index 2, which is stored as 3.
    KytSettings_SetPreferredCodecId(settings_, 2);
    // List indexes are often not the stored values: password length index 5 is stored as 8,
    // QualityMode index 2 as 3, and access index 1 as 2 and index 2 as 4. The DisableWallpaper box
    // is inverted, so clearing it stores true. The broker URL loses its inner space as well as the
    // outer ones.
    const Row rows[] = {
        {"FriendlyName", Kind::Text, 0, 0, "office pc", "office pc"},
        {"VersionCheck", Kind::Check, 1, 0, nullptr, false},
        {"Language", Kind::Combo, 1, 3, nullptr, "de"},
        {"ControlMode", Kind::Combo, 0, 1, nullptr, 1},
        {"ShowMainWindowOnLaunch", Kind::Check, 1, 0, nullptr, false},
        {"MinimizeToNotificationArea", Kind::Check, 0, 1, nullptr, true},
        {"ElevationPrompt", Kind::Check, 0, 1, nullptr, true},
        {"AllowNoPassword", Kind::Check, 1, 0, nullptr, false},
        {"PersonalPasswordType", Kind::Combo, 0, 1, nullptr, 1},
        {"PersonalPassword", Kind::Text, 0, 0, "own pw 1", "own pw 1"},
        {"GeneratedPasswordLength", Kind::Combo, 3, 5, nullptr, 8},
        {"GeneratedPasswordCharSet", Kind::Combo, 1, 0, nullptr, 0},
        {"VazEnabled", Kind::Check, 1, 0, nullptr, false},
        {"VazUrl", Kind::Text, 0, 0, " wss://127.0.0.1 :9 ", "wss://127.0.0.1:9"},
        {"PreferredLoginSessionType", Kind::Combo, 0, 2, nullptr, 2},
        {"LoggingLevel", Kind::Combo, 6, 2, nullptr, 2},
        {"LoggingFilter", Kind::Text, 0, 0, "Kyt*", "Kyt*"},
        {"AnalyticsEnabled", Kind::Check, 1, 0, nullptr, false},
        {"CrashReporterAutoUpload", Kind::Check, 1, 0, nullptr, false},
        {"QualityMode", Kind::Combo, 1, 2, nullptr, 3},
        {"PreferredCodecId", Kind::Combo, 1, 2, nullptr, 3},
        {"DisableWallpaper", Kind::Check, 1, 0, nullptr, true},
        {"DisableMenuAnimations", Kind::Check, 1, 1, nullptr, Json()}, // unchanged default: not written
        {"RecordingEnabled", Kind::Check, 0, 1, nullptr, true},
        {"RecordingFrameRate", Kind::Track, 15, 30, nullptr, 30},
        {"RecordingVideoQuality", Kind::Track, 5, 10, nullptr, 10},
        {"AccessControl.Interact", Kind::Combo, 0, 1, nullptr, 2},
        {"AccessControl.Clipboard", Kind::Combo, 2, 2, nullptr, 4},
        {"AccessControl.Chat", Kind::Combo, 0, 2, nullptr, 4},
    };
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 3, nullptr, false);
    ASSERT_NE(window, nullptr);
    std::vector<std::string> problems;
    std::string hint;
    // Must be in place before the run, because the changed language makes OK show a message box
    // that has to be closed for the run to finish.
    MessageBoxes boxes;
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            for (const Row& row : rows) {
                                KytUiElement* control = KytOptionsWindow_FindControl(w, row.setting);
                                if (!control) {
                                    // A missing row is noted and skipped so that the remaining
                                    // rows are still tried and OK is still reached.
                                    problems.push_back(std::string(row.setting) + ": no control");
                                    continue;
                                }
                                // No row expects this value, so it cannot pass for a real state.
                                int shown = -100;
                                switch (row.kind) {
                                case Kind::Check: {
                                    auto* box = dynamic_cast<KytUiCheckBox*>(control);
                                    shown = box->IsChecked() ? 1 : 0;
                                    box->SetChecked(row.number);
                                    break;
                                }
                                case Kind::Combo: {
                                    auto* combo = dynamic_cast<KytUiComboBox*>(control);
                                    shown = combo->GetSelection();
                                    combo->SetSelection(row.number);
                                    break;
                                }
                                case Kind::Text: {
                                    auto* box = dynamic_cast<KytUiTextBox*>(control);
                                    shown = 0;
                                    box->SetText(row.text);
                                    break;
                                }
                                case Kind::Track: {
                                    auto* bar = dynamic_cast<KytUiTrackbar*>(control);
                                    shown = bar->GetPosition();
                                    bar->SetPosition(row.number);
                                    break;
                                }
                                }
                                if (shown != row.shown)
                                    problems.push_back(std::string(row.setting) + " showed " +
                                                       std::to_string(shown));
                            }
                            // Read after the loop has moved the frame rate to 30 and the quality
                            // to 10, and before OK closes the window.
                            hint = KytOptionsWindow_GetInfoText(w, "RecordingFileSizeHint");
                            PressOk(w);
                        }),
              1);
    KytOptionsWindow_Free(window);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    const Json file = ReadJson(UserFile());
    // Fatal, because without an object the row lookups below would say nothing useful.
    ASSERT_TRUE(file.is_object()) << "OK writes the user's settings file";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting);
        const std::string name = row.setting;
        // A dot means a nested object: "AccessControl.Clipboard" is looked up as Clipboard inside
        // AccessControl.
        const size_t dot = name.find('.');
        const Json* value = nullptr;
        // contains() comes before each [] because reading a missing key from a const Json is
        // undefined behaviour.
        if (dot == std::string::npos) {
            if (file.contains(name))
                value = &file[name];
        } else if (file.contains(name.substr(0, dot)) && file[name.substr(0, dot)].contains(name.substr(dot + 1))) {
            value = &file[name.substr(0, dot)][name.substr(dot + 1)];
        }
        // DisableMenuAnimations takes this branch: its box was set to the state it already had, so
        // no key may appear.
        if (row.stored.is_null())
            EXPECT_EQ(value, nullptr);
        else
            EXPECT_TRUE(value && *value == row.stored) << (value ? value->dump() : "missing");
    }
    EXPECT_FALSE(file.contains("RecordingPath")) << "the untouched default folder is not written";
    EXPECT_EQ(boxes.texts, std::vector<std::string>{
                               "Changes to some configurations take effect the next time the application starts"})
        << "the language changed";
    EXPECT_EQ(hint.substr(0, 1), "~") << hint;
    EXPECT_NE(hint.find("MB / minute at 1920 x 1080"), std::string::npos) << hint;
}

// The Security page's password rows: the generated type with length index 3 shows a new 6-character read-only
// password at once, custom keeps that text editable; unchecking SRP disables the password rows and leaves the stored
// password as it was.
TEST_F(OptionsWindow, SecurityPasswordRowsFollowTypeLengthAndSrp)
{
    // Type 1 is custom, so the stored password is the text the box shows first.
    KytSettings_SetPersonalPasswordType(settings_, 1);
    KytSettings_SetPersonalPassword(settings_, "mine");
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 2, nullptr, false);
    ASSERT_NE(window, nullptr);
    std::string shownAtStart, generated, kept;
    // Each flag starts at the opposite of what is expected, so steps that never ran cannot pass.
    bool readOnlyGenerated = false, readOnlyCustom = true, enabledAfterSrp = true;
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            auto* box = Control<KytUiTextBox>(w, "PersonalPassword");
                            shownAtStart = kyt_test::TextOf(box);
                            // Type and length are both set before the handler is called once, so
                            // the new password is made from the final pair: index 0 is the
                            // generated type and length index 3 means 6 characters.
                            Control<KytUiComboBox>(w, "PersonalPasswordType")->SetSelection(0);
                            Control<KytUiComboBox>(w, "GeneratedPasswordLength")->SetSelection(3);
                            KytOptionsWindow_OnPasswordOptionChanged(w);
                            generated = kyt_test::TextOf(box);
                            // Read from the window's own style bits, so this checks what the edit
                            // control really enforces.
                            readOnlyGenerated = (GetWindowLongPtrW(box->GetHandle(), GWL_STYLE) & ES_READONLY) != 0;
                            Control<KytUiComboBox>(w, "PersonalPasswordType")->SetSelection(1);
                            KytOptionsWindow_OnPasswordOptionChanged(w);
                            kept = kyt_test::TextOf(box);
                            readOnlyCustom = (GetWindowLongPtrW(box->GetHandle(), GWL_STYLE) & ES_READONLY) != 0;
                            // The next step clicks the control's window, so its page is brought up
                            // first. One click has to clear the box, which relies on it being
                            // checked at the start.
                            KytOptionsWindow_SelectPage(w, "Security");
                            kyt_test::Click(KytOptionsWindow_FindControl(w, "AllowPersonalPassword")->GetHandle());
                            // Joined with ||, so the test fails if either of the two rows stays
                            // enabled.
                            enabledAfterSrp = box->IsEnabled() ||
                                              KytOptionsWindow_FindControl(w, "GeneratedPasswordLength")->IsEnabled();
                            PressCancel(w);
                        }),
              2);
    KytOptionsWindow_Free(window);
    EXPECT_EQ(shownAtStart, "mine");
    EXPECT_EQ(generated.size(), 6u) << generated;
    EXPECT_NE(generated, "mine");
    EXPECT_TRUE(readOnlyGenerated);
    EXPECT_EQ(kept, generated) << "switching to custom keeps the text";
    EXPECT_FALSE(readOnlyCustom);
    EXPECT_FALSE(enabledAfterSrp) << "unchecking SRP disables the password rows";
    // Cancel also leaves the settings object alone, although a generated password had replaced the
    // text in the box.
    EXPECT_STREQ(KytSettings_GetPersonalPassword(settings_), "mine") << "nothing is written before OK";
}

TEST_F(OptionsWindow, TheFileSizeHintFollowsTheEstimate)
{
    // The arguments are frame rate and quality. The lowest pair rounds to less than one megabyte
    // and gets the "< 1" form instead of a zero.
    EXPECT_EQ(KytOptionsWindow_FileSizeHint(1, 1).substr(0, 3), "< 1") << "a tiny estimate";
    const std::string high = KytOptionsWindow_FileSizeHint(30, 10);
    EXPECT_EQ(high.substr(0, 2), "~ ");
    // stoi starts after "~ " and stops at the first character that is not a digit, so the unit
    // behind the number does not matter.
    EXPECT_GT(std::stoi(high.substr(2)), 1);
}

// ---- values that do not fit ----

TEST_F(OptionsWindow, AValueThatDoesNotFitItsSettingIsShownOnItsRowAndNothingIsWritten)
{
    struct Case {
        const char* setting;
        std::string text;
        const char* error;
    };
    // The long texts are one byte over their limits, 64 against 63 and 512 against 511, so they
    // test the exact boundary. The URL is short enough and is refused for the byte 0x01 inside it.
    const Case cases[] = {
        {"FriendlyName", std::string(64, 'n'), "At most 63 bytes"},
        {"LoggingFilter", std::string(512, 'f'), "At most 511 bytes"},
        {"PersonalPassword", std::string(64, 'p'), "At most 63 bytes"},
        {"VazUrl", "wss://host\x01" ".example", "Control characters are not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 3, nullptr, false);
        ASSERT_NE(window, nullptr);
        std::string error, text;
        int applied = 0;
        EXPECT_EQ(RunWindow(window,
                            [&](KytOptionsWindow* w) {
                                // The password can be typed just in the custom type; the default
                                // generated type makes the box read-only and fills it itself.
                                if (std::string(c.setting) == "PersonalPassword")
                                    Control<KytUiComboBox>(w, "PersonalPasswordType")->SetSelection(1);
                                Control<KytUiTextBox>(w, c.setting)->SetText(c.text.c_str());
                                PressOk(w); // refused: the dialog stays
                                // Called after the refused OK to get the result code, -1. Had OK
                                // been accepted, the dialog would have ended with 1 instead of the
                                // 2 expected below.
                                applied = KytOptionsWindow_Apply(w);
                                error = KytOptionsWindow_GetRowError(w, c.setting);
                                text = kyt_test::TextOf(KytOptionsWindow_FindControl(w, c.setting));
                                PressCancel(w);
                            }),
                  2);
        KytOptionsWindow_Free(window);
        EXPECT_EQ(applied, -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(text, c.text) << "the text is not cut";
        EXPECT_FALSE(std::filesystem::exists(UserFile()));
    }
}

// ---- the machine-wide settings through the configuration server ----

// A number under "AccessControl" of a settings document, 0 when it has none.
int AccessValue(const Json& document, const char* name)
{
    // Checked in this order because [] on a const Json needs an existing key and value() throws on
    // anything but an object. The tests expect 2, so the fallback 0 fails them.
    if (!document.is_object() || !document.contains("AccessControl") || !document["AccessControl"].is_object())
        return 0;
    return document["AccessControl"].value(name, 0);
}

// The elevated listener's stand-in: a listener in this process, as the config command's own tests run it.
struct Listener {
    // Started by Launch and joined by the destructor. It uses this object, so the listener must
    // outlive it.
    std::thread thread;
    // Atomic because the test's thread sets it while the listening thread reads it.
    std::atomic<bool> stop{false};
    std::atomic<int> launches{0};
    // To be set before the unlock; Launch then reports failure without starting a thread.
    bool refuse = false;
    // Called in place of the real launch when the window unlocks. It returns 1 when the listener
    // was started and -1 when refused. One listener serves one launch, as assigning over a thread
    // that is still joinable ends the program.
    static int32_t Launch(void* user, KytConfigServer*, const KytGuid* pipe)
    {
        auto* l = static_cast<Listener*>(user);
        ++l->launches;
        if (l->refuse)
            return -1;
        // Copied because the thread may still need the name after this call has returned and the
        // caller's pointer is gone.
        const KytGuid name = *pipe;
        l->thread = std::thread([l, name] { KytConfig_ListenInProcess(&name, &l->stop); });
        return 1;
    }
    Listener() { KytOptionsWindow_SetLaunchHook(&Launch, this); }
    // The hook goes first so that no new launch can reach this object. The stop flag is set before
    // the join, which would otherwise wait for a listener nobody told to end. Tests that never
    // unlock have no thread to join.
    ~Listener()
    {
        KytOptionsWindow_SetLaunchHook(nullptr, nullptr);
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// Adds a machine-wide file below the user's settings and a runtime folder of its own for each
// test.
class MachineOptions : public OptionsWindow {
protected:
    void SetUp() override
    {
        // Must come first: it deletes the machine-wide folder that is filled below and creates the
        // settings that the file is chained to.
        OptionsWindow::SetUp();
        runtime_ = std::make_unique<kyt_test::TempDir>("kyt_options_run");
        // Replaces an existing value, unlike the folder variables at the top, so each test gets
        // its own fresh folder.
        setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        std::filesystem::create_directories(AppPath(KytApp_GetSystemPath));
        {
            // The inner block closes the stream, so the text is on disk before
            // KytSettings_ChainFile reads it.
            std::ofstream system(SystemFile());
            system << R"({"VazEnabled": true, "VazUrl": ""})";
        }
        // The broker URL comes from the machine's file here, as the user's own holds none.
        KytSettings_RemoveValue(settings_, "VazUrl");
        ASSERT_GE(KytSettings_ChainFile(settings_, SystemFile().c_str()), 1);
    }
    void TearDown() override
    {
        // The settings are freed before the runtime folder is taken away.
        OptionsWindow::TearDown();
        unsetenv("XDG_RUNTIME_DIR");
        runtime_.reset();
    }
    std::unique_ptr<kyt_test::TempDir> runtime_;
};

TEST_F(MachineOptions, LockedUntilUnlockThenTheMachineValuesGoToTheServer)
{
    Listener listener;
    // Locked start with both scopes, so one OK has to split the values between the two files.
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 3, nullptr, true);
    ASSERT_NE(window, nullptr);
    bool lockedAtStart = false, urlEnabledLocked = true, urlEnabledUnlocked = false, backgroundEnabled = false;
    int unlocked = 0;
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            lockedAtStart = KytOptionsWindow_IsLocked(w);
                            urlEnabledLocked = KytOptionsWindow_FindControl(w, "VazUrl")->IsEnabled();
                            // Unlocking calls the launch hook, which starts the in-process
                            // listener.
                            kyt_test::Click(KytOptionsWindow_FindButton(w, "Unlock")->GetHandle());
                            unlocked = KytOptionsWindow_IsLocked(w) ? 0 : 1;
                            urlEnabledUnlocked = KytOptionsWindow_FindControl(w, "VazUrl")->IsEnabled();
                            backgroundEnabled = KytOptionsWindow_FindControl(w, "AutoUpdateEnabled")->IsEnabled();
                            // Three machine-wide values and one user value are changed together.
                            // The space in the URL is dropped on the way, and Exec index 1 is
                            // stored as 2.
                            Control<KytUiCheckBox>(w, "VazEnabled")->SetChecked(0);
                            Control<KytUiTextBox>(w, "VazUrl")->SetText("wss://127.0.0.1: 9");
                            Control<KytUiComboBox>(w, "AccessControl.Exec")->SetSelection(1);
                            Control<KytUiCheckBox>(w, "MinimizeToNotificationArea")->SetChecked(1);
                            PressOk(w);
                        }),
              1);
    KytOptionsWindow_Free(window);
    EXPECT_TRUE(lockedAtStart);
    EXPECT_FALSE(urlEnabledLocked) << "machine-wide controls are locked";
    EXPECT_EQ(unlocked, 1);
    EXPECT_TRUE(urlEnabledUnlocked);
    EXPECT_TRUE(backgroundEnabled);
    EXPECT_EQ(listener.launches, 1);

    const Json machine = ReadJson(SystemFile());
    // The fallback is the opposite of the expected value, so a missing key fails too.
    EXPECT_EQ(machine.value("VazEnabled", true), false);
    EXPECT_EQ(machine.value("VazUrl", ""), "wss://127.0.0.1:9");
    EXPECT_EQ(AccessValue(machine, "Exec"), 2);
    // The file written in SetUp has no such key, so its presence shows that the file was saved
    // anew.
    EXPECT_TRUE(machine.contains("SchemaVersion")) << "sent before the save";
    const Json user = ReadJson(UserFile());
    EXPECT_FALSE(user.contains("VazEnabled")) << "the user's value stays untouched";
    EXPECT_FALSE(user.contains("VazUrl"));
    EXPECT_EQ(user.value("MinimizeToNotificationArea", false), true) << "user values still go to the user's file";
}

TEST_F(MachineOptions, WithoutUnlockOkWritesOnlyTheUsersFile)
{
    Listener listener;
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 3, nullptr, true);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            // Setting the box from code works although the control is locked; the
                            // change must then be dropped when OK is pressed.
                            Control<KytUiCheckBox>(w, "VazEnabled")->SetChecked(0);
                            Control<KytUiCheckBox>(w, "ElevationPrompt")->SetChecked(1);
                            PressOk(w);
                        }),
              1);
    KytOptionsWindow_Free(window);
    EXPECT_EQ(listener.launches, 0);
    // Compares the whole document with the text from SetUp, so even an added key would fail.
    EXPECT_EQ(ReadJson(SystemFile()), Json::parse(R"({"VazEnabled": true, "VazUrl": ""})"));
    EXPECT_EQ(ReadJson(UserFile()).value("ElevationPrompt", false), true);
}

TEST_F(MachineOptions, AFailedUnlockSaysSoAndStaysLocked)
{
    Listener listener;
    listener.refuse = true;
    MessageBoxes boxes;
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 2, nullptr, true);
    ASSERT_NE(window, nullptr);
    bool locked = false, unlockEnabled = false;
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            // Called directly for its return code, which a click would not give. A
                            // failed EXPECT does not leave the lambda, so PressCancel is still
                            // reached.
                            EXPECT_EQ(KytOptionsWindow_Unlock(w), -1);
                            locked = KytOptionsWindow_IsLocked(w);
                            unlockEnabled = KytOptionsWindow_FindButton(w, "Unlock")->IsEnabled();
                            PressCancel(w);
                        }),
              2);
    KytOptionsWindow_Free(window);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(unlockEnabled) << "the user may try again";
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Failed to unlock global settings"});
}

// A failed apply reports failure, keeps the window open and unlocked, and the next OK writes the machine-wide
// values again (they were not lost with the configuration server).
TEST_F(MachineOptions, AFailedApplyKeepsTheServerAndTheNextOkWritesTheMachineValuesAgain)
{
    Listener listener;
    MessageBoxes boxes;
    KytOptionsWindow* window = KytOptionsWindow_NewEx(settings_, 3, nullptr, true);
    ASSERT_NE(window, nullptr);
    int first = 0, second = 0;
    Json machineAfterFirst;
    bool lockedAfterFailure = true;
    EXPECT_EQ(RunWindow(window,
                        [&](KytOptionsWindow* w) {
                            kyt_test::Click(KytOptionsWindow_FindButton(w, "Unlock")->GetHandle());
                            // Index 1 is stored as 2, the value looked for after both applies.
                            Control<KytUiComboBox>(w, "AccessControl.Viewing")->SetSelection(1);
                            {
                                // A user's file that does not parse is never overwritten: the write fails.
                                std::ofstream broken(UserFile());
                                broken << "{ not json";
                            }
                            // Fails on the user's file, yet the machine's file already holds the
                            // new value: the machine-wide values are sent before that failure
                            // stops the apply.
                            first = KytOptionsWindow_Apply(w);
                            lockedAfterFailure = KytOptionsWindow_IsLocked(w);
                            machineAfterFirst = ReadJson(SystemFile());
                            // Someone else resets the machine's file meanwhile; the next OK must write it again.
                            {
                                std::ofstream reset(SystemFile());
                                // Holds no AccessControl, so a Viewing value found later must come
                                // from the second apply.
                                reset << R"({"VazEnabled": true})";
                            }
                            // With the broken file gone, the second apply can write the user's
                            // file.
                            std::filesystem::remove(UserFile());
                            second = KytOptionsWindow_Apply(w);
                            // Apply does not close the window even when it succeeds, so Cancel
                            // ends the run and the result is 2.
                            PressCancel(w);
                        }),
              2);
    KytOptionsWindow_Free(window);
    EXPECT_EQ(first, -1) << "a failed apply reports failure";
    EXPECT_FALSE(lockedAfterFailure);
    EXPECT_EQ(AccessValue(machineAfterFirst, "Viewing"), 2);
    // One box for the failed apply; the successful one shows none.
    EXPECT_EQ(boxes.texts.size(), 1u);
    // The check for an empty list is needed because the failed EXPECT above would not stop the
    // test before texts[0] is read.
    EXPECT_EQ(boxes.texts.empty() ? "" : boxes.texts[0], "Error while configuring Drex Kyt. The options were not saved.");
    EXPECT_EQ(second, 1);
    EXPECT_EQ(AccessValue(ReadJson(SystemFile()), "Viewing"), 2) << "the second OK reached the server";
    // One launch for two applies: the second used the same server without unlocking again.
    EXPECT_EQ(listener.launches, 1);
}

} // namespace
