// The local automation interface of a running viewer, driven with curl as another program of the user would: with
// AutomationEnabled in its settings the viewer serves 127.0.0.1:4490 with the token of its data folder; a POST of a
// session start with the sharer's address and password opens a session window showing the sharer's desktop, which
// the session list reports; a DELETE of that session closes the window, and the terminate route ends the viewer.
// The test runs in a network namespace of its own, where port 4490 is its alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "road.h" // Xlib last: it defines Bool, None, ...

namespace {

using namespace road;

// One request with curl: the status line's code, then the body after a line feed.
std::string Curl(const std::string& method, const std::string& target, const std::string& token)
{
    return Run("curl -s --max-time 120 -w '\\n%{http_code}' -X " + method + " -H " +
               Quote("Authorization: Bearer " + token) + " " + Quote("http://127.0.0.1:4490" + target));
}

TEST(AutomationRoad, AProgramStartsASessionThroughTheLocalInterface)
{
    KYT_ROAD_IN_PRIVATE_NETWORK();
    const Budget budget(240s);
    RoadOptions options;
    options.viewerConfig = R"({"AutomationEnabled": true, "LoggingLevel": 1})";
    // The desktop bus library of the toolkit keeps a buffer to the end of a process in this namespace; a leak of
    // ours still fails the exit code.
    kyt_test::TempDir suppressions("kyt_automation_lsan");
    ASSERT_TRUE(WriteFile(suppressions.Path("lsan.supp"), "leak:libdbus-1.so\n"));
    options.viewerEnv.push_back("LSAN_OPTIONS=suppressions=" + suppressions.Path("lsan.supp"));
    Road road(options);
    ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
    // The user accepted the sharer's certificate for good once: a started session asks nobody.
    const std::string hash = TbsHash(road.sharerFolder() + "/data/DrexKyt.crt");
    ASSERT_EQ(hash.size(), 64u) << hash;
    ASSERT_TRUE(WriteFile(road.viewerFolder() + "/data/known_hosts", road.target() + " " + hash + "\n"));

    ASSERT_TRUE(road.StartViewer(budget).has_value()) << "the viewer did not start";
    const std::string tokenFile = road.viewerFolder() + "/data/automation.token";
    std::string token;
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] {
        token = ReadFile(tokenFile);
        return token.size() == 65;
    })) << "the viewer wrote no token";
    token.pop_back();
    ASSERT_NE(Curl("GET", "/drex/kyt/health", "").find("\n401"), std::string::npos);

    const std::string started = Curl("POST", "/drex/kyt/sessions?target=" + road.target() + "&password=" +
                                                 road.password(), token);
    ASSERT_EQ(started.size(), 38u + 4u) << started << Logged(road.viewerFolder()); // "\"<uuid>\"" and "\n200"
    ASSERT_EQ(started.substr(38), "\n200") << started;
    const std::string id = started.substr(1, 36);
    ASSERT_TRUE(WaitFor(budget.Deadline(60s), [&] { return PictureCorner(road.viewing()).has_value(); }))
        << "the session window never showed the shared desktop";
    ASSERT_TRUE(road.SessionWindow().has_value());

    const std::string listed = Curl("GET", "/drex/kyt/sessions/" + id, token);
    EXPECT_NE(listed.find("\"sessionId\":\"" + id + "\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"connectUrl\":\"" + road.target() + "\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("\n200"), std::string::npos) << listed;
    // The password travelled in the query; the viewer logged the request at debug level, without it.
    const std::string logged = Logged(road.viewerFolder());
    EXPECT_NE(logged.find("POST /drex/kyt/sessions"), std::string::npos);
    EXPECT_EQ(logged.find(road.password()), std::string::npos);

    EXPECT_NE(Curl("DELETE", "/drex/kyt/sessions/" + id, token).find("\n200"), std::string::npos);
    EXPECT_TRUE(WaitFor(budget.Deadline(60s), [&] { return !road.SessionWindow().has_value(); }))
        << "the session window stayed open";
    EXPECT_EQ(Curl("GET", "/drex/kyt/sessions", token), "[]\n200");

    EXPECT_EQ(Curl("POST", "/drex/kyt/client/terminate", token), "\n200");
    const auto code = road.viewer()->Wait(budget.Left(60s));
    ASSERT_TRUE(code.has_value()) << "the viewer did not end";
    EXPECT_EQ(*code, 0) << road.viewer()->Errors();
    EXPECT_NE(::access(tokenFile.c_str(), F_OK), 0) << "the token outlived the viewer";
}

} // namespace
