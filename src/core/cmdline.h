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
