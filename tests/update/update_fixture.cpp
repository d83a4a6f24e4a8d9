/*
 * Prepares what the updater's tests run against by writing a shell script and by calling openssl
 * through the shell. The bool results let a test stop at a failed preparation. SignFile takes the
 * private key that MakePublisherKey leaves as key.pem.
 */
#include "update_fixture.h"

#include <sys/stat.h>

namespace kyt_update_test {

bool WriteStandInInstaller(const std::string& path)
{
    // The log line is written before the kill, so a run ended by a signal is still recorded. $0
    // places the side files next to the script.
    const std::string script = "#!/bin/sh\n"
                               "echo \"$*\" >> \"$0.log\"\n"
                               "if [ \"$1\" = \"-s\" ] && [ -f \"$0.status\" ]; then cat \"$0.status\"; fi\n"
                               "code=0\n"
                               "if [ -f \"$0.code\" ]; then code=$(cat \"$0.code\"); fi\n"
                               "if [ \"$code\" = kill ]; then kill -9 $$; fi\n"
                               "exit $code\n";
    return kyt_test::WriteFileText(path, script) && ::chmod(path.c_str(), 0700) == 0;
}

bool MakePublisherKey(const std::string& folder)
{
    return kyt_test::RunShell("cd '" + folder +
                              "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem "
                              "2>/dev/null && openssl pkey -in key.pem -pubout -out pub.pem 2>/dev/null") == 0;
}

bool SignFile(const std::string& keyPem, const std::string& file, const std::string& sigPath)
{
    return kyt_test::RunShell("openssl dgst -sha256 -sign '" + keyPem + "' -out '" + sigPath + "' '" + file + "'") ==
           0;
}

} // namespace kyt_update_test
