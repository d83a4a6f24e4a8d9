/*
 * Builds updater error values and turns them into text. Message() gives the wording for the kind,
 * and Detail() starts from that string and appends the code or reason the wording leaves out.
 * hasCode is set by MakeErrorWithCode, which IoError goes through as well, so a stored code of 0
 * can be told from no code.
 */
#include "update/error.h"

#include <cstring>
#include <utility>

namespace kyt_update {

std::string UpdateError::Message() const
{
    switch (kind) {
    case UpdateErrorKind::Io:
        return "IO error: " + text;
    case UpdateErrorKind::Http:
        return "HTTP error: " + text;
    case UpdateErrorKind::Parse:
        return "Parse error: " + text;
    case UpdateErrorKind::Url:
        return "Url parsing error: " + text;
    case UpdateErrorKind::Time:
        return "Time error: " + text;
    case UpdateErrorKind::InvalidRemoteVersion:
        return "Invalid remote version: " + text;
    case UpdateErrorKind::UnknownBitness:
        return "Unknown OS bitness";
    case UpdateErrorKind::ProductInUse:
        return "Product is in use";
    case UpdateErrorKind::SubprocessFailed:
        return "Failed to execute subprocess";
    case UpdateErrorKind::InstallFailed:
        return "Failed to install";
    case UpdateErrorKind::NotInstalled:
        return "Product is not installed";
    case UpdateErrorKind::Unverified:
        return "Package verification failed: " + text;
    }
    // Reached only when kind holds a value outside the enumerators, since the switch returns for
    // each of them.
    return "unknown error";
}

std::string UpdateError::Detail() const
{
    std::string out = Message();
    switch (kind) {
    case UpdateErrorKind::SubprocessFailed:
        // With code ENOENT and no text the result reads "Failed to execute subprocess (No such
        // file or directory)".
        if (hasCode)
            out += " (" + std::string(std::strerror(code)) + ")";
        if (!text.empty())
            out += ": " + text;
        break;
    case UpdateErrorKind::InstallFailed:
        if (hasCode)
            out += " (exit code " + std::to_string(code) + ")";
        if (!text.empty())
            out += " (" + text + ")";
        break;
    case UpdateErrorKind::UnknownBitness:
    case UpdateErrorKind::ProductInUse:
    case UpdateErrorKind::NotInstalled:
        if (!text.empty())
            out += " (" + text + ")";
        break;
    // The kinds left over already carry text in Message(), so appending it here would print it
    // twice.
    default:
        break;
    }
    return out;
}

UpdateError MakeError(UpdateErrorKind kind, std::string text)
{
    UpdateError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

UpdateError MakeErrorWithCode(UpdateErrorKind kind, int code, std::string text)
{
    UpdateError e = MakeError(kind, std::move(text));
    e.code = code;
    e.hasCode = true;
    return e;
}

UpdateError IoError(int error, const std::string& what)
{
    // The number stays in code for callers, while its words go into the text that Message()
    // prints.
    UpdateError e = MakeErrorWithCode(UpdateErrorKind::Io, error, what + ": " + std::strerror(error));
    return e;
}

} // namespace kyt_update
