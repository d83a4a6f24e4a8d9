#include "private_bus.h"

#include "platform/linux/service_manager.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace std::chrono_literals;

namespace kyt_test {

namespace {
constexpr auto kWait = 20s;
}

bool Child::Start(const std::vector<std::string>& args)
{
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of programs executed later. The copies dup2 makes lose
    // the flag, so they survive execv as descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The kernel kills the child when the thread that forked it ends, even by a crash, so no
        // daemon is left behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return pid_ > 0;
}

std::string Child::ReadLine()
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (true) {
        // One read may bring several lines or part of one. What follows the newline stays in the
        // buffer for the next call: "a\nb" gives "a" and keeps "b".
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char chunk[256];
        const ssize_t n = read(out_, chunk, sizeof(chunk));
        if (n <= 0)
            return {};
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool Child::WriteLine(const std::string& line)
{
    const std::string text = line + "\n";
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void Child::Stop()
{
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    in_ = out_ = -1;
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A successful waitpid also reaps the child, so SIGKILL and the blocking wait are needed only
    // when SIGTERM had no effect in time.
    const bool ended = WaitUntil([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

PrivateBus::PrivateBus(bool withSystemd)
{
    if (!dir_.ok())
        return;
    std::ofstream(dir_.Path("bus.conf"))
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_.path()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!daemon_.Start(
            {"/usr/bin/dbus-daemon", "--config-file=" + dir_.Path("bus.conf"), "--print-address=1", "--nofork"}))
        return;
    address_ = daemon_.ReadLine();
    if (address_.empty())
        return;
    KytServiceManager_SetBusAddress(address_.c_str());
    if (withSystemd) {
        if (!fake_.Start({"/usr/bin/python3", KYT_SOURCE_DIR "/tests/platform_linux/fake_systemd.py", address_}) ||
            fake_.ReadLine() != "ready")
            return;
    }
    ok_ = true;
}

PrivateBus::~PrivateBus()
{
    KytServiceManager_SetBusAddress(nullptr);
    fake_.Stop();
    daemon_.Stop();
}

std::string PrivateBus::Command(const std::string& line)
{
    return fake_.WriteLine(line) ? fake_.ReadLine() : std::string();
}

} // namespace kyt_test
