// A private dbus-daemon of the test's own with fake_systemd.py standing in for systemd on it; monitors made while it
// lives reach systemd there (KytServiceManager_SetBusAddress). Both children end with the object.
#pragma once

#include "support/temp_dir.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace kyt_test {

// A child process with its standard input and output on pipes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }
    bool Start(const std::vector<std::string>& args);
    // One line of the child's output, without its newline; empty when none came in time.
    std::string ReadLine();
    bool WriteLine(const std::string& line);
    void Stop();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class PrivateBus {
public:
    // withSystemd false: a bus on which no systemd runs.
    explicit PrivateBus(bool withSystemd = true);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    // One command to the stand-in (see fake_systemd.py); its answer line.
    std::string Command(const std::string& line);
    void StopDaemon() { daemon_.Stop(); }

private:
    TempDir dir_{"kyt_svcmon"};
    Child daemon_;
    Child fake_;
    std::string address_;
    bool ok_ = false;
};

} // namespace kyt_test
