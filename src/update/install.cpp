/*
 * Runs the system's package installer as a child process and checks a package's signature. Run
 * starts the program and records what happened, Classify sorts that record, and CheckOutcome turns
 * it into a Status for installing and removing. The query for an installed product uses Run with
 * captured output and parses the text instead. InstallPackage does no signature check itself, so
 * ReadSignature and VerifyPackage belong before it.
 */
#include "update/install.h"

#include "rtc/cert.h"
#include "rtc/crypto.h"
#include "utils/log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

// POSIX leaves this declaration to the program; Run passes it on so the child gets the same
// environment.
extern char** environ;

namespace kyt_update::install {
namespace {

constexpr const char* kTarget = "kyt_update::install";
constexpr size_t kOutputLimit = 1024 * 1024;

void Log(int level, const std::string& text)
{
    KytLogFacade_Log(level, kTarget, text);
}

// Ties the spawn actions to a scope, so each return in Run releases them. ok guards the
// destructor, because destroying an object whose init failed is undefined.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ok = false;
    FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions()
    {
        if (ok)
            posix_spawn_file_actions_destroy(&actions);
    }
};

// Reads the pipe to its end, keeping at most the limit.
void Drain(int fd, std::string& out)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            // Data past the limit is still read and dropped. If reading stopped here, the child
            // could block on a full pipe and not exit.
            if (out.size() < kOutputLimit)
                out.append(buffer, std::min(static_cast<size_t>(n), kOutputLimit - out.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

} // namespace

// Starts argv[0] directly, without a shell or a PATH search, so arguments need no quoting and the
// installer must be given as a path. The function blocks until the child ends. A failed start
// leaves started false with the error number in startError.
ProcessOutcome Run(const std::vector<std::string>& argv, bool captureOutput)
{
    ProcessOutcome outcome;
    if (argv.empty() || argv[0].empty()) {
        outcome.startError = ENOENT;
        return outcome;
    }
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn is
    // done.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; only the duplicate on its standard
    // output survives, since dup2 clears that flag.
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.startError = errno;
        return outcome;
    }
    FileActions fa;
    if (!fa.ok) {
        outcome.startError = ENOMEM;
        return outcome;
    }
    // An installer that asks a question reads end of file instead of waiting for input.
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (captureOutput)
        posix_spawn_file_actions_adddup2(&fa.actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is used and not errno.
    const int rc = ::posix_spawn(&pid, args[0], &fa.actions, nullptr, args.data(), environ);
    // The parent's copy of the write end has to go before Drain, or the read would not see the end
    // of the pipe.
    if (captureOutput)
        ::close(pipeFds[1]);
    if (rc != 0) {
        if (captureOutput)
            ::close(pipeFds[0]);
        outcome.startError = rc;
        return outcome;
    }
    outcome.started = true;
    if (captureOutput) {
        // Draining comes before waitpid: a child that fills the pipe would otherwise wait for a
        // reader while the parent waits for the child.
        Drain(pipeFds[0], outcome.output);
        ::close(pipeFds[0]);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        outcome.waitFailed = true;
        Log(KYT_LOG_FACADE_DEBUG, "waitpid failed (" + std::to_string(errno) + ")");
        return outcome;
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

// Unknown covers a child that did not start, could not be waited for or was ended by a signal.
// exitCode means something only when exited is true, hence this test first.
ExitMeaning Classify(const ProcessOutcome& outcome)
{
    if (!outcome.started || outcome.waitFailed || !outcome.exited)
        return ExitMeaning::Unknown;
    if (outcome.exitCode == 0)
        return ExitMeaning::Success;
    for (int code : RESTART_REQUIRED_CODES)
        if (outcome.exitCode == code)
            return ExitMeaning::SuccessRestartRequired;
    return ExitMeaning::Failed;
}

Status CheckOutcome(const ProcessOutcome& outcome, const char* what)
{
    if (!outcome.started)
        return MakeErrorWithCode(UpdateErrorKind::SubprocessFailed, outcome.startError);
    // Logged before the sorting, so the raw code is in the log for successes as well.
    if (outcome.exited)
        Log(KYT_LOG_FACADE_INFO, std::string(what) + " finished with error code: " + std::to_string(outcome.exitCode));
    switch (Classify(outcome)) {
    case ExitMeaning::Success:
        return std::nullopt;
    case ExitMeaning::SuccessRestartRequired:
        Log(KYT_LOG_FACADE_INFO, std::string(what) + " needs a restart of the system to complete");
        return std::nullopt;
    case ExitMeaning::Failed:
        return MakeErrorWithCode(UpdateErrorKind::InstallFailed, outcome.exitCode);
    case ExitMeaning::Unknown:
        break;
    }
    // A child ended by signal 9 has no exit code, so the reason goes into the text and Detail()
    // gives "Failed to install (the installer was ended by signal 9)".
    const std::string reason = outcome.signal ? "the installer was ended by signal " + std::to_string(outcome.signal)
                                              : std::string("the installer's exit code could not be read");
    Log(KYT_LOG_FACADE_WARN, std::string(what) + " outcome unknown: " + reason);
    return MakeError(UpdateErrorKind::InstallFailed, reason);
}

Status InstallPackage(const std::string& installer, const std::string& packagePath)
{
    return CheckOutcome(Run({installer, "-i", packagePath}, false), "install");
}

Status RemovePackage(const std::string& installer, const std::string& packageName)
{
    return CheckOutcome(Run({installer, "-r", packageName}, false), "uninstall");
}

// Reads "Field: value" lines in any order and needs both an installed status and a version.
// "Status: deinstall ok config-files", a removed package whose settings remain, counts as not
// installed. *version is untouched on false.
bool ParseStatusText(const std::string& text, std::string* version)
{
    std::istringstream in(text);
    std::string line;
    bool installed = false;
    std::string found;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // rfind with position 0 tests for a prefix, so an indented line such as " Version: 9" is
        // not taken for the field.
        if (line.rfind("Status:", 0) == 0) {
            installed = line.find("install ok installed") != std::string::npos;
        } else if (line.rfind("Version:", 0) == 0) {
            // 8 is the length of "Version:"; for "Version: 1.2" the loop moves start to 9 and
            // found becomes "1.2".
            size_t start = 8;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
                ++start;
            found = line.substr(start);
        }
    }
    if (!installed || found.empty())
        return false;
    *version = found;
    return true;
}

Status FindInstalledProduct(const std::string& installer, const std::string& packageName, InstalledProduct* product)
{
    const ProcessOutcome outcome = Run({installer, "-s", packageName}, true);
    if (!outcome.started)
        return MakeErrorWithCode(UpdateErrorKind::SubprocessFailed, outcome.startError);
    std::string version;
    // Only exit code 0 will do here; a restart-required code, a signal or unusable text all end as
    // NotInstalled.
    if (Classify(outcome) != ExitMeaning::Success || !ParseStatusText(outcome.output, &version))
        return MakeError(UpdateErrorKind::NotInstalled);
    product->version = version;
    return std::nullopt;
}

namespace {

bool ReadSmallFile(const std::string& path, size_t limit, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string data;
    char buffer[4096];
    // The last, partial read sets the fail state but still has a count. A file of 5000 bytes comes
    // as 4096, then 904, then 0, which ends the loop.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        data.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked per block, so an oversized file costs at most one buffer beyond the limit, and
        // *out stays as it was.
        if (data.size() > limit)
            return false;
    }
    *out = std::move(data);
    return true;
}

// Hashes in blocks of 64 KiB, so the size of a package does not matter for memory. out is
// meaningful only when the result is true.
bool FileSha256(const std::string& path, uint8_t out[32])
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    mbedtls_md_context_t ctx;
    if (!kyt_Digest_Init(&ctx, KYT_DIGEST_SHA256)) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<uint8_t> buffer(65536);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A read error makes the result false, while 0 is the normal end and leaves ok true.
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = kyt_Digest_Update(&ctx, buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (!kyt_Digest_Final(&ctx, out, 32))
        ok = false;
    return ok;
}

} // namespace

Status ReadSignature(const std::string& signaturePath, std::string* signature)
{
    // An empty file reads successfully, so emptiness needs its own test.
    if (!ReadSmallFile(signaturePath, SIGNATURE_LIMIT, signature) || signature->empty())
        return MakeError(UpdateErrorKind::Unverified, "no signature " + signaturePath);
    return std::nullopt;
}

// Success is returned only after the last check; each earlier way out gives Unverified with its
// reason. The signature is used as raw bytes without trimming, so a trailing newline in its file
// would count as part of it.
Status VerifyPackage(const std::string& packagePath, const std::string& signature, const std::string& publisherKeyPath)
{
    std::string keyText;
    if (publisherKeyPath.empty() || !ReadSmallFile(publisherKeyPath, 64 * 1024, &keyText))
        return MakeError(UpdateErrorKind::Unverified, "the publisher's key " + publisherKeyPath + " cannot be read");
    if (signature.empty() || signature.size() > SIGNATURE_LIMIT)
        return MakeError(UpdateErrorKind::Unverified, "the signature of " + packagePath + " is missing");
    // The deleter frees the key on each return below.
    std::unique_ptr<KytPkey, void (*)(KytPkey*)> key(KytPkey_New(), KytPkey_Free);
    if (!key)
        return MakeError(UpdateErrorKind::Unverified, "out of memory");
    // The PEM parser wants the terminating zero counted.
    if (KytPkey_ParsePublicKeyData(key.get(), reinterpret_cast<const uint8_t*>(keyText.c_str()), keyText.size() + 1) !=
        0)
        return MakeError(UpdateErrorKind::Unverified, "the publisher's key " + publisherKeyPath + " does not parse");
    uint8_t hash[32];
    if (!FileSha256(packagePath, hash))
        return MakeError(UpdateErrorKind::Unverified, "the package " + packagePath + " cannot be read");
    // The signature is checked against the SHA-256 digest of the package, not its content, and 0
    // means a match.
    if (KytPkey_Verify(key.get(), KYT_DIGEST_SHA256, hash, sizeof(hash),
                       reinterpret_cast<const uint8_t*>(signature.data()), signature.size()) != 0)
        return MakeError(UpdateErrorKind::Unverified, "the signature of " + packagePath + " does not match");
    return std::nullopt;
}

} // namespace kyt_update::install
