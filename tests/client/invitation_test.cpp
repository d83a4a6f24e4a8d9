// Invitations against the link-service stand-in (tests/support/fakes/link.py) over HTTPS with the stack's private
// CA: what a create request carries, the documents a load applies, and the answers that are neither.
#include "client/invitation.h"

#include "core/analytics.h"
#include "core/settings.h"
#include "core/urlprotocol.h"
#include "rtc/webpki.h"
#include "support/fake_services.h"
#include "support/log_capture.h"
#include "utils/guid.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kyt_test::FakeServices;
using Json = nlohmann::ordered_json;

// Base of the invitation page; the create request carries it with "/invitation" added, in the
// Merivo-DstUrl header.
constexpr const char* kLanding = "https://landing.example:8443";
constexpr const char* kBroker = "wss://broker.example";

// Building a std::string from a null pointer is undefined, and the marker also keeps a missing
// value apart from an empty one in the compared lines.
std::string Text(const char* text)
{
    return text ? text : "<null>";
}

// A failed ASSERT returns from the test at once; with this deleter the settings are freed on that
// path too.
struct SettingsDeleter {
    void operator()(KytSettings* settings) const { KytSettings_Free(settings); }
};
using Settings = std::unique_ptr<KytSettings, SettingsDeleter>;

struct InvitationDeleter {
    void operator()(KytInvitation* invitation) const { KytInvitation_Free(invitation); }
};
using Invitation = std::unique_ptr<KytInvitation, InvitationDeleter>;

// The telemetry events logged while it lives: "<category> <event_type> <event_type_ex>".
class Events {
public:
    // The observer gets this object's address, so the destructor has to clear it before the object
    // goes away.
    Events() { KytAnalytics_SetObserver(&Events::Observe, this); }
    ~Events() { KytAnalytics_SetObserver(nullptr, nullptr); }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Moving the vector out leaves seen_ empty, so the next call returns just the events
        // logged since this one.
        return std::move(seen_);
    }

private:
    static void Observe(void* context, const char* event, const KytAnalyticsParameterList* list)
    {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> guard(self->lock_);
        // A new invitation gives "user_events invitation create", and a parameter that is absent
        // shows as "<null>".
        self->seen_.push_back(std::string(event) + " " + Text(KytAnalyticsParameterList_Find(list, "event_type")) +
                              " " + Text(KytAnalyticsParameterList_Find(list, "event_type_ex")));
    }
    std::mutex lock_;
    std::vector<std::string> seen_;
};

class InvitationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
            unsetenv(name);
        ASSERT_TRUE(fakes_.ok()) << fakes_.Log();
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string& ca = fakes_.caPem();
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        // The port is asked of the running service. base_ carries no trailing slash, so tests add
        // "/" and an id.
        base_ = "https://127.0.0.1:" + std::to_string(fakes_.port("link", "https"));
        KytUrlProtocol_SetLinkServiceUrl(base_.c_str());
        KytUrlProtocol_SetInvitationPageUrl(kLanding);
        settings_.reset(KytSettings_New(0, nullptr));
        ASSERT_TRUE(settings_);
        // Recognizable old values let the failing loads prove that they changed nothing.
        KytSettings_SetTargetId(settings_.get(), "old-target");
        KytSettings_SetTargetPassword(settings_.get(), "old-password");
        KytSettings_SetTargetUsername(settings_.get(), "old-user");
    }
    void TearDown() override
    {
        KytUrlProtocol_ApplySettings(nullptr);
        if (pki_)
            KytWebPki_Release();
    }

    Json Control(const std::string& method, const std::string& path, const Json& body = Json::object()) const
    {
        FakeServices::Reply reply = fakes_.Control(method, path, body.dump());
        EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
        return Json::parse(reply.body, nullptr, false);
    }
    // Filters the service's own request log by route, keeping its order, so tests see what was
    // sent and not what the client believes it sent.
    std::vector<Json> Requests(const std::string& route) const
    {
        std::vector<Json> found;
        for (const Json& entry : Control("GET", "/link/requests"))
            if (entry["route"] == route)
                found.push_back(entry);
        return found;
    }
    // A new invitation for the target, posted; its link ("" when the post failed).
    std::string Created(const char* targetId, Invitation& invitation) const
    {
        invitation.reset(KytInvitation_New());
        // The chain stops at the first failure, so nothing is posted for a record that could not
        // be made or filled in. The caller keeps the record and can compare its password and id
        // with the request.
        if (!invitation || !KytInvitation_SetTargetId(invitation.get(), targetId) ||
            !KytInvitation_SetVazUrl(invitation.get(), kBroker) || KytInvitation_Create(invitation.get()) != 1)
            return "";
        return KytInvitation_GetDrexLink(invitation.get());
    }
    // The settings' target, password, authentication type and user name in one line.
    std::string Applied() const
    {
        // One line makes a partly applied document visible in a single comparison. A loaded
        // password turns the authentication type from 0 to 2, as in "t3 pw 2 inv+...".
        return Text(KytSettings_GetTargetId(settings_.get())) + " " +
               Text(KytSettings_GetTargetPassword(settings_.get())) + " " +
               std::to_string(KytSettings_GetAuthenticationType(settings_.get())) + " " +
               Text(KytSettings_GetTargetUsername(settings_.get()));
    }

    FakeServices fakes_{"link"};
    KytWebPki* pki_ = nullptr;
    std::string base_;
    Settings settings_;
};

TEST_F(InvitationTest, CreatedInvitationLoadsBackIntoTheSessionSettings)
{
    // Started before the create, so the search for the password at the end covers both the create
    // and the loads.
    kyt_test::LogCapture log;
    Events events;
    // Makes the service surround its answer with blanks and line ends, which the client has to
    // strip before it uses the link.
    Control("POST", "/link/config", {{"padding", " \r\n \n"}});
    Invitation invitation;
    const std::string link = Created("123456789", invitation);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(events.Take(), std::vector<std::string>{"user_events invitation create"});
    // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
    EXPECT_EQ(link.rfind(base_ + "/", 0), 0u) << link; // the answer, its padding stripped
    EXPECT_EQ(link.find_first_of(" \r\n"), std::string::npos);

    const std::string password = Text(KytInvitation_GetPassword(invitation.get()));
    EXPECT_TRUE(KytInvitation_HasPassword(invitation.get()));
    EXPECT_EQ(password.size(), KYT_INVITATION_PASSWORD_LENGTH);
    // The alphabet has 32 characters and leaves out 0, 1, l and o. A result of npos means that no
    // other character occurs in the password.
    EXPECT_EQ(password.find_first_not_of("23456789abcdefghjkimnpqrstuvwxyz"), std::string::npos) << password;
    const std::string id = Text(KytInvitation_GetId(invitation.get()));
    KytGuid guid{};
    EXPECT_TRUE(KytGuid_StrToBin(id.c_str(), &guid)) << id;

    const std::vector<Json> posted = Requests("create");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["status"], 200);
    EXPECT_EQ(posted[0]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(posted[0]["headers"]["Merivo-IdParam"], "id");
    EXPECT_EQ(posted[0]["headers"]["Merivo-DstUrl"], std::string(kLanding) + "/invitation");
    // Json is the ordered variant, which keeps insertion order; the default nlohmann type sorts
    // its members, and the text comparison below would then fail.
    const Json document = {{"password", password}, {"id", id}, {"targetId", "123456789"}, {"vazUrl", kBroker}};
    EXPECT_EQ(posted[0]["body"], document.dump()); // compact, members in the order they were added

    // The link as the service gave it, its short id alone and inside a "drex" URL all load the same document.
    const std::string shortId = link.substr(base_.size() + 1);
    KytUrlProtocol* url = nullptr;
    ASSERT_TRUE(KytUrlProtocol_Parse(&url, ("drex://inv+" + shortId + "/").c_str()));
    Settings fromUrl(KytSettings_New(0, nullptr));
    // Expanding needs settings of its own, where it leaves the invitation link that serves as the
    // third form below.
    ASSERT_EQ(KytUrlProtocol_Expand(url, fromUrl.get()), 1);
    KytUrlProtocol_Free(url);
    for (const std::string& text : {link, shortId, std::string(KytSettings_GetInvitationLink(fromUrl.get()))}) {
        SCOPED_TRACE(text);
        // Reset in each round, since otherwise a load that did nothing would pass on the target
        // the previous round left behind.
        KytSettings_SetTargetId(settings_.get(), "old-target");
        ASSERT_EQ(KytInvitation_LoadInvitation(text.c_str(), settings_.get()), KYT_INVITATION_LOADED);
        EXPECT_EQ(Applied(), "123456789 " + password + " 2 inv+" + id);
        EXPECT_STREQ(KytSettings_GetVazUrl(settings_.get()), kBroker);
        // Loading logs "open" alone: no new record, so no "create" and no generated password.
        EXPECT_EQ(events.Take(), std::vector<std::string>{"user_events invitation open"});
    }
    const std::vector<Json> loads = Requests("load");
    ASSERT_EQ(loads.size(), 3u);
    // Whatever form went in, the request has the path "/key/" and the short id.
    for (const Json& load : loads)
        EXPECT_EQ(load["path"], "/key/" + shortId);
    // The password is a credential, so no captured record may contain it, whatever its level.
    for (const kyt_test::LogRecord& record : log.Records())
        EXPECT_EQ(record.text.find(password), std::string::npos) << "logged: " << record.text;
}

// Only a 2xx answer whose body is a link counts; an error page, an error object or an empty answer is never
// taken for the link, and the record keeps none.
TEST_F(InvitationTest, CreateTakesOnlyALinkFromASuccessfulAnswer)
{
    // Two megabytes, more than the client accepts as an answer. This gives an error of its own,
    // apart from a body that is no link.
    const std::string large(2 * 1024 * 1024, 'a');
    // The order of the checks shows in the results: "error status with a link" fails as a transfer
    // because the status is judged before the body. "too long" is an https link of 260 characters,
    // and "slow" sets no body, so the usual answer arrives late and is still taken.
    struct Case {
        const char* name;
        Json fault;
        int result;
    } cases[] = {
        {"error page", {{"status", 500}, {"body", "<html><body>Internal error</body></html>"}, {"content_type", "text/html"}},
         KYT_INVITATION_CREATE_ERROR_TRANSFER},
        {"error status with a link", {{"status", 404}, {"body", "https://127.0.0.1:1/abc"}},
         KYT_INVITATION_CREATE_ERROR_TRANSFER},
        {"error object", {{"status", 200}, {"body", R"({"error":"quota exceeded"})"}}, KYT_INVITATION_CREATE_ERROR_LINK},
        {"page with 200", {{"status", 200}, {"body", "<html>sign in</html>"}, {"content_type", "text/html"}},
         KYT_INVITATION_CREATE_ERROR_LINK},
        {"empty", {{"status", 200}, {"body", " \r\n"}}, KYT_INVITATION_CREATE_ERROR_LINK},
        {"plain http", {{"status", 200}, {"body", "http://127.0.0.1:1/abc"}}, KYT_INVITATION_CREATE_ERROR_LINK},
        {"too long", {{"status", 200}, {"body", "https://x/" + std::string(250, 'a')}}, KYT_INVITATION_CREATE_ERROR_LINK},
        {"too large", {{"status", 200}, {"body", large}}, KYT_INVITATION_CREATE_ERROR_ANSWER},
        {"created", {{"status", 201}, {"body", "https://links.example/abc\n"}, {"content_type", "text/plain"}},
         KYT_INVITATION_CREATED},
        {"slow", {{"delay", 1}}, KYT_INVITATION_CREATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json fault = c.fault;
        fault["route"] = "create";
        // The fault applies to one request and is then used up, so a row cannot affect the one
        // after it.
        fault["count"] = 1;
        Control("POST", "/link/fault", fault);
        Invitation invitation(KytInvitation_New());
        ASSERT_TRUE(invitation);
        KytInvitation_SetTargetId(invitation.get(), "123456789");
        EXPECT_EQ(KytInvitation_Create(invitation.get()), c.result);
        // An empty string, not null, stands for no link, so the accessor's result can go straight
        // into a std::string.
        const std::string link = KytInvitation_GetDrexLink(invitation.get());
        if (c.result == KYT_INVITATION_CREATED)
            EXPECT_FALSE(link.empty());
        else
            EXPECT_EQ(link, "");
    }
    // Nobody listening.
    KytUrlProtocol_SetLinkServiceUrl("https://127.0.0.1:1");
    Invitation invitation(KytInvitation_New());
    EXPECT_EQ(KytInvitation_Create(invitation.get()), KYT_INVITATION_CREATE_ERROR_TRANSFER);
    // A null record fails before there is a request to send, hence a result different from the
    // unreachable service above.
    EXPECT_EQ(KytInvitation_Create(nullptr), KYT_INVITATION_CREATE_ERROR_REQUEST);
}

// A load that fails leaves the settings as they were and logs no "open".
TEST_F(InvitationTest, LoadRefusesWhatIsNoInvitation)
{
    // A real invitation is created first, so the faulty answers hit a link that would otherwise
    // load. The last check loads it to prove that.
    Invitation invitation;
    const std::string link = Created("123456789", invitation);
    ASSERT_FALSE(link.empty());
    const std::string port = std::to_string(fakes_.port("link", "https"));
    // The failures fall into groups: a link that gives no https key URL, a transfer without a good
    // status, an answer that is too large, and a body that is no object with a non-empty string as
    // target. The "error status" row carries a usable document, which must still be ignored.
    struct Case {
        const char* name;
        std::string link;
        Json fault; // on the route "load"; null for none
        int result;
    } cases[] = {
        {"unknown link", base_ + "/nothing-here", nullptr, KYT_INVITATION_LOAD_ERROR_TRANSFER},
        {"error status", link, {{"status", 500}, {"body", R"({"targetId":"evil"})"}}, KYT_INVITATION_LOAD_ERROR_TRANSFER},
        {"error object", link, {{"status", 200}, {"body", R"({"error":"not found"})"}}, KYT_INVITATION_LOAD_ERROR_DOCUMENT},
        {"array", link, {{"status", 200}, {"body", R"([{"targetId":"x"}])"}}, KYT_INVITATION_LOAD_ERROR_DOCUMENT},
        {"page", link, {{"status", 200}, {"body", "<html>moved</html>"}, {"content_type", "text/html"}},
         KYT_INVITATION_LOAD_ERROR_DOCUMENT},
        {"empty target", link, {{"status", 200}, {"body", R"({"targetId":""})"}}, KYT_INVITATION_LOAD_ERROR_DOCUMENT},
        {"number target", link, {{"status", 200}, {"body", R"({"targetId":5})"}}, KYT_INVITATION_LOAD_ERROR_DOCUMENT},
        {"too large", link, {{"status", 200}, {"body", std::string(2 * 1024 * 1024, ' ')}},
         KYT_INVITATION_LOAD_ERROR_ANSWER},
        {"plain http", "http://127.0.0.1:" + port + "/abc", nullptr, KYT_INVITATION_LOAD_ERROR_KEY_URL},
        {"no path", base_ + "/", nullptr, KYT_INVITATION_LOAD_ERROR_KEY_URL},
    };
    // Created after the invitation, so that its "create" event is not seen and each row can expect
    // an empty list.
    Events events;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without a fault fail by their link alone. Leaving a fault armed for them could
        // spoil a later row if no request reaches the service.
        if (!c.fault.is_null()) {
            Json fault = c.fault;
            fault["route"] = "load";
            fault["count"] = 1;
            Control("POST", "/link/fault", fault);
        }
        EXPECT_EQ(KytInvitation_LoadInvitation(c.link.c_str(), settings_.get()), c.result);
        // Compares the whole line, so a load that had set even one member before failing would
        // show.
        EXPECT_EQ(Applied(), "old-target old-password 0 old-user");
        EXPECT_TRUE(events.Take().empty());
    }
    EXPECT_EQ(KytInvitation_LoadInvitation(link.c_str(), nullptr), KYT_INVITATION_LOAD_ERROR_ARGUMENT);
    EXPECT_EQ(KytInvitation_LoadInvitation(nullptr, settings_.get()), KYT_INVITATION_LOAD_ERROR_ARGUMENT);
    EXPECT_EQ(KytInvitation_LoadInvitation(link.c_str(), settings_.get()), KYT_INVITATION_LOADED); // faults spent
}

// Members that are absent or no strings are skipped; the user name is "inv+" and the id, cut at 44 characters.
TEST_F(InvitationTest, LoadAppliesTheStringMembers)
{
    // Longer than fits: "inv+" takes 4 of the 44 characters, so 40 of the 50 survive.
    const std::string longId(50, 'x');
    // A number counts as absent: in the second row the password 5 leaves "old-password" and type
    // 0, and the id 7 leaves a bare "inv+". In the last row the empty password is applied, which
    // gives the two spaces and type 2.
    struct Case {
        Json record;
        std::string applied;
    } cases[] = {
        {{{"targetId", "t1"}}, "t1 old-password 0 inv+"},
        {{{"targetId", "t2"}, {"password", 5}, {"id", 7}}, "t2 old-password 0 inv+"},
        {{{"targetId", "t3"}, {"password", "pw"}, {"id", longId}},
         "t3 pw 2 inv+" + longId.substr(0, KYT_INVITATION_USERNAME_MAX - 4)},
        {{{"targetId", "host.example:5000"}, {"password", ""}, {"id", "abc"}, {"vazUrl", nullptr}},
         "host.example:5000  2 inv+abc"}, // an empty password is still one
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.record.dump());
        // A key per row, "record-0", "record-1" and so on, keeps each load on its own document.
        const std::string key = "record-" + std::to_string(i);
        Control("POST", "/link/records", {{"id", key}, {"record", c.record}});
        // Fresh settings for each row; otherwise the password and type 2 from the third row would
        // carry over into the next.
        Settings settings(KytSettings_New(0, nullptr));
        KytSettings_SetTargetPassword(settings.get(), "old-password");
        ASSERT_EQ(KytInvitation_LoadInvitation((base_ + "/" + key).c_str(), settings.get()), KYT_INVITATION_LOADED);
        const std::string applied = Text(KytSettings_GetTargetId(settings.get())) + " " +
                                    Text(KytSettings_GetTargetPassword(settings.get())) + " " +
                                    std::to_string(KytSettings_GetAuthenticationType(settings.get())) + " " +
                                    Text(KytSettings_GetTargetUsername(settings.get()));
        EXPECT_EQ(applied, c.applied);
        EXPECT_LE(std::strlen(KytSettings_GetTargetUsername(settings.get())), KYT_INVITATION_USERNAME_MAX);
        // No row holds a string for vazUrl, so the default has to survive; the null in the last
        // row must not clear it.
        EXPECT_STREQ(KytSettings_GetVazUrl(settings.get()), KYT_SETTINGS_VAZ_URL_DEFAULT);
    }
}

// Needs no service, since nothing is posted: it checks the record's accessors and how they treat
// null.
TEST(InvitationRecordTest, MembersAndNullRecords)
{
    Events events;
    // Unlike KytInvitation_New, this makes a record with neither password nor id. Loading relies
    // on that difference to avoid logging a "create".
    Invitation empty(KytInvitation_NewEmpty());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(events.Take().empty()); // an empty record is no new invitation
    EXPECT_FALSE(KytInvitation_HasPassword(empty.get()));
    EXPECT_EQ(KytInvitation_GetId(empty.get()), nullptr);
    // A record without a link gives "", while a null record gives null, as checked further down.
    // The id differs: it is null until there is one.
    EXPECT_STREQ(KytInvitation_GetDrexLink(empty.get()), "");
    EXPECT_TRUE(KytInvitation_SetTargetId(empty.get(), "t"));
    EXPECT_TRUE(KytInvitation_SetVazUrl(empty.get(), "wss://b"));
    // A refused null leaves the earlier value in place, which the last check of this group
    // confirms.
    EXPECT_FALSE(KytInvitation_SetVazUrl(empty.get(), nullptr));
    EXPECT_STREQ(KytInvitation_GetTargetId(empty.get()), "t");
    EXPECT_STREQ(KytInvitation_GetVazUrl(empty.get()), "wss://b");

    Invitation a(KytInvitation_New());
    Invitation b(KytInvitation_New());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(events.Take().size(), 2u);
    // Password and id are generated for each record, so two made one after the other must not
    // share either.
    EXPECT_STRNE(KytInvitation_GetPassword(a.get()), KytInvitation_GetPassword(b.get()));
    EXPECT_STRNE(KytInvitation_GetId(a.get()), KytInvitation_GetId(b.get()));

    EXPECT_FALSE(KytInvitation_SetTargetId(nullptr, "t"));
    EXPECT_FALSE(KytInvitation_HasPassword(nullptr));
    EXPECT_EQ(KytInvitation_GetPassword(nullptr), nullptr);
    EXPECT_EQ(KytInvitation_GetDrexLink(nullptr), nullptr);
    EXPECT_EQ(KytInvitation_Fetch(nullptr, "x"), KYT_INVITATION_LOAD_ERROR_ARGUMENT);
    // Freeing null has to be harmless, like free().
    KytInvitation_Free(nullptr);
}

} // namespace
