// Process environment variables: path overrides, debugging switches and
// transport tuning read by name.
#pragma once

#include <cstdint>

bool KytEnv_Exists(const char* name);     // TRUE also for a variable set to the empty text
char* KytEnv_GetString(const char* name); // a copy to free(); NULL when unset
// "1"/"TRUE" and "0"/"FALSE" in any case; the default when unset or for other values.
bool KytEnv_GetBoolValue(const char* name, bool defaultValue);
// The leading decimal number (0 when there is none); the default when unset.
int32_t KytEnv_GetIntValue(const char* name, int32_t defaultValue);
bool KytEnv_Set(const char* name, const char* value); // NULL value removes the variable
