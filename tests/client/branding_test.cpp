/*
 * Drives the branding download service end to end: a test announces a URL and a multihash, a
 * worker fetches the archive from a local HTTPS server, and the outcome is read from the data
 * folder, the log and a change callback. Two plain tests check the retry delays and the hash
 * comparison without a service. The fixture names temporary folders in the environment before it
 * acquires the application, then adds the server's CA to the trust chain and gets the service
 * last; teardown releases them in reverse. Because downloads run in the background, tests wait for
 * a callback count or a log text before they look at files.
 */
#include "client/branding.h"

#include "utils/app.h"
#include "rtc/crypto.h"
#include "rtc/webpki.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/archive.h"
#include "utils/file.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using kyt_test::ReadFileText;
using kyt_test::WriteFileText;

// One SHA-256 multihash of "hello" in several multibase spellings, told apart by the first
// character. The last two show why that character matters: their bodies differ in "-" against "+",
// the URL-safe and the plain base64 alphabets.
const char* const kHelloSha256[] = {
    "zQmRN6wdp1S2A5EtjW9A3M1vKSBuQQGcgvuhoMUoEz4iiT5",
    "f12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
    "F12202CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
    "bciqcz4snxjp3biyoe3udwkwfxhrj4gywdzob7j2clzzqim3csofzqja",
    "uEiAs8k26X7CjDiboOyrFueKeGxYeXB-nQl5zBDNik4uYJA",
    "mEiAs8k26X7CjDiboOyrFueKeGxYeXB+nQl5zBDNik4uYJA",
};

// The multihash text of SHA-256 over the bytes, in base16.
std::string HashText(const std::string& bytes)
{
    uint8_t digest[32];
    kyt_Digest(KYT_DIGEST_SHA256, bytes.data(), bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    // "f" selects base16, 12 is the multihash code of SHA-256 and 20 is the digest length in hex,
    // 32 bytes. With 64 digits added the text is 69 characters long.
    std::string text = "f1220";
    for (uint8_t b : digest) {
        // High nibble first: the byte 0x2c gives "2" and then "c".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(BrandingHash, RetryDelays)
{
    // Each delay is twice the one before until the cap: 160000 doubled would be 320000, so it
    // becomes 300000 and stays there.
    const uint32_t expected[] = {20000, 40000, 80000, 160000, 300000, 300000};
    uint32_t delay = KYT_BRANDING_RETRY_FIRST_MS;
    EXPECT_EQ(delay, 10000u);
    for (uint32_t next : expected) {
        delay = kyt_branding_detail::NextRetryDelay(delay);
        EXPECT_EQ(delay, next);
    }
}

TEST(BrandingHash, MultibaseAndMultihash)
{
    kyt_test::TempDir dir("kyt_branding_hash");
    const std::string hello = dir.Path("hello"), other = dir.Path("other");
    ASSERT_TRUE(WriteFileText(hello, "hello"));
    // One letter in another case is enough for a different digest. A sound hash that does not
    // match gives 0, which is kept apart from -1, where no comparison could be made.
    ASSERT_TRUE(WriteFileText(other, "hellO"));
    for (const char* hash : kHelloSha256) {
        EXPECT_EQ(kyt_branding_detail::CheckHash(hello.c_str(), hash), 1) << hash;
        EXPECT_EQ(kyt_branding_detail::CheckHash(other.c_str(), hash), 0) << hash;
    }
    // The length byte inside the multihash has to agree with the digest. The two length cases
    // still announce 0x20, 32 bytes, but carry 31 and 33; "f12" stops before the length byte.
    struct Case {
        const char* hash;
        int result;
    } cases[] = {
        {"f1114aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", 1},                                             // SHA-1
        {"uE0CbcdIkvWLzeF2W1GrT6j1zMZv7wokMqtri3_clGWc8pyMjw9mbpcEdfHrMbhS4xdoMRmNHXC5cOt70b3O83sBD", 1}, // SHA-512
        {"f12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b98", -1},     // digest too short
        {"f12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b982400", -1}, // too long
        {"f1e202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", -1},   // algorithm not accepted
        {"x12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", -1},   // unknown base
        {"zQmRN6wdp1S2A5EtjW9A3M1vKSBuQQGcgvuhoMUoEz4iiT0", -1},                         // "0" is no base58 digit
        {"f12", -1},
        {"", -1},
        {"f\xff", -1}, // not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(kyt_branding_detail::CheckHash(hello.c_str(), c.hash), c.result) << c.hash;
    // A file that cannot be read is -1 as well, so a missing download is not mistaken for a wrong
    // one. The next check does the same with a path that is not UTF-8.
    EXPECT_EQ(kyt_branding_detail::CheckHash(dir.Path("missing").c_str(), kHelloSha256[1]), -1);
    EXPECT_EQ(kyt_branding_detail::CheckHash("\xff", kHelloSha256[1]), -1);
}

// A private data and system folder for the application object, and the HTTPS server's CA in the trust store.
class BrandingTest : public ::testing::Test {
protected:
    // The order matters: the environment has to be ready before the application object is
    // acquired, and the folders and the CA before the service that depends on them.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        data_ = dir_.Path("data");
        system_ = dir_.Path("system");
        setenv("DREX_DATA_PATH", data_.c_str(), 1);
        setenv("DREX_SYSTEM_PATH", system_.c_str(), 1);
        setenv("DREX_DOWNLOAD_PATH", dir_.Path("downloads").c_str(), 1);
        // A proxy set in the developer's shell could divert the requests meant for the local
        // server.
        for (const char* name : {"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"})
            unsetenv(name);
        app_ = KytApp_Get();
        ASSERT_NE(app_, nullptr);
        // From here on both strings hold the application's own spelling of the folders, so paths
        // and log texts built from them match what the service uses.
        data_ = KytApp_GetDataPath(app_);
        system_ = KytApp_GetSystemPath(app_);
        ASSERT_TRUE(server_.ok());
        pki_ = KytWebPki_Get();
        ASSERT_NE(pki_, nullptr);
        const std::string ca = server_.caPem();
        // mbedTLS expects the length of PEM text to include the terminating NUL, hence size() + 1.
        // A positive result counts certificates that failed to parse, so the check for 0 refuses a
        // partly read chain too.
        ASSERT_EQ(mbedtls_x509_crt_parse(KytWebPki_GetCaChainHandle(pki_),
                                         reinterpret_cast<const unsigned char*>(ca.c_str()), ca.size() + 1),
                  0);
        service_ = KytBrandingService_Get();
        ASSERT_NE(service_, nullptr);
        ASSERT_TRUE(
            KytBrandingService_RegisterCallback(service_, "OnClientBrandingChange", &BrandingTest::Changed, this));
    }
    // The null checks cover a SetUp that stopped at a failed assertion, and tests that gave the
    // service back themselves and cleared service_, which would otherwise be released twice.
    void TearDown() override
    {
        if (service_)
            KytBrandingService_Release();
        if (pki_)
            KytWebPki_Release();
        if (app_)
            KytApp_Release();
    }

    static void Changed(void* context, KytBrandingService*)
    {
        auto* self = static_cast<BrandingTest*>(context);
        // The count changes under the lock that WaitChanges holds while it tests the count, so a
        // change cannot slip in between that test and the wait.
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->changes_;
        self->changed_.notify_all();
    }
    // Waits (generously) until the callback has run `count` times in all.
    bool WaitChanges(int count)
    {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate is tested before sleeping, so a change that came earlier counts at once,
        // and a spurious wake-up does not end the wait.
        return changed_.wait_for(guard, std::chrono::seconds(120), [&] { return changes_ >= count; });
    }
    // Polls every 100 ms up to 1200 times, about two minutes, the same patience as WaitChanges.
    // The capture must exist before the action that logs the text, and text captured earlier also
    // counts.
    bool WaitLog(const kyt_test::LogCapture& log, int level, const std::string& part)
    {
        for (int i = 0; i < 1200; ++i) {
            if (log.Count(level, part) > 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string Zip() const { return data_ + "/branding.zip"; }
    std::string HashFile() const { return data_ + "/.branding"; }

    // Members are destroyed in reverse order, so the server is gone before the folder is.
    kyt_test::TempDir dir_{"kyt_branding"};
    std::string data_, system_;
    KytApp* app_ = nullptr;
    kyt_test::HttpsServer server_{KYT_SOURCE_DIR};
    KytWebPki* pki_ = nullptr;
    KytBrandingService* service_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    int changes_ = 0;
};

TEST_F(BrandingTest, RequestsNeedBothUrlAndHash)
{
    // A URL without a hash could not be verified, and a hash alone has nothing to fetch. Null for
    // both is a valid request on a real service, where it withdraws the branding, so the third
    // call fails for its null service.
    EXPECT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/files/branding.zip").c_str(), nullptr), -1);
    EXPECT_EQ(KytBrandingService_SetBranding(service_, nullptr, "f1220"), -1);
    EXPECT_EQ(KytBrandingService_SetBranding(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(server_.Requests(), "");
}

TEST_F(BrandingTest, ErrorPageIsRetriedNotStoredThenANewRequestInstalls)
{
    // The bytes need not form a zip, because the install is decided by the hash.
    const std::string archive = "PK fake archive bytes for the test";
    const std::string hash = HashText(archive);
    ASSERT_TRUE(server_.PutFile("branding.zip", archive));
    kyt_test::LogCapture log;
    // The result 1 means the request was accepted; the download itself comes later.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/status/500").c_str(), hash.c_str()), 1);
    ASSERT_TRUE(WaitLog(log, KYT_LOG_WARN, "retrying in 10s"));
    // The status is judged before the hash, so a 500 counts as a failed transfer and its page must
    // not reach the partial file either.
    EXPECT_EQ(log.Count(KYT_LOG_WARN, "invalid checksum"), 0);
    EXPECT_FALSE(KytFile_Exists(Zip().c_str()));
    EXPECT_EQ(ReadFileText(Zip() + ".part").find("error page"), std::string::npos);

    // A new request ends the retry wait at once.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/files/branding.zip").c_str(), hash.c_str()), 1);
    ASSERT_TRUE(WaitChanges(1));
    EXPECT_EQ(ReadFileText(Zip()), archive);
    EXPECT_EQ(ReadFileText(HashFile()), hash);
    EXPECT_FALSE(KytFile_Exists((Zip() + ".part").c_str()));
    // One download is logged although two were tried; the failed attempt is not reported as one.
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "downloaded branding from"), 1);

    // The same announcement again changes nothing.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/files/branding.zip").c_str(), hash.c_str()), 1);
    // The log text is the sign to wait for here. The change count should still be 1, which makes
    // the withdrawal below change 2.
    ASSERT_TRUE(WaitLog(log, KYT_LOG_DEBUG, "nothing to do"));

    // No branding announced any more: the download goes.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, nullptr, nullptr), 1);
    ASSERT_TRUE(WaitChanges(2));
    EXPECT_FALSE(KytFile_Exists(Zip().c_str()));
    EXPECT_FALSE(KytFile_Exists(HashFile().c_str()));
}

TEST_F(BrandingTest, WrongChecksumIsNotInstalledAndAnAdministratorsArchiveIsKept)
{
    ASSERT_TRUE(server_.PutFile("branding.zip", "some bytes"));
    kyt_test::LogCapture log;
    // The hash is well formed but belongs to other bytes, so the transfer succeeds and the
    // comparison is what stops the install.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/files/branding.zip").c_str(),
                                             HashText("other bytes").c_str()),
              1);
    ASSERT_TRUE(WaitLog(log, KYT_LOG_WARN, "invalid checksum"));
    EXPECT_FALSE(KytFile_Exists(Zip().c_str()));

    // Written without a .branding file beside it, as a copy made by hand would be. The withdrawal
    // is accepted but must leave this archive alone.
    ASSERT_TRUE(WriteFileText(Zip(), "copied by an administrator"));
    ASSERT_EQ(KytBrandingService_SetBranding(service_, nullptr, nullptr), 1);
    ASSERT_TRUE(WaitLog(log, KYT_LOG_DEBUG, "does not appear to be from Drex Vaz"));
    EXPECT_EQ(ReadFileText(Zip()), "copied by an administrator");
}

TEST_F(BrandingTest, ReleaseEndsATransferFromAOneBytePerSecondServer)
{
    kyt_test::LogCapture log;
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/trickle").c_str(), HashText("x").c_str()), 1);
    // Without this wait the release could come before the transfer has begun, and the test would
    // prove nothing about stopping one.
    for (int i = 0; i < 1200 && server_.Requests().find("GET /trickle") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(server_.Requests().find("GET /trickle"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a byte or two arrive
    KytBrandingService_Release();                                 // returns once the transfer saw the stop event
    service_ = nullptr;
    EXPECT_FALSE(KytFile_Exists(Zip().c_str()));
    EXPECT_EQ(changes_, 0);
}

TEST_F(BrandingTest, DownloadAboveTheSizeCapIsRefused)
{
    kyt_test::LogCapture log;
    // The refusal is handled like a failed transfer, with the first retry delay, and the hash
    // given here never comes into play.
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/huge").c_str(), HashText("x").c_str()), 1);
    ASSERT_TRUE(WaitLog(log, KYT_LOG_WARN, "retrying in 10s"));
    EXPECT_FALSE(KytFile_Exists(Zip().c_str()));
}

TEST_F(BrandingTest, ReleaseFromInsideTheCallback)
{
    struct Context {
        std::mutex lock;
        std::condition_variable done;
        bool released = false;
    } context;
    auto releasing = [](void* user, KytBrandingService*) {
        auto* c = static_cast<Context*>(user);
        // Release runs on the very thread it would normally wait for, and waiting for oneself
        // would deadlock. The flag is set afterwards, so a true value proves that the call
        // returned.
        KytBrandingService_Release(); // the last reference, on the worker thread
        std::lock_guard<std::mutex> guard(c->lock);
        c->released = true;
        // Notifying under the lock keeps the test from leaving its wait, and context from going
        // out of scope, while this call still uses the condition variable.
        c->done.notify_all();
    };
    ASSERT_TRUE(KytBrandingService_RegisterCallback(service_, "OnClientBrandingChange", +releasing, &context));
    ASSERT_TRUE(server_.PutFile("branding.zip", "archive"));
    ASSERT_EQ(KytBrandingService_SetBranding(service_, server_.Url("/files/branding.zip").c_str(),
                                             HashText("archive").c_str()),
              1);
    service_ = nullptr; // the callback gives the reference back
    std::unique_lock<std::mutex> guard(context.lock);
    ASSERT_TRUE(context.done.wait_for(guard, std::chrono::seconds(120), [&] { return context.released; }));
    guard.unlock();
    // A new service can be made at once; the old one frees itself when its worker ends.
    KytBrandingService* next = KytBrandingService_Get();
    ASSERT_NE(next, nullptr);
    KytBrandingService_Release();
    // Gives the old worker time to end before TearDown releases the application and the trust
    // store.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST_F(BrandingTest, SystemFolderArchiveWinsOverTheDataFolder)
{
    EXPECT_EQ(KytBrandingService_GetBranding(), nullptr);
    const std::string source = dir_.Path("strings.json");
    ASSERT_TRUE(KytFile_MakePath(system_.c_str(), nullptr, true));
    // Each archive records the folder it was written to, so the text read back later tells which
    // of the two was opened.
    for (const std::string& folder : {system_, data_}) {
        ASSERT_TRUE(WriteFileText(source, "{\"from\":\"" + folder + "\"}"));
        KytZipWriter* writer = KytZipWriter_New((folder + "/branding.zip").c_str());
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(KytZipWriter_WriteFile(writer, source.c_str()), 1);
        // A zip keeps its directory at the end, so the archive has to be finalized before the
        // writer is freed.
        ASSERT_EQ(KytZipWriter_Finalize(writer), 1);
        KytZipWriter_Free(writer);
    }
    kyt_test::LogCapture log;
    KytArchive* archive = KytBrandingService_GetBranding();
    ASSERT_NE(archive, nullptr);
    char* text = nullptr;
    ASSERT_GT(KytArchive_ReadString(archive, "strings.json", &text), 0u);
    EXPECT_NE(std::string(text).find(system_), std::string::npos) << text;
    std::free(text);
    KytArchive_Free(archive);
    EXPECT_EQ(log.Count(KYT_LOG_INFO, "loaded branding archive from " + system_ + "/branding.zip"), 1);
}

} // namespace
