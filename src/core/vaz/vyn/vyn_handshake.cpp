/*
 * Opens a candidate connection by exchanging a request and a reply, and answers such requests when
 * they reach a local listener. Going out, VynCandidate_Connect and VynCandidate_Accept share
 * OnCandidate, which opens the connection, writes the text from RequestText as one frame and hands
 * the reply frame to VynReply_Read; on WebSocket transports the path alone is the request. Coming
 * in, VynAssociation_TakeIncoming reads one frame, parses it with VynIncomingRequest_Read and
 * stores the connection under its association. Both readers check UTF-8 first and then use string
 * views into the frame, so that buffer must outlive the parsing.
 */
#include "core/vaz/vyn/vyn_handshake.h"

#include "core/vaz/vyn/vyn_connector.h"
#include "core/vaz/vyn/vyn_frame.h"
#include "rtc/acceptor.h"
#include "rtc/bio.h"

#include <cerrno>
#include <memory>

namespace {

// The value gives detail to the kinds that have some: an errno value for Io and the HTTP status
// for Response. Elsewhere it stays 0.
RequestError Error(RequestErrorKind kind, long value = 0) { return RequestError{kind, value}; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. NUL bytes are valid characters.
bool IsUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t code;
        // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms, so
        // length 2 needs no range check later.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Since i is below text.size() here, the subtraction cannot wrap, and a sequence cut off
        // by the end of the text is refused before its bytes are read.
        if (text.size() - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 to
            // 0x20AC, which is at least 0x800 and so a proper three-byte form.
            code = (code << 6) | (next & 0x3F);
        }
        // The lead byte alone cannot settle these cases: E0 80 80 would be an overlong zero, ED A0
        // 80 is the surrogate 0xD800, and F4 90 80 80 gives 0x110000, just past the last code
        // point.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Counts code points by skipping continuation bytes (10xxxxxx), which is only right for text that
// has passed IsUtf8.
size_t CharacterCount(std::string_view text)
{
    size_t count = 0;
    for (char c : text)
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 32-bit decimal number: digits only, no sign, no blanks.
std::optional<uint32_t> ParseU32(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        // The limit is tested after every digit, so the value before this step is at most
        // UINT32_MAX and the 64-bit product cannot overflow, however long the text is.
        // "4294967296" fails at its last digit; leading zeros are accepted, so "002" gives 2.
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// "Vyn-Version": Version when missing or different, Value when it is no number.
std::optional<RequestError> CheckVersion(const std::vector<std::string_view>& lines, uint32_t expected)
{
    const auto header = VynHttp_FindHeader(lines, "Vyn-Version");
    if (!header)
        return Error(RequestErrorKind::Version);
    const auto version = ParseU32(*header);
    if (!version)
        return Error(RequestErrorKind::Value);
    if (*version != expected)
        return Error(RequestErrorKind::Version);
    return std::nullopt;
}

// The prefix must end in a slash, as nothing is put between it and the association id.
std::string IdPath(const char* prefix, const VynCandidate& candidate)
{
    return std::string(prefix) + candidate.association_id.to_string() + "/" + candidate.id.to_string();
}

std::string RequestText(const VynCandidate& candidate, uint32_t version, bool accept)
{
    const std::string host = candidate.url.host;
    const std::string versionText = std::to_string(version);
    std::string text;
    // Version 1 keeps the path at "/" and says what it wants in headers. Its accept request names
    // no association, because the reply brings that id; other versions put both ids in the path.
    if (version == 1) {
        text = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: Keep-Alive\r\n";
        if (accept) {
            text += "Vyn-Method: Accept\r\n";
        } else {
            text += "Vyn-Method: Connect\r\nVyn-Association: " + candidate.association_id.to_string() + "\r\n";
        }
        text += "Vyn-Version: " + versionText + "\r\n\r\n";
        return text;
    }
    text = "GET " + IdPath(accept ? "/vyn/accept/" : "/vyn/connect/", candidate) + " HTTP/1.1\r\n";
    text += "Host: " + host + "\r\nConnection: Keep-Alive\r\nVyn-Version: " + versionText + "\r\n\r\n";
    return text;
}

bool WriteFrameText(KytBio* chain, const std::string& text)
{
    std::vector<uint8_t> payload(text.begin(), text.end());
    std::vector<uint8_t> frame;
    // The whole frame is built in memory before anything is written, so a text that cannot be
    // framed leaves the chain untouched.
    if (!VynFrame_Append(payload, frame))
        return false;
    return VynBio_WriteAll(chain, frame.data(), frame.size());
}

// The instance named by a version-1 accept reply, as the candidate's new host: only a bare host is taken.
void TakeInstanceHost(VynCandidate& candidate, const std::string& instance)
{
    // The name is parsed behind the candidate's own scheme, so it goes through the same rules as a
    // full URL. "edge7" replaces the host, while "edge7/x" is ignored because of its slash. A
    // refused name is no error: the candidate keeps its old host and the accept still succeeds.
    const auto parsed = VynUrl_Parse(candidate.url.scheme + "://" + instance);
    if (!parsed || parsed->host.empty() || parsed->port || parsed->path != "/" || parsed->query ||
        instance.find_first_of("/?#@\\ ") != std::string::npos)
        return;
    candidate.url.host = parsed->host;
}

// Shared body of connect and accept. The candidate's state is changed only after the last step
// that can fail, so an error leaves it as it was. The connection is a local until it is returned,
// which means every early return also gives up whatever was opened.
pki::Result<VynConnection, RequestError> OnCandidate(VynCandidate& candidate, uint32_t version, uint32_t timeoutMs,
                                                     kyt_event cancel, bool accept)
{
    auto url = VynUrl_Parse(VynCandidate_UrlText(candidate));
    if (!url)
        return pki::Err{Error(RequestErrorKind::Argument)};
    VynConnection connection;
    connection.url = std::move(url);
    const VynCandidateState done = accept ? VynCandidateState::Accepted : VynCandidateState::Connected;
    if (candidate.transport == VynTransport::Ws || candidate.transport == VynTransport::Wss) {
        // The path has to be set before the open, because on these transports it carries the
        // request. No frame follows, and a successful open already counts as the answer.
        connection.ws_path = accept ? VynHandshake_AcceptPath(candidate) : VynHandshake_ConnectPath(candidate);
        auto opened = VynConnection_Open(connection, timeoutMs, cancel);
        if (!opened)
            return pki::Err{opened.error()};
        candidate.state = done;
        return connection;
    }
    auto opened = VynConnection_Open(connection, timeoutMs, cancel);
    if (!opened)
        return pki::Err{opened.error()};
    if (!WriteFrameText(connection.bio.get(), RequestText(candidate, version, accept)))
        return pki::Err{Error(RequestErrorKind::Transport)};
    // The full timeoutMs is passed again, not what the open left of it, so the two steps together
    // may take longer than one time-out.
    auto payload = VynFrame_Read(connection.bio.get(), timeoutMs, cancel);
    if (!payload)
        return pki::Err{payload.error()};
    auto reply = VynReply_Read(payload->data(), payload->size(), version, accept);
    if (!reply)
        return pki::Err{reply.error()};
    // Only 200 is success; 202, for example, ends as a Response error carrying 202.
    if (reply->status != 200)
        return pki::Err{Error(RequestErrorKind::Response, reply->status)};
    if (accept && version == 1) {
        // The association holds a value here because VynReply_Read fails a version-1 accept reply
        // without a valid id. Later requests built from this candidate then use the new id and
        // host.
        candidate.association_id = *reply->association;
        TakeInstanceHost(candidate, reply->instance);
    }
    candidate.state = done;
    return connection;
}

// Lets a unique_ptr free the acceptor on every way out of VynAssociation_TakeIncoming.
struct AcceptorDeleter {
    void operator()(KytAcceptor* acceptor) const { KytAcceptor_Free(acceptor); }
};

// Closes the event at the end of its scope, so the early returns need no clean-up of their own.
struct EventCloser {
    void operator()(KytEvent* event) const { kyt_event_close(event); }
};

} // namespace

std::string VynHandshake_ConnectRequest(const VynCandidate& candidate, uint32_t version)
{
    return RequestText(candidate, version, false);
}

std::string VynHandshake_AcceptRequest(const VynCandidate& candidate, uint32_t version)
{
    return RequestText(candidate, version, true);
}

std::string VynHandshake_ConnectPath(const VynCandidate& candidate) { return IdPath("/vyn/connect/", candidate); }

std::string VynHandshake_AcceptPath(const VynCandidate& candidate) { return IdPath("/vyn/accept/", candidate); }

// Returns string literals that the caller must not free. The result is never null, which
// VynReply_Write relies on when it joins the phrase into its text.
const char* VynHttp_ReasonPhrase(uint16_t status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version not supported";
    default: return "Unexpected reason";
    }
}

std::optional<VynHttpMethod> VynHttp_MethodFromName(std::string_view name)
{
    static constexpr std::pair<std::string_view, VynHttpMethod> kMethods[] = {
        {"GET", VynHttpMethod::Get},         {"HEAD", VynHttpMethod::Head},       {"POST", VynHttpMethod::Post},
        {"PUT", VynHttpMethod::Put},         {"DELETE", VynHttpMethod::Delete},   {"CONNECT", VynHttpMethod::Connect},
        {"OPTIONS", VynHttpMethod::Options}, {"TRACE", VynHttpMethod::Trace},     {"PATCH", VynHttpMethod::Patch},
    };
    // The comparison is exact, so "get" finds nothing and the request reader refuses the line.
    for (const auto& [text, method] : kMethods)
        if (text == name)
            return method;
    return std::nullopt;
}

// The result has at least one element, even for empty text, so callers may use front() without a
// check. "a\r\n\r\n" gives "a" and two empty lines. The views point into the given text and are
// valid only as long as it is.
std::vector<std::string_view> VynHttp_SplitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        // After a final LF this equals text.size(), which substr accepts and answers with an empty
        // last line.
        start = end + 1;
    }
    return lines;
}

std::optional<std::pair<std::string_view, std::string_view>> VynHttp_SplitHeaderLine(std::string_view line)
{
    // The blank belongs to the separator, so "Host:a" is no header line. Only the first separator
    // counts: "Host: a: b" gives "Host" and "a: b".
    const size_t at = line.find(": ");
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::make_pair(line.substr(0, at), line.substr(at + 2));
}

std::optional<std::string_view> VynHttp_FindHeader(const std::vector<std::string_view>& lines, std::string_view name)
{
    // Index 0 is the request or status line and is passed over. Blank lines do not match and do
    // not stop the search.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto header = VynHttp_SplitHeaderLine(lines[i]);
        if (header && header->first == name)
            return header->second;
    }
    return std::nullopt;
}

pki::Result<VynReply, RequestError> VynReply_Read(const uint8_t* data, size_t size, uint32_t version, bool accept)
{
    // A null pointer is read as empty text, which then fails the status line test with EINVAL.
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    if (!IsUtf8(text))
        return pki::Err{Error(RequestErrorKind::Io, EILSEQ)};
    const auto lines = VynHttp_SplitLines(text);
    const std::string_view status = lines.front();
    // Fifteen characters is the length of "HTTP/1.1 200 OK". As a character takes at least one
    // byte, the count also keeps the fixed indexes up to 12 inside the line. It must therefore
    // stay first in the chain of conditions.
    const bool statusLine = CharacterCount(status) >= 15 && status.substr(0, 5) == "HTTP/" && status[5] == '1' &&
                            status[6] == '.' && IsDigit(status[7]) && status[8] == ' ' && IsDigit(status[9]) &&
                            IsDigit(status[10]) && IsDigit(status[11]) && status[12] == ' ';
    if (!statusLine)
        return pki::Err{Error(RequestErrorKind::Io, EINVAL)};
    // Checked before the status is used, so a reply with a wrong version gives Version even when
    // its status is an error too.
    if (auto error = CheckVersion(lines, version))
        return pki::Err{*error};
    VynReply reply;
    reply.version = version;
    // The three characters are known to be digits: "404" gives 4 * 100 + 0 * 10 + 4. The largest
    // result, 999, fits 16 bits.
    reply.status = static_cast<uint16_t>((status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0'));
    if (version == 1 && accept) {
        const auto association = VynHttp_FindHeader(lines, "Vyn-Association");
        const auto instance = VynHttp_FindHeader(lines, "Vyn-Instance");
        const auto id = association ? vaz::Uuid::parse(*association) : std::nullopt;
        // A missing header and an id that does not parse both give Value. OnCandidate depends on
        // this check when it reads the association.
        if (!id || !instance)
            return pki::Err{Error(RequestErrorKind::Value)};
        reply.association = *id;
        reply.instance = std::string(*instance);
    }
    return reply;
}

pki::Result<std::string, RequestError> VynReply_Write(uint16_t status, uint32_t version)
{
    if (version == 1)
        return pki::Err{Error(RequestErrorKind::NotImplemented)};
    return "HTTP/1.1 " + std::to_string(status) + " " + VynHttp_ReasonPhrase(status) + "\r\nVyn-Version: " +
           std::to_string(version) + "\r\n\r\n";
}

pki::Result<VynIncomingRequest, RequestError> VynIncomingRequest_Read(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), data ? size : 0);
    if (!IsUtf8(text))
        return pki::Err{Error(RequestErrorKind::Io, EILSEQ)};
    if (text.empty())
        return pki::Err{Error(RequestErrorKind::Payload)};
    const auto lines = VynHttp_SplitLines(text);

    // Runs of blanks count as one separator, so "GET  /x HTTP/1.1" with two blanks still has three
    // parts.
    std::vector<std::string_view> parts;
    const std::string_view requestLine = lines.front();
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
    while (i < requestLine.size()) {
        while (i < requestLine.size() && isSpace(requestLine[i]))
            ++i;
        const size_t start = i;
        while (i < requestLine.size() && !isSpace(requestLine[i]))
            ++i;
        if (i > start)
            parts.push_back(requestLine.substr(start, i - start));
    }
    if (parts.size() != 3)
        return pki::Err{Error(RequestErrorKind::Payload)};
    const auto method = VynHttp_MethodFromName(parts[0]);
    if (!method)
        return pki::Err{Error(RequestErrorKind::Payload)};
    if (*method != VynHttpMethod::Get && parts[2] != "HTTP/1.1")
        return pki::Err{Error(RequestErrorKind::Payload)};
    if (auto error = CheckVersion(lines, 2))
        return pki::Err{*error};

    std::string_view path = parts[1];
    // Compared before any slash is trimmed, so a path starting with two slashes is refused. The
    // length 13 must follow the prefix if that changes.
    if (path.substr(0, 13) != "/vyn/connect/")
        return pki::Err{Error(RequestErrorKind::Payload)};
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // Once trimmed, "/vyn/connect/A/C/" splits into "vyn", "connect", "A" and "C", which puts the
    // ids at indexes 2 and 3. A doubled slash between the ids adds an empty piece, and the count
    // of five is refused.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (pieces.size() != 4)
        return pki::Err{Error(RequestErrorKind::Payload)};
    const auto association = vaz::Uuid::parse(pieces[2]);
    const auto candidate = vaz::Uuid::parse(pieces[3]);
    if (!association || !candidate)
        return pki::Err{Error(RequestErrorKind::Payload)};
    const auto host = VynHttp_FindHeader(lines, "Host");
    if (!host)
        return pki::Err{Error(RequestErrorKind::Payload)};

    VynIncomingRequest request;
    // Copied into a string because the header view points into the caller's buffer.
    request.host = std::string(*host);
    request.version = 2;
    request.association = *association;
    request.candidate = *candidate;
    return request;
}

pki::Result<VynConnection, RequestError> VynCandidate_Connect(VynCandidate& candidate, uint32_t version,
                                                              uint32_t timeout_ms, kyt_event cancel)
{
    return OnCandidate(candidate, version, timeout_ms, cancel, false);
}

pki::Result<VynConnection, RequestError> VynCandidate_Accept(VynCandidate& candidate, uint32_t version,
                                                             uint32_t timeout_ms, kyt_event cancel)
{
    return OnCandidate(candidate, version, timeout_ms, cancel, true);
}

// Takes ownership at once, so the acceptor is freed on every return. The result is true only when
// the connection has been stored.
bool VynAssociation_TakeIncoming(KytAcceptor* acceptor)
{
    std::unique_ptr<KytAcceptor, AcceptorDeleter> owned(acceptor);
    if (!owned)
        return false;
    VynConnection connection;
    // The chain has to be fetched before the acceptor is cleared and freed. From here
    // connection.bio owns it, and a return that has not stored it gives it up.
    connection.bio.reset(KytAcceptor_GetBio(owned.get()));
    KytAcceptor_Clear(owned.get());
    owned.reset();
    if (!connection.bio)
        return false;

    // VynFrame_Read wants a cancel event, but nothing can cancel this wait. This one is not set
    // anywhere here, so only the time-out ends a silent peer's turn.
    std::unique_ptr<KytEvent, EventCloser> never(kyt_event_create(true, false));
    if (!never)
        return false;
    auto payload = VynFrame_Read(connection.bio.get(), VYN_INCOMING_TIMEOUT_MS, never.get());
    if (!payload)
        return false;
    auto request = VynIncomingRequest_Read(payload->data(), payload->size());
    if (!request)
        return false;

    bool found = false;
    // Two flags are needed because a false result has two meanings: the association is not
    // pending, or it is and the reply could not be written. Only the first may be answered with
    // 404.
    const bool stored = VynPending_WithEntry(request->association, [&](VynConnectionMap& entry) {
        found = true;
        auto reply = VynReply_Write(200, 2);
        if (!reply || !WriteFrameText(connection.bio.get(), *reply))
            return false;
        // The 200 must be written before this line, since the connection is given away here and
        // its chain can no longer be used for a reply.
        entry.insert(request->candidate, std::move(connection));
        return true;
    });
    // The callback did not run, so the connection still has its chain. Whether the 404 gets
    // through makes no difference to the result, which is false either way.
    if (!found) {
        auto reply = VynReply_Write(404, 2);
        if (reply)
            (void)WriteFrameText(connection.bio.get(), *reply);
    }
    return stored;
}
