// The viewer's remembered password: a vault entry sealed for the sharer's address logs the viewer in without asking;
// the same sealed password moved to the sharer's address from another host's entry is not handed out, so the
// viewer asks for the password, and says why in its log. The vault and its master password are made by python3 with
// standard primitives (AES, SHA-1, BLAKE2b, ChaCha20-Poly1305 after HChaCha20), independently of the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vault_script.h"
#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

struct Outcome {
    bool asked = false;    // the credentials window came up
    bool session = false;  // the session window came up
};

// Connects the viewer to the sharer, answering the certificate prompt; the credentials window is answered with the
// sharer's password when it comes.
Outcome ConnectWithVault(Road& road, const Budget& budget)
{
    Outcome outcome;
    if (!road.TypeTarget(road.target(), budget))
        return outcome;
    Desktop& screen = road.viewing();
    Window certificate = 0;
    for (auto end = budget.Deadline(150s); Clock::now() < end; std::this_thread::sleep_for(300ms)) {
        if (auto prompt = screen.FindNamed("Certificate"); prompt && prompt->window != certificate) {
            std::this_thread::sleep_for(300ms);
            screen.Focus(*prompt);
            screen.Key(XK_Return);
            certificate = prompt->window;
            continue;
        }
        if (auto login = screen.FindNamed("Security"); login && !outcome.asked) {
            outcome.asked = true;
            std::this_thread::sleep_for(300ms);
            screen.Focus(*login);
            screen.Chord({XK_Control_L, XK_a});
            screen.Type(road.password());
            screen.Key(XK_Return);
            continue;
        }
        if (!screen.FindNamed("Security") && !screen.FindNamed("Certificate") &&
            screen.Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; })) {
            outcome.session = true;
            return outcome;
        }
    }
    return outcome;
}

TEST(VaultRoad, ARememberedPasswordLogsInOnlyForTheHostItWasStoredFor)
{
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    struct Case {
        const char* what;
        const char* sealedFor; // empty: the sharer's own address
        bool asked;
    } cases[] = {
        {"stored for the sharer's address", "", false},
        {"moved from another host's entry", "elsewhere.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Budget budget(200s);
        RoadOptions options;
        options.viewerConfig = "{\"LoggingLevel\": 3}"; // warnings reach the viewer's log file
        Road road(options);
        ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
        const std::string data = road.viewerFolder() + "/data";
        ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
        const std::string script = road.folder() + "/make_vault.py";
        ASSERT_TRUE(WriteFile(script, road::kMakeVault));
        const std::string sealedFor = *c.sealedFor ? c.sealedFor : road.target();
        ASSERT_EQ(std::system(("python3 '" + script + "' '" + data + "' '" + road.target() + "' '" + sealedFor +
                               "' '" + road.password() + "'")
                                  .c_str()),
                  0);

        const Outcome outcome = ConnectWithVault(road, budget);
        EXPECT_TRUE(outcome.session) << "the session window never came up";
        EXPECT_EQ(outcome.asked, c.asked);
        if (c.asked) {
            const std::string logged = ReadFile(LogFileOf(road.viewerFolder()));
            EXPECT_NE(logged.find("does not authenticate; it is not used"), std::string::npos) << logged;
        }
    }
}

} // namespace
