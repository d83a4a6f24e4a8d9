#include "vaz_stack_fixture.h"

#include "broker_fixture.h"
#include "core/vaz/vaz.h"
#include "rtc/startup.h"
#include "support/wait_until.h"
#include "utils/env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kyt_vaz_test {

namespace {

const char* const kVariables[] = {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH", VAZ_VERSION,
                                  VAZ_RECONNECTION_DELAY};

// Stays null when the services did not start, so SetUp has to check it as well as services_.
std::unique_ptr<TrustedCa> gTrust;

int RecordState(void* context, KytVaz*, uint32_t state)
{
    static_cast<StateLog*>(context)->Add(state);
    return 0;
}

} // namespace

std::unique_ptr<kyt_test::FakeServices> VazStackTest::services_;

void StateLog::Add(uint32_t state)
{
    std::lock_guard<std::mutex> guard(lock_);
    states_.push_back(state);
}

std::vector<uint32_t> StateLog::States() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return states_;
}

size_t StateLog::size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return states_.size();
}

// The sequence must appear as one unbroken run at or after `from`, and later states may follow it.
// With states 1, 2, 3, 4, `from` 1 and tail 2, 3, the search starts at the second entry and
// succeeds.
bool StateLog::WaitFor(const std::vector<uint32_t>& tail, size_t from, std::chrono::milliseconds timeout) const
{
    return kyt_test::WaitUntil(
        [&] {
            std::vector<uint32_t> now = States();
            // Keeps begin() + from inside the copy; without it a short log would be searched from
            // past its end.
            if (now.size() < from + tail.size())
                return false;
            return std::search(now.begin() + static_cast<std::ptrdiff_t>(from), now.end(), tail.begin(), tail.end()) !=
                   now.end();
        },
        timeout);
}

void VazStackTest::SetUpTestSuite()
{
    ClearProxyEnvironment();
    KytSocket_Startup();
    services_ = std::make_unique<kyt_test::FakeServices>("router,broker");
    if (services_->ok())
        gTrust = std::make_unique<TrustedCa>(services_->caPem());
}

// Undoes the suite setup in reverse: trust first, then the services whose CA it holds.
void VazStackTest::TearDownTestSuite()
{
    gTrust.reset();
    services_.reset();
}

void VazStackTest::SetUp()
{
    ASSERT_TRUE(services_ && services_->ok()) << (services_ ? services_->Log() : "");
    ASSERT_TRUE(gTrust && gTrust->ok());
    for (const char* name : kVariables) {
        char* value = KytEnv_GetString(name);
        // The flag tells an unset variable from an empty one, which both have "" as value.
        saved_.push_back({name, value ? value : "", value != nullptr});
        std::free(value);
        KytEnv_Set(name, nullptr);
    }
    root_ = std::make_unique<kyt_test::TempDir>("kyt_vazconn");
    ASSERT_TRUE(root_->ok());
    KytEnv_Set("DREX_DATA_PATH", root_->Path("data").c_str());
    KytEnv_Set("DREX_SYSTEM_PATH", root_->Path("system").c_str());
    KytEnv_Set("DREX_DOWNLOAD_PATH", root_->Path("downloads").c_str());
    // Replaces the default of 30000, so a test that waits for a reconnection finishes well within
    // WaitFor's 30 seconds.
    KytEnv_Set(VAZ_RECONNECTION_DELAY, "200");
    for (const char* path :
         {"/broker/faults", "/broker/responses", "/broker/requests", "/broker/configuration", "/broker/publish_key",
          "/broker/v3", "/broker/v2/faults", "/broker/v2/capabilities", "/broker/v2/identity", "/broker/machine/faults",
          "/broker/machine", "/router/verify/requests", "/router/verify/responses", "/router/faults",
          "/router/broker/responses", "/router/broker/requests"})
        services_->Control("DELETE", path);
}

// Also runs after a failed SetUp, hence the check of client_ and a loop that restores only what
// was saved.
void VazStackTest::TearDown()
{
    if (client_) {
        KytVaz_Release(client_);
        client_ = nullptr;
    }
    for (const auto& v : saved_)
        KytEnv_Set(v.name.c_str(), v.present ? v.value.c_str() : nullptr);
    saved_.clear();
    root_.reset();
}

std::string VazStackTest::BrokerUrl() const
{
    return "https://localhost:" + std::to_string(services_->port("broker", "https"));
}

// Does not fill client_ itself: the test stores the result there if TearDown is to release it. The
// reference added here is the one that release gives back.
KytVaz* VazStackTest::Client(const std::string& url)
{
    KytVaz* client = KytVaz_New(true);
    EXPECT_NE(client, nullptr);
    if (!client)
        return nullptr;
    KytVaz_AddRef(client);
    // The temporary string from BrokerUrl() lives until the end of this call, so its c_str() is
    // still valid inside it.
    KytVaz_SetUrl(client, url.empty() ? BrokerUrl().c_str() : url.c_str());
    KytVaz_SetEnabled(client, true);
    EXPECT_TRUE(KytVaz_RegisterCallback(client, KYT_VAZ_CB_ON_STATE_CHANGE,
                                        KytCallbackFunction(static_cast<KytVazOnStateChangeFn>(RecordState)), &log_));
    return client;
}

nlohmann::json VazStackTest::Control(const std::string& method, const std::string& path, const std::string& body) const
{
    kyt_test::FakeServices::Reply reply = services_->Control(method, path, body);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.Json();
}

// "/broker/v3*" matches by the stem "/broker/v3", and "*" alone matches every record. A reply
// without a request array gives an empty list.
std::vector<nlohmann::json> VazStackTest::BrokerRequests(const std::string& path) const
{
    std::vector<nlohmann::json> found;
    nlohmann::json all = Control("GET", "/broker/requests");
    if (!all.is_object() || !all["requests"].is_array())
        return found;
    bool prefix = !path.empty() && path.back() == '*';
    std::string stem = prefix ? path.substr(0, path.size() - 1) : path;
    for (const auto& record : all["requests"]) {
        std::string p = record.value("path", "");
        if (prefix ? p.compare(0, stem.size(), stem) == 0 : p == stem)
            found.push_back(record);
    }
    return found;
}

unsigned ModeOf(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return info.st_mode & 07777;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

} // namespace kyt_vaz_test
