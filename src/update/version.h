// The published and installed versions, the updater's settings and the names and addresses of the product's
// package.
//
// The published version comes from the products page, "/products.htm" on the maker's web host (the `UpdateServerUrl`
// setting), fetched with the user agent "KytUpdater/<installed version> (Linux)": the first match of
// "Drex\.Version=(\d+).(\d+).(\d+).(\d+)" in it (the three dots between the numbers match any character), each
// number an unsigned 32-bit value. The package of a version is "DrexKyt-<version>-<x86|x64>.deb", at
// "<download base>/download/Drex/<version>/<package>" (the `DownloadServerUrl` setting), its signature at the same
// address with ".sig" added.
//
// The updater's settings are read from the machine's settings file only (DrexKyt.cfg in the system folder): the
// install runs as root, and a file each user may write must not name the program it runs or the key it trusts.
#pragma once

#include "update/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kyt_update::version {

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    uint32_t build = 0;
    std::string Text() const; // "2020.3.1.7"
};

enum class Bitness { Bits32, Bits64, Unknown };

struct UpdateConfig {
    std::string webHost;      // scheme and host of the products page
    std::string downloadBase; // scheme and host of the downloads
    std::string installer;    // the package tool
    std::string publisherKey; // PEM file of the publisher's public key
};

// From the machine's settings file (defaults for what it does not hold).
UpdateConfig LoadConfig();

// From uname(2): x86_64 and aarch64 are 64-bit, i386 to i686 32-bit, anything else unknown.
Bitness OsBitness();
Bitness BitnessOfMachine(std::string_view machine);
const char* ArchitectureWord(Bitness bitness); // "x86", "x64", or NULL for unknown

// The version in the page, as the products page's pattern finds it: InvalidRemoteVersion "cannot parse version from
// the remote" without a match, Parse for a number past 32 bits.
Status ParseRemoteVersion(std::string_view page, Version* version);
// "KytUpdater/" + the installed version (or "unknown") + " (Linux)".
std::string UserAgent(const UpdateConfig& config);
Status FetchRemoteVersion(const UpdateConfig& config, const std::string& userAgent, Version* version);

std::string PackageFileName(const Version& version, Bitness bitness); // empty for an unknown bitness
// The download address of the package; Url when it does not parse, UnknownBitness.
Status PackageUrl(const std::string& downloadBase, const Version& version, Bitness bitness, std::string* url);

} // namespace kyt_update::version
