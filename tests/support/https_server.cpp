/*
 * Makes a short-lived CA and server certificate with the openssl command, then runs a Python HTTPS
 * server as a child. The constructor needs the certificates before the fork, and afterwards reads
 * the port from the first line the child prints into a pipe. Without that line port_ stays 0 and
 * ok() is false. Served files, records and the request log are exchanged through the temporary
 * folder, not through requests.
 */
#include "support/https_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kyt_test {

int RunShell(const std::string& command)
{
    int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code. WEXITSTATUS is meaningful only after a
    // normal exit, so a shell ended by a signal is reported as -1.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool MakeTestServerPki(const std::string& d)
{
    if (!WriteFileText(d + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n"))
        return false;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    // Each step uses the output of the one before: the self-signed CA, the server's key and
    // request, then the certificate signed with the CA key. The || chain stops at the first
    // failure, and -nodes leaves the keys unencrypted so that nothing asks for a passphrase.
    if (RunShell("cd '" + d + "' && openssl req -x509" + ec +
                 " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kyt Test HTTPS CA'"
                 " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
                 quiet) != 0 ||
        RunShell("cd '" + d + "' && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
                 quiet) != 0 ||
        RunShell("cd '" + d +
                 "' && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                 " -out server.pem -days 2 -extfile ext.cnf" +
                 quiet) != 0)
        return false;
    return true;
}

HttpsServer::HttpsServer(const std::string& sourceDir)
{
    if (!dir_.ok())
        return;
    const std::string d = dir_.path();
    if (!MakeTestServerPki(d))
        return;
    caPem_ = ReadFileText(d + "/ca.pem");
    RunShell("mkdir -p '" + d + "/files' '" + d + "/records'");

    int out[2];
    if (pipe(out) != 0)
        return;
    const std::string script = sourceDir + "/tests/support/https_server.py";
    const std::string cert = d + "/server.pem", key = d + "/server.key";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), d.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, a child that exits without printing gives end of file at
    // once instead of a 30-second wait.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may arrive in pieces, such as "43" and then "210\n", so reading goes on until the
    // newline.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1) {
        char buffer[64];
        ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    // atoi stops at the newline and gives 0 for an empty line. pid_ is set even then, so the
    // destructor still ends the child.
    port_ = std::atoi(line.c_str());
}

HttpsServer::~HttpsServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string HttpsServer::Url(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

bool HttpsServer::PutFile(const std::string& name, const std::string& content) const
{
    return WriteFileText(dir_.Path("files/" + name), content);
}

bool HttpsServer::PutRecord(const std::string& name, const std::string& content) const
{
    return WriteFileText(dir_.Path("records/" + name), content);
}

std::string HttpsServer::ReadRecord(const std::string& name) const
{
    return ReadFileText(dir_.Path("records/" + name));
}

std::string HttpsServer::Requests() const
{
    return ReadFileText(dir_.Path("requests.log"));
}

} // namespace kyt_test
