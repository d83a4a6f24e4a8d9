/*
 * Exercises a read-only SQL view of machine facts at three depths: the argument parser alone,
 * queries run inside the test process, and the built program started as a child. Command words
 * become a request through KytSysQuery_ParseArgs, KytSysQuery_Run turns the request into JSON
 * text, and a failure of either step is folded into one string starting with "ERROR: ", so a test
 * compares a single value. Tests of form and limits use two small fixed tables, which makes exact
 * JSON text predictable. The test of real facts fills its own database with KytSysQueryDb_Collect
 * and compares the answers with what the system says by other routes.
 */
#include "sysquery/sysquery.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using DbPtr = std::unique_ptr<KytSysQueryDb, void (*)(KytSysQueryDb*)>;

// Builds the fixed tables: a text table with one null cell and a table of integers. The flag
// beside a column name is true for the integer columns, which table_info later reports as INTEGER.
// The checks use EXPECT because a gtest ASSERT returns without a value, which a function with a
// result does not allow.
DbPtr SmallDb()
{
    DbPtr db(KytSysQueryDb_New(), KytSysQueryDb_Free);
    std::string error;
    EXPECT_EQ(KytSysQueryDb_AddTable(db.get(), "etc_hosts", {{"address", false}, {"hostnames", false}},
                                     {{KytSysQueryValue::Text("127.0.0.1"), KytSysQueryValue::Text("localhost")},
                                      {KytSysQueryValue::Text("10.0.0.2"), KytSysQueryValue::None()}},
                                     &error),
              1)
        << error;
    EXPECT_EQ(KytSysQueryDb_AddTable(db.get(), "uptime", {{"days", true}, {"total_seconds", true}},
                                     {{KytSysQueryValue::Int(2), KytSysQueryValue::Int(180000)}}, &error),
              1)
        << error;
    return db;
}

// Parses and runs the words; the JSON text or "ERROR: reason".
std::string RunWords(KytSysQueryDb* db, const std::vector<std::string>& words, KytSysQueryLimits limits = {})
{
    KytSysQueryRequest request;
    std::string error;
    if (KytSysQuery_ParseArgs(words, &request, &error) != 1)
        return "ERROR: " + error;
    std::string json;
    if (KytSysQuery_Run(db, request, limits, &json, &error) != 1)
        return "ERROR: " + error;
    return json;
}

// Passes the SQL as a word of its own, so its spaces, quotes and semicolons reach the parser
// unsplit, unlike the form that packs everything into one word.
std::string Query(KytSysQueryDb* db, const std::string& sql, KytSysQueryLimits limits = {})
{
    return RunWords(db, {"--json", "--query", sql}, limits);
}

TEST(SysQueryArgs, TakesOnlyTheTwoForms)
{
    struct Case {
        std::vector<std::string> words;
        bool ok;
        // The kind and the tables are compared only for accepted rows, so the refused rows leave
        // them as {}.
        KytSysQueryRequest::Kind kind;
        std::vector<std::string> tables;
    };
    // A lone word is split at spaces, and repeated table names collapse to the first one: "a,b,a"
    // gives a, b. The explicit length 9 keeps the zero byte after the 8 characters of SELECT 1;
    // built from the plain literal, the string would end before it and be a valid query.
    const Case cases[] = {
        {{"--json", "--query", "SELECT 1"}, true, KytSysQueryRequest::Query, {}},
        {{"--json -a os_version,etc_hosts"}, true, KytSysQueryRequest::Tables, {"os_version", "etc_hosts"}},
        {{"--json", "-a", "a,b,a"}, true, KytSysQueryRequest::Tables, {"a", "b"}},
        {{"  --json   -a  users "}, true, KytSysQueryRequest::Tables, {"users"}},
        {{}, false, {}, {}},
        {{"--help"}, false, {}, {}},
        {{"--query", "SELECT 1"}, false, {}, {}},
        {{"--json", "--query", ""}, false, {}, {}},
        {{"--json", "--query", std::string("SELECT 1\0", 9)}, false, {}, {}},
        {{"--json", "--query", std::string(65536, ' ')}, false, {}, {}},
        {{"--json", "--query", "a", "b"}, false, {}, {}},
        {{"--json -a"}, false, {}, {}},
        {{"--json -a a,,b"}, false, {}, {}},
        {{"--json -a a;b"}, false, {}, {}},
        {{"--json -a \"users\""}, false, {}, {}},
        {{"--json -a users --delete"}, false, {}, {}},
        {{"--json --query SELECT"}, true, KytSysQueryRequest::Query, {}},
        {{"-a", "users", "--json"}, false, {}, {}},
    };
    for (const Case& c : cases) {
        KytSysQueryRequest r;
        std::string error;
        // An empty word list has no words[0] to show, so it gets a label of its own.
        const std::string shown = c.words.empty() ? "(none)" : c.words[0];
        // A refusal is exactly -1. ASSERT stops at the first wrong row, because the checks below
        // depend on which way the parse went.
        ASSERT_EQ(KytSysQuery_ParseArgs(c.words, &r, &error), c.ok ? 1 : -1) << shown;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << shown;
            continue;
        }
        EXPECT_EQ(r.kind, c.kind) << shown;
        EXPECT_EQ(r.tables, c.tables) << shown;
    }
    // Starting with t0 and adding t1 to t64 gives 65 names. They all differ, so dropping
    // duplicates cannot bring the list under the limit.
    std::string many = "t0";
    for (int i = 1; i <= 64; ++i)
        many += ",t" + std::to_string(i);
    KytSysQueryRequest r;
    std::string error;
    EXPECT_EQ(KytSysQuery_ParseArgs({"--json", "-a", many}, &r, &error), -1) << "65 names";
}

TEST(SysQueryRun, AnswersRowsInColumnOrderWithTheirTypes)
{
    DbPtr db = SmallDb();
    EXPECT_EQ(Query(db.get(), "SELECT * FROM etc_hosts ORDER BY address DESC; /* comment */"),
              R"([{"address":"127.0.0.1","hostnames":"localhost"},{"address":"10.0.0.2","hostnames":null}])");
    // The keys follow the select list and not the table's own column order, and a blob is written
    // as lower-case hex digits.
    EXPECT_EQ(Query(db.get(), "SELECT total_seconds, days, 1.5 AS f, x'00ff' AS b FROM uptime"),
              R"([{"total_seconds":180000,"days":2,"f":1.5,"b":"00ff"}])");
    EXPECT_EQ(Query(db.get(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"),
              R"([{"name":"etc_hosts"},{"name":"uptime"}])");
    EXPECT_EQ(Query(db.get(), "PRAGMA table_info(uptime);"),
              R"([{"cid":0,"name":"days","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0},)"
              R"({"cid":1,"name":"total_seconds","type":"INTEGER","notnull":0,"dflt_value":null,"pk":0}])");
    EXPECT_EQ(Query(db.get(), "SELECT * FROM etc_hosts WHERE 0"), "[]");
    // Text that is no UTF-8 still makes valid JSON.
    const Json bad = Json::parse(Query(db.get(), "SELECT CAST(x'61ff62' AS TEXT) AS t"));
    // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literal is
    // split before "b" because a hex escape would otherwise take that letter as one more digit.
    EXPECT_EQ(bad[0]["t"], "a\xEF\xBF\xBD" "b");
    // The table form answers an object with one array for each table, in the order asked: uptime
    // leads although it was added second.
    EXPECT_EQ(RunWords(db.get(), {"--json -a uptime,etc_hosts"}),
              R"({"uptime":[{"days":2,"total_seconds":180000}],)"
              R"("etc_hosts":[{"address":"127.0.0.1","hostnames":"localhost"},{"address":"10.0.0.2","hostnames":null}]})");
}

TEST(SysQueryRun, RefusesWhatIsNotAReadingOfOneStatement)
{
    DbPtr db = SmallDb();
    char file[] = "/tmp/kyt-sysquery-XXXXXX";
    // mkstemp gives a name nobody else uses, and the file is removed at once. One found there
    // later can then only come from the ATTACH or VACUUM statements below.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(file);
    const std::vector<std::string> refused = {
        "INSERT INTO uptime VALUES (1, 2)",
        "DELETE FROM etc_hosts",
        "UPDATE uptime SET days = 0",
        "DROP TABLE uptime",
        "CREATE TABLE t (a)",
        "CREATE TEMP VIEW v AS SELECT 1",
        std::string("ATTACH DATABASE '") + file + "' AS x",
        std::string("VACUUM INTO '") + file + "'",
        "PRAGMA query_only = 0",
        "PRAGMA writable_schema = 1",
        "PRAGMA journal_mode",
        "SELECT load_extension('/lib/x86_64-linux-gnu/libc.so.6')",
        "SELECT 1; SELECT 2",
        "SELECT 1; DELETE FROM uptime",
        "BEGIN",
        "SELECT ?",
        "   -- only a comment",
        "SELECT * FROM no_such_table",
    };
    // A backward search from position 0 can match only at the very start, so this is a test for
    // the prefix. The reason itself is left open, since the rows fail for different reasons.
    for (const std::string& sql : refused)
        EXPECT_EQ(Query(db.get(), sql).rfind("ERROR: ", 0), 0u) << sql;
    EXPECT_NE(access(file, F_OK), 0) << "no file was made";
    EXPECT_EQ(Query(db.get(), "SELECT count(*) AS n FROM uptime"), R"([{"n":1}])") << "nothing was changed";
    // One unknown name fails the whole report, although uptime alone could have been answered.
    EXPECT_EQ(RunWords(db.get(), {"--json -a uptime,nosuch"}), "ERROR: there is no table nosuch");
}

TEST(SysQueryRun, BoundsTheWorkAndTheAnswer)
{
    DbPtr db = SmallDb();
    KytSysQueryLimits small;
    // The recursion has no end and count(*) gives no row before it finishes, so neither the row
    // limit nor the size limit could stop this query.
    small.maxSteps = 100000;
    EXPECT_EQ(Query(db.get(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                    small),
              "ERROR: the query takes too long");
    // Going back to the defaults lets each part test one limit alone.
    small = {};
    // The limit is inclusive: 11 rows are refused here and 10 are answered below.
    small.maxRows = 10;
    EXPECT_EQ(Query(db.get(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 11) SELECT x FROM c",
                    small),
              "ERROR: the answer has too many rows");
    EXPECT_EQ(Query(db.get(), "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10) SELECT x FROM c",
                    small)
                  .rfind("[{\"x\":1}", 0),
              0u);
    small = {};
    // 600 zero bytes make 1200 hex digits, more than the 1000 bytes allowed, in a single row.
    small.maxOutputBytes = 1000;
    EXPECT_EQ(Query(db.get(), "SELECT hex(zeroblob(600)) AS h", small), "ERROR: the answer is too large");
    EXPECT_EQ(Query(db.get(), "SELECT zeroblob(2000000)").rfind("ERROR: ", 0), 0u) << "over the value length limit";
}

TEST(SysQueryTables, HoldThisMachinesFacts)
{
    DbPtr db(KytSysQueryDb_New(), KytSysQueryDb_Free);
    std::string error;
    ASSERT_EQ(KytSysQueryDb_Collect(db.get(), &error), 1) << error;
    const Json names = Json::parse(Query(db.get(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"));
    std::vector<std::string> listed;
    for (const Json& n : names)
        listed.push_back(n["name"]);
    // The query sorts by name, so this also requires KytSysQuery_TableNames to give its names in
    // that order.
    EXPECT_EQ(listed, KytSysQuery_TableNames());

    // Facts read by other means: uname, the shell's reading of os-release, getpid.
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    const Json system = Json::parse(Query(db.get(), "SELECT hostname, cpu_type FROM system_info"));
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0]["hostname"], u.nodename);
    EXPECT_EQ(system[0]["cpu_type"], u.machine);
    // The shell resolves the quoting in os-release by itself, and printf %s adds no line feed, so
    // the output can be compared as it stands.
    FILE* shell = popen(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$NAME\"", "r");
    ASSERT_NE(shell, nullptr);
    char name[256] = {};
    const size_t n = fread(name, 1, sizeof(name) - 1, shell);
    pclose(shell);
    const Json os = Json::parse(Query(db.get(), "SELECT name, arch FROM os_version"));
    ASSERT_EQ(os.size(), 1u);
    EXPECT_EQ(os[0]["name"], std::string(name, n));
    // The test process is certainly running while it asks, so exactly one row must carry its pid.
    const Json self = Json::parse(Query(db.get(), "SELECT name, parent FROM processes WHERE pid = " +
                                                      std::to_string(getpid())));
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0]["parent"], getppid());
    const Json lo = Json::parse(Query(db.get(), "SELECT mtu FROM interface_details WHERE interface = 'lo'"));
    ASSERT_EQ(lo.size(), 1u);
    EXPECT_EQ(lo[0]["mtu"], 65536);
    const Json root = Json::parse(Query(db.get(), "SELECT * FROM users WHERE uid = 0"));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0]["username"], "root");
    // The row came from SELECT *, so a column of that name would show up as a key here.
    EXPECT_FALSE(root[0].contains("password")) << "no password field of any kind";
}

// The program as the exec manager starts it: standard output is the JSON, the exit code tells the rest.
struct Program {
    // Stays -1 when the pipe cannot be made, and is -1 too when the program ends by a signal.
    int code = -1;
    std::string out;
};
// Starts the program with the words as its arguments and collects both output streams through one
// pipe, which is why a refusal's reason can be looked for in out. The output is read to its end
// before waitpid: a child that fills the pipe would otherwise block while the parent waits for it
// to exit.
Program RunProgram(const std::vector<std::string>& args)
{
    int pipes[2];
    if (pipe(pipes) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipes[1], 1);
        dup2(pipes[1], 2);
        close(pipes[0]);
        // execv wants an array of non-const pointers closed by a null. The strings in args outlive
        // the call, so their pointers stay valid.
        std::vector<char*> argv{const_cast<char*>(KYT_SYSQUERY_PROGRAM)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output the
        // child inherited from the test process.
        _exit(127);
    }
    // While the parent holds its own write end open, read never reports the end of the output and
    // the loop below would not finish.
    close(pipes[1]);
    Program p;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipes[0], buffer, sizeof(buffer))) > 0)
        p.out.append(buffer, static_cast<size_t>(n));
    close(pipes[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    p.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return p;
}

TEST(SysQueryProgram, PrintsJsonOrSaysWhyOnItsExitCode)
{
    Program listing = RunProgram({"--json", "--query", "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"});
    ASSERT_EQ(listing.code, 0) << listing.out;
    const Json names = Json::parse(listing.out);
    ASSERT_EQ(names.size(), KytSysQuery_TableNames().size());
    Program report = RunProgram({"--json -a os_version,uptime"});
    ASSERT_EQ(report.code, 0) << report.out;
    const Json tables = Json::parse(report.out);
    EXPECT_EQ(tables.size(), 2u);
    // Json is the ordered variant, so the first key is the first one in the printed text.
    EXPECT_EQ(tables.begin().key(), "os_version");
    // Words that do not parse end with 64, while a query that parses and is then refused ends with
    // 1.
    EXPECT_EQ(RunProgram({}).code, 64);
    EXPECT_EQ(RunProgram({"--json -a bad;name"}).code, 64);
    Program refused = RunProgram({"--json", "--query", "DELETE FROM users"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("not authorized"), std::string::npos) << refused.out;
}

} // namespace
