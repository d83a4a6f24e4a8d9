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

struct Options {
    std::optional<std::string> token;
    std::optional<std::string> tokenId;
    std::optional<std::string> tokenFile;
    std::optional<std::string> brokerUrl;
};

// A value refused for its field: a message, and true.
bool TooLong(const Output& out, const char* what, const std::string& value, size_t field)
{
    if (value.size() <= field)
        return false;
    out.Err("The %s is longer than %zu bytes and can't be sent.\n", what, field);
    return true;
}

// The enrolment of the options: its result code, or nullopt when the options name none.
std::optional<int> Enroll(const Output& out, KytService* service, const Options& o)
{
    const char* url = o.brokerUrl ? o.brokerUrl->c_str() : nullptr;
    if (o.brokerUrl && TooLong(out, "vaz-url", *o.brokerUrl, KYT_IPC_TEXT_128))
        return KYT_SERVICE_REGISTRATION_FAILURE;
    if (o.token) {
        if (TooLong(out, "token", *o.token, KYT_IPC_TOKEN_SIZE))
            return KYT_SERVICE_REGISTRATION_FAILURE;
        return KytService_EnrollMachineWithToken(service, o.token->c_str(), url);
    }
    if (o.tokenId && o.brokerUrl) {
        if (TooLong(out, "token id", *o.tokenId, KYT_IPC_TEXT_64))
            return KYT_SERVICE_REGISTRATION_FAILURE;
        return KytService_EnrollMachineWithId(service, o.tokenId->c_str(), url);
    }
    if (o.tokenFile) {
        size_t size = 0;
        uint8_t* data = KytFile_Load(o.tokenFile->c_str(), &size, 0);
        if (!data) {
            out.Err("The token file \"%s\" can't be read.\n", o.tokenFile->c_str());
            return KYT_SERVICE_REGISTRATION_FAILURE;
        }
        const std::string token(reinterpret_cast<const char*>(data), size);
        std::free(data);
        if (token.find('\0') != std::string::npos) {
            out.Err("The token file \"%s\" holds a NUL byte.\n", o.tokenFile->c_str());
            return KYT_SERVICE_REGISTRATION_FAILURE;
        }
        if (TooLong(out, "token", token, KYT_IPC_TOKEN_SIZE))
            return KYT_SERVICE_REGISTRATION_FAILURE;
        return KytService_EnrollMachineWithToken(service, token.c_str(), url);
    }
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
            continue; // ignored
        }
        if (i + 1 >= argc || !argv[i + 1]) {
            out.Err("the '%s' argument is missing\n", name);
            return KYT_ENROLL_RESULT_USAGE;
        }
        *slot = argv[++i];
    }

    KytService* service = KytService_Get();
    if (!service) {
        out.Err("The unattended service can't be reached.\n");
        return KYT_ENROLL_RESULT_FAILED;
    }
    KytService_SetRequestTimeouts(service, 0, gEnrollTimeoutMs);
    int result = KYT_ENROLL_RESULT_FAILED;
    if (KytService_Connect(service) != 1) {
        out.Err("The unattended service can't be reached.\n");
    } else if (const std::optional<int> code = Enroll(out, service, options); !code) {
        out.Err("Invalid command line. No enrollment has to be processed.\n");
        out.Usage(false);
        result = KYT_ENROLL_RESULT_USAGE;
    } else if (*code != KYT_SERVICE_REGISTRATION_SUCCESS) {
        out.Err("Machine enrollment failed. See service logs for more details.\n");
    } else {
        result = KYT_ENROLL_RESULT_DONE;
    }
    KytService_Release();
    return result;
}
