/*
 * Runs both sides of the SRD exchange in memory and checks what the library reports at each step.
 * Each side, whether a full object or a bare exchange state, is wrapped as an endpoint that takes
 * a message and returns a step result, and a small driver passes output from one to the other. The
 * tests then read the delegated credentials on the server side, pass them to registered handlers,
 * or protect payloads with the keys the exchange left behind. Credentials and certificate data
 * have to be set before the exchange is run. The remaining tests feed in malformed blobs, altered
 * payloads, bad arguments and broken messages and expect a refusal.
 */
#include "srd/srd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "srd/srd_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SrdFree {
    // The return code is checked in the deleter, so every test that owns an object also verifies
    // its release. unique_ptr does not run the deleter for a null pointer.
    void operator()(KytSrd* srd) const { EXPECT_EQ(KytSrd_Free(srd), 0); }
};
using Srd = std::unique_ptr<KytSrd, SrdFree>;

struct StateFree {
    void operator()(KytSrdState* state) const { KytSrdState_Free(state); }
};
using State = std::unique_ptr<KytSrdState, StateFree>;

Srd NewSrd(bool server, bool keyOnly)
{
    Srd srd(KytSrd_New(server, keyOnly));
    // EXPECT does not stop the test, because ASSERT cannot be used in a function that returns a
    // value. A failed creation is reported here and the null pointer still goes back to the
    // caller.
    EXPECT_TRUE(srd);
    return srd;
}

// The result of one step: the call's result and the message it produced, if any.
struct Step {
    // 1 means the side expects another message, 0 means it has finished, and -1 means it failed.
    // Finishing and having output are independent: a side can return 0 and still have a last
    // message to send.
    int rc = -1;
    bool hasOutput = false;
    Bytes output;
};

using Endpoint = std::function<Step(const Bytes* input)>;

Endpoint Of(KytSrd* srd)
{
    // The lambda holds the raw pointer and owns nothing, so the object must outlive the endpoint.
    return [srd](const Bytes* input) {
        Step step;
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        step.rc = KytSrd_Authenticate(srd, input ? input->data() : nullptr, input ? static_cast<int>(input->size()) : 0,
                                      &out, &outLength);
        // The buffer belongs to the caller and is released with free, so it is copied into the
        // step first. A non-null pointer counts as output whatever its length.
        if (out) {
            step.hasOutput = true;
            step.output.assign(out, out + outLength);
            std::free(out);
        }
        return step;
    };
}

// A bare exchange state driven directly, for the side whose blob a test sets or inspects byte by byte.
Endpoint Of(KytSrdState* state)
{
    return [state](const Bytes* input) {
        Step step;
        bool finished = false;
        KytSrdError error{};
        // The state reports success and completion separately; the line after folds them into the
        // same 1, 0 and -1 that KytSrd_Authenticate returns, so one driver and one set of expected
        // results serve both kinds of endpoint.
        const bool ok =
            KytSrdState_Step(state, input ? input->data() : nullptr, input ? input->size() : 0, &finished, &error);
        step.rc = ok ? (finished ? 0 : 1) : -1;
        const uint8_t* data = nullptr;
        size_t length = 0;
        // Unlike the other overload, nothing is freed here. The bytes are copied, so the step does
        // not depend on the state's buffer after this call.
        if (KytSrdState_GetOutput(state, &data, &length)) {
            step.hasOutput = true;
            step.output.assign(data, data + length);
        }
        return step;
    };
}

// Carries each step's output to the other side, client first, until a step produces nothing or fails.
std::vector<Step> RunExchange(const Endpoint& client, const Endpoint& server)
{
    std::vector<Step> steps;
    Bytes inFlight;
    bool hasMessage = false;
    // The longest exchange expected in these tests takes six steps, so the bound of eight only
    // keeps a side that never stops producing output from looping forever.
    for (size_t i = 0; i < 8; ++i) {
        // Even steps are the client and odd ones the server. Only step 0 passes null, since every
        // later step is reached after a message was stored.
        Step step = (i % 2 ? server : client)(hasMessage ? &inFlight : nullptr);
        steps.push_back(step);
        // A result of 0 does not end the loop by itself. In a full exchange step 4 returns 0 with
        // the Delegate still to deliver, and stopping there would leave the server without
        // credentials.
        if (step.rc < 0 || !step.hasOutput)
            break;
        inFlight = step.output;
        hasMessage = true;
    }
    return steps;
}

std::vector<int> Results(const std::vector<Step>& steps)
{
    std::vector<int> rcs;
    for (const Step& step : steps)
        rcs.push_back(step.rc);
    return rcs;
}

std::string Str(const char* text)
{
    // Building a std::string from a null pointer is undefined, so null becomes a visible text that
    // also makes a comparison with real credentials fail readably.
    return text ? text : "(null)";
}

// What the registered handlers saw.
struct Seen {
    int calls = 0;
    KytSrd* srd = nullptr;
    std::string username, password, newPassword;
    int result = 0;
    // Set by the test, like result, and not recorded by the handler: a non-zero value tells
    // OnLogon to store it on the object, and zero leaves the object's status untouched.
    KytStatus status = 0;
};

int OnLogon(void* context, KytSrd* srd, const char* username, const char* password)
{
    // The context is the pointer given at registration, so the Seen object must live as long as
    // the handler can be called.
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->srd = srd;
    seen->username = Str(username);
    seen->password = Str(password);
    if (seen->status)
        KytSrd_SetAuthFailureStatus(srd, seen->status);
    return seen->result;
}

int OnChangePassword(void* context, KytSrd* srd, const char* username, const char* password, const char* newPassword)
{
    auto* seen = static_cast<Seen*>(context);
    // Both handlers add to the same counter, which lets a test register them with one Seen and
    // check that neither ran.
    ++seen->calls;
    seen->srd = srd;
    seen->username = Str(username);
    seen->password = Str(password);
    seen->newPassword = Str(newPassword);
    return seen->result;
}

// A finished full exchange between a viewer with the given blob setter and a sharer object.
struct Delegated {
    Srd client;
    Srd server;
    std::vector<Step> steps;
};

Delegated Delegate(const std::function<int(KytSrd*)>& setBlob)
{
    Delegated d{NewSrd(false, false), NewSrd(true, false), {}};
    // The blob has to be in place before the exchange starts, because the viewer sends it in its
    // last message. The setters return 1 on success.
    EXPECT_EQ(setBlob(d.client.get()), 1);
    d.steps = RunExchange(Of(d.client.get()), Of(d.server.get()));
    return d;
}

// A finished key-only exchange.
std::pair<Srd, Srd> KeyOnlyPair()
{
    Srd client = NewSrd(false, true);
    Srd server = NewSrd(true, true);
    const std::vector<Step> steps = RunExchange(Of(client.get()), Of(server.get()));
    // Key-only mode has no Delegate, so it is one step shorter than the full exchange: the server
    // finishes at step 3 and the client at step 4.
    EXPECT_EQ(Results(steps), (std::vector<int>{1, 1, 1, 0, 0}));
    return {std::move(client), std::move(server)};
}

struct Protected {
    int rc = -1;
    Bytes data;
    // Kept apart from data because a null buffer and an empty one both leave data empty. A
    // decrypted payload of zero bytes must still come with a buffer.
    bool outNull = true;
};

Protected Encrypt(KytSrd* srd, const Bytes& payload)
{
    Protected p;
    uint8_t* out = reinterpret_cast<uint8_t*>(&p); // a sentinel the call must replace
    uint16_t outLength = 7;
    // The length parameter is 16 bits wide, so payloads given to this helper must not exceed 65535
    // bytes or the cast would cut them. For an empty payload, data() may be null.
    p.rc = KytSrd_Encrypt(srd, payload.data(), static_cast<uint16_t>(payload.size()), &out, &outLength);
    p.outNull = out == nullptr;
    if (out) {
        p.data.assign(out, out + outLength);
        std::free(out);
    }
    return p;
}

Protected Decrypt(KytSrd* srd, const Bytes& data)
{
    Protected p;
    // The same sentinel as in Encrypt: if a refused call left the pointer alone, outNull would be
    // false and the test would notice.
    uint8_t* out = reinterpret_cast<uint8_t*>(&p);
    uint16_t outLength = 7;
    p.rc = KytSrd_Decrypt(srd, data.data(), static_cast<uint16_t>(data.size()), &out, &outLength);
    p.outNull = out == nullptr;
    if (out) {
        p.data.assign(out, out + outLength);
        std::free(out);
    }
    return p;
}

Bytes Pattern(size_t size)
{
    Bytes bytes(size);
    // Since 31 is odd, the low byte takes all 256 values before repeating. The sequence starts 7,
    // 38, 69, so shifted or swapped bytes show up in a comparison.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

// ---- Exchanges ----

TEST(KytSrdTest, FullExchangeDeliversTheLogonAndOnLogonAccepts)
{
    Delegated d = Delegate([](KytSrd* c) { return KytSrd_SetCredentials(c, "alice", "s3cret"); });
    // Viewer: Initiate (1), Accept (1), Delegate (0, with output); sharer: Offer (1), Confirm (1), nothing (0).
    ASSERT_EQ(Results(d.steps), (std::vector<int>{1, 1, 1, 1, 0, 0}));
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(d.steps[i].hasOutput) << i;
    EXPECT_FALSE(d.steps[5].hasOutput);
    // The message type is the byte at offset 4, after the four signature bytes.
    EXPECT_EQ(d.steps[4].output[4], KYT_SRD_MSG_DELEGATE);

    KytSrd* server = d.server.get();
    const char* username = KytSrd_GetUsername(server);
    const char* password = KytSrd_GetPassword(server);
    EXPECT_EQ(Str(username), "alice");
    EXPECT_EQ(Str(password), "s3cret");
    EXPECT_EQ(KytSrd_GetNewPassword(server), nullptr);
    EXPECT_FALSE(KytSrd_IsChangeBlob(server));
    // Compares the pointers, not the texts: a second call must hand back the same storage, so a
    // pointer obtained earlier stays usable.
    EXPECT_EQ(KytSrd_GetUsername(server), username); // parsed once, the same text afterwards

    Seen seen;
    ASSERT_TRUE(KytSrd_RegisterCallback(server, "OnLogon", OnLogon, &seen));
    EXPECT_EQ(KytSrd_OnLogon(server, username, password), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.srd, server);
    EXPECT_EQ(seen.username, "alice");
    EXPECT_EQ(seen.password, "s3cret");
    EXPECT_EQ(KytSrd_GetAuthFailureStatus(server), 0u);

    // The exchange is over: another step on either side fails with no output.
    Step again = Of(server)(&d.steps[4].output);
    EXPECT_EQ(again.rc, -1);
    EXPECT_FALSE(again.hasOutput);
}

TEST(KytSrdTest, OnLogonRefusesAndStoresTheStatus)
{
    Delegated d = Delegate([](KytSrd* c) { return KytSrd_SetCredentials(c, "bob", "wrong"); });
    // Wrong credentials do not make the exchange fail. It only transports them, and the verdict
    // comes later from the handler.
    ASSERT_EQ(Results(d.steps).back(), 0);
    KytSrd* server = d.server.get();

    Seen seen;
    seen.result = -1;
    // Non-zero, so the handler stores it on the object while OnLogon is running. The test then
    // expects the same value back after the refusal.
    seen.status = 0x80170003;
    ASSERT_TRUE(KytSrd_RegisterCallback(server, "OnLogon", OnLogon, &seen));
    EXPECT_EQ(KytSrd_OnLogon(server, KytSrd_GetUsername(server), KytSrd_GetPassword(server)), -1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.password, "wrong");
    EXPECT_EQ(KytSrd_GetAuthFailureStatus(server), 0x80170003u);
}

TEST(KytSrdTest, UnregisteredHandlersRefuse)
{
    Srd srd = NewSrd(true, false);
    EXPECT_EQ(KytSrd_OnLogon(srd.get(), "u", "p"), -1);
    EXPECT_EQ(KytSrd_OnChangePassword(srd.get(), "u", "p", "n"), -1);
    EXPECT_EQ(KytSrd_OnLogon(nullptr, "u", "p"), -1);
    EXPECT_EQ(KytSrd_OnChangePassword(nullptr, "u", "p", "n"), -1);

    // Only the two names of the table can be registered; registering one does not answer for the other.
    Seen seen;
    EXPECT_FALSE(KytSrd_RegisterCallback(srd.get(), "OnLogoff", OnLogon, &seen));
    EXPECT_FALSE(KytSrd_RegisterCallback(nullptr, "OnLogon", OnLogon, &seen));
    ASSERT_TRUE(KytSrd_RegisterCallback(srd.get(), "OnLogon", OnLogon, &seen));
    EXPECT_EQ(KytSrd_OnChangePassword(srd.get(), "u", "p", "n"), -1);
    EXPECT_EQ(seen.calls, 0);

    EXPECT_EQ(KytSrd_GetAuthFailureStatus(nullptr), 0u);
    KytSrd_SetAuthFailureStatus(nullptr, 1); // ignored
    EXPECT_EQ(KytSrd_Free(nullptr), 0);
}

TEST(KytSrdTest, ChangeExchangeCallsOnChangePassword)
{
    Delegated d = Delegate([](KytSrd* c) { return KytSrd_SetChangeCredentials(c, "carol", "old", "n3w", 7); });
    ASSERT_EQ(Results(d.steps), (std::vector<int>{1, 1, 1, 1, 0, 0}));
    KytSrd* server = d.server.get();
    EXPECT_TRUE(KytSrd_IsChangeBlob(server));
    EXPECT_EQ(Str(KytSrd_GetUsername(server)), "carol");
    EXPECT_EQ(Str(KytSrd_GetPassword(server)), "old");
    EXPECT_EQ(Str(KytSrd_GetNewPassword(server)), "n3w");

    Seen seen;
    seen.result = -1; // the sharer application changes nothing
    ASSERT_TRUE(KytSrd_RegisterCallback(server, "OnChangePassword", OnChangePassword, &seen));
    EXPECT_EQ(KytSrd_OnChangePassword(server, KytSrd_GetUsername(server), KytSrd_GetPassword(server),
                                      KytSrd_GetNewPassword(server)),
              -1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.srd, server);
    EXPECT_EQ(seen.newPassword, "n3w");
    EXPECT_EQ(KytSrd_OnLogon(server, "carol", "old"), -1); // "OnLogon" is not registered
}

TEST(KytSrdTest, ViewerWithoutCredentialsFailsAtTheConfirm)
{
    Srd client = NewSrd(false, false);
    Srd server = NewSrd(true, false);
    std::vector<Step> steps = RunExchange(Of(client.get()), Of(server.get()));
    // The viewer gets through Initiate and Accept and fails only on receiving the Confirm, the
    // point where it would have to send the blob it does not have.
    ASSERT_EQ(Results(steps), (std::vector<int>{1, 1, 1, 1, -1}));
    EXPECT_FALSE(steps.back().hasOutput);
}

TEST(KytSrdTest, CertificateBinding)
{
    const Bytes cert = Pattern(300);
    {
        Srd client = NewSrd(false, false);
        Srd server = NewSrd(true, false);
        ASSERT_EQ(KytSrd_SetCertData(client.get(), cert.data(), cert.size()), 1);
        ASSERT_EQ(KytSrd_SetCertData(server.get(), cert.data(), cert.size()), 1);
        ASSERT_EQ(KytSrd_SetCredentials(client.get(), "dave", "pw"), 1);
        EXPECT_EQ(Results(RunExchange(Of(client.get()), Of(server.get()))), (std::vector<int>{1, 1, 1, 1, 0, 0}));
        EXPECT_EQ(Str(KytSrd_GetUsername(server.get())), "dave");
    }
    {
        // A bound viewer facing a sharer without certificate data is refused at the Initiate.
        Srd client = NewSrd(false, false);
        Srd server = NewSrd(true, false);
        ASSERT_EQ(KytSrd_SetCertData(client.get(), cert.data(), cert.size()), 1);
        ASSERT_EQ(KytSrd_SetCredentials(client.get(), "dave", "pw"), 1);
        // The sharer fails on the first message it receives, so no Offer is produced and the run
        // ends after two steps.
        EXPECT_EQ(Results(RunExchange(Of(client.get()), Of(server.get()))), (std::vector<int>{1, -1}));
    }
    EXPECT_EQ(KytSrd_SetCertData(nullptr, cert.data(), cert.size()), -1);
}

TEST(KytSrdTest, KeyOnlyExchange)
{
    Srd client = NewSrd(false, true);
    Srd server = NewSrd(true, true);
    std::vector<Step> steps = RunExchange(Of(client.get()), Of(server.get()));
    // The sharer finishes with the Confirm still to send; the viewer finishes on it with nothing to send.
    ASSERT_EQ(Results(steps), (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_TRUE(steps[3].hasOutput);
    EXPECT_EQ(steps[3].output[4], KYT_SRD_MSG_CONFIRM);
    EXPECT_FALSE(steps[4].hasOutput);
    EXPECT_EQ(KytSrd_GetUsername(server.get()), nullptr);
    EXPECT_FALSE(KytSrd_IsChangeBlob(server.get()));
    // Replays the Accept to a sharer that has already finished, which must be refused and not
    // start a new round.
    EXPECT_EQ(Of(server.get())(&steps[2].output).rc, -1);
}

// ---- Blobs ----

TEST(KytSrdTest, BlobBytes)
{
    struct Case {
        const char* name;
        std::function<int(KytSrd*)> set;
        const char* type;
        Bytes data;
    };
    // A Logon blob is two little-endian 16-bit lengths, then each text with its NUL; the lengths
    // leave the NUL out, so two empty texts take 4 + 1 + 1 = 6 bytes. A Change blob has four such
    // fields: user name, password, new password and flag. Any non-zero flag is stored as 1, which
    // is why 7 appears as 1, 0.
    const Case cases[] = {
        {"logon", [](KytSrd* c) { return KytSrd_SetCredentials(c, "a", "b"); }, "Logon", {1, 0, 1, 0, 'a', 0, 'b', 0}},
        {"empty texts", [](KytSrd* c) { return KytSrd_SetCredentials(c, "", ""); }, "Logon", {0, 0, 0, 0, 0, 0}},
        {"change flag 7",
         [](KytSrd* c) { return KytSrd_SetChangeCredentials(c, "u", "pw", "n", 7); },
         "Change",
         {1, 0, 2, 0, 1, 0, 1, 0, 'u', 0, 'p', 'w', 0, 'n', 0}},
        {"change flag 0",
         [](KytSrd* c) { return KytSrd_SetChangeCredentials(c, "u", "p", "", 0); },
         "Change",
         {1, 0, 1, 0, 0, 0, 0, 0, 'u', 0, 'p', 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Srd client = NewSrd(false, false);
        // The receiving side is a bare state so that the blob can be compared as raw bytes, before
        // anything has parsed it into texts.
        State server(KytSrdState_New(true, false));
        ASSERT_TRUE(server);
        ASSERT_EQ(c.set(client.get()), 1);
        ASSERT_EQ(Results(RunExchange(Of(client.get()), Of(server.get()))), (std::vector<int>{1, 1, 1, 1, 0, 0}));
        const KytSrdBlob* blob = KytSrdState_GetBlob(server.get());
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(blob->type, c.type);
        EXPECT_EQ(Bytes(blob->data.begin(), blob->data.end()), c.data);
    }
}

TEST(KytSrdTest, DelegatedBlobsThatDoNotRead)
{
    struct Case {
        const char* name;
        const char* type;
        Bytes data;
    };
    // Each blob breaks one rule: the type must match exactly, including case, the header must be
    // complete, and every text with its NUL must lie within the data. In the last case the bytes
    // 'a', 0, 'b', 0 are taken as header fields, so the new password length becomes 97 with no
    // data behind the header.
    const Case cases[] = {
        {"lower-case type", "logon", {1, 0, 1, 0, 'a', 0, 'b', 0}},
        {"unknown type", "Change2", {1, 0, 1, 0, 1, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0}},
        {"short header", "Logon", {1, 0, 1}},
        {"password past the end", "Logon", {1, 0, 9, 0, 'a', 0, 'b', 0}},
        {"password NUL missing", "Logon", {1, 0, 1, 0, 'a', 0, 'b'}},
        {"user name past the end", "Logon", {0xff, 0xff, 0, 0, 'a', 0}},
        {"change without new password", "Change", {1, 0, 1, 0, 1, 0, 0, 0, 'a', 0, 'b', 0}},
        {"logon read as change header", "Change", {1, 0, 1, 0, 'a', 0, 'b', 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State client(KytSrdState_New(false, false));
        ASSERT_TRUE(client);
        // The blob is set on a bare state because the credential setters build well-formed blobs
        // and could not produce these.
        ASSERT_TRUE(KytSrdState_SetBlob(client.get(), c.type, c.data.data(), c.data.size()));
        Srd server = NewSrd(true, false);
        // The exchange itself still succeeds, since it carries the blob without reading it. The
        // bad content only shows when the getters try to parse it and return null.
        ASSERT_EQ(Results(RunExchange(Of(client.get()), Of(server.get()))), (std::vector<int>{1, 1, 1, 1, 0, 0}));
        EXPECT_EQ(KytSrd_GetUsername(server.get()), nullptr);
        EXPECT_EQ(KytSrd_GetPassword(server.get()), nullptr);
        EXPECT_EQ(KytSrd_GetNewPassword(server.get()), nullptr);
        EXPECT_FALSE(KytSrd_IsChangeBlob(server.get()));
        // Credentials that did not read never reach the logon check, which would otherwise be asked about no one.
        Seen seen;
        ASSERT_TRUE(KytSrd_RegisterCallback(server.get(), "OnLogon", OnLogon, &seen));
        ASSERT_TRUE(KytSrd_RegisterCallback(server.get(), "OnChangePassword", OnChangePassword, &seen));
        EXPECT_EQ(KytSrd_OnLogon(server.get(), KytSrd_GetUsername(server.get()), KytSrd_GetPassword(server.get())), -1);
        EXPECT_EQ(KytSrd_OnChangePassword(server.get(), KytSrd_GetUsername(server.get()),
                                          KytSrd_GetPassword(server.get()), KytSrd_GetNewPassword(server.get())),
                  -1);
        EXPECT_EQ(seen.calls, 0);
    }
}

TEST(KytSrdTest, CredentialSizes)
{
    Srd client = NewSrd(false, false);
    KytSrd* c = client.get();
    // "Logon": 4 + (U + 1) + (P + 1) bytes; "Change": 8 + (U + 1) + (P + 1) + (N + 1) bytes; at most 1024.
    const std::string u1000(1000, 'u');
    // 4 + 1001 + 19 = 1024 bytes fits exactly, and one more password character makes 1025, which
    // is refused. For the change blob below, 8 + 1001 + 7 + 8 = 1024 is again the largest accepted
    // size.
    EXPECT_EQ(KytSrd_SetCredentials(c, u1000.c_str(), std::string(18, 'p').c_str()), 1);
    EXPECT_EQ(KytSrd_SetCredentials(c, u1000.c_str(), std::string(19, 'p').c_str()), -1);
    EXPECT_EQ(KytSrd_SetChangeCredentials(c, u1000.c_str(), "pppppp", std::string(7, 'n').c_str(), 1), 1);
    EXPECT_EQ(KytSrd_SetChangeCredentials(c, u1000.c_str(), "pppppp", std::string(8, 'n').c_str(), 1), -1);
    // Texts whose lengths do not fit 16 bits must not wrap into a small blob.
    const std::string huge(65536 + 3, 'x');
    EXPECT_EQ(KytSrd_SetCredentials(c, huge.c_str(), "p"), -1);
    EXPECT_EQ(KytSrd_SetChangeCredentials(c, "u", "p", huge.c_str(), 0), -1);
    // Missing arguments.
    EXPECT_EQ(KytSrd_SetCredentials(nullptr, "u", "p"), -1);
    EXPECT_EQ(KytSrd_SetCredentials(c, nullptr, "p"), -1);
    EXPECT_EQ(KytSrd_SetCredentials(c, "u", nullptr), -1);
    EXPECT_EQ(KytSrd_SetChangeCredentials(c, "u", "p", nullptr, 0), -1);
    // The failed calls kept the last blob that was set.
    EXPECT_EQ(Str(KytSrd_GetUsername(c)), u1000);
    // Seven characters is the new password from the last accepted call, so neither the 1025-byte
    // attempt nor the later failures replaced it.
    EXPECT_EQ(Str(KytSrd_GetNewPassword(c)), "nnnnnnn");
}

TEST(KytSrdTest, ViewerGettersFollowTheLatestBlob)
{
    Srd client = NewSrd(false, false);
    EXPECT_EQ(KytSrd_GetUsername(client.get()), nullptr); // no blob yet
    ASSERT_EQ(KytSrd_SetChangeCredentials(client.get(), "first", "p1", "n1", 0), 1);
    EXPECT_TRUE(KytSrd_IsChangeBlob(client.get()));
    EXPECT_EQ(Str(KytSrd_GetUsername(client.get())), "first");
    // Replacing the blob must also discard the texts parsed from the earlier one. Otherwise the
    // getters would keep returning "first" and its new password.
    ASSERT_EQ(KytSrd_SetCredentials(client.get(), "second", "p2"), 1);
    EXPECT_EQ(Str(KytSrd_GetUsername(client.get())), "second");
    EXPECT_EQ(Str(KytSrd_GetPassword(client.get())), "p2");
    EXPECT_FALSE(KytSrd_IsChangeBlob(client.get()));
    EXPECT_EQ(KytSrd_GetNewPassword(client.get()), nullptr);
}

// ---- Payload protection ----

TEST(KytSrdTest, PayloadRoundTripAndSizes)
{
    auto [client, server] = KeyOnlyPair();
    struct Case {
        size_t payload;
        size_t protectedSize; // 0: refused
    };
    // The sizes follow 32 bytes plus the payload and 5 more, rounded up to a multiple of 16. For
    // 12 that is 17, rounded to 32, 64 in all. For 65483 it is 65488 + 32 = 65520, while 65484
    // rounds to 65504 and gives 65536, one more than the 16-bit output length can hold.
    const Case cases[] = {{0, 48}, {1, 48}, {12, 64}, {28, 80}, {300, 352}, {65483, 65520}, {65484, 0}, {65535, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes payload = Pattern(c.payload);
        Protected p = Encrypt(client.get(), payload);
        if (!c.protectedSize) {
            EXPECT_EQ(p.rc, -1);
            EXPECT_TRUE(p.outNull);
            continue;
        }
        ASSERT_EQ(p.rc, 1);
        ASSERT_EQ(p.data.size(), c.protectedSize);
        // Shorter payloads are skipped because a few bytes could turn up by chance, and an empty
        // pattern is always found at the start, which would fail the check.
        if (c.payload >= 16) { // the payload does not travel in clear
            EXPECT_EQ(std::search(p.data.begin(), p.data.end(), payload.begin(), payload.begin() + 16), p.data.end());
        }
        Protected back = Decrypt(server.get(), p.data);
        ASSERT_EQ(back.rc, 1);
        EXPECT_FALSE(back.outNull);
        EXPECT_EQ(back.data, payload);
    }
    // The other direction.
    const Bytes secret = {'t', 'a', 's', 'k', ' ', 'p', 'w'};
    Protected p = Encrypt(server.get(), secret);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(Decrypt(client.get(), p.data).data, secret);
}

TEST(KytSrdTest, PayloadBeforeTheKeys)
{
    Srd fresh = NewSrd(false, true);
    Protected e = Encrypt(fresh.get(), Pattern(10));
    EXPECT_EQ(e.rc, -1);
    EXPECT_TRUE(e.outNull);
    // 48 bytes is the smallest size a protected payload has, so the refusal cannot be put down to
    // the length alone.
    Protected d = Decrypt(fresh.get(), Pattern(48));
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(d.outNull);

    // The sharer's keys come with the Accept: after the Initiate alone it still has none.
    Srd client = NewSrd(false, true);
    Srd server = NewSrd(true, true);
    Step initiate = Of(client.get())(nullptr);
    // The result 1 shows that the Initiate was accepted and the sharer is waiting, so the refusal
    // on the next line comes from the missing keys and not from a failed exchange.
    ASSERT_EQ(Of(server.get())(&initiate.output).rc, 1);
    EXPECT_EQ(Encrypt(server.get(), Pattern(10)).rc, -1);
}

TEST(KytSrdTest, TamperedOrShortPayloadRefused)
{
    auto [client, server] = KeyOnlyPair();
    Protected p = Encrypt(client.get(), Pattern(10)); // frame of 16 bytes: 48 in all
    ASSERT_EQ(p.rc, 1);
    ASSERT_EQ(p.data.size(), 48u);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // The first 32 bytes are the IV and the frame starts at offset 32, so byte 33 lies in the
    // frame's declared length. Cutting to 32 leaves no frame at all, and 31 does not even hold the
    // IV.
    const Case cases[] = {
        {"40 bytes: the frame declares 10 but holds 8", [](Bytes& b) { b.resize(40); }},
        {"declared length raised", [](Bytes& b) { b[33] ^= 0x80; }},
        {"only the IV", [](Bytes& b) { b.resize(32); }},
        {"shorter than the IV", [](Bytes& b) { b.resize(31); }},
        {"empty", [](Bytes& b) { b.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so the cases stay independent and the original is still
        // intact for the check after the loop.
        Bytes data = p.data;
        c.change(data);
        Protected d = Decrypt(server.get(), data);
        EXPECT_EQ(d.rc, -1);
        EXPECT_TRUE(d.outNull);
    }
    EXPECT_EQ(Decrypt(server.get(), p.data).data, Pattern(10)); // the original still decrypts

    // Missing arguments.
    uint8_t* out = nullptr;
    uint16_t outLength = 0;
    EXPECT_EQ(KytSrd_Encrypt(nullptr, p.data.data(), 4, &out, &outLength), -1);
    EXPECT_EQ(KytSrd_Encrypt(client.get(), nullptr, 4, &out, &outLength), -1);
    EXPECT_EQ(KytSrd_Encrypt(client.get(), p.data.data(), 4, nullptr, &outLength), -1);
    EXPECT_EQ(KytSrd_Decrypt(server.get(), nullptr, 48, &out, &outLength), -1);
    EXPECT_EQ(KytSrd_Decrypt(server.get(), p.data.data(), 48, &out, nullptr), -1);
    // out started as null and went through four of the refused calls, so none of them handed back
    // a buffer that would need freeing.
    EXPECT_EQ(out, nullptr);
}

// ---- Hostile input to the step ----

TEST(KytSrdTest, StepArguments)
{
    Srd srd = NewSrd(false, false);
    uint8_t sentinel = 0;
    uint8_t* out = &sentinel;
    uint32_t outLength = 99;
    // Missing out pointers: nothing is touched.
    EXPECT_EQ(KytSrd_Authenticate(srd.get(), nullptr, 0, &out, nullptr), -1);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(KytSrd_Authenticate(srd.get(), nullptr, 0, nullptr, &outLength), -1);
    EXPECT_EQ(outLength, 99u);
    EXPECT_EQ(KytSrd_Authenticate(nullptr, nullptr, 0, &out, &outLength), -1);
    EXPECT_EQ(out, &sentinel);
    // A negative length or a length without bytes fails, with the outputs cleared.
    EXPECT_EQ(KytSrd_Authenticate(srd.get(), &sentinel, -1, &out, &outLength), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outLength, 0u);
    EXPECT_EQ(KytSrd_Authenticate(srd.get(), nullptr, 5, &out, &outLength), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(KytSrdTest, HostileMessagesToTheSharer)
{
    Srd client = NewSrd(false, false);
    // A real first message serves as the base for the truncated and altered inputs, so they differ
    // from a valid Initiate only in the spot under test.
    Step initiate = Of(client.get())(nullptr);
    ASSERT_EQ(initiate.rc, 1);

    // The size field is the last four bytes, little-endian: 0x01, 0x40, 0, 0 is 0x4001, or 16385.
    // The buffer is then grown to match that size, so the message is not simply short of data.
    Bytes bigDelegate = {'S', 'R', 'D', 0, KYT_SRD_MSG_DELEGATE, 0, SRD_FLAG_MAC, 0, 0x01, 0x40, 0, 0};
    bigDelegate.resize(16385 + 44, 0xaa); // size field 16385: above the limit
    Bytes hugeKey = initiate.output;
    // The key size sits right after the 12-byte header, low byte first, so 0x00, 0x08 reads as
    // 0x0800.
    hugeKey[12] = 0x00; // key size 0x0800: not a group
    hugeKey[13] = 0x08;

    const std::vector<Bytes> inputs = {
        {},
        Bytes(initiate.output.begin(), initiate.output.begin() + 7),
        Bytes(initiate.output.begin(), initiate.output.end() - 1),
        Bytes(100000, 0xff),
        bigDelegate,
        hugeKey,
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        // A new sharer for each input, because a failed step could leave the object refusing
        // everything and hide what the next input does.
        Srd server = NewSrd(true, false);
        Step step = Of(server.get())(&inputs[i]);
        EXPECT_EQ(step.rc, -1);
        EXPECT_FALSE(step.hasOutput);
    }
}

} // namespace
