// HTTP call records and the HTTP trace: the copies the setters keep, the trace text with every credential field
// masked, the trace switch read from the environment, and the trace lines of a real call.
#include "rpc/zorv_http.h"
#include "rpc/zorv_peer.h"
#include "rpc/zorv_rpc.h"
#include "scripted_router.h"
#include "support/log_capture.h"
#include "utils/env.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

using kyt_test::Bytes;
using kyt_test::Le32;
using kyt_test::RpcCall;
using kyt_test::ScriptedRouter;

namespace {

// The setters take a length and do not rely on a terminator in the source, so what they keep is
// checked both as a length and as a C string.
TEST(ZorvHttpCall, SettersKeepNulTerminatedCopies)
{
    ZorvHttpCall call;
    ZorvHttpCall_Init(&call);
    const char request[] = "GET / HTTP/1.1\r\n\r\nXYZ";
    // 18 bytes end right behind the blank line; "XYZ" must neither be copied nor show up before
    // the terminator.
    ASSERT_EQ(ZorvHttpCall_SetReq(&call, request, 18), ZORV_RPC_SUCCESS);
    EXPECT_EQ(call.requestLength, 18u);
    EXPECT_STREQ(call.request, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(ZorvHttpCall_SetRsp(&call, "first", 5), ZORV_RPC_SUCCESS);
    // The second value is shorter than the first, so a left-over tail of "first" or a stale length
    // would show.
    ASSERT_EQ(ZorvHttpCall_SetRsp(&call, "2nd", 3), ZORV_RPC_SUCCESS);
    EXPECT_STREQ(call.response, "2nd");
    EXPECT_EQ(call.responseLength, 3u);
    // Null is a valid empty value when the length is 0; null with a length of 4 is an argument
    // error.
    ASSERT_EQ(ZorvHttpCall_SetRsp(&call, nullptr, 0), ZORV_RPC_SUCCESS);
    EXPECT_STREQ(call.response, "");
    EXPECT_EQ(ZorvHttpCall_SetRsp(&call, nullptr, 4), ZORV_RPC_ERROR_ARGUMENT);
    EXPECT_EQ(ZorvHttpCall_SetReq(nullptr, "x", 1), ZORV_RPC_ERROR_ARGUMENT);
    ZorvHttpCall_Uninit(&call);
    EXPECT_EQ(call.request, nullptr);
    EXPECT_EQ(call.response, nullptr);
}

TEST(ZorvHttpTrace, TextMasksEveryCredentialField)
{
    // Beside the masking, the texts fix the layout: CRLF becomes LF, names match in any letter
    // case, a missing space behind the colon is added, and one before the colon stays, as in
    // "X-Access-Token : ********".
    const struct {
        const char* message;
        const char* text;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: vaz\r\n\r\n", "GET /a HTTP/1.1\nHost: vaz\n\n"},
        {"POST /s HTTP/1.1\r\nAuthorization: Signature keyId=\"k\",signature=\"s1\"\r\nHttp-Authorization: Bearer "
         "t0k3n\r\nHost: vaz\r\n\r\n{\"a\":1}",
         "POST /s HTTP/1.1\nAuthorization: ********\nHttp-Authorization: ********\nHost: vaz\n\n{\"a\":1}"},
        {"HTTP/1.1 200 OK\r\nvaz-session-token: abc.def\r\nSESSION-TOKEN:xyz\r\nX-Access-Token : q\r\n\r\n",
         "HTTP/1.1 200 OK\nvaz-session-token: ********\nSESSION-TOKEN: ********\nX-Access-Token : ********\n\n"},
        // Only the names' ends count; a name that merely contains the word stays.
        {"GET / HTTP/1.1\r\nTokens: 3\r\nAuthorization-Scheme: x\r\n\r\n",
         "GET / HTTP/1.1\nTokens: 3\nAuthorization-Scheme: x\n\n"},
        // A folded continuation line belongs to the field above.
        {"GET / HTTP/1.1\r\nAuthorization: Bearer\r\n  secret-part\r\nHost: h\r\n  folded\r\n\r\n",
         "GET / HTTP/1.1\nAuthorization: ********\n ********\nHost: h\n  folded\n\n"},
        // The request line is no field, even when it ends like one.
        {"GET /Token HTTP/1.1\r\n\r\nbody", "GET /Token HTTP/1.1\n\nbody"},
        // Without an end of the head there is nothing to print.
        {"GET / HTTP/1.1\r\nAuthorization: Bearer secret\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ZorvHttp_TraceText(c.message, std::strlen(c.message)), c.text);
    }
    EXPECT_EQ(ZorvHttp_TraceText(nullptr, 5), "");
}

// The switch is shared by the whole process, and creating a ZorvRpc is what reads the variable
// into it.
TEST(ZorvHttpTrace, SwitchIsReadFromTheEnvironment)
{
    const struct {
        const char* value;
        bool enabled;
    } cases[] = {{"1", true}, {"TRUE", true}, {"true", true}, {"0", false}, {"FALSE", false},
                 {"yes", false}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Starts from the opposite state, so the expected value can only come from ZorvRpc_New.
        // For "1" the switch goes from false to true; for "yes" it goes from true to false.
        ZorvHttp_SetTraceEnabled(!c.enabled);
        KytEnv_Set("ZORV_HTTP_TRACE", c.value);
        ZorvRpc* rpc = ZorvRpc_New(0);
        EXPECT_EQ(ZorvHttp_IsTraceEnabled(), c.enabled);
        ZorvRpc_Free(rpc);
    }
    // Clears the variable and the switch, so that later tests in this process do not start with
    // tracing on.
    KytEnv_Set("ZORV_HTTP_TRACE", nullptr);
    ZorvHttp_SetTraceEnabled(false);
}

TEST(ZorvHttpTrace, CallTracesRequestAndResponseWithoutCredentials)
{
    ScriptedRouter router;
    ZorvRpc* rpc = ZorvRpc_New(0);
    ASSERT_EQ(ZorvRpc_SetRemoteUrl(rpc, router.Url().c_str()), 1);
    ZorvRpcPeer* peer = nullptr;
    // The connect call waits for the router's answers, and this thread is the router, so the call
    // has to run on another one.
    auto connected = std::async(std::launch::async, [&] { return ZorvRpc_ClientConnect(rpc, &peer, 10000, nullptr); });
    ASSERT_TRUE(router.Handshake());
    ASSERT_EQ(connected.get(), ZORV_RPC_SUCCESS);
    ASSERT_EQ(ZorvRpcPeer_StartThread(peer), 0);

    // Both passes use the same connection; the capture is new in each pass, so the counts do not
    // add up.
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "trace on" : "trace off");
        kyt_test::LogCapture capture;
        ZorvHttp_SetTraceEnabled(enabled);
        ZorvHttpCall call;
        ZorvHttpCall_Init(&call);
        call.callId = 5;
        const std::string request = "POST /x HTTP/1.1\r\nAuthorization: Signature s3cr3t-sig\r\n"
                                    "Http-Authorization: Bearer s3cr3t-bearer\r\n\r\n";
        ZorvHttpCall_SetReq(&call, request.data(), request.size());
        auto done = std::async(std::launch::async, [&] { return ZorvRpc_HttpCallSync(peer, 0x77, &call, 10000, nullptr); });
        Bytes sent = router.Read();
        // The wire carries the request unchanged: only the trace masks.
        EXPECT_EQ(std::string(sent.begin() + 20, sent.end()), request);
        // The answer repeats the call id found at byte 16 of the request, and its source is the
        // peer id 0x77 that the call was sent to. The flags 0x4200 are the call and response bits
        // together.
        ASSERT_TRUE(router.Send(RpcCall(23, 0x4200, 0x77, ScriptedRouter::kClientId, Le32(sent, 16),
                                        "HTTP/1.1 200 OK\r\nVaz-Session-Token: s3cr3t-token\r\n\r\nok")));
        // Waiting for the result first makes it valid to read call.response and the captured
        // records from this thread.
        ASSERT_EQ(done.get(), ZORV_RPC_SUCCESS);
        EXPECT_STREQ(call.response, "HTTP/1.1 200 OK\r\nVaz-Session-Token: s3cr3t-token\r\n\r\nok");

        const int requests = capture.Count(KYT_LOG_DEBUG, ">> Request (peerId: 0x00000077, callId: 5):");
        const int responses = capture.Count(KYT_LOG_DEBUG, "<< Response (peerId: 0x00000077, callId: 5):");
        EXPECT_EQ(requests, enabled ? 1 : 0);
        EXPECT_EQ(responses, enabled ? 1 : 0);
        // The signature, the bearer and the session token all begin with "s3cr3t", so a single
        // search finds a leak of any of them. It runs in both passes, and over every captured
        // record, not just the trace lines.
        for (const auto& record : capture.Records()) {
            EXPECT_EQ(record.text.find("s3cr3t"), std::string::npos) << record.text;
        }
        if (enabled) {
            // Shows that the field was printed masked, not left out; the search above would pass
            // in both cases.
            EXPECT_GE(capture.Count(KYT_LOG_DEBUG, "Authorization: ********"), 1);
        }
        ZorvHttpCall_Uninit(&call);
    }
    ZorvHttp_SetTraceEnabled(false);
    ZorvRpcPeer_Free(peer);
    ZorvRpc_Free(rpc);
}

} // namespace
