/*
 * Answers one read-only question with JSON out of an in-memory SQLite database. KytSysQuery_Main
 * drives it: the words become a request, a new database is filled table by table, and
 * KytSysQuery_Run seals it, steps the statements and writes the JSON. The order matters, because a
 * sealed database takes no more tables and nothing of the request is prepared before the seal.
 * Functions report 1 or -1 with the reason in a string, which KytSysQuery_Main turns into an exit
 * code. One step budget and one count of rows and bytes span all statements of a run.
 */
#include "sysquery/sysquery.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

// Owns the connection, which KytSysQueryDb_Free closes. The set holds the exact names that were
// created, and KytSysQuery_Run looks a name up there before it puts it into SQL text.
struct KytSysQueryDb {
    sqlite3* handle = nullptr;
    bool sealed = false;
    std::set<std::string> tables;
};

namespace {

constexpr const char* USAGE = "usage: drex-sysquery --json --query SQL | --json -a TABLE[,TABLE...]";

// Plain ASCII ranges keep the answer independent of the locale, and a negative char simply matches
// none of them.
bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Guards the names that are pasted between double quotes into CREATE, INSERT and SELECT text. No
// quote can pass, so the names need no escaping there; a wider character set would break that.
bool IsName(const std::string& s)
{
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), IsNameChar);
}

// Gives back -1 so that a caller can store the reason and leave in one statement. A null error is
// allowed and drops the reason, as in the BEGIN and COMMIT calls of KytSysQueryDb_AddTable.
int Fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return -1;
}

// Runs of blanks count as one separator and blanks at either end make no word, so "--json  -a x "
// gives three words. Only the space character separates; a tab stays inside its word.
std::vector<std::string> SplitBlanks(const std::string& s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// The statements may read tables and describe them; nothing else.
int Authorize(void*, int action, const char* a, const char*, const char*, const char*)
{
    // SQLite asks this while it compiles a statement, so a denial surfaces as a failed prepare in
    // PrepareOne. Action codes not listed here fall to the default and are denied.
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_PRAGMA:
        if (a && (sqlite3_stricmp(a, "table_info") == 0 || sqlite3_stricmp(a, "table_xinfo") == 0 ||
                  sqlite3_stricmp(a, "table_list") == 0))
            return SQLITE_OK;
        return SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

// Lives on the stack of KytSysQuery_Run and is reached through the progress handler's context
// pointer, so the handler must be removed before it goes away.
struct Budget {
    uint64_t steps = 0;
    uint64_t maxSteps = 0;
};

int Progress(void* context)
{
    auto* b = static_cast<Budget*>(context);
    // The 1000 has to equal the interval given to sqlite3_progress_handler, or the count drifts
    // from the work done. With the default limit of 200,000,000 the 200,000th call still passes
    // and the 200,001st returns 1, which makes sqlite3_step report SQLITE_INTERRUPT.
    b->steps += 1000;
    return b->steps > b->maxSteps ? 1 : 0;
}

// Writes two lowercase digits per byte, so the byte 10 becomes 0a. With size 0 the pointer is
// never read, which matters for an empty blob, where SQLite hands out a null pointer.
std::string Hex(const void* data, int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < size; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

using Json = nlohmann::ordered_json;

// Running totals for a whole request: with several tables, the rows and bytes of the earlier ones
// count against the later ones. It refers to the limits rather than copying them, so they must
// outlive it.
struct Answer {
    const KytSysQueryLimits& limits;
    size_t rows = 0;
    size_t bytes = 0;
};

// Steps one prepared statement to its end, each row an object of its columns.
int Collect(sqlite3* db, sqlite3_stmt* stmt, Answer* answer, Json* rows, std::string* error)
{
    // The statement stays the caller's, who finalizes it after success and failure alike. On
    // failure the rows gathered so far are left behind and must not be used.
    const int columns = sqlite3_column_count(stmt);
    *rows = Json::array();
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            return 1;
        if (rc == SQLITE_INTERRUPT)
            return Fail(error, "the query takes too long");
        if (rc != SQLITE_ROW)
            return Fail(error, std::string("the query failed: ") + sqlite3_errmsg(db));
        // Counts before it compares, so exactly maxRows rows pass and the next one fails.
        if (++answer->rows > answer->limits.maxRows)
            return Fail(error, "the answer has too many rows");
        Json row = Json::object();
        for (int i = 0; i < columns; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            const std::string key = name ? name : "";
            // The bytes are an estimate that stops a large answer while it is being built, before
            // memory is spent on it. The 6 is an allowance for the quotes, colon and commas around
            // a key and its value.
            answer->bytes += key.size() + 6;
            switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                // A repeated column name overwrites the earlier value: SELECT 1 AS a, 2 AS a gives
                // one member, a, with the value 2.
                row[key] = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
                // The longest 64-bit integer, -9223372036854775808, has 20 characters.
                answer->bytes += 20;
                break;
            case SQLITE_FLOAT:
                // JSON has no infinity, so a value such as 9e999 is written as null by the JSON
                // library.
                row[key] = sqlite3_column_double(stmt, i);
                answer->bytes += 24;
                break;
            case SQLITE_TEXT: {
                // The text is fetched before its length, so that the length belongs to the UTF-8
                // form just returned.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                const int n = sqlite3_column_bytes(stmt, i);
                answer->bytes += static_cast<size_t>(n) * 2 + 2; // escapes may double it
                // Checked before the copy into the row, so an oversized value is refused without
                // being duplicated.
                if (answer->bytes > answer->limits.maxOutputBytes)
                    return Fail(error, "the answer is too large");
                row[key] = std::string(text ? text : "", text ? static_cast<size_t>(n) : 0);
                break;
            }
            case SQLITE_BLOB: {
                const int n = sqlite3_column_bytes(stmt, i);
                answer->bytes += static_cast<size_t>(n) * 2 + 2;
                if (answer->bytes > answer->limits.maxOutputBytes)
                    return Fail(error, "the answer is too large");
                row[key] = Hex(sqlite3_column_blob(stmt, i), n);
                break;
            }
            default:
                row[key] = nullptr;
                answer->bytes += 4;
                break;
            }
        }
        if (answer->bytes > answer->limits.maxOutputBytes)
            return Fail(error, "the answer is too large");
        rows->push_back(std::move(row));
    }
}

// Prepares exactly one statement: the text after it may hold blanks and comments only.
int PrepareOne(sqlite3* db, const std::string& sql, sqlite3_stmt** out, std::string* error)
{
    *out = nullptr;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // The authorizer takes part here, so a forbidden statement already fails at this call. On
    // success the tail points into the caller's string, just behind the first statement.
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Fail(error, std::string("the query is refused: ") + sqlite3_errmsg(db));
    }
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (!stmt)
        return Fail(error, "the query holds no statement");
    // Compiling the rest lets SQLite itself decide whether it is only blanks and comments. "SELECT
    // 1; -- end" passes, "SELECT 1; SELECT 2" fails, and so does a rest that does not compile.
    if (tail && *tail) {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        const int rc2 = sqlite3_prepare_v3(db, tail, -1, 0, &next, &rest);
        const bool more = rc2 != SQLITE_OK || next != nullptr;
        sqlite3_finalize(next);
        if (more) {
            sqlite3_finalize(stmt);
            return Fail(error, "the query holds more than one statement");
        }
    }
    // A second barrier next to the authorizer and query_only, asked of the compiled statement
    // instead of its text.
    if (!sqlite3_stmt_readonly(stmt)) {
        sqlite3_finalize(stmt);
        return Fail(error, "the query would change the database");
    }
    *out = stmt;
    return 1;
}

// For statements of this program itself, never for the text of a request. The message is copied
// before it is freed, since SQLite allocated it.
int Exec(sqlite3* db, const char* sql, std::string* error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        return Fail(error, "the database could not be built: " + text);
    }
    return 1;
}

} // namespace

int KytSysQuery_ParseArgs(const std::vector<std::string>& input, KytSysQueryRequest* request, std::string* error)
{
    // The request is written only once everything has been accepted, so a failed parse leaves it
    // as it was.
    if (!request)
        return Fail(error, USAGE);
    std::vector<std::string> args = input;
    // "--json -a a,b" arrives as one word; a query never does (it comes with --query as a word of its own).
    if (args.size() == 1)
        args = SplitBlanks(args[0]);
    if (args.size() != 3 || args[0] != "--json")
        return Fail(error, USAGE);
    if (args[1] == "--query") {
        const std::string& q = args[2];
        if (q.empty() || q.size() > KYT_SYSQUERY_MAX_QUERY)
            return Fail(error, "the query is empty or longer than 65535 bytes");
        // SQLite reads the statement as a C string and would stop at the NUL, so the text checked
        // and the text run would differ.
        if (q.find('\0') != std::string::npos)
            return Fail(error, "the query holds a NUL character");
        request->kind = KytSysQueryRequest::Query;
        request->query = q;
        request->tables.clear();
        return 1;
    }
    if (args[1] == "-a") {
        std::vector<std::string> names;
        const std::string& list = args[2];
        size_t start = 0;
        for (;;) {
            // A comma at the end leaves one more, empty piece, so "users," is refused by the name
            // check.
            const size_t comma = list.find(',', start);
            const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!IsName(name))
                return Fail(error, "a table name is empty or holds other characters than letters, digits and _");
            // Repeats are dropped before the limit is tested, so "users,groups,users" counts as
            // two tables and keeps the order of first mention.
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
            if (names.size() > KYT_SYSQUERY_MAX_TABLES)
                return Fail(error, "more than 64 tables are asked for");
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        request->kind = KytSysQueryRequest::Tables;
        request->query.clear();
        request->tables = std::move(names);
        return 1;
    }
    return Fail(error, USAGE);
}

KytSysQueryDb* KytSysQueryDb_New()
{
    auto db = std::make_unique<KytSysQueryDb>();
    if (sqlite3_open_v2(":memory:", &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle has to be
        // closed too.
        sqlite3_close(db->handle);
        return nullptr;
    }
    sqlite3* h = db->handle;
    // These switches hold from the start, before the first table exists; the bounds that would
    // hinder the filling come later, in KytSysQueryDb_Seal.
    sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
    return db.release();
}

void KytSysQueryDb_Free(KytSysQueryDb* db)
{
    if (!db)
        return;
    // sqlite3_close refuses to close while a statement is still open, so each prepared statement
    // must have been finalized by then.
    sqlite3_close(db->handle);
    delete db;
}

int KytSysQueryDb_AddTable(KytSysQueryDb* db, const char* name, const std::vector<KytSysQueryColumn>& columns,
                           const std::vector<KytSysQueryRow>& rows, std::string* error)
{
    if (!db || db->sealed || !name || !IsName(name) || columns.empty())
        return Fail(error, "the table cannot be added");
    if (db->tables.count(name))
        return Fail(error, std::string("the table ") + name + " is there already");
    std::string create = std::string("CREATE TABLE \"") + name + "\" (";
    std::string insert = std::string("INSERT INTO \"") + name + "\" VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!columns[i].name || !IsName(columns[i].name))
            return Fail(error, "a column name is not valid");
        create += std::string(i ? ", \"" : "\"") + columns[i].name + "\" " + (columns[i].integer ? "INTEGER" : "TEXT");
        insert += i ? ", ?" : "?";
    }
    create += ")";
    insert += ")";
    if (Exec(db->handle, create.c_str(), error) != 1)
        return -1;
    // Recorded as soon as the table exists. The CREATE stands outside the transaction below, so
    // after a failed fill the empty table and its name both remain and a second attempt is
    // refused.
    db->tables.insert(name);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db->handle, insert.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return Fail(error, std::string("the table could not be filled: ") + sqlite3_errmsg(db->handle));
    // One transaction around all rows means that a bad row takes the earlier ones back with it.
    Exec(db->handle, "BEGIN", nullptr);
    int result = 1;
    for (const KytSysQueryRow& row : rows) {
        if (row.size() != columns.size()) {
            result = Fail(error, "a row does not fit its table");
            break;
        }
        sqlite3_reset(stmt);
        for (size_t i = 0; i < row.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            // sqlite3_reset keeps the old bindings, so an absent value must be bound as NULL
            // explicitly or the previous row's value would be stored again.
            if (!row[i].present)
                sqlite3_bind_null(stmt, at);
            else if (columns[i].integer)
                sqlite3_bind_int64(stmt, at, row[i].number);
            else
                sqlite3_bind_text(stmt, at, row[i].text.data(), static_cast<int>(row[i].text.size()),
                                  SQLITE_TRANSIENT);
        }
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            result = Fail(error, std::string("the table could not be filled: ") + sqlite3_errmsg(db->handle));
            break;
        }
    }
    sqlite3_finalize(stmt);
    Exec(db->handle, result == 1 ? "COMMIT" : "ROLLBACK", nullptr);
    return result;
}

int KytSysQueryDb_Seal(KytSysQueryDb* db, std::string* error)
{
    if (!db)
        return Fail(error, "no database");
    if (db->sealed)
        return 1;
    sqlite3* h = db->handle;
    if (Exec(h, "PRAGMA query_only = 1", error) != 1)
        return -1;
    sqlite3_limit(h, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(KYT_SYSQUERY_MAX_QUERY));
    sqlite3_limit(h, SQLITE_LIMIT_COLUMN, 200);
    sqlite3_limit(h, SQLITE_LIMIT_EXPR_DEPTH, 100);
    sqlite3_limit(h, SQLITE_LIMIT_COMPOUND_SELECT, 50);
    sqlite3_limit(h, SQLITE_LIMIT_VDBE_OP, 25000);
    sqlite3_limit(h, SQLITE_LIMIT_FUNCTION_ARG, 16);
    sqlite3_limit(h, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 200);
    // Nothing binds values to a request's statement, so parameters such as ? are refused outright.
    sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, 0);
    sqlite3_limit(h, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
    sqlite3_limit(h, SQLITE_LIMIT_WORKER_THREADS, 0);
    sqlite3_set_authorizer(h, Authorize, nullptr);
    db->sealed = true;
    return 1;
}

int KytSysQuery_Run(KytSysQueryDb* db, const KytSysQueryRequest& request, const KytSysQueryLimits& limits,
                    std::string* json, std::string* error)
{
    if (!db || !json)
        return Fail(error, "no database");
    if (KytSysQueryDb_Seal(db, error) != 1)
        return -1;
    Budget budget;
    budget.maxSteps = limits.maxSteps;
    // Set after the seal, so the budget pays only for the request's own statements.
    sqlite3_progress_handler(db->handle, 1000, Progress, &budget);
    // Takes the handler off on each way out. Otherwise the connection would keep a pointer to the
    // budget after this function has returned.
    struct Unhook {
        sqlite3* h;
        ~Unhook() { sqlite3_progress_handler(h, 0, nullptr, nullptr); }
    } unhook{db->handle};
    Answer answer{limits};
    Json out;
    if (request.kind == KytSysQueryRequest::Query) {
        sqlite3_stmt* stmt = nullptr;
        if (PrepareOne(db->handle, request.query, &stmt, error) != 1)
            return -1;
        const int rc = Collect(db->handle, stmt, &answer, &out, error);
        sqlite3_finalize(stmt);
        if (rc != 1)
            return -1;
    } else {
        if (request.tables.empty() || request.tables.size() > KYT_SYSQUERY_MAX_TABLES)
            return Fail(error, "no table is asked for");
        out = Json::object();
        for (const std::string& name : request.tables) {
            // The lookup is case-sensitive although SQL is not: USERS fails here while SELECT *
            // FROM USERS works. The reason repeats a name only if it is well formed, which keeps
            // stray bytes out of the message.
            if (!IsName(name) || !db->tables.count(name))
                return Fail(error, "there is no table " + (IsName(name) ? name : std::string("of that name")));
            sqlite3_stmt* stmt = nullptr;
            const std::string sql = "SELECT * FROM \"" + name + "\"";
            if (PrepareOne(db->handle, sql, &stmt, error) != 1)
                return -1;
            Json rows;
            const int rc = Collect(db->handle, stmt, &answer, &rows, error);
            sqlite3_finalize(stmt);
            if (rc != 1)
                return -1;
            out[name] = std::move(rows);
        }
    }
    // Names from the system need not be valid UTF-8; the replace handler puts U+FFFD in place of
    // bad bytes where the default would throw.
    try {
        *json = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return Fail(error, "the answer could not be written");
    }
    if (json->size() > limits.maxOutputBytes) {
        json->clear();
        return Fail(error, "the answer is too large");
    }
    return 1;
}

int KytSysQuery_Main(const std::vector<std::string>& args, std::string* out, std::string* err)
{
    KytSysQueryRequest request;
    std::string error;
    if (KytSysQuery_ParseArgs(args, &request, &error) != 1) {
        if (err)
            *err = "drex-sysquery: " + error + "\n";
        return 64;
    }
    std::unique_ptr<KytSysQueryDb, void (*)(KytSysQueryDb*)> db(KytSysQueryDb_New(), KytSysQueryDb_Free);
    std::string json;
    // The order of the tests is the order of the work, and the first failure skips the rest. The
    // tables are all collected, even when the request names just one.
    if (!db || KytSysQueryDb_Collect(db.get(), &error) != 1 ||
        KytSysQuery_Run(db.get(), request, KytSysQueryLimits{}, &json, &error) != 1) {
        // The error is empty only when the database could not be opened, as the other failures
        // give a reason.
        if (err)
            *err = "drex-sysquery: " + (error.empty() ? std::string("no database") : error) + "\n";
        return 1;
    }
    if (out)
        *out = json + "\n";
    return 0;
}
