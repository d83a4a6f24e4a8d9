// The program's version in its protocol form (20.2.3, packed 200203) and its
// long form (2020.2.3, packed 20200203), packing of version triples and the
// rule a sharer applies to a viewer's version.
#pragma once

#include <cstdint>

// Each out pointer may be NULL.
uint32_t KytVersion_Get(uint8_t* major, uint8_t* minor, uint8_t* patch);
uint32_t KytVersion_Get64(uint16_t* major, uint16_t* minor, uint16_t* patch);
uint8_t KytVersion_GetMajor();
uint8_t KytVersion_GetMinor();
uint8_t KytVersion_GetPatch();
const char* KytVersion_GetString(); // static text of the long form
// major * 10000 + minor * 100 + patch; minor and patch are below 100.
uint32_t KytVersion_Make(uint8_t major, uint8_t minor, uint8_t patch);
uint32_t KytVersion_Make64(uint16_t major, uint16_t minor, uint16_t patch);
void KytVersion_Split(uint32_t version, uint8_t* major, uint8_t* minor, uint8_t* patch);
// Strict: the peer needs at least 2.3.0; otherwise every peer passes. `own` is not consulted.
bool KytVersion_CheckCompatibility(uint32_t peer, uint32_t own, bool strict);
