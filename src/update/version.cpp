/*
 * Works out which version is published, which package fits this machine and where that package
 * lies. LoadConfig supplies the hosts, the tool and the key; FetchRemoteVersion loads the page and
 * ParseRemoteVersion reads four numbers from it; PackageFileName and PackageUrl turn these and the
 * Bitness into a name and a checked address. Out parameters are written on success only, so a
 * caller's value survives an error.
 */
#include "update/version.h"

#include "core/settings.h"
#include "update/fetch.h"
#include "update/install.h"
#include "utils/app.h"
#include "utils/log.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <memory>

namespace kyt_update::version {
namespace {

constexpr const char* kTarget = "kyt_update::version";
constexpr std::string_view kKey = "Drex.Version=";
constexpr size_t kStepBudget = 1u << 20; // a page that needs more matching work than this holds no version

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The pattern's four groups from pos on: each a run of digits, the first three each followed by any one character but a line feed.
// Greedy with backtracking, as a regular expression engine matches it; false without a match or past the budget.
bool MatchGroups(std::string_view s, size_t pos, int group, std::string_view* groups, size_t& steps)
{
    size_t end = pos;
    while (end < s.size() && IsDigit(s[end]))
        ++end;
    // Starts with the longest run and gives back one digit at a time. After the key, "1234567"
    // yields 1, 3, 5 and 7: the digits 2, 4 and 6 serve as the "any character" separators once the
    // longer runs have failed. An empty run never enters the loop, so each group has at least one
    // digit.
    for (size_t stop = end; stop > pos; --stop) {
        if (++steps > kStepBudget)
            return false;
        groups[group] = s.substr(pos, stop - pos);
        if (group == 3)
            return true;
        if (stop < s.size() && s[stop] != '\n' && MatchGroups(s, stop + 1, group + 1, groups, steps))
            return true;
        // Tells a spent budget from a plain mismatch; without it each outer level would go on
        // trying shorter runs.
        if (steps > kStepBudget)
            return false;
    }
    return false;
}

// Expects digits only, as MatchGroups delivers them.
Status ParseU32(std::string_view digits, uint32_t* value)
{
    uint64_t v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the run is:
        // "4294967295" passes, "4294967296" fails at its last digit.
        if (v > 0xFFFFFFFFull)
            return MakeError(UpdateErrorKind::Parse, "number too large to fit in target type");
    }
    *value = static_cast<uint32_t>(v);
    return std::nullopt;
}

// A null or empty value counts as not set.
std::string Setting(const char* value, const char* fallback)
{
    return value && *value ? value : fallback;
}

} // namespace

std::string Version::Text() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(build);
}

UpdateConfig LoadConfig()
{
    UpdateConfig config{KYT_SETTINGS_UPDATE_SERVER_URL_DEFAULT, KYT_SETTINGS_DOWNLOAD_SERVER_URL_DEFAULT,
                        KYT_SETTINGS_UPDATE_INSTALLER_DEFAULT, KYT_SETTINGS_UPDATE_PUBLISHER_KEY_DEFAULT};
    KytApp* app = KytApp_Get();
    // Index 1 selects the system settings file; index 0 would be the one in the data folder.
    const char* file = app ? KytApp_GetConfigFileEx(app, 1) : nullptr;
    std::unique_ptr<KytSettings, void (*)(KytSettings*)> settings(KytSettings_New(0, nullptr), KytSettings_Free);
    if (settings && file && KytSettings_LoadFile(settings.get(), file) == 1) {
        // Setting builds a new string before the assignment, so the fallback may point into the
        // very field that is replaced.
        config.webHost = Setting(KytSettings_GetUpdateServerUrl(settings.get()), config.webHost.c_str());
        config.downloadBase = Setting(KytSettings_GetDownloadServerUrl(settings.get()), config.downloadBase.c_str());
        config.installer = Setting(KytSettings_GetUpdateInstaller(settings.get()), config.installer.c_str());
        config.publisherKey = Setting(KytSettings_GetUpdatePublisherKey(settings.get()), config.publisherKey.c_str());
    }
    // Comes after the load because file points into the KytApp, which the last release frees. It
    // also balances KytApp_Get when that returned null, since the reference was counted all the
    // same.
    KytApp_Release();
    return config;
}

Bitness BitnessOfMachine(std::string_view machine)
{
    if (machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" || machine == "s390x")
        return Bitness::Bits64;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
        return Bitness::Bits32;
    // Other names, such as "armv7l", end here, and the update then stops with UnknownBitness
    // instead of guessing a package.
    return Bitness::Unknown;
}

Bitness OsBitness()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return Bitness::Unknown;
    return BitnessOfMachine(u.machine);
}

const char* ArchitectureWord(Bitness bitness)
{
    switch (bitness) {
    case Bitness::Bits32:
        return "x86";
    case Bitness::Bits64:
        return "x64";
    case Bitness::Unknown:
        break;
    }
    return nullptr;
}

Status ParseRemoteVersion(std::string_view page, Version* version)
{
    // Shared by all occurrences of the key, so the budget bounds the work for the whole page and
    // not for each match attempt.
    size_t steps = 0;
    for (size_t at = page.find(kKey); at != std::string_view::npos; at = page.find(kKey, at + 1)) {
        std::string_view groups[4];
        if (MatchGroups(page, at + kKey.size(), 0, groups, steps)) {
            Version v;
            uint32_t* parts[4] = {&v.major, &v.minor, &v.patch, &v.build};
            // A matched number past 32 bits ends the parse with an error; later occurrences of the
            // key are not tried. The parts go into a local Version first, so the caller never sees
            // half of one.
            for (int i = 0; i < 4; ++i)
                if (Status error = ParseU32(groups[i], parts[i]))
                    return error;
            *version = v;
            return std::nullopt;
        }
        if (steps > kStepBudget)
            break;
    }
    return MakeError(UpdateErrorKind::InvalidRemoteVersion, "cannot parse version from the remote");
}

// Runs the package tool to learn the installed version. Any failure, a missing product included,
// becomes "unknown", so a first install can still fetch the page.
std::string UserAgent(const UpdateConfig& config)
{
    install::InstalledProduct product;
    const Status found = install::FindInstalledProduct(config.installer, install::PRODUCT_PACKAGE, &product);
    return "KytUpdater/" + (found ? std::string("unknown") : product.version) + " (Linux)";
}

Status FetchRemoteVersion(const UpdateConfig& config, const std::string& userAgent, Version* version)
{
    std::string page;
    if (Status error = fetch::GetText(config.webHost + "/products.htm", userAgent, fetch::PAGE_LIMIT, &page))
        return error;
    Status parsed = ParseRemoteVersion(page, version);
    if (!parsed)
        KytLogFacade_Log(KYT_LOG_FACADE_DEBUG, kTarget, "published version " + version->Text());
    return parsed;
}

std::string PackageFileName(const Version& version, Bitness bitness)
{
    const char* arch = ArchitectureWord(bitness);
    if (!arch)
        return {};
    return "DrexKyt-" + version.Text() + "-" + arch + ".deb";
}

Status PackageUrl(const std::string& downloadBase, const Version& version, Bitness bitness, std::string* url)
{
    const std::string name = PackageFileName(version, bitness);
    // An empty name is how PackageFileName reports an unknown bitness.
    if (name.empty())
        return MakeError(UpdateErrorKind::UnknownBitness);
    const std::string text = downloadBase + "/download/Drex/" + version.Text() + "/" + name;
    CURLU* u = curl_url();
    if (!u)
        return MakeError(UpdateErrorKind::Url, "out of memory");
    // With flags 0 curl does not add a missing scheme, so a download base without one is refused
    // here.
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
    char* scheme = nullptr;
    const bool web = rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                     (std::string_view(scheme) == "https" || std::string_view(scheme) == "http");
    // The scheme is curl's allocation and is freed on all paths; curl_free accepts the null left
    // by a failed call.
    curl_free(scheme);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
        return MakeError(UpdateErrorKind::Url, curl_url_strerror(rc));
    if (!web)
        return MakeError(UpdateErrorKind::Url, "not an http or https address: " + text);
    *url = text;
    return std::nullopt;
}

} // namespace kyt_update::version
