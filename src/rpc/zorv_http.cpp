#include "rpc/zorv_http.h"

#include "rpc/zorv_msg.h"
#include "utils/http.h"
#include "utils/log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

constexpr const char* TAG = "ZorvRpc";
constexpr const char* kMask = "********";

std::atomic<bool> gTrace{false};

int32_t Store(char** text, uint32_t* textLength, const void* bytes, size_t length)
{
    if (length > UINT32_MAX - 1 || (length && !bytes))
        return ZORV_RPC_ERROR_ARGUMENT;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy)
        return ZORV_RPC_ERROR_MEMORY;
    if (length)
        std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    std::free(*text);
    *text = copy;
    *textLength = static_cast<uint32_t>(length);
    return ZORV_RPC_SUCCESS;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    text.remove_prefix(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

bool IsCredentialField(std::string_view name)
{
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return EndsWithNoCase(name, "authorization") || EndsWithNoCase(name, "token");
}

// Masks the credential fields of a head whose lines end in LF (the request or status line first).
std::string Redact(std::string_view head)
{
    std::string out;
    out.reserve(head.size());
    bool first = true;
    bool masking = false; // the field being continued is a credential
    while (!head.empty()) {
        size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        std::string_view rest = end == std::string_view::npos ? std::string_view() : head.substr(end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (first || line.empty()) {
            masking = false;
            out.append(line);
        } else if (line.front() == ' ' || line.front() == '\t') {
            // A folded continuation line belongs to the field above.
            out.append(masking ? std::string_view(" ") : line);
            if (masking)
                out.append(kMask);
        } else {
            size_t colon = line.find(':');
            masking = colon != std::string_view::npos && IsCredentialField(line.substr(0, colon));
            if (masking) {
                out.append(line.substr(0, colon + 1));
                out.append(" ");
                out.append(kMask);
            } else {
                out.append(line);
            }
        }
        first = false;
        if (!rest.empty())
            out.push_back('\n');
    }
    return out;
}

std::string TraceTextOrEmpty(const char* message, size_t length)
{
    try {
        return ZorvHttp_TraceText(message, length);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

} // namespace

void ZorvHttpCall_Init(ZorvHttpCall* call)
{
    if (call)
        *call = ZorvHttpCall{};
}

int32_t ZorvHttpCall_SetReq(ZorvHttpCall* call, const void* bytes, size_t length)
{
    if (!call)
        return ZORV_RPC_ERROR_ARGUMENT;
    return Store(&call->request, &call->requestLength, bytes, length);
}

int32_t ZorvHttpCall_SetRsp(ZorvHttpCall* call, const void* bytes, size_t length)
{
    if (!call)
        return ZORV_RPC_ERROR_ARGUMENT;
    return Store(&call->response, &call->responseLength, bytes, length);
}

void ZorvHttpCall_Uninit(ZorvHttpCall* call)
{
    if (!call)
        return;
    std::free(call->request);
    std::free(call->response);
    *call = ZorvHttpCall{};
}

bool ZorvHttp_IsTraceEnabled()
{
    return gTrace.load(std::memory_order_relaxed);
}

void ZorvHttp_SetTraceEnabled(bool enabled)
{
    gTrace.store(enabled, std::memory_order_relaxed);
}

std::string ZorvHttp_TraceText(const char* message, size_t length)
{
    if (!message)
        return std::string();
    char* formatted = KytHttp_FormatString(message, length);
    if (!formatted)
        return std::string();
    std::string_view text(formatted);
    // The formatted head ends at the first empty line; the body follows unchanged.
    size_t headEnd = text.find("\n\n");
    std::string out;
    try {
        if (headEnd == std::string_view::npos) {
            out = Redact(text);
        } else {
            out = Redact(text.substr(0, headEnd + 1));
            out.append("\n");
            out.append(text.substr(headEnd + 2));
        }
    } catch (...) {
        std::free(formatted);
        throw;
    }
    std::free(formatted);
    return out;
}

void ZorvHttp_TraceRequest(uint32_t peerId, uint32_t callId, const char* message, size_t length)
{
    if (!ZorvHttp_IsTraceEnabled())
        return;
    std::string text = TraceTextOrEmpty(message, length);
    KYT_LOG_D(TAG, ">> Request (peerId: 0x%08X, callId: %d):\n%s", peerId, static_cast<int>(callId), text.c_str());
}

void ZorvHttp_TraceResponse(uint32_t peerId, uint32_t callId, const char* message, size_t length)
{
    if (!ZorvHttp_IsTraceEnabled())
        return;
    std::string text = TraceTextOrEmpty(message, length);
    KYT_LOG_D(TAG, "<< Response (peerId: 0x%08X, callId: %d):\n%s", peerId, static_cast<int>(callId), text.c_str());
}
