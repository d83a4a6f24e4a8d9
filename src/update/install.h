// The runs of the system's package tool, which installs and removes the product's package here (the updater's
// `UpdateInstaller` setting, "/usr/bin/dpkg" by default; anything that takes dpkg's "-i <file>", "-r <package>" and
// "-s <package>"), and the check every package passes before it is run: a detached signature of the publisher.
//
// The tool is started with its exact argument vector (no shell), standard input from /dev/null, and waited for
// without a time-limit. Its outcome: exit code 0 is success; the restart-required codes (3010, 1641) are success
// with a restart to come; any other code is InstallFailed with that code; a tool that ended without an exit code
// (a signal) or whose end could not be read has an unknown outcome, which is InstallFailed too.
//
// Verification: "<package>.sig" beside the package holds the publisher's signature of the whole file (SHA-256,
// RSA PKCS #1 v1.5 or ECDSA, as `openssl dgst -sha256 -sign` writes it), checked against the public key in the
// PEM file of the `UpdatePublisherKey` setting. A missing key, a missing or unreadable signature, or one that does
// not verify is Unverified.
#pragma once

#include "update/error.h"

#include <string>
#include <vector>

namespace kyt_update::install {

constexpr const char* PRODUCT_PACKAGE = "drexkyt"; // the product's name in the package tool's records
constexpr int RESTART_REQUIRED_CODES[] = {3010, 1641};
constexpr size_t SIGNATURE_LIMIT = 4096;

struct ProcessOutcome {
    bool started = false;
    int startError = 0; // errno when not started
    bool exited = false;
    int exitCode = 0;   // when exited
    int signal = 0;     // when ended by a signal
    bool waitFailed = false;
    std::string output; // standard output, when asked for (at most 1 MiB)
};

enum class ExitMeaning { Success, SuccessRestartRequired, Failed, Unknown };

// Runs the argument vector (program first) and waits for it; captureOutput collects its standard output, else
// it inherits the caller's.
ProcessOutcome Run(const std::vector<std::string>& argv, bool captureOutput);
ExitMeaning Classify(const ProcessOutcome& outcome);
// InstallFailed for a failed or unknown outcome, SubprocessFailed when it did not start; the log line
// "<what> finished with error code: <code>" is written for every outcome that has a code.
Status CheckOutcome(const ProcessOutcome& outcome, const char* what);

// installer -i <package path>
Status InstallPackage(const std::string& installer, const std::string& packagePath);
// installer -r <package name>
Status RemovePackage(const std::string& installer, const std::string& packageName);

struct InstalledProduct {
    std::string version; // the package's version text
};
// installer -s <package name>: NotInstalled unless it reports the package as installed ("Status: install ok
// installed"); SubprocessFailed when the tool cannot start.
Status FindInstalledProduct(const std::string& installer, const std::string& packageName, InstalledProduct* product);
// The "Version:" of dpkg's status text when its "Status:" says installed; false otherwise.
bool ParseStatusText(const std::string& text, std::string* version);

// The signature's bytes are given; ReadSignature reads a ".sig" file (at most SIGNATURE_LIMIT bytes).
Status VerifyPackage(const std::string& packagePath, const std::string& signature, const std::string& publisherKeyPath);
Status ReadSignature(const std::string& signaturePath, std::string* signature);

} // namespace kyt_update::install
