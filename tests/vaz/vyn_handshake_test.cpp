// The relay handshake: request texts, the reply and incoming-request readers, and the hand-over of a connection
// that arrives at a local listener with a connect request.
#include "core/vaz/vyn/vyn_handshake.h"

#include "core/vaz/vyn/vyn_frame.h"
#include "vyn_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// The two ids differ, so a swap of association and candidate shows up. They are in lower case
// because the tests compare them with what to_string returns.
const char* kAssociation = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const char* kCandidate = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each parse result is dereferenced unchecked, so pass only URLs that parse and whose scheme has a
// transport. The ids are fixed: every candidate made here carries the same pair, and tests that
// use the pending associations depend on that.
VynCandidate Candidate(const std::string& url)
{
    VynCandidate candidate;
    candidate.url = *VynUrl_Parse(url);
    candidate.id = *vaz::Uuid::parse(kCandidate);
    candidate.association_id = *vaz::Uuid::parse(kAssociation);
    candidate.transport = *VynTransport_FromScheme(candidate.url.scheme);
    return candidate;
}

// Works on its own copy. The size must not exceed the frame's, as resize would then pad with zeros
// instead of cutting.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Points into the string and is valid only as long as that string; a temporary lasts just to the
// end of the full expression.
const uint8_t* Data(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// From version 2 on, the ids stand in the path and the version is written as given, here 2 and 7.
// Version 1 asks for "/" and names the method in a header; its connect carries the association,
// its accept no id at all. The Host header has neither the port nor the query of the candidate's
// URL.
TEST(VynHandshake, RequestTexts)
{
    const VynCandidate candidate = Candidate("tcp://10.0.0.5:4489?ctype=relay");
    const std::string ids = std::string(kAssociation) + "/" + kCandidate;
    EXPECT_EQ(VynHandshake_ConnectRequest(candidate, 2), "GET /vyn/connect/" + ids +
                                                             " HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: "
                                                             "Keep-Alive\r\nVyn-Version: 2\r\n\r\n");
    EXPECT_EQ(VynHandshake_AcceptRequest(candidate, 7), "GET /vyn/accept/" + ids +
                                                            " HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: "
                                                            "Keep-Alive\r\nVyn-Version: 7\r\n\r\n");
    EXPECT_EQ(VynHandshake_ConnectRequest(candidate, 1),
              "GET / HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: Keep-Alive\r\nVyn-Method: Connect\r\nVyn-Association: " +
                  std::string(kAssociation) + "\r\nVyn-Version: 1\r\n\r\n");
    EXPECT_EQ(VynHandshake_AcceptRequest(candidate, 1),
              "GET / HTTP/1.1\r\nHost: 10.0.0.5\r\nConnection: Keep-Alive\r\nVyn-Method: Accept\r\nVyn-Version: "
              "1\r\n\r\n");
    EXPECT_EQ(VynHandshake_ConnectPath(candidate), "/vyn/connect/" + ids);
    EXPECT_EQ(VynHandshake_AcceptPath(candidate), "/vyn/accept/" + ids);
}

// Three kinds of failure are kept apart: Io for a text or status line that can't be read, Version
// for a version header that is missing or differs from the request's, and Value for a header whose
// content doesn't parse. A status such as 502 is no failure at this level.
TEST(VynHandshake, RepliesRead)
{
    // Starts with the line break that ends the status line it is appended to.
    const std::string v2 = "\r\nVyn-Version: 2\r\n\r\n";
    // The version and accept fields describe the request being answered, and the reply is judged
    // against them. The status line needs at least 15 characters, the length of "HTTP/1.1 200 OK".
    // Header names are case-sensitive, and one blank after the colon is skipped, so a second one
    // spoils the number. 4294967298 is 2^32 + 2: cut to 32 bits it would pass as version 2, so it
    // must be refused. Only a version-1 accept also needs the association and instance headers.
    struct Case {
        const char* name;
        std::string text;
        uint32_t version;
        bool accept;
        std::optional<RequestErrorKind> error; // none: read, with the status below
        uint16_t status;
    } cases[] = {
        {"200", "HTTP/1.1 200 OK" + v2, 2, false, std::nullopt, 200},
        {"HTTP/1.0, exactly 15 characters", "HTTP/1.0 200 OK" + v2, 2, false, std::nullopt, 200},
        {"502 reads; the procedure judges it", "HTTP/1.1 502 Bad Gateway" + v2, 2, false, std::nullopt, 502},
        {"LF only", "HTTP/1.1 200 OK\nVyn-Version: 2\n\n", 2, false, std::nullopt, 200},
        {"14 characters", "HTTP/1.1 200 O" + v2, 2, false, RequestErrorKind::Io, 0},
        {"major version 2", "HTTP/2.1 200 OK" + v2, 2, false, RequestErrorKind::Io, 0},
        {"status not digits", "HTTP/1.1 2x0 OK" + v2, 2, false, RequestErrorKind::Io, 0},
        {"no blank before the reason", "HTTP/1.1 200-OK" + v2, 2, false, RequestErrorKind::Io, 0},
        {"empty", "", 2, false, RequestErrorKind::Io, 0},
        {"not UTF-8", "HTTP/1.1 200 \xff\xfe" + v2, 2, false, RequestErrorKind::Io, 0},
        {"version 3 to a version-2 request", "HTTP/1.1 200 OK\r\nVyn-Version: 3\r\n\r\n", 2, false,
         RequestErrorKind::Version, 0},
        {"no version header", "HTTP/1.1 200 OK\r\n\r\n", 2, false, RequestErrorKind::Version, 0},
        {"version header in lower case", "HTTP/1.1 200 OK\r\nvyn-version: 2\r\n\r\n", 2, false,
         RequestErrorKind::Version, 0},
        {"version not a number", "HTTP/1.1 200 OK\r\nVyn-Version: two\r\n\r\n", 2, false, RequestErrorKind::Value, 0},
        {"two blanks after the colon", "HTTP/1.1 200 OK\r\nVyn-Version:  2\r\n\r\n", 2, false,
         RequestErrorKind::Value, 0},
        {"version above 32 bits", "HTTP/1.1 200 OK\r\nVyn-Version: 4294967298\r\n\r\n", 2, false,
         RequestErrorKind::Value, 0},
        {"version on the status line is no header", "Vyn-Version: 2", 2, false, RequestErrorKind::Io, 0},
        {"version-1 accept with its headers",
         "HTTP/1.1 200 OK\r\nVyn-Version: 1\r\nVyn-Association: " + std::string(kAssociation) +
             "\r\nVyn-Instance: relay7\r\n\r\n",
         1, true, std::nullopt, 200},
        {"version-1 accept without the instance",
         "HTTP/1.1 200 OK\r\nVyn-Version: 1\r\nVyn-Association: " + std::string(kAssociation) + "\r\n\r\n", 1, true,
         RequestErrorKind::Value, 0},
        {"version-1 accept with a bad association",
         "HTTP/1.1 200 OK\r\nVyn-Version: 1\r\nVyn-Association: nope\r\nVyn-Instance: r\r\n\r\n", 1, true,
         RequestErrorKind::Value, 0},
        {"version-1 connect needs neither", "HTTP/1.1 200 OK\r\nVyn-Version: 1\r\n\r\n", 1, false, std::nullopt, 200},
    };
    for (const Case& c : cases) {
        auto reply = VynReply_Read(Data(c.text), c.text.size(), c.version, c.accept);
        // A mismatch must end the test here, because the branches below read either the error or
        // the reply.
        ASSERT_EQ(reply.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(reply.error().kind, *c.error) << c.name;
        } else {
            EXPECT_EQ(reply->status, c.status) << c.name;
            EXPECT_EQ(reply->version, c.version) << c.name;
        }
    }
    // The table checks status and version only; this reads a version-1 accept again to look at the
    // two values it brings along.
    const std::string v1 = "HTTP/1.1 200 OK\r\nVyn-Version: 1\r\nVyn-Association: " + std::string(kAssociation) +
                           "\r\nVyn-Instance: relay7\r\n\r\n";
    auto reply = VynReply_Read(Data(v1), v1.size(), 1, true);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->association->to_string(), kAssociation);
    EXPECT_EQ(reply->instance, "relay7");
    // One character is far too short for a status line; besides its kind, the error carries an
    // errno value, EINVAL.
    auto io = VynReply_Read(Data("x"), 1, 2, false);
    ASSERT_FALSE(io.has_value());
    EXPECT_EQ(io.error().value, EINVAL);
}

// Codes without a phrase of their own, here 418 and 306, get "Unexpected reason" instead of an
// error. Writing works for version 2, while version 1 is refused as NotImplemented although the
// reader accepts version-1 replies.
TEST(VynHandshake, RepliesWritten)
{
    struct Case {
        uint16_t status;
        const char* reason;
    } cases[] = {{200, "OK"}, {404, "Not Found"}, {416, "Requested range not satisfiable"},
                 {505, "HTTP Version not supported"}, {418, "Unexpected reason"}, {306, "Unexpected reason"}};
    for (const Case& c : cases)
        EXPECT_STREQ(VynHttp_ReasonPhrase(c.status), c.reason) << c.status;
    auto written = VynReply_Write(404, 2);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, "HTTP/1.1 404 Not Found\r\nVyn-Version: 2\r\n\r\n");
    // What the writer gives, the reader takes back.
    auto read = VynReply_Read(Data(*written), written->size(), 2, false);
    ASSERT_TRUE(read.has_value());
    // The reader hands a 404 back as a normal reply; it is for the caller to treat it as a
    // refusal.
    EXPECT_EQ(read->status, 404);
    auto v1 = VynReply_Write(200, 1);
    ASSERT_FALSE(v1.has_value());
    EXPECT_EQ(v1.error().kind, RequestErrorKind::NotImplemented);
}

// The request line splits into method, path and protocol, with runs of blanks counting as one. The
// path must be /vyn/connect/ in this exact case, followed by two UUIDs and at most a trailing
// slash. Errors in the line, the path or a missing Host are Payload; version errors are Version or
// Value, as in replies.
TEST(VynHandshake, IncomingRequests)
{
    const std::string ids = std::string(kAssociation) + "/" + kCandidate;
    // Its leading blank ends the path, so it can follow the ids directly.
    const std::string tail = " HTTP/1.1\r\nHost: 10.0.0.5\r\nVyn-Version: 2\r\n\r\n";
    // Several texts here stop after their last header without an empty line, and one of them is
    // accepted, so that line isn't required. POST passes over HTTP/1.1 but not over HTTP/1.0. The
    // bytes C0 AF are an overlong form of '/', which UTF-8 forbids: the result is Io, where a
    // merely wrong path would give Payload.
    struct Case {
        const char* name;
        std::string text;
        std::optional<RequestErrorKind> error;
    } cases[] = {
        {"as written", VynHandshake_ConnectRequest(Candidate("tcp://10.0.0.5:4489"), 2), std::nullopt},
        {"runs of blanks, trailing slash", "GET   /vyn/connect/" + ids + "/   HTTP/1.1\r\nHost: h\r\nVyn-Version: 2\r\n",
         std::nullopt},
        {"upper-case ids", "GET /vyn/connect/67E55044-10B1-426F-9247-BB680E5FE0C8/" + std::string(kCandidate) + tail,
         std::nullopt},
        {"POST over HTTP/1.1 passes", "POST /vyn/connect/" + ids + tail, std::nullopt},
        {"POST over HTTP/1.0", "POST /vyn/connect/" + ids + " HTTP/1.0\r\nHost: h\r\nVyn-Version: 2\r\n",
         RequestErrorKind::Payload},
        {"unknown method", "FETCH /vyn/connect/" + ids + tail, RequestErrorKind::Payload},
        {"two parts", "GET /vyn/connect/" + ids + "\r\nHost: h\r\nVyn-Version: 2\r\n", RequestErrorKind::Payload},
        {"version 3", "GET /vyn/connect/" + ids + " HTTP/1.1\r\nHost: h\r\nVyn-Version: 3\r\n", RequestErrorKind::Version},
        {"no version", "GET /vyn/connect/" + ids + " HTTP/1.1\r\nHost: h\r\n", RequestErrorKind::Version},
        {"version not a number", "GET /vyn/connect/" + ids + " HTTP/1.1\r\nHost: h\r\nVyn-Version: 2a\r\n",
         RequestErrorKind::Value},
        {"one id only", "GET /vyn/connect/" + std::string(kAssociation) + tail, RequestErrorKind::Payload},
        {"ids not UUIDs", "GET /vyn/connect/abc/def" + tail, RequestErrorKind::Payload},
        {"one id too many", "GET /vyn/connect/" + ids + "/" + kCandidate + tail, RequestErrorKind::Payload},
        {"accept path", "GET /vyn/accept/" + ids + tail, RequestErrorKind::Payload},
        {"path in another case", "GET /VYN/connect/" + ids + tail, RequestErrorKind::Payload},
        {"no host", "GET /vyn/connect/" + ids + " HTTP/1.1\r\nVyn-Version: 2\r\n", RequestErrorKind::Payload},
        {"empty", "", RequestErrorKind::Payload},
        {"not UTF-8", "GET /vyn/connect/\xc0\xaf" + tail, RequestErrorKind::Io},
    };
    for (const Case& c : cases) {
        auto request = VynIncomingRequest_Read(Data(c.text), c.text.size());
        ASSERT_EQ(request.has_value(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(request.error().kind, *c.error) << c.name;
        } else {
            // Holds for the upper-case ids too: parsing ignores case and to_string writes lower
            // case.
            EXPECT_EQ(request->association.to_string(), kAssociation) << c.name;
            EXPECT_EQ(request->candidate.to_string(), kCandidate) << c.name;
            EXPECT_EQ(request->version, 2u) << c.name;
        }
    }
    auto request = VynIncomingRequest_Read(Data(cases[0].text), cases[0].text.size());
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->host, "10.0.0.5");
}

// A connection that reaches the local listener: its request frame decides whether it joins a pending
// association (200, stored), is refused (404) or is dropped without a reply.
TEST(VynTakeIncoming, HandOver)
{
    const auto association = *vaz::Uuid::parse(kAssociation);
    const auto candidate = *vaz::Uuid::parse(kCandidate);
    // The URL only supplies the Host header; nothing connects to port 1. What counts are the two
    // ids in the path.
    const std::string request = VynHandshake_ConnectRequest(Candidate("tcp://127.0.0.1:1"), 2);
    // The request may be refused at each stage: as a frame (raw text has no signature, 20 bytes
    // are a cut frame), as a request (version 3, a single id), or because its association isn't
    // pending. Only the last is answered, with 404; the others get no byte back.
    struct Case {
        const char* name;
        bool pending;
        std::vector<uint8_t> frame;
        bool result;
        const char* reply; // the reply's text; nullptr: no reply at all
    } cases[] = {
        {"pending association", true, vyn_test::Frame(request, 0x5A), true, "HTTP/1.1 200 OK\r\nVyn-Version: 2\r\n\r\n"},
        {"not pending", false, vyn_test::Frame(request, 0x00), false, "HTTP/1.1 404 Not Found\r\nVyn-Version: 2\r\n\r\n"},
        {"version 3", true, vyn_test::Frame("GET /vyn/connect/" + std::string(kAssociation) + "/" + kCandidate +
                                                " HTTP/1.1\r\nHost: h\r\nVyn-Version: 3\r\n\r\n", 1),
         false, nullptr},
        {"one id only", true,
         vyn_test::Frame("GET /vyn/connect/" + std::string(kAssociation) + " HTTP/1.1\r\nHost: h\r\nVyn-Version: 2\r\n\r\n", 1),
         false, nullptr},
        {"stops in the middle of its frame", true,
         Cut(vyn_test::Frame(request, 2), 20), false, nullptr},
        {"not a frame", true, std::vector<uint8_t>(request.begin(), request.end()), false, nullptr},
    };
    // Pending entries outlive a case, so whatever is left under this association is taken out
    // first; otherwise the "not pending" case could find one.
    for (const Case& c : cases) {
        (void)VynPending_Take(association);
        if (c.pending)
            VynPending_Make(association);
        vyn_test::Pair pair;
        ASSERT_NE(pair.chain(), nullptr);
        // Sent before the listener runs; the bytes wait in the socket until the hand-over reads
        // them.
        pair.Send(c.frame);
        // Starts as the opposite of what is expected, so the check below passes only if the
        // listener has really stored its result.
        bool result = !c.result;
        // Release passes the acceptor and its chain to the hand-over, after which the pair's
        // destructor closes only the peer socket. The main thread must not use the chain from here
        // on.
        std::thread listener([&] { result = VynAssociation_TakeIncoming(pair.Release()); });
        // An accepted connection is kept open, so only the time limit ends this read, and 300 ms
        // keeps the wait short. A refused one may use up to 3 s, but the read ends as soon as the
        // other side closes.
        const std::string received = pair.ReceiveAll(c.result ? 300 : 3000);
        listener.join();
        EXPECT_EQ(result, c.result) << c.name;
        if (c.reply) {
            // Decode fails on surplus bytes, so this also proves that exactly one frame came back.
            // Its mask is read from the frame and needn't be known here.
            auto payload = VynFrame_Decode(reinterpret_cast<const uint8_t*>(received.data()), received.size());
            ASSERT_TRUE(payload.has_value()) << c.name;
            EXPECT_EQ(std::string(payload->begin(), payload->end()), c.reply) << c.name;
        } else {
            EXPECT_EQ(received, "") << c.name;
        }
        // Taking the entry removes it and shows what the connection did to it. A refused
        // connection leaves the association pending, without the candidate; only an accepted one
        // is stored under its candidate id.
        auto entry = VynPending_Take(association);
        EXPECT_EQ(entry.has_value(), c.pending) << c.name;
        if (entry)
            EXPECT_EQ(entry->find(candidate) != nullptr, c.result) << c.name;
    }
    // A null acceptor is answered with false.
    EXPECT_FALSE(VynAssociation_TakeIncoming(nullptr));
}

// A host candidate's connect procedure against the listener's hand-over of a pending association.
TEST(VynTakeIncoming, HostCandidateConnects)
{
    const auto association = *vaz::Uuid::parse(kAssociation);
    // Must come before the connection arrives, or the listener would answer 404.
    VynPending_Make(association);
    vyn_test::Listener listener;
    std::atomic<bool> handed{false};
    // Plays the listener's part on a second thread, since the connect below blocks until its reply
    // is there. The socket already listens, so it doesn't matter which side is first.
    std::thread server([&] {
        const int fd = listener.Accept();
        KytAcceptor* acceptor = KytAcceptor_New(0);
        KytAcceptor_SetSocket(acceptor, fd);
        // Without a chain there is nothing to hand over, so the descriptor and the acceptor are
        // released here; after a successful init the acceptor goes to the hand-over.
        if (!KytAcceptor_TcpInit(acceptor)) {
            close(fd);
            KytAcceptor_Free(acceptor);
            return;
        }
        handed = VynAssociation_TakeIncoming(acceptor);
    });
    VynCandidate candidate = Candidate("tcp://127.0.0.1:" + std::to_string(listener.port));
    kyt_event cancel = kyt_event_create(true, false);
    auto connection = VynCandidate_Connect(candidate, 2, 3000, cancel);
    // The thread is joined and the event closed before the first ASSERT, so an early return leaves
    // neither behind. After the join, the value of handed is final.
    server.join();
    kyt_event_close(cancel);
    ASSERT_TRUE(connection.has_value()) << static_cast<int>(connection.error().kind);
    EXPECT_EQ(candidate.state, VynCandidateState::Connected);
    EXPECT_TRUE(handed);
    EXPECT_NE(connection->bio, nullptr);
    // Both ends must agree: the listener has stored the connection under the id that the candidate
    // sent in its path. The take also removes the association, on which the second half relies.
    auto entry = VynPending_Take(association);
    ASSERT_TRUE(entry.has_value());
    EXPECT_NE(entry->find(candidate.id), nullptr);

    // The same against a listener of no pending association: the 404 ends the procedure with its status.
    vyn_test::Listener other;
    std::thread refusing([&] {
        const int fd = other.Accept();
        KytAcceptor* acceptor = KytAcceptor_New(0);
        KytAcceptor_SetSocket(acceptor, fd);
        if (KytAcceptor_TcpInit(acceptor))
            (void)VynAssociation_TakeIncoming(acceptor);
        else
            KytAcceptor_Free(acceptor);
    });
    // Carries the same two ids as the first candidate, but their association is no longer pending.
    VynCandidate refused = Candidate("tcp://127.0.0.1:" + std::to_string(other.port));
    // Runs without a cancel event, so only a reply, an error or the 3 s limit can end it.
    auto failed = VynCandidate_Connect(refused, 2, 3000, nullptr);
    refusing.join();
    ASSERT_FALSE(failed.has_value());
    // The 404 is a well-formed reply, so the failure is Response, with the HTTP status as its
    // value, and not Transport or Io. The candidate's state is Created afterwards, not Connected.
    EXPECT_EQ(failed.error().kind, RequestErrorKind::Response);
    EXPECT_EQ(failed.error().value, 404);
    EXPECT_EQ(refused.state, VynCandidateState::Created);
}

} // namespace
