// Bytes of a script or of an execution's output as a text box can show them: the bytes up to the first NUL, each
// byte that is not part of a valid UTF-8 sequence shown as U+FFFD. Valid UTF-8 without NUL comes back unchanged.
#pragma once

#include <cstddef>
#include <string>

std::string KytExecText_Showable(const char* data, size_t size);
