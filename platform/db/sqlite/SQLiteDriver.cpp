#include "../core/BuiltinDrivers.h"

#include "tarndbmgr/SAException.h"

#include <TarnPause.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Without a "TIMEOUT" a writer waits this long for another connection's lock
// before it reports SQLITE_BUSY, so pooled connections to one file get along.
const int kDefaultBusyMillis = 5000;

// With a handle, message and code come from the handle's latest call and rc is ignored, so call
// this straight after the failing call, before anything else touches db. Without one, rc alone
// supplies both.
[[noreturn]] void fail(sqlite3* db, int rc, SAErrorClass_t errClass, const std::string& context)
{
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    throw SAException(errClass, code, -1, SAString((context + text).c_str()));
}

bool isBlank(const char* p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return *p == '\0';
}

// Refuses the empty string, so a setting such as "name=" is rejected. The '-' is let through for
// negative values such as -2000.
bool isWord(const std::string& s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return false;
    return true;
}

// A connection's statement time-out. SQLite's progress handler looks at the
// deadline every kSteps instructions of its virtual machine and interrupts the
// statement once it has passed; each call into SQLite gets the whole time-out.
struct StatementDeadline {
    static constexpr int kSteps = 1000;

    int limitMs = 0;
    bool armed = false;
    bool passed = false;
    std::chrono::steady_clock::time_point at;

    // With limitMs 200 the deadline is 200 ms from now; with 0 nothing is armed and the call is
    // unbounded. Clearing passed keeps an earlier time-out from being blamed for a later
    // interrupt.
    void arm()
    {
        passed = false;
        armed = limitMs > 0;
        if (armed)
            at = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    }
    void disarm() { armed = false; }

    // Returning 1 makes SQLite end the running call with SQLITE_INTERRUPT. The handler stays
    // installed between armed calls, so the armed test lets work outside them run on.
    static int onProgress(void* self)
    {
        auto* d = static_cast<StatementDeadline*>(self);
        if (!d->armed || std::chrono::steady_clock::now() < d->at)
            return 0;
        d->passed = true;
        return 1;
    }

    // rc came back from a call that this deadline interrupted: says so.
    void check(int rc) const
    {
        // An interrupt with passed unset is left to the caller's ordinary error path. SQLSTATE
        // 57014 is what marks the failure as a time-out to the layer above.
        if (rc == SQLITE_INTERRUPT && passed)
            throw SAException(SA_Err_DBMS, SQLITE_INTERRUPT, -1,
                              SAString(("sqlite: the statement time-out of " + std::to_string(limitMs) +
                                        " ms passed and the statement was interrupted")
                                           .c_str()),
                              SAString("57014"));
    }
};

// Arms the deadline for one call into SQLite.
class Armed {
public:
    explicit Armed(StatementDeadline& d) : m_D(d) { m_D.arm(); }
    // Runs on a throw as well, so an error cannot leave the deadline armed for the next call.
    ~Armed() { m_D.disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

private:
    StatementDeadline& m_D;
};

// Holds at most one compiled statement. execute already steps to the first row, and m_PendingRow
// remembers that this row has yet to be handed out by fetchNext.
class SQLiteStatement : public SABackendStatement {
public:
    SQLiteStatement(sqlite3* db, StatementDeadline& deadline) : m_pDb(db), m_Deadline(deadline) {}
    ~SQLiteStatement() override { reset(); }

    void execute(const std::string& sql, const SAValueList& params) override
    {
        reset();
        // A parameterless text may hold several statements: run all, keep the last one's rows.
        const char* text = sql.c_str();
        // For "INSERT ...; SELECT 1; " the first pass runs the INSERT and finds a tail, the second
        // runs the SELECT, sees only blanks left and keeps its rows. If a piece fails, the ones
        // before it have already run, and outside a transaction they stay committed.
        for (;;) {
            const char* tail = nullptr;
            int rc = sqlite3_prepare_v2(m_pDb, text, -1, &m_pStmt, &tail);
            if (rc != SQLITE_OK)
                fail(m_pDb, rc, SA_Err_DBMS, "");
            bool last = tail == nullptr || isBlank(tail);
            // Tested before the first step, so a text refused here has changed nothing.
            if (!last && !params.empty())
                throw SAException(SA_Err_Library, 0, -1,
                                  SAString("SACommand: parameters need a text of one statement"));
            // SQLite gives a null statement for a piece that is only a comment or white space;
            // there is nothing to run.
            if (m_pStmt) {
                bind(params);
                step(true);
            }
            if (last)
                return;
            reset();
            text = tail;
        }
    }

    bool hasResultSet() const override { return m_pStmt && sqlite3_column_count(m_pStmt) > 0; }
    int fieldCount() const override { return m_pStmt ? sqlite3_column_count(m_pStmt) : 0; }
    std::string fieldName(int index) const override
    {
        const char* n = m_pStmt ? sqlite3_column_name(m_pStmt, index) : nullptr;
        return n ? n : "";
    }

    bool fetchNext() override
    {
        if (!m_pStmt)
            return false;
        // The row that execute stepped onto is still current, so it is reported without stepping;
        // another step would skip it.
        if (m_PendingRow) {
            m_PendingRow = false;
            return true;
        }
        // Stepping a finished statement would make SQLite start it over from the beginning.
        if (m_Done)
            return false;
        return step(false);
    }

    bool fieldValue(int index, std::string& out) const override
    {
        if (!m_pStmt || sqlite3_column_type(m_pStmt, index) == SQLITE_NULL)
            return false;
        // The text must be fetched before the byte count: the conversion to text can change the
        // length. Taking the count from SQLite also keeps embedded zero bytes.
        const unsigned char* v = sqlite3_column_text(m_pStmt, index);
        out.assign(v ? reinterpret_cast<const char*>(v) : "",
                   static_cast<std::size_t>(sqlite3_column_bytes(m_pStmt, index)));
        return true;
    }

    long rowsAffected() const override { return m_RowsAffected; }

private:
    void reset()
    {
        if (m_pStmt)
            sqlite3_finalize(m_pStmt);
        m_pStmt = nullptr;
        m_PendingRow = false;
        m_Done = false;
        m_RowsAffected = -1;
    }

    void bind(const SAValueList& params)
    {
        int expected = sqlite3_bind_parameter_count(m_pStmt);
        // SQLite would treat an unbound parameter as NULL without complaint, so a wrong count is
        // refused here.
        if (static_cast<int>(params.size()) != expected)
            throw SAException(SA_Err_Library, 0, -1,
                              SAString(("SACommand: the statement has " + std::to_string(expected) +
                                        " parameters, " + std::to_string(params.size()) + " were bound")
                                           .c_str()));
        // The list counts from 0 and SQLite's parameters from 1. Numbers arrive as text in v.text
        // and are converted to the kind's own type.
        for (int i = 0; i < expected; ++i) {
            const SAValue& v = params[static_cast<std::size_t>(i)];
            int rc = SQLITE_OK;
            switch (v.kind) {
            case SAValue::Null: rc = sqlite3_bind_null(m_pStmt, i + 1); break;
            case SAValue::Long: rc = sqlite3_bind_int64(m_pStmt, i + 1, std::stoll(v.text)); break;
            case SAValue::Double: rc = sqlite3_bind_double(m_pStmt, i + 1, std::stod(v.text)); break;
            case SAValue::Text:
                // SQLITE_TRANSIENT makes SQLite copy the text, because later fetches still use it
                // after the caller's list may have gone.
                rc = sqlite3_bind_text(m_pStmt, i + 1, v.text.data(), static_cast<int>(v.text.size()),
                                       SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK)
                fail(m_pDb, rc, SA_Err_DBMS, "");
        }
    }

    // Returns true on a row, false at the end, and throws otherwise. first is true only for the
    // step made by execute.
    bool step(bool first)
    {
        int rc;
        {
            Armed armed(m_Deadline);
            rc = sqlite3_step(m_pStmt);
            m_Deadline.check(rc);
        }
        if (rc == SQLITE_ROW) {
            m_PendingRow = first;
            return true;
        }
        if (rc == SQLITE_DONE) {
            m_Done = true;
            // Only the first step settles the count. A query that yields a row straight away keeps
            // -1, and one that yields none reports 0.
            if (first)
                m_RowsAffected = sqlite3_column_count(m_pStmt) > 0 ? 0 : sqlite3_changes(m_pDb);
            return false;
        }
        fail(m_pDb, rc, SA_Err_DBMS, "");
    }

    sqlite3* m_pDb;
    StatementDeadline& m_Deadline;
    sqlite3_stmt* m_pStmt = nullptr;
    bool m_PendingRow = false;
    bool m_Done = false;
    long m_RowsAffected = -1;
};

// SQLite holds pointers to this object and to its m_Deadline as handler arguments, so it must stay
// at one address while the handle is open.
class SQLiteConnection : public SABackendConnection {
public:
    explicit SQLiteConnection(sqlite3* db) : m_pDb(db) {}
    // With a statement not yet finalized, sqlite3_close would refuse; the v2 form puts off the
    // real close until the last one is.
    ~SQLiteConnection() override { sqlite3_close_v2(m_pDb); }

    bool isAlive() override { return m_pDb != nullptr; }
    // IMMEDIATE takes the write lock at the start: a transaction that reads and
    // then writes cannot fail half-way with "database is locked" when another
    // connection writes meanwhile. Waiting for the lock is the busy handler's job.
    void begin() override { run("BEGIN IMMEDIATE"); }

    void setBusyLimit(int millis)
    {
        m_BusyLimit = std::chrono::milliseconds(millis);
        sqlite3_busy_handler(m_pDb, &SQLiteConnection::onBusy, this);
    }
    void commit() override { run("COMMIT"); }
    // A transaction SQLite ended by itself (after some errors) is already rolled back.
    void rollback() override
    {
        if (inTransaction())
            run("ROLLBACK");
    }
    bool inTransaction() override { return sqlite3_get_autocommit(m_pDb) == 0; }
    std::unique_ptr<SABackendStatement> createStatement() override
    {
        return std::make_unique<SQLiteStatement>(m_pDb, m_Deadline);
    }
    void setStatementTimeout(int timeoutMs) override
    {
        m_Deadline.limitMs = timeoutMs > 0 ? timeoutMs : 0;
        // Without a limit the handler is removed, which spares statements the regular callback.
        if (m_Deadline.limitMs > 0)
            sqlite3_progress_handler(m_pDb, StatementDeadline::kSteps, &StatementDeadline::onProgress, &m_Deadline);
        else
            sqlite3_progress_handler(m_pDb, 0, nullptr, nullptr);
    }

    void run(const char* sql)
    {
        char* err = nullptr;
        int rc;
        {
            Armed armed(m_Deadline);
            rc = sqlite3_exec(m_pDb, sql, nullptr, nullptr, &err);
            // check throws in exactly this case, so the message must be freed first. Other
            // failures free it below, after copying it.
            if (rc == SQLITE_INTERRUPT && m_Deadline.passed)
                sqlite3_free(err);
            m_Deadline.check(rc);
        }
        if (rc != SQLITE_OK) {
            std::string text = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw SAException(SA_Err_DBMS, sqlite3_extended_errcode(m_pDb), -1, SAString(text));
        }
    }

private:
    // SQLite's own busy wait backs off to 100 ms sleeps, so a connection that
    // arrives later often wins the lock: under load one writer can starve for the
    // whole time-out. Short, even sleeps keep waiting writers close to fair.
    static int onBusy(void* self, int attempt)
    {
        auto* conn = static_cast<SQLiteConnection*>(self);
        auto now = std::chrono::steady_clock::now();
        // SQLite passes 0 on the first call of each wait, which starts the clock afresh.
        if (attempt == 0)
            conn->m_BusySince = now;
        // Returning 0 gives up and the call ends in SQLITE_BUSY; returning 1 makes SQLite try the
        // lock again.
        if (now - conn->m_BusySince >= conn->m_BusyLimit)
            return 0;
        TarnCompat::pauseFor(std::chrono::microseconds(500));
        return 1;
    }

    sqlite3* m_pDb;
    StatementDeadline m_Deadline;
    std::chrono::milliseconds m_BusyLimit{0};
    std::chrono::steady_clock::time_point m_BusySince;
};

// dbName is the database file (or a file: URI); the server, user and password
// are not used. dbExtra holds pragmas, "name=value" separated by ';'.
class SQLiteDriver : public SADriver {
public:
    const char* name() const override { return "sqlite"; }

    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override
    {
        // SQLite would take an empty name as a request for a temporary database and succeed.
        if (params.database.empty())
            throw SAException(SA_Err_Connection, SQLITE_CANTOPEN, -1,
                              SAString("sqlite: no database file given"));
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(params.database.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
        // SQLite usually hands back a handle even when the open fails. Taking ownership before
        // looking at rc gets it closed when fail throws, after its message has been copied.
        auto conn = std::make_unique<SQLiteConnection>(db);
        if (rc != SQLITE_OK)
            fail(db, rc, SA_Err_Connection, "sqlite: cannot open " + params.database + ": ");
        sqlite3_extended_result_codes(db, 1);
        conn->setBusyLimit(params.timeoutSeconds > 0 ? params.timeoutSeconds * 1000 : kDefaultBusyMillis);
        applyPragmas(*conn, params.extra);
        return conn;
    }

private:
    static void applyPragmas(SQLiteConnection& conn, const std::string& extra)
    {
        std::size_t start = 0;
        while (start < extra.size()) {
            std::size_t end = extra.find(';', start);
            if (end == std::string::npos)
                end = extra.size();
            std::string item = extra.substr(start, end - start);
            start = end + 1;
            // Blanks are trimmed only around the whole item, so "a = b" is refused for the space
            // in its key. Empty items, as in ";;", are skipped.
            std::size_t b = item.find_first_not_of(" \t");
            if (b == std::string::npos)
                continue;
            item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
            std::size_t eq = item.find('=');
            std::string key = item.substr(0, eq);
            std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
            // Only plain words reach the PRAGMA text: the setting cannot add statements.
            if (!isWord(key) || (eq != std::string::npos && !isWord(value)))
                throw SAException(SA_Err_Connection, 0, -1,
                                  SAString(("sqlite: bad setting in extra: " + item).c_str()));
            conn.run(("PRAGMA " + key + (value.empty() ? "" : "=" + value)).c_str());
        }
    }
};

} // namespace

// The driver keeps no state of its own, so one instance can open any number of connections.
std::shared_ptr<SADriver> makeSQLiteDriver() { return std::make_shared<SQLiteDriver>(); }
