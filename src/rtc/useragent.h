// The descriptive user agent that identifies the program and the operating system to the broker and in the log:
// "DrexKyt/<version> (<system>; <OS name> <OS release>)", with the system's name from uname (for example "Linux")
// and the distribution's name and version from os-release (/etc/os-release, else /usr/lib/os-release: NAME and
// VERSION_ID). A value that cannot be found reads "Unknown".
//
// Each function: without a buffer, the size needed including the NUL; with a buffer of at least that size, the text
// with its NUL and the same size; a smaller buffer gives -1.
#pragma once

#include <cstddef>
#include <string>

int KytUserAgent_GetString(char* buffer, size_t size);
int KytUserAgent_GetOsName(char* buffer, size_t size);
int KytUserAgent_GetOsRelease(char* buffer, size_t size);

namespace kyt_useragent_detail {
// The value of `key` in an os-release text (shell-style KEY=value lines, the value optionally in single or double
// quotes, backslash escapes inside double quotes); empty when the key is absent.
std::string OsReleaseValue(const std::string& text, const char* key);
// The user agent built from its parts; an empty or non-UTF-8 version counts as empty.
std::string Compose(const char* version, const char* system, const std::string& name, const std::string& release);
} // namespace kyt_useragent_detail
