// What the updater's tests share: a stand-in package tool (a shell script that records its arguments and answers
// "-s" with a status text), a publisher key pair made with openssl, and packages signed with it.
#pragma once

#include "support/https_server.h"
#include "support/temp_dir.h"

#include <string>

namespace kyt_update_test {

// Writes the stand-in package tool at path. It appends "<arguments>" as one line to <path>.log, then exits with
// the code in <path>.code (0 when missing); with "-s" it first prints <path>.status when that exists. The code
// "kill" makes it end by SIGKILL, without an exit code.
bool WriteStandInInstaller(const std::string& path);

// openssl genpkey / pkey: key.pem and pub.pem in the folder.
bool MakePublisherKey(const std::string& folder);
// openssl dgst -sha256 -sign: the detached signature of the file into file.sig (or sigPath).
bool SignFile(const std::string& keyPem, const std::string& file, const std::string& sigPath);

} // namespace kyt_update_test
