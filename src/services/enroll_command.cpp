/*
 * Parses the options of the enroll command, settles on one credential and asks the unattended
 * service to enrol the machine with it. The loop in KytEnroll_Process only collects values;
 * Prepare then chooses between token, token id and token file and checks the lengths, so a value
 * that can't be sent never reaches the service. After that the service is obtained, connected,
 * asked and released, in that order. Messages go through Output, which is silent without print;
 * the time-out is the one setting kept between calls.
 */
#include "services/enroll_command.h"

#include "services/ipc_channel.h"
#include "services/service_control.h"
#include "services/service_control_msg.h"
#include "utils/file.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::atomic<int32_t> gEnrollTimeoutMs{service_control::KYT_SERVICE_ENROLL_TIMEOUT_MS};

struct Output {
    bool print;

    void Out(const char* format, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (!print)
            return;
        va_list args;
        va_start(args, format);
        std::vfprintf(stdout, format, args);
        va_end(args);
        std::fflush(stdout);
    }
    void Err(const char* format, ...) const __attribute__((format(printf, 2, 3)))
    {
        if (!print)
            return;
        // Flushed first so that earlier standard output doesn't appear after the message when both
        // go to one terminal.
        std::fflush(stdout);
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fflush(stderr);
    }
    // The usage, to standard output when asked for and to standard error after a mistake.
    void Usage(bool asked) const
    {
        FILE* to = asked ? stdout : stderr;
        if (!print)
            return;
        std::fflush(stdout);
        std::fprintf(to, "Usage:\t DrexKyt enroll [options]\n");
        std::fprintf(to, "\t Machine enrollment requires a token, a token-id and a vaz-url or a file containing the "
                         "full token.\n");
        std::fprintf(to, "options:\n");
        std::fprintf(to, "\t%-15s\t\t\t%s\n", "--token <TOKEN>", "Token value");
        std::fprintf(to, "\t%-15s\t\t%s\n", "--token-id <TOKEN_ID>", "Token id");
        std::fprintf(to, "\t%-15s\t%s\n", "--token-file <TOKEN_FILE>", "File path containing the token value");
        std::fprintf(to, "\t%-15s\t\t%s\n", "--vaz-url <VAZ_URL>", "Vaz URL where we want the machine to be enrolled");
        std::fprintf(to, "\t%-15s\t\t\t%s\n", "--help", "Print help.");
        std::fprintf(to, "\n");
        std::fflush(to);
    }
};

// An option given with an empty value differs from one not given: --token "" fills token, which
// then wins over the others.
struct Options {
    std::optional<std::string> token;
    std::optional<std::string> tokenId;
    std::optional<std::string> tokenFile;
    std::optional<std::string> brokerUrl;
};

// A value refused for its field: a message, and true.
bool TooLong(const Output& out, const char* what, const std::string& value, size_t field)
{
    // The limit itself still fits: a token of 1024 bytes passes, one of 1025 is refused.
    if (value.size() <= field)
        return false;
    out.Err("The %s is longer than %zu bytes and can't be sent.\n", what, field);
    return true;
}

// What the options ask the service for: a token (possibly read from its file) or a token id, with the URL.
struct Request {
    bool byId = false;
    std::string value;
};

// The request of the options, checked before anything is sent: nullopt with *refused false when the options
// name none, nullopt with *refused true (and a message) when a value can't be sent.
std::optional<Request> Prepare(const Output& out, const Options& o, bool* refused)
{
    *refused = true;
    // The URL is checked first because it goes along with either kind of request, by token or by
    // id.
    if (o.brokerUrl && TooLong(out, "vaz-url", *o.brokerUrl, KYT_IPC_TEXT_128))
        return std::nullopt;
    if (o.token) {
        if (TooLong(out, "token", *o.token, KYT_IPC_TOKEN_SIZE))
            return std::nullopt;
        return Request{false, *o.token};
    }
    // An id without a URL isn't refused but passed over, so a token file given with it is used;
    // with no file the options count as naming nothing.
    if (o.tokenId && o.brokerUrl) {
        if (TooLong(out, "token id", *o.tokenId, KYT_IPC_TEXT_64))
            return std::nullopt;
        return Request{true, *o.tokenId};
    }
    if (o.tokenFile) {
        size_t size = 0;
        uint8_t* data = KytFile_Load(o.tokenFile->c_str(), &size, 0);
        if (!data) {
            out.Err("The token file \"%s\" can't be read.\n", o.tokenFile->c_str());
            return std::nullopt;
        }
        // The content is taken as it is: a line break at the end of the file stays part of the
        // token and counts towards its length.
        std::string token(reinterpret_cast<const char*>(data), size);
        std::free(data);
        // The token travels on as a C string, so a NUL inside would cut it short without notice.
        if (token.find('\0') != std::string::npos) {
            out.Err("The token file \"%s\" holds a NUL byte.\n", o.tokenFile->c_str());
            return std::nullopt;
        }
        if (TooLong(out, "token", token, KYT_IPC_TOKEN_SIZE))
            return std::nullopt;
        return Request{false, std::move(token)};
    }
    *refused = false;
    return std::nullopt;
}

} // namespace

void KytEnroll_SetRequestTimeout(int32_t ms)
{
    gEnrollTimeoutMs = ms > 0 ? ms : service_control::KYT_SERVICE_ENROLL_TIMEOUT_MS;
}

int KytEnroll_Process(bool print, int argc, const char* const* argv)
{
    const Output out{print};
    Options options;
    for (int i = 2; argv && i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || std::strncmp(arg, "--", 2) != 0) {
            out.Err("Invalid command line.\n");
            out.Usage(false);
            return KYT_ENROLL_RESULT_USAGE;
        }
        const std::string_view option(arg);
        // Help ends the parsing at once: nothing is enrolled, even with a token earlier on the
        // line, but a mistake before it is reported first.
        if (option == "--help" || option == "--?") {
            out.Usage(true);
            return KYT_ENROLL_RESULT_DONE;
        }
        std::optional<std::string>* slot = nullptr;
        const char* name = nullptr;
        if (option == "--token") {
            slot = &options.token;
            name = "token";
        } else if (option == "--token-file") {
            slot = &options.tokenFile;
            name = "token-file";
        } else if (option == "--token-id") {
            slot = &options.tokenId;
            name = "token-id";
        } else if (option == "--vaz-url") {
            slot = &options.brokerUrl;
            name = "vaz-url";
        } else {
            // Only this word is skipped. In "--other x" the x then comes up as an option of its
            // own and, without dashes, ends the command as a mistake.
            continue; // ignored
        }
        // The word after an option is its value whatever it looks like: "--token --help" gives the
        // token "--help" and prints no usage.
        if (i + 1 >= argc || !argv[i + 1]) {
            out.Err("the '%s' argument is missing\n", name);
            return KYT_ENROLL_RESULT_USAGE;
        }
        *slot = argv[++i];
    }

    bool refused = false;
    const std::optional<Request> request = Prepare(out, options, &refused);
    if (!request && !refused) {
        out.Err("Invalid command line. No enrollment has to be processed.\n");
        out.Usage(false);
        return KYT_ENROLL_RESULT_USAGE;
    }
    if (!request) { // a value that can't be sent: nothing reaches the service
        out.Err("Machine enrollment failed. See service logs for more details.\n");
        return KYT_ENROLL_RESULT_FAILED;
    }

    KytService* service = KytService_Get();
    if (!service) {
        out.Err("The unattended service can't be reached.\n");
        return KYT_ENROLL_RESULT_FAILED;
    }
    KytService_SetRequestTimeouts(service, 0, gEnrollTimeoutMs);
    int result = KYT_ENROLL_RESULT_FAILED;
    const char* url = options.brokerUrl ? options.brokerUrl->c_str() : nullptr;
    if (KytService_Connect(service) != 1) {
        out.Err("The unattended service can't be reached.\n");
    } else if ((request->byId ? KytService_EnrollMachineWithId(service, request->value.c_str(), url)
                              : KytService_EnrollMachineWithToken(service, request->value.c_str(), url)) !=
               KYT_SERVICE_REGISTRATION_SUCCESS) {
        out.Err("Machine enrollment failed. See service logs for more details.\n");
    } else {
        result = KYT_ENROLL_RESULT_DONE;
    }
    // Gives back what KytService_Get handed out, on the failed paths too, which is why the
    // branches above set result instead of returning.
    KytService_Release();
    return result;
}
