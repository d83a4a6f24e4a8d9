// The error of every updater operation: its kind, the text that goes with it and, for the installer's runs, the
// exit code or the system error. Message() is the text the updater logs after "installation failed: " or
// "uninstall failed: "; Detail() adds what a person needs to act on it (the exit code, the signal, the reason).
#pragma once

#include <optional>
#include <string>

namespace kyt_update {

enum class UpdateErrorKind {
    Io,                   // "IO error: " + the system's text
    Http,                 // "HTTP error: " + the client's text (also a reply with an error status)
    Parse,                // "Parse error: " + the number parser's text
    Url,                  // "Url parsing error: " + the parser's text
    Time,                 // "Time error: " + the clock's text
    InvalidRemoteVersion, // "Invalid remote version: " + a text
    UnknownBitness,       // "Unknown OS bitness"
    ProductInUse,         // "Product is in use"
    SubprocessFailed,     // "Failed to execute subprocess" (code: errno)
    InstallFailed,        // "Failed to install" (code: the installer's exit code, when it gave one)
    NotInstalled,         // "Product is not installed"
    Unverified,           // "Package verification failed: " + the reason: the package is never run
};

struct UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::Io;
    std::string text; // the appended text of the kinds that carry one; the reason for the others
    int code = 0;
    bool hasCode = false;

    std::string Message() const;
    std::string Detail() const;
};

UpdateError MakeError(UpdateErrorKind kind, std::string text = {});
UpdateError MakeErrorWithCode(UpdateErrorKind kind, int code, std::string text = {});
UpdateError IoError(int error, const std::string& what); // "IO error: <what>: <strerror>"

// Success is no error.
using Status = std::optional<UpdateError>;

} // namespace kyt_update
