/*
 * Drives one install or one removal from start to end and turns its outcome into the number and
 * text that the C entries hand back. An install settles the published version first, because the
 * package's file name and address derive from it. The bytes then land in a part file, the check
 * runs on that same file, and a rename gives it the name the package tool receives. Errors travel
 * upwards as a Status, where an empty value means success, until Finish logs them. Nothing is kept
 * here between calls; the settings are loaded anew for each install or removal.
 */
#include "update/update.h"

#include "update/fetch.h"
#include "update/fs_util.h"
#include "update/install.h"
#include "utils/file.h"
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kyt_update::update {
namespace {

constexpr const char* kTarget = "kyt_update::update";

void Log(int level, const std::string& text)
{
    KytLogFacade_Log(level, kTarget, text);
}

Status CopyFile(const std::string& source, const std::string& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return IoError(errno, source);
    struct stat st {};
    // Asked of the open descriptor, so the answer holds for the very file that is read below, even
    // if the path changes meanwhile. A folder or device is refused with EINVAL.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return IoError(EINVAL, source);
    }
    // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link, so the
    // copy cannot be led elsewhere. Mode 0600 applies only when the file is created here.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        // Kept before close, which may overwrite errno.
        const int e = errno;
        ::close(in);
        return IoError(e, target);
    }
    std::vector<char> buffer(65536);
    Status error;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = IoError(errno, source);
            break;
        }
        if (n == 0)
            break;
        // write may take less than it was given: with n = 65536 and a first write of 4096, the
        // next pass offers the remaining 61440 bytes from offset 4096.
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes sets no errno of its own, so EIO stands in when errno is 0; an
            // empty result would otherwise loop without progress.
            if (w <= 0) {
                error = IoError(errno ? errno : EIO, target);
                break;
            }
            done += w;
        }
        // The break above leaves only the inner loop; this one ends the copy.
        if (error)
            break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, but it must
    // not replace an earlier error.
    if (::close(out) != 0 && !error)
        error = IoError(errno, target);
    if (error)
        ::unlink(target.c_str());
    return error;
}

// Checks the part file and renames it to the target; the part is removed when it fails.
Status VerifyAndPlace(const std::string& part, const std::string& signature, const std::string& target,
                      const version::UpdateConfig& config)
{
    // The check comes before the rename, so a package that fails it never gets the target's name,
    // and an older target stays as it was.
    if (Status error = install::VerifyPackage(part, signature, config.publisherKey)) {
        Log(KYT_LOG_FACADE_WARN, "refusing the package: " + error->Message());
        ::unlink(part.c_str());
        return error;
    }
    // Part and target lie in the same folder, so the rename replaces an older target in one step.
    if (::rename(part.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(part.c_str());
        return IoError(e, target);
    }
    return std::nullopt;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

Status update(const std::string& workingDir, const version::UpdateConfig& config)
{
    const version::Bitness bitness = version::OsBitness();
    const std::string agent = version::UserAgent(config);
    version::Version published;
    if (Status error = version::FetchRemoteVersion(config, agent, &published))
        return error;
    const std::string target = workingDir + "/" + KYT_UPDATE_TARGET_NAME;
    const std::string part = target + ".part";
    const std::string local = workingDir + "/" + KYT_UPDATE_LOCAL_FOLDER;
    if (IsFolder(local)) {
        if (bitness == version::Bitness::Unknown)
            return MakeError(UpdateErrorKind::UnknownBitness);
        // The local package must carry the published version in its name, for example
        // "DrexKyt-2020.3.1.7-x64.deb"; one of another version is not found and the copy fails.
        const std::string source = local + "/" + version::PackageFileName(published, bitness);
        Log(KYT_LOG_FACADE_INFO, "using local package as install source...");
        if (Status error = CopyFile(source, part))
            return error;
        std::string signature;
        Status error = install::ReadSignature(source + ".sig", &signature);
        if (!error)
            error = VerifyAndPlace(part, signature, target, config);
        // Needed for an unreadable signature, where VerifyAndPlace did not run; after its own
        // failure the part is already gone and this unlink changes nothing.
        if (error) {
            ::unlink(part.c_str());
            return error;
        }
    } else {
        Log(KYT_LOG_FACADE_INFO, "downloading installer from remote host...");
        if (bitness == version::Bitness::Unknown)
            return MakeError(UpdateErrorKind::UnknownBitness);
        std::string url;
        if (Status error = version::PackageUrl(config.downloadBase, published, bitness, &url))
            return error;
        if (Status error = fetch::GetFile(url, agent, part))
            return error;
        std::string signature;
        if (Status error = fetch::GetText(url + ".sig", agent, install::SIGNATURE_LIMIT, &signature)) {
            ::unlink(part.c_str());
            return MakeError(UpdateErrorKind::Unverified, "no signature: " + error->Message());
        }
        if (Status error = VerifyAndPlace(part, signature, target, config))
            return error;
        // Marked before the tool runs, so the mark is there even when the installation then fails.
        // A failure to mark ends the update before the tool is started.
        if (fs_util::remove_file_after_reboot(target))
            return MakeError(UpdateErrorKind::Io, "remove_file_after_reboot failed");
    }
    Log(KYT_LOG_FACADE_INFO, "updating to version " + published.Text());
    return install::InstallPackage(config.installer, target);
}

Status uninstall(const version::UpdateConfig& config)
{
    if (version::OsBitness() == version::Bitness::Unknown)
        return MakeError(UpdateErrorKind::UnknownBitness);
    install::InstalledProduct product;
    // A product that is not installed ends here with that error, so the tool is not asked to
    // remove it.
    if (Status error = install::FindInstalledProduct(config.installer, install::PRODUCT_PACKAGE, &product))
        return error;
    Log(KYT_LOG_FACADE_INFO, "uninstalling version " + product.version);
    return install::RemovePackage(config.installer, install::PRODUCT_PACKAGE);
}

} // namespace kyt_update::update

namespace {

// Maps an empty Status to 1 and an error to -1. The log gets the prefix and message, the caller's
// text gets Detail; failure may be null and is left alone on success.
int Finish(const kyt_update::Status& error, const char* prefix, std::string* failure)
{
    if (!error)
        return 1;
    KytLogFacade_Log(KYT_LOG_FACADE_ERROR, "kyt_update::update", std::string(prefix) + error->Message());
    if (failure)
        *failure = error->Detail();
    return -1;
}

} // namespace

int KytUpdate_InstallEx(const char* workingDir, std::string* failure)
{
    if (!workingDir || !KytFile_IsValidUtf8(workingDir)) {
        KytLogFacade_Log(KYT_LOG_FACADE_ERROR, "kyt_update::update", "working_dir isn't a valid utf8 string");
        if (failure)
            *failure = "the updates folder is not a valid UTF-8 text";
        return -1;
    }
    return Finish(kyt_update::update::update(workingDir, kyt_update::version::LoadConfig()), "installation failed: ",
                  failure);
}

int KytUpdate_UninstallEx(std::string* failure)
{
    return Finish(kyt_update::update::uninstall(kyt_update::version::LoadConfig()), "uninstall failed: ", failure);
}

int KytUpdate_Install(const char* workingDir)
{
    return KytUpdate_InstallEx(workingDir, nullptr);
}

int KytUpdate_Uninstall()
{
    return KytUpdate_UninstallEx(nullptr);
}

void KytUpdate_RemovePendingFiles(const char* updatesFolder)
{
    if (updatesFolder && *updatesFolder)
        kyt_update::fs_util::remove_pending_files(updatesFolder);
}
