// A local HTTPS server for the HTTP client tests: Python's http.server with ssl (tests/support/https_server.py),
// started as a child process on 127.0.0.1 with a server certificate for "localhost" and 127.0.0.1 issued by a test
// CA that openssl makes in the server's own temporary folder. The test hands the CA to the trust store it uses.
#pragma once

#include "support/temp_dir.h"

#include <sys/types.h>

#include <string>

namespace kyt_test {

class HttpsServer {
public:
    explicit HttpsServer(const std::string& sourceDir); // the repository root (KYT_SOURCE_DIR)
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;
    const std::string& caPem() const { return caPem_; } // the CA certificate, PEM
    const std::string& folder() const { return dir_.path(); }
    // Writes a file the server serves (files/<name>) or a record (records/<name>).
    bool PutFile(const std::string& name, const std::string& content) const;
    bool PutRecord(const std::string& name, const std::string& content) const;
    std::string ReadRecord(const std::string& name) const; // empty when missing
    std::string Requests() const;                          // the request log so far

private:
    TempDir dir_{"kyt_https"};
    pid_t pid_ = -1;
    int port_ = 0;
    std::string caPem_;
};

// Makes a test CA (ca.pem, ca.key) and a server certificate it issued for "localhost" and 127.0.0.1 (server.pem,
// server.key) in the folder with openssl; false when a step fails.
bool MakeTestServerPki(const std::string& folder);
// Runs a command through /bin/sh; its exit status (-1 when it could not run).
int RunShell(const std::string& command);
std::string ReadFileText(const std::string& path); // empty when missing
bool WriteFileText(const std::string& path, const std::string& text);

} // namespace kyt_test
