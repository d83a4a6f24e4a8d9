/*
 * Runs the Python stack as a child process and talks to it over loopback HTTP. The constructor
 * prepares arguments and environment, forks, polls for the port file and takes the control port
 * and the CA path from it. Port lookups then use that parsed object, while each control request
 * opens a connection of its own. A pid_ above zero marks a child that still has to be ended and
 * reaped, which Stop() does before the folder is removed.
 */
#include "support/fake_services.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kyt_test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr int kControlTimeoutMs = 60000;

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With WNOHANG, waitpid returns 0 while the child runs. Once it has ended, this same call reaps
// it, so after a false answer the pid must not be signalled or waited for again.
bool ChildRunning(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Sends all of data; false on failure.
bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // send may take only part of the data, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FakeServices::FakeServices(const std::string& services, const std::string& sourceDir)
{
    if (!dir_.ok())
        return;
#ifdef KYT_SOURCE_DIR
    const std::string root = sourceDir.empty() ? std::string(KYT_SOURCE_DIR) : sourceDir;
#else
    const std::string root = sourceDir;
#endif
    const std::string portFile = dir_.Path("ports.json");
    const std::string logFile = dir_.Path("stack.log");

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> args = {"python3", "-m", "fakes.stack", "--folder", dir_.path(), "--port-file",
                                     portFile};
    if (!services.empty()) {
        args.push_back("--services");
        args.push_back(services);
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        // The 11 characters include the '=', so only these exact names match. Inherited values are
        // left out so that the PYTHONPATH added below is the only one and PYTHONHOME cannot
        // redirect the interpreter's library.
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0 && std::strncmp(*e, "PYTHONHOME=", 11) != 0)
            env.emplace_back(*e);
    }
    env.push_back("PYTHONPATH=" + root + "/tests/support");
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    // argv and envp point into the strings of args and env, so neither vector may change between
    // here and execve.
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0)
        return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would never come; a changed
        // parent pid reveals that case.
        if (getppid() != parent)
            _exit(127);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        // The copies made by dup2 do not inherit O_CLOEXEC, so stdout and stderr stay open across
        // execve while the original log descriptor closes.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execve("/usr/bin/python3", argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which must not run or be flushed twice.
        _exit(127);
    }
    close(log);
    if (pid_ < 0)
        return;

    bool ended = false;
    WaitUntil(
        [&] {
            // Looking at the child first lets a failed start end the wait at once instead of using
            // up the 60 seconds.
            if (!ChildRunning(pid_)) {
                ended = true;
                return true;
            }
            return access(portFile.c_str(), R_OK) == 0;
        },
        kStartTimeout, std::chrono::milliseconds(20));
    if (ended) {
        // ChildRunning has already reaped the child, so the pid is cleared to keep Stop() from
        // signalling a number the system may have given to another process.
        pid_ = -1;
        std::fprintf(stderr, "fake services: the stack ended before it listened:\n%s\n", Log().c_str());
        return;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which the object check
    // rejects. A time-out ends up here too, because a missing file reads as empty text.
    ports_ = nlohmann::json::parse(ReadWhole(portFile), nullptr, false);
    if (!ports_.is_object() || !ports_.contains("control") || !ports_["control"].is_number_integer()) {
        std::fprintf(stderr, "fake services: no port file within the time:\n%s\n", Log().c_str());
        Stop();
        return;
    }
    control_ = ports_["control"].get<int>();
    if (ports_.contains("ca") && ports_["ca"].is_string()) {
        caPath_ = ports_["ca"].get<std::string>();
        caPem_ = ReadWhole(caPath_);
    }
    // A missing CA also counts as a failed start, but the child then keeps running until the
    // destructor stops it.
    started_ = control_ > 0 && !caPem_.empty();
}

FakeServices::~FakeServices()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // current_test_info() is null outside a running test. The log has to be read here, since dir_
    // removes its folder after this body.
    if (pid_ > 0 && test && testing::Test::HasFailure())
        std::fprintf(stderr, "---- fake services log (%s) ----\n%s---- end of the fake services log ----\n",
                     dir_.path().c_str(), Log().c_str());
    Stop();
}

void FakeServices::Stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // The poll that sees the child gone has also reaped it, so only the SIGKILL path needs a
    // waitpid of its own.
    if (!WaitUntil([&] { return !ChildRunning(pid_); }, std::chrono::seconds(10), std::chrono::milliseconds(10))) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

int FakeServices::port(const std::string& service, const std::string& transport) const
{
    if (!ports_.is_object())
        return 0;
    auto s = ports_.find(service);
    if (s == ports_.end() || !s->is_object())
        return 0;
    auto t = s->find(transport);
    if (t == s->end() || !t->is_number_integer())
        return 0;
    return t->get<int>();
}

std::string FakeServices::Url(const std::string& service, const std::string& scheme, const std::string& host) const
{
    // The scheme doubles as the transport name in the port lookup, so an unknown one gives a URL
    // with port 0.
    return scheme + "://" + host + ":" + std::to_string(port(service, scheme)) + "/";
}

std::string FakeServices::Log() const
{
    return ReadWhole(dir_.Path("stack.log"));
}

nlohmann::json FakeServices::Reply::Json() const
{
    return nlohmann::json::parse(body, nullptr, false);
}

FakeServices::Reply FakeServices::Control(const std::string& method, const std::string& path,
                                          const std::string& jsonBody) const
{
    Reply reply;
    if (control_ <= 0)
        return reply;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(control_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return reply;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(control_) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(jsonBody.size()) + "\r\n\r\n" + jsonBody;
    std::string response;
    if (SendAll(fd, request)) {
        pollfd p{fd, POLLIN, 0};
        // The request asks for "Connection: close", so the end of the stream marks the end of the
        // reply and no length is parsed. The time limit applies to each wait for data, not to the
        // whole exchange.
        while (poll(&p, 1, kControlTimeoutMs) == 1) {
            char buffer[16384];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            response.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
    size_t space = response.find(' ');
    size_t end = response.find("\r\n\r\n");
    if (response.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || end == std::string::npos)
        return reply;
    // In "HTTP/1.1 200 OK" the space is at index 8, so atoi starts at index 9 and stops after 200.
    reply.status = std::atoi(response.c_str() + space + 1);
    reply.body = response.substr(end + 4);
    return reply;
}

bool FakeServices::Restart(const std::string& service, int downMs) const
{
    nlohmann::json body = {{"down_ms", downMs}};
    return Control("POST", "/" + service + "/restart", body.dump()).status == 200;
}

} // namespace kyt_test
