// The system-information query tool behind the exec channel's system query (drex-sysquery, the helper program of
// package 1). It gathers what this machine tells about itself (the OS release, the kernel, processors, memory,
// disks, mounts, network interfaces and routes, users, groups, sessions, processes, the hosts file, the resolvers)
// into tables of an in-memory SQLite database, then answers one request with JSON on standard output:
//   --json --query SQL      one read-only statement: an array of row objects, columns in their order
//   --json -a NAME[,NAME]   whole tables: an object of table name -> array of row objects
// The exec channel hands "--json -a ..." over as one argument, which the parser splits at blanks.
//
// Every request comes from the peer of a session and is untrusted. The parser takes exactly these forms; the
// statement runs under an authorizer that lets through reading (SELECT, the recursive parts of WITH, the functions)
// and the table-describing pragmas only, on a database that is query-only and can attach nothing, with bounds on
// the statement's length, its work (virtual machine steps), the rows and the bytes of the answer. The database holds
// no secret: no password hash, no process command line, no environment.
//
// Results are 1 for success and -1 for failure with the reason in *error; nothing here throws. Not thread-safe per
// database; separate databases may be used on separate threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct KytSysQueryDb;

// What one run may cost.
struct KytSysQueryLimits {
    uint64_t maxSteps = 200'000'000;  // virtual machine steps of the statement (checked every 1000)
    size_t maxOutputBytes = 32u << 20; // the JSON answer
    size_t maxRows = 1'000'000;       // rows of the answer, all tables together
};

struct KytSysQueryRequest {
    enum Kind { Query, Tables } kind = Query;
    std::string query;               // Query: the statement
    std::vector<std::string> tables; // Tables: the names, each once, in the given order
};

// The longest statement and the most table names a request may carry.
constexpr size_t KYT_SYSQUERY_MAX_QUERY = 65535;
constexpr size_t KYT_SYSQUERY_MAX_TABLES = 64;

// The command-line words after the program name. 1 with the request, -1 with the reason.
int KytSysQuery_ParseArgs(const std::vector<std::string>& args, KytSysQueryRequest* request, std::string* error);

// An empty database (null when SQLite cannot open one).
KytSysQueryDb* KytSysQueryDb_New();
void KytSysQueryDb_Free(KytSysQueryDb* db);

// A column of a table being built: its name (letters, digits and "_") and whether it holds integers (else text).
struct KytSysQueryColumn {
    const char* name;
    bool integer;
};
// One value of a row: text, or an integer when the column says so; absent values are SQL NULL.
struct KytSysQueryValue {
    bool present = false;
    int64_t number = 0;
    std::string text;
    static KytSysQueryValue Int(int64_t v)
    {
        KytSysQueryValue x;
        x.present = true;
        x.number = v;
        return x;
    }
    static KytSysQueryValue Text(std::string v)
    {
        KytSysQueryValue x;
        x.present = true;
        x.text = std::move(v);
        return x;
    }
    static KytSysQueryValue None() { return {}; }
};
using KytSysQueryRow = std::vector<KytSysQueryValue>;

// Adds a table (before KytSysQueryDb_Seal). A name already there, a bad name or a row of the wrong width fails.
int KytSysQueryDb_AddTable(KytSysQueryDb* db, const char* name, const std::vector<KytSysQueryColumn>& columns,
                           const std::vector<KytSysQueryRow>& rows, std::string* error);
// Fills the database with every table of this machine (a table whose source cannot be read is empty).
int KytSysQueryDb_Collect(KytSysQueryDb* db, std::string* error);
// Makes the database read-only for what follows and puts the bounds of the statements in place; Run seals a
// database that is not sealed yet.
int KytSysQueryDb_Seal(KytSysQueryDb* db, std::string* error);

// Runs the request and writes its JSON answer into *json.
int KytSysQuery_Run(KytSysQueryDb* db, const KytSysQueryRequest& request, const KytSysQueryLimits& limits,
                    std::string* json, std::string* error);

// The names of the tables Collect makes, in alphabetical order.
std::vector<std::string> KytSysQuery_TableNames();

// The whole program: parses the words, collects, runs, prints the answer on out; the reason of a failure goes to
// err. Exit code 0, 64 for words that are no request, 1 for a failed run.
int KytSysQuery_Main(const std::vector<std::string>& args, std::string* out, std::string* err);
