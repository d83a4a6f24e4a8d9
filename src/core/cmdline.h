// Command-line options of the application, parsed with WinPR's parser over one
// process-wide option table and applied to a settings object. Keywords stand
// bare or after "-" or "--"; boolean options take "enable-"/"disable-"; a value
// is the next argument; unknown keywords are ignored.
#pragma once

struct KytSettings;

// Parses argv (argv[0], the program, is skipped) and applies every option that is present. Returns the parser's
// status: 0 on success, -1003 for a missing value, -1000 when a value starts with "-", -2002 for help, -2003 for
// version; on a negative status nothing is applied.
int KytSettings_ParseCommandLineArguments(KytSettings* settings, int argc, char** argv);

#include <string>

// What a command line asks for before anything starts, judged against the same option table without touching any
// settings: KYT_CMDLINE_RUN to go on, KYT_CMDLINE_HELP (-2002) for "help", "?" or "-h" anywhere, KYT_CMDLINE_VERSION
// (-2003) for "version", or KYT_CMDLINE_BAD when a word is no option of the table (an unknown option or sub-command,
// "--name=value"), a value is missing or begins with "-". `problem` then says which argument and why. A connection
// URL of the program's own scheme is allowed as the first argument; argv[0], the program, is skipped.
constexpr int KYT_CMDLINE_RUN = 0;
constexpr int KYT_CMDLINE_BAD = -1;
constexpr int KYT_CMDLINE_HELP = -2002;
constexpr int KYT_CMDLINE_VERSION = -2003;
int KytCmdline_Check(int argc, const char* const* argv, std::string* problem);
// Reads the passwords that --source-pass-file and --target-pass-file name (the first line of the file, "-" for
// standard input, the line end stripped), once per process: later parses take what was read. 1, or -1 with
// `problem` telling which option and why (the file cannot be read, its first line is empty, longer than 4096 bytes or
// not UTF-8).
int KytCmdline_ReadPasswordFiles(int argc, const char* const* argv, std::string* problem);
// The option part of the usage text: one line per option of the table, "  --name <value>   help text".
std::string KytCmdline_OptionsHelp();
