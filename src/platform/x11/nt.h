// What the desktop platform and the windows need of the operating-system utilities: the desktop composition
// check, and the user's temporary folder with unique file names in it.
#pragma once

#include <cstddef>
#include <cstdint>

// Desktop composition on X11 is the X server's Composite extension: false only when the display answers that it
// has none; true when it has one or the display cannot be asked (null name: $DISPLAY).
bool KytNt_IsDwmCompositionEnabled();
bool KytNt_IsDwmCompositionEnabledOn(const char* displayName);

// The user's temporary folder, as GetTempPath gives it: a folder of this user alone ("drex-<uid>" in $TMPDIR, else
// /tmp), made with mode 0700 when missing and refused when it is a link, belongs to another user or is open to
// others, so that no other account can place or swap a file in it. The length written (without the terminator),
// 0 on failure or when the path and its terminator do not fit in size bytes.
uint32_t KytNt_GetTempPath(uint32_t size, char* buffer);
// A new empty file of a unique name in the folder, as GetTempFileName makes one: "<prefix><8 hex digits>.tmp",
// prefix cut to 3 characters, created with mode 0600 and never over an existing name. Its path goes to path
// (size bytes); answers the unique number (never 0), 0 on failure. unique must be 0 (a given number is not
// offered).
uint32_t KytNt_GetTempFileName(const char* folder, const char* prefix, uint32_t unique, char* path, size_t size);
