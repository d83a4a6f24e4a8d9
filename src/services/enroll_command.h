// The "enroll" sub-command: enrols this machine with a broker through the unattended service. The command hands
// the service an enrolment token (given, or the whole content of a token file) or a token id with a broker URL over
// the service-control channel and waits for its answer (at most the enrolment time-out, 60 s, which includes
// reaching a service that is not listening yet); the service does the enrolment and logs its details.
//
// Contract:
// - Options: --token <TOKEN>, --token-id <TOKEN_ID> (needs --vaz-url), --token-file <TOKEN_FILE>, --vaz-url
//   <VAZ_URL>, --help or --?; a repeated option keeps its last value, other options with two dashes are ignored, an
//   argument without them is a mistake. A token wins over a token id, which wins over a token file.
// - A token, token id or URL longer than its field of the service-control message (1024, 64, 128 bytes) is refused
//   with a message and nothing is sent: it is never cut.
// - With `print`, the usage goes to standard output (--help) and every message to standard error; without it the
//   command is silent.
// - The result: KYT_ENROLL_RESULT_DONE (enrolled, or the usage asked for), KYT_ENROLL_RESULT_FAILED (the service
//   refused or did not answer, the token file could not be read, a value too long) or KYT_ENROLL_RESULT_USAGE (a
//   mistake on the command line).
#pragma once

#include <cstdint>

constexpr int KYT_ENROLL_RESULT_DONE = 0;
constexpr int KYT_ENROLL_RESULT_FAILED = 1;
constexpr int KYT_ENROLL_RESULT_USAGE = 2;

// argv[0] is the program, argv[1] "enroll"; the options follow.
int KytEnroll_Process(bool print, int argc, const char* const* argv);
// The time-out of the enrolment request for the commands that follow (a value <= 0 restores 60000 ms).
void KytEnroll_SetRequestTimeout(int32_t ms);
