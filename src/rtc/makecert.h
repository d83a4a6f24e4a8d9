// The certificate tool, driven by an argument vector as a command-line tool would be: it makes an RSA key pair and
// either a self-signed certificate or a certificate signing request, and writes them to files or keeps them in
// memory for the caller to write. Options are written with a dash before the name and the value, if any, in the
// next argument. Validity is written in UTC: dates given in options are local calendar times, converted first.
#pragma once

#include <cstddef>

struct KytMakeCert;

// Parses and checks the arguments (the first is the tool's name); NULL after printing what is wrong (or the usage).
KytMakeCert* KytMakeCert_New(int argc, char** argv);
bool KytMakeCert_Process(KytMakeCert* tool); // runs the operation; true on success
bool KytMakeCert_SetOutputFileName(KytMakeCert* tool, const char* baseName);
// The key, the certificate or the request in the tool's encoding (PEM text, or DER bytes); true when all was written.
bool KytMakeCert_WritePrivateKeyFile(KytMakeCert* tool, const char* path);
bool KytMakeCert_WriteCertificateFile(KytMakeCert* tool, const char* path);
bool KytMakeCert_WriteRequestFile(KytMakeCert* tool, const char* path);
void KytMakeCert_Free(KytMakeCert* tool);

// Prints the usage text to the standard output.
void KytMakeCert_PrintUsage();
