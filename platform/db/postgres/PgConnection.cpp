#include "PgConnection.h"

#include "PgParamMarks.h"
#include "PgStatement.h"

#include "tarndbmgr/TarnCommonUtils.h"
#include "tarndbmgr/TraceClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <TarnNoCase.h>
#include <TarnSocket.h>

namespace pgbackend {
namespace {

// Texts longer than this are numbered afresh each time instead of being kept.
const std::size_t kMaxKeptText = 4096;

// How long one blocking read waits before poll takes over. It also bounds the
// extra read libpq makes after a large chunk of a large result.
const long kReadSliceMicros = 2000;

// A liveness check this recent stands for the one begin would make: the borrow
// that lent the connection has just made it.
const std::chrono::microseconds kFreshCheck(1000);

// A reply read to its end, or a look that found the socket quiet, this recently
// stands for the liveness check, as a check this recent stands for begin's: a
// connection given back and lent again at once makes no system call for it. A
// goodbye sent within this time of the reply or the look is found by the first
// statement, as a lost connection.
const std::chrono::microseconds kJustSeenQuiet(200);

// The trace module of the library's lines.
const int kTraceModule = 61;

const char* const kInvalidatedPlan = "cached plan must not change result type";

bool isOn(const char* value) { return value != nullptr && std::strcmp(value, "on") == 0; }

[[noreturn]] void throwState(const char* text, const char* sqlState)
{
    throw SAException(SA_Err_DBMS, 0, -1, SAString(text), SAString(sqlState));
}

// One statement that the extended protocol can prepare as it stands, said as
// cheaply as it can be: no second statement after a `;`, no `$n` mark of its own,
// no COPY (refused anyway), nothing that takes prepared statements away (DISCARD,
// DEALLOCATE: it would take its own name too).
bool preparable(const std::string& sql)
{
    if (sql.find('$') != std::string::npos)
        return false;
    const std::size_t semicolon = sql.find(';');
    if (semicolon != std::string::npos && sql.find_first_not_of(" \t\r\n;", semicolon) != std::string::npos)
        return false;
    const std::size_t start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string::npos)
        return true;
    const char* word = sql.c_str() + start;
    return TarnCompat::compareNoCaseN(word, "COPY", 4) != 0 && TarnCompat::compareNoCaseN(word, "DISCARD", 7) != 0 &&
           TarnCompat::compareNoCaseN(word, "DEALLOCATE", 10) != 0;
}

bool startsWith(const char* text, const char* start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

const std::string kBeginText("BEGIN");

// A COPY: the server waits for data, or sends it, until the copy ends.
bool copying(const PGresult* res)
{
    const ExecStatusType status = PQresultStatus(res);
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

bool stateIs(const PGresult* res, const char* state)
{
    const char* s = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    return s != nullptr && std::strcmp(s, state) == 0;
}

// The server's message names our statement: `prepared statement "tarn_7" does not exist`.
bool namesStatement(const PGresult* res, const std::string& name)
{
    const char* text = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (text == nullptr)
        return false;
    const char* at = std::strstr(text, name.c_str());
    return at != nullptr && at > text && at[-1] == '"' && at[name.size()] == '"';
}

// Whole milliseconds until t, rounded up, so that a wait never ends just short of it.
long long millisUntil(std::chrono::steady_clock::time_point t)
{
    const auto left = t - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                                 std::chrono::nanoseconds(1))
        .count();
}

} // namespace

// Arms the bound of one operation: a caller's (the statement time-out, with a
// cancel request at its end) or the layer's own (closed at its end). At the end of
// the operation a cancel request still on its way is awaited until the grace
// ends: one that reached the server later could cancel the next statement, so a
// connection whose request never arrives is closed.
class PgConnection::Bounded {
public:
    Bounded(PgConnection& conn, int limitMs, bool cancels) : m_Conn(conn)
    {
        Bound& b = m_Conn.m_Bound;
        b.on = limitMs > 0;
        b.timedOut = false;
        b.cancel.reset();
        if (!b.on)
            return;
        b.cancels = cancels;
        b.limitMs = limitMs;
        b.deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    }
    ~Bounded()
    {
        Bound& b = m_Conn.m_Bound;
        if (b.cancel && !m_Conn.m_Closed && !b.cancel->waitTaken(b.graceEnd)) {
            m_Conn.m_Dead = true;
            m_Conn.shutSocket();
        }
        b.cancel.reset();
        b.on = false;
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

private:
    PgConnection& m_Conn;
};

int PgConnection::preparedThresholdSetting()
{
    const std::string text = TarnCommonUtils::Tarngetenv("DBPOOL_PREPARE_THRESHOLD");
    if (text.empty())
        return kDefaultPreparedThreshold;
    const int n = std::atoi(text.c_str());
    return n > 0 ? n : 0;
}

PgConnection::PgConnection(PGconn* conn, Target target, int preparedThreshold,
                           std::shared_ptr<SASourceShared> shared)
    : m_pConn(conn), m_Target(target), m_Cache(preparedThreshold), m_Shared(std::move(shared))
{
    if (m_Shared)
        m_SchemaSeen = m_Shared->schemaChanges.load(std::memory_order_relaxed);
    // Server notices would go to stderr by default. An error or FATAL message that
    // arrives outside a command comes this way too: it announces the end of the
    // session, before libpq has read the end of the stream.
    PQsetNoticeReceiver(m_pConn, &PgConnection::onNotice, this);
    if (PQstatus(m_pConn) == CONNECTION_OK)
        readsWait();
}

void PgConnection::readsWait()
{
    // With TLS or GSS, data may wait decrypted inside the library where no read
    // of the socket sees it: those keep libpq's non-blocking reads.
    if (PQsslInUse(m_pConn) || PQgetgssctx(m_pConn) != nullptr)
        return;
    (void)TarnCompat::blockReadsForAtMost(PQsocket(m_pConn), kReadSliceMicros);
}

PgConnection::~PgConnection() { PQfinish(m_pConn); }

void PgConnection::onNotice(void* self, const PGresult* res)
{
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::strcmp(severity, "ERROR") == 0 || std::strcmp(severity, "FATAL") == 0 ||
                                std::strcmp(severity, "PANIC") == 0))
        static_cast<PgConnection*>(self)->m_Dead = true;
}

bool PgConnection::writableServer()
{
    // Both are reported by the server as they change (PostgreSQL 14 and later), so
    // reading them costs no round trip. libpq's meaning: a primary is not in hot
    // standby; read-write also takes transactions read-write by default.
    if (m_Target == Target::Any)
        return !m_Dead;
    if (isOn(PQparameterStatus(m_pConn, "in_hot_standby")) ||
        (m_Target == Target::ReadWrite && isOn(PQparameterStatus(m_pConn, "default_transaction_read_only"))))
        m_Dead = true;
    return !m_Dead;
}

bool PgConnection::isAlive()
{
    if (m_Dead || m_Closed || PQstatus(m_pConn) != CONNECTION_OK)
        return false;
    // The last reply has just been read to its end, or the socket was just found
    // quiet: no goodbye to read yet.
    if (PgQuietClock::within(std::max(m_ReadToEndAt, m_QuietAt), PgQuietClock::now(), kJustSeenQuiet))
        return writableServer();
    const int fd = PQsocket(m_pConn);
    if (fd < 0)
        return false;
    // libpq learns of a terminated backend only when it reads: look at the socket
    // without blocking, and read what the server sent, if anything.
    for (;;) {
        const TarnCompat::SocketSeen seen = TarnCompat::peekSocket(fd);
        if (seen == TarnCompat::SocketSeen::Failed)
            return false;
        if (seen == TarnCompat::SocketSeen::Quiet || seen == TarnCompat::SocketSeen::Interrupted) {
            if (seen == TarnCompat::SocketSeen::Quiet) {
                m_QuietAt = PgQuietClock::now();
                PgQuietClock::calibrate();
            }
            return PQstatus(m_pConn) == CONNECTION_OK && writableServer();
        }
        if (seen == TarnCompat::SocketSeen::Closed)
            return false;
        if (!PQconsumeInput(m_pConn))
            return false;
        (void)PQisBusy(m_pConn);
        // Notifications nobody listens for must not pile up.
        while (PGnotify* n = PQnotifies(m_pConn))
            PQfreemem(n);
        if (m_Dead || PQstatus(m_pConn) != CONNECTION_OK)
            return false;
    }
}

bool PgConnection::waitReadable(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        const TarnCompat::SocketSeen seen = TarnCompat::waitSocketReadable(PQsocket(m_pConn), wait);
        if (seen == TarnCompat::SocketSeen::Readable || seen == TarnCompat::SocketSeen::Failed)
            return true; // readable, closed or broken: reading tells which
        if (seen == TarnCompat::SocketSeen::TimedOut && wait >= 0)
            return false;
    }
}

PGresult* PgConnection::nextResult()
{
    // PQgetResult would poll before every read. A blocking read waits for the reply
    // by itself; a non-blocking one reads what has come. poll waits only when that
    // read left the reply incomplete.
    bool wait = false;
    while (PQisBusy(m_pConn)) {
        if (wait)
            waitReply();
        if (!PQconsumeInput(m_pConn) || !PQisBusy(m_pConn))
            break; // a broken connection comes back from PQgetResult as an error
        wait = true;
    }
    PGresult* r = PQgetResult(m_pConn);
    if (r == nullptr)
        m_ReadToEndAt = PgQuietClock::now();
    return r;
}

// Reads a pipeline's results up to its last sync (of syncs). Each step's
// results end with a null result, a sync's result with none; take(step, result)
// keeps each result or clears it.
template <class Take>
void PgConnection::readPipeline(Take&& take, int syncs)
{
    int step = 0;
    int nulls = 0;
    for (;;) {
        PGresult* r = nextResult();
        if (r == nullptr) {
            // Two nulls in a row: nothing more will come (a broken connection).
            if (++nulls > 1 || PQstatus(m_pConn) != CONNECTION_OK)
                return;
            ++step;
            continue;
        }
        nulls = 0;
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            if (--syncs == 0)
                return;
            continue;
        }
        take(step, r);
    }
}

void PgConnection::waitReply()
{
    Bound& b = m_Bound;
    if (!b.on) {
        waitReadable(-1);
        return;
    }
    for (;;) {
        const long long left = millisUntil(b.cancel ? b.graceEnd : b.deadline);
        if (left > 0) {
            if (waitReadable(static_cast<int>(left)))
                return;
            continue;
        }
        if (!b.cancels || b.cancel)
            closeAtBound();
        b.graceEnd = Clock::now() + std::chrono::milliseconds(kCancelGraceMs);
        b.cancel = PgCancel::send(m_pConn);
        if (!b.cancel)
            closeAtBound();
    }
}

void PgConnection::shutSocket()
{
    // Shut, not closed: libpq still owns the descriptor and closes it at PQfinish.
    // The server reads the end of the stream once it runs again and ends the
    // session, rolling back what it had open.
    TarnCompat::shutSocket(PQsocket(m_pConn));
    m_Closed = true;
}

void PgConnection::closeAtBound()
{
    Bound& b = m_Bound;
    b.timedOut = true;
    m_Dead = true;
    shutSocket();
    std::string text;
    if (b.cancels)
        text = "postgres: the statement time-out of " + std::to_string(b.limitMs) +
               " ms passed and the server did not answer the cancel request within " +
               std::to_string(kCancelGraceMs) + " ms; the connection was closed";
    else
        text = "postgres: the server did not answer within " + std::to_string(b.limitMs) +
               " ms; the connection was closed";
    throw SAException(SA_Err_Connection, 0, -1, SAString(text));
}

bool PgConnection::validate(int timeoutMs)
{
    if (!isAlive())
        return false;
    if (timeoutMs <= 0)
        timeoutMs = SAConnectParams::kDefaultConnectTimeoutSeconds * 1000;
    if (!PQsendQuery(m_pConn, "")) {
        m_Dead = true;
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool answered = false;
    for (;;) {
        while (PQisBusy(m_pConn)) {
            if (!PQconsumeInput(m_pConn))
                break;
            if (!PQisBusy(m_pConn))
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !waitReadable(static_cast<int>(left))) {
                // The empty query is still in flight: the protocol state is unknown.
                m_Dead = true;
                return false;
            }
        }
        PGresult* r = PQgetResult(m_pConn);
        if (r == nullptr)
            break;
        answered = PQresultStatus(r) == PGRES_EMPTY_QUERY;
        PQclear(r);
    }
    return answered && isAlive();
}

const PgConnection::Numbered& PgConnection::numbered(const std::string& sql)
{
    for (const Numbered& n : m_Numbered)
        if (n.sql.size() == sql.size() && n.sql == sql)
            return n;
    // Round robin over a few entries: a handle's statements repeat in small sets.
    Numbered& slot = m_Numbered[m_NextNumbered];
    m_NextNumbered = (m_NextNumbered + 1) % m_Numbered.size();
    slot.text = numberParamMarks(sql, slot.marks);
    if (sql.size() <= kMaxKeptText) {
        slot.sql = sql;
    } else {
        // Used once: not kept under its text, so it is never found again.
        slot.sql.clear();
        slot.sql.shrink_to_fit();
    }
    return slot;
}

Result PgConnection::execute(const std::string& sql, const SAValueList& params)
{
    Bounded bounded(*this, m_StatementTimeoutMs, true);
    return runStatement(sql, params);
}

Result PgConnection::runStatement(const std::string& sql, const SAValueList& params)
{
    if (m_Txn == Txn::Failed) {
        // A lost connection is said as such, so that a caller may tell it from a failed statement.
        if (m_Dead || PQstatus(m_pConn) != CONNECTION_OK)
            lost(nullptr);
        throwState("current transaction is aborted, commands ignored until end of transaction block", "25P02");
    }
    const bool carriesBegin = m_Txn == Txn::Deferred;
    // Most statements have no mark at all: no numbering needed.
    const Numbered* stmt = nullptr;
    if (!params.empty() || sql.find('?') != std::string::npos) {
        stmt = &numbered(sql);
        if (stmt->marks != static_cast<int>(params.size()))
            throw SAException(SA_Err_Library, 0, -1,
                              SAString(("SACommand: the statement has " + std::to_string(stmt->marks) +
                                        " parameters, " + std::to_string(params.size()) + " were bound")
                                           .c_str()));
    }
    if (PgStatementCache::Entry* entry = preparedEntry(sql, !params.empty()))
        return runPrepared(*entry, params.empty() ? sql.c_str() : stmt->text.c_str(), sql, params, carriesBegin,
                           false);
    if (params.empty()) {
        // Marks, if any, stand inside quotes or comments: the text goes as it stands.
        if (!carriesBegin)
            return runSimple(sql.c_str(), false);
        m_Batch.assign("BEGIN;");
        m_Batch.append(sql);
        return runSimple(m_Batch.c_str(), true);
    }
    return runParams(*stmt, params, carriesBegin);
}

PgStatementCache::Entry* PgConnection::preparedEntry(const std::string& sql, bool withParams)
{
    if (!m_Cache.enabled())
        return nullptr;
    if (m_Shared) {
        if (m_Shared->noServerStatements.load(std::memory_order_relaxed)) {
            m_Cache.disable();
            return nullptr;
        }
        // Another connection of the data source changed the schema: a name
        // prepared before could fail later in a transaction (0A000), where it
        // cannot run again.
        const unsigned changes = m_Shared->schemaChanges.load(std::memory_order_relaxed);
        if (changes != m_SchemaSeen) {
            m_SchemaSeen = changes;
            m_Cache.replanAll();
        }
    }
    // A text with parameters is one statement already, or the server refuses it either way.
    if (!withParams && !preparable(sql))
        return nullptr;
    return m_Cache.note(sql);
}

void PgConnection::noteCommand(const PGresult* res)
{
    if (!m_Cache.enabled() || PQresultStatus(res) != PGRES_COMMAND_OK)
        return;
    const char* tag = PQcmdStatus(const_cast<PGresult*>(res));
    switch (tag[0]) {
    case 'D':
        // DISCARD ALL and DEALLOCATE [PREPARE] ALL took every name of the session.
        if (std::strcmp(tag, "DISCARD ALL") == 0 || std::strcmp(tag, "DEALLOCATE ALL") == 0)
            m_Cache.clear();
        else if (startsWith(tag, "DROP "))
            schemaChanged();
        return;
    case 'A':
        if (startsWith(tag, "ALTER "))
            schemaChanged();
        return;
    case 'C':
        // An index changes no result; a COMMIT makes a change others see.
        if ((startsWith(tag, "CREATE ") && !startsWith(tag, "CREATE INDEX")) ||
            (m_SchemaChangedInTxn && std::strcmp(tag, "COMMIT") == 0))
            schemaChanged();
        return;
    case 'R':
        // ROLLBACK, to a savepoint too: the old shapes are back.
        if (m_SchemaChangedInTxn && std::strcmp(tag, "ROLLBACK") == 0)
            schemaChanged();
        return;
    default:
        return;
    }
}

void PgConnection::schemaChanged()
{
    m_Cache.replanAll();
    if (m_Shared)
        m_SchemaSeen = m_Shared->schemaChanges.fetch_add(1, std::memory_order_relaxed) + 1;
    m_SchemaChangedInTxn = PQtransactionStatus(m_pConn) != PQTRANS_IDLE;
}

void PgConnection::stopPreparing(const PGresult* res)
{
    m_Cache.disable();
    // Said once for the data source, by the connection that learnt it first.
    if (m_Shared && m_Shared->noServerStatements.exchange(true))
        return;
    Tarncommon::TraceClient* trace = Tarncommon::TraceClient::Instance();
    const Tarncommon::_ETraceLevel level = Tarncommon::TRACE_LEVEL_ERROR;
    if (!trace->checkValid(level, kTraceModule))
        return;
    const char* text = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    trace->trace(level, kTraceModule,
                 trace->setBody("postgres: statements are no longer prepared on the server for this data source: "
                                "the server said \"%s\" (%s) of one it had prepared for this connection, so "
                                "something in between does not keep them (a pooler in transaction mode, such as "
                                "pgbouncer before 1.21); set DBPOOL_PREPARE_THRESHOLD=0 so that none is tried",
                                text ? text : "", state ? state : ""));
}

// [DEALLOCATE of evicted names, Sync] [BEGIN's preparation] [BEGIN] [the
// preparation] the statement, Sync, in one pipeline; each step's result goes to
// its place in m_Steps. The DEALLOCATEs end with a Sync of their own: in the
// statement's implicit transaction they would make the server refuse a command
// that cannot run in a transaction block (VACUUM, CREATE INDEX CONCURRENTLY).
// False when something could not be sent.
bool PgConnection::sendPipeline(PgStatementCache::Entry& entry, const char* text, PgStatementCache::Entry* begin,
                                bool carriesBegin, std::size_t closes, std::size_t steps)
{
    const bool prepareBegin = begin != nullptr && !begin->prepared;
    const bool prepare = !entry.prepared;
    const std::vector<std::string>& closing = m_Cache.closing();
    const int n = static_cast<int>(m_ParamValues.size());
    if (!PQenterPipelineMode(m_pConn))
        lost(nullptr);
    bool sent = true;
    for (std::size_t i = 0; sent && i < closes; ++i)
        sent = PQsendQueryParams(m_pConn, ("DEALLOCATE " + closing[i]).c_str(), 0, nullptr, nullptr, nullptr,
                                 nullptr, 0);
    if (sent && closes > 0)
        sent = PQpipelineSync(m_pConn);
    if (sent && prepareBegin)
        sent = PQsendPrepare(m_pConn, begin->name.c_str(), kBeginText.c_str(), 0, nullptr);
    if (sent && carriesBegin)
        sent = begin != nullptr
                   ? PQsendQueryPrepared(m_pConn, begin->name.c_str(), 0, nullptr, nullptr, nullptr, 0)
                   : PQsendQueryParams(m_pConn, kBeginText.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (sent && prepare)
        sent = PQsendPrepare(m_pConn, entry.name.c_str(), text, 0, nullptr);
    sent = sent && PQsendQueryPrepared(m_pConn, entry.name.c_str(), n, m_ParamValues.data(), nullptr, nullptr, 0) &&
           PQpipelineSync(m_pConn);
    if (sent)
        readPipeline(
            [&](int step, PGresult* r) {
                if (step < static_cast<int>(steps))
                    m_Steps[static_cast<std::size_t>(step)].reset(r);
                else
                    PQclear(r);
            },
            closes > 0 ? 2 : 1);
    if (!PQexitPipelineMode(m_pConn)) {
        // Results still pending: the connection cannot be trusted with another command.
        m_Dead = true;
    }
    return sent;
}

// Reads a command's results to its end, keeping the first. A COPY's result
// comes back until the copy ends: the caller refuses the copy.
void PgConnection::readToEnd(Result& kept)
{
    while (PGresult* r = nextResult()) {
        if (kept) {
            PQclear(r);
        } else {
            kept.reset(r);
            if (copying(r))
                return;
        }
    }
}

Result PgConnection::runPrepared(PgStatementCache::Entry& entry, const char* text, const std::string& sql,
                                 const SAValueList& params, bool carriesBegin, bool retried)
{
    // Nothing of the statement's transaction ran before it: on a refusal of our
    // name it may run again as if it were the first.
    const bool first = carriesBegin || (m_Txn == Txn::None && PQtransactionStatus(m_pConn) == PQTRANS_IDLE);
    m_ParamValues.clear();
    for (const SAValue& v : params)
        m_ParamValues.push_back(v.kind == SAValue::Null ? nullptr : v.text.c_str());
    const int n = static_cast<int>(m_ParamValues.size());
    // BEGIN, run by every transaction, is prepared like any text.
    PgStatementCache::Entry* const begin = carriesBegin ? m_Cache.note(kBeginText) : nullptr;
    const bool prepareBegin = begin != nullptr && !begin->prepared;
    const bool prepare = !entry.prepared;
    std::vector<std::string>& closing = m_Cache.closing();
    const std::size_t closes = prepare || prepareBegin ? closing.size() : 0;

    // [DEALLOCATE of evicted names, Sync] [BEGIN's preparation] [BEGIN] [the
    // preparation] the statement, Sync; each with its result.
    int at = 0;
    const int closeFrom = at;
    at += static_cast<int>(closes);
    const int statementFrom = at;
    const int prepareBeginAt = prepareBegin ? at++ : -1;
    const int beginAt = carriesBegin ? at++ : -1;
    const int prepareAt = prepare ? at++ : -1;
    const int runAt = at++;
    const std::size_t steps = static_cast<std::size_t>(at);
    if (m_Steps.size() < steps)
        m_Steps.resize(steps);
    for (std::size_t i = 0; i < steps; ++i)
        m_Steps[i].reset();

    if (carriesBegin)
        m_Txn = Txn::Failed;
    bool sent = false;
    if (steps == 1) {
        // The statement alone, prepared already: its own Sync ends it, and no
        // pipeline means no Sync result to make and read.
        sent = PQsendQueryPrepared(m_pConn, entry.name.c_str(), n, m_ParamValues.data(), nullptr, nullptr, 0);
        if (sent)
            readToEnd(m_Steps[0]);
    } else {
        sent = sendPipeline(entry, text, begin, carriesBegin, closes, steps);
    }
    if (!sent)
        lost(nullptr);
    if (prepareBegin && succeeded(m_Steps[static_cast<std::size_t>(prepareBeginAt)].get()))
        m_Cache.prepared(*begin);
    if (prepare && succeeded(m_Steps[static_cast<std::size_t>(prepareAt)].get()))
        m_Cache.prepared(entry);

    // The DEALLOCATEs ran under their own Sync: the first that failed skipped
    // the others, not the statement. A name missing there was taken by
    // something in between; the names not deallocated for another reason (a
    // failed transaction) wait for the next preparation.
    const PGresult* closeFailed = nullptr;
    std::size_t closed = 0;
    for (; closed < closes; ++closed) {
        const PGresult* r = m_Steps[static_cast<std::size_t>(closeFrom) + closed].get();
        if (r == nullptr)
            lost(nullptr);
        if (!succeeded(r)) {
            closeFailed = r;
            break;
        }
    }
    const bool namesTaken = closeFailed != nullptr && stateIs(closeFailed, "26000");
    if (closed > 0)
        closing.erase(closing.begin(), closing.begin() + static_cast<std::ptrdiff_t>(closed));

    // The first step of the statement's that failed says why; those after it were skipped.
    const PGresult* failed = nullptr;
    int failedAt = -1;
    for (std::size_t i = static_cast<std::size_t>(statementFrom); i < steps; ++i) {
        const PGresult* r = m_Steps[i].get();
        if (r == nullptr)
            lost(nullptr);
        if (!succeeded(r)) {
            failed = r;
            failedAt = static_cast<int>(i);
            break;
        }
    }
    const bool beginRan = carriesBegin && (failed == nullptr || failedAt > beginAt);
    if (beginRan)
        m_Txn = Txn::Open;
    // Is the failure about one of our names rather than about the statement?
    // A name missing where it is bound, or taken where it is prepared.
    bool ours = false;
    if (failed != nullptr && (failedAt == prepareBeginAt || failedAt == prepareAt))
        ours = stateIs(failed, "42P05") && namesStatement(failed, failedAt == prepareAt ? entry.name : begin->name);
    else if (failed != nullptr && (failedAt == runAt || (failedAt == beginAt && begin != nullptr)))
        ours = stateIs(failed, "26000") && namesStatement(failed, failedAt == runAt ? entry.name : begin->name);
    const bool invalidated = failedAt == runAt && stateIs(failed, "0A000") &&
                             std::strcmp(PQresultErrorField(failed, PG_DIAG_MESSAGE_PRIMARY), kInvalidatedPlan) == 0;
    if (ours || namesTaken)
        stopPreparing(ours ? failed : closeFailed); // entry and begin are gone from here on
    else if (invalidated)
        m_Cache.replan(entry);
    if (failed == nullptr) {
        Result last = std::move(m_Steps[static_cast<std::size_t>(runAt)]);
        if (copying(last.get()))
            refuseCopy();
        noteCommand(last.get());
        return last;
    }
    if ((!ours && !invalidated) || !first || retried)
        fail(failed);
    // The refusal ended the transaction that BEGIN opened: start it again.
    if (beginRan)
        run("ROLLBACK");
    if (carriesBegin)
        m_Txn = Txn::Deferred;
    if (ours || namesTaken)
        return runStatement(sql, params);
    return runPrepared(entry, text, sql, params, carriesBegin, true);
}

Result PgConnection::runSimple(const char* text, bool carriesBegin)
{
    if (!PQsendQuery(m_pConn, text)) {
        if (carriesBegin)
            m_Txn = Txn::Failed;
        lost(nullptr);
    }
    // A text of several statements gives a result for each; the last one counts.
    // The server stops at the first error, so an error is always the last.
    Result last;
    bool beginRan = !carriesBegin;
    bool first = true;
    while (PGresult* r = nextResult()) {
        Result res(r);
        noteCommand(r);
        if (copying(r)) {
            if (carriesBegin)
                m_Txn = beginRan ? Txn::Open : Txn::Failed;
            refuseCopy();
        }
        if (first && carriesBegin && succeeded(r)) {
            beginRan = true;
            first = false;
            continue;
        }
        first = false;
        last = std::move(res);
    }
    if (carriesBegin)
        m_Txn = beginRan ? Txn::Open : Txn::Failed;
    if (!last) {
        if (!beginRan || PQstatus(m_pConn) != CONNECTION_OK)
            lost(nullptr);
        // The text held only comments: what the server says for an empty one.
        last.reset(PQmakeEmptyPGresult(m_pConn, PGRES_EMPTY_QUERY));
    }
    if (!succeeded(last.get()))
        fail(last.get());
    return last;
}

Result PgConnection::runParams(const Numbered& stmt, const SAValueList& params, bool carriesBegin)
{
    m_ParamValues.clear();
    for (const SAValue& v : params)
        m_ParamValues.push_back(v.kind == SAValue::Null ? nullptr : v.text.c_str());
    const int n = static_cast<int>(m_ParamValues.size());
    // Type 0 everywhere: the server infers each type from where the mark stands.
    if (!carriesBegin) {
        if (!PQsendQueryParams(m_pConn, stmt.text.c_str(), n, nullptr, m_ParamValues.data(), nullptr, nullptr, 0))
            lost(nullptr);
        Result last;
        while (PGresult* r = nextResult()) {
            last.reset(r);
            if (copying(r))
                refuseCopy();
        }
        if (!last)
            lost(nullptr);
        if (!succeeded(last.get()))
            fail(last.get());
        noteCommand(last.get());
        return last;
    }

    // BEGIN and the statement in one pipeline, flushed by its one Sync.
    m_Txn = Txn::Failed;
    if (!PQenterPipelineMode(m_pConn))
        lost(nullptr);
    const bool sent = PQsendQueryParams(m_pConn, kBeginText.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
                      PQsendQueryParams(m_pConn, stmt.text.c_str(), n, nullptr, m_ParamValues.data(), nullptr,
                                        nullptr, 0) &&
                      PQpipelineSync(m_pConn);
    Result begin, last;
    if (sent) // step 0 is BEGIN, 1 the statement
        readPipeline([&](int step, PGresult* r) { (step == 0 ? begin : last).reset(r); });
    if (!PQexitPipelineMode(m_pConn)) {
        // Results still pending: the connection cannot be trusted with another command.
        m_Dead = true;
    }
    if (!sent || !begin)
        lost(nullptr);
    if (!succeeded(begin.get()))
        fail(begin.get());
    m_Txn = Txn::Open;
    if (!last)
        lost(nullptr);
    if (!succeeded(last.get()))
        fail(last.get());
    noteCommand(last.get());
    return last;
}

void PgConnection::refuseCopy()
{
    PQputCopyEnd(m_pConn, "COPY is not supported here");
    char* buf = nullptr;
    while (PQgetCopyData(m_pConn, &buf, 0) > 0)
        PQfreemem(buf);
    while (PGresult* r = PQgetResult(m_pConn))
        PQclear(r);
    throw SAException(SA_Err_Library, 0, -1, SAString("SACommand: COPY is not supported"));
}

void PgConnection::fail(const PGresult* res)
{
    // A read-only server where a writable one was expected (a standby, or a
    // primary that was demoted): the pool must replace this connection.
    // A caller's own read-only transaction (SET TRANSACTION READ ONLY) says
    // nothing about the server: only a connection opened for a writable one goes.
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state != nullptr && m_Target != Target::Any && std::strcmp(state, "25006") == 0)
        m_Dead = true;
    if (m_Bound.cancel && state != nullptr && std::strcmp(state, "57014") == 0) {
        m_Bound.timedOut = true;
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        throw SAException(SA_Err_DBMS, 0, -1,
                          SAString(("postgres: the statement time-out of " + std::to_string(m_Bound.limitMs) +
                                    " ms passed and the statement was cancelled (" + trimmed(primary) + ")")
                                       .c_str()),
                          SAString("57014"));
    }
    throwStatementError(m_pConn, res);
}

void PgConnection::lost(const char* operation)
{
    m_Dead = true;
    std::string text = trimmed(PQerrorMessage(m_pConn));
    if (text.empty())
        text = "the connection to the server was lost";
    if (operation != nullptr)
        text = std::string(operation) + ": " + text;
    throw SAException(SA_Err_Connection, 0, -1, SAString(text));
}

void PgConnection::run(const char* sql)
{
    if (!PQsendQuery(m_pConn, sql))
        lost(sql);
    Result last;
    while (PGresult* r = nextResult())
        last.reset(r);
    if (!last)
        lost(sql);
    if (!succeeded(last.get()))
        fail(last.get());
    // The end of a transaction that changed the schema.
    noteCommand(last.get());
}

void PgConnection::begin()
{
    // Checked here, not on the server, since BEGIN itself waits for the first
    // statement; a check the borrow has just made is not made again.
    const bool fresh = !m_Dead && !m_Closed && PQstatus(m_pConn) == CONNECTION_OK &&
                       PgQuietClock::within(m_QuietAt, PgQuietClock::now(), kFreshCheck);
    if (!fresh && !isAlive())
        throw SAException(SA_Err_Connection, 0, -1,
                          SAString("BEGIN: the connection to the server is lost or marked for replacement"));
    // The server only warns about a nested BEGIN; a transaction left open by an
    // earlier user must not silently swallow this one.
    if (m_Txn != Txn::None || PQtransactionStatus(m_pConn) != PQTRANS_IDLE)
        throwState("BEGIN: there is already a transaction in progress", "25001");
    m_Txn = Txn::Deferred;
}

void PgConnection::commit()
{
    Bounded bounded(*this, m_StatementTimeoutMs, true);
    const Txn txn = m_Txn;
    m_Txn = Txn::None;
    if (txn == Txn::Deferred && !m_Closed)
        return; // no statement ran: nothing to commit, no round trip
    if (txn != Txn::None && (m_Closed || PQstatus(m_pConn) != CONNECTION_OK))
        throw SAException(SA_Err_Connection, 0, -1,
                          SAString("COMMIT: the connection to the server was lost; nothing was committed"));
    if (txn == Txn::Failed)
        throwState("COMMIT: the transaction had failed and was rolled back", "25P02");
    switch (PQtransactionStatus(m_pConn)) {
    case PQTRANS_INERROR:
        // The server answers COMMIT of a failed transaction with a quiet ROLLBACK;
        // the caller must learn that nothing was committed.
        run("ROLLBACK");
        throwState("COMMIT: the transaction had failed and was rolled back", "25P02");
    case PQTRANS_IDLE:
        if (txn == Txn::Open)
            throwState("COMMIT: the transaction is no longer open (a statement ended it)", "25000");
        return;
    case PQTRANS_INTRANS:
        commitBounded();
        return;
    default:
        if (txn == Txn::Open)
            commitBounded(); // reports whatever keeps it from working
    }
}

void PgConnection::commitBounded()
{
    try {
        run("COMMIT");
    } catch (SAException& e) {
        // Cut off by the time-out, COMMIT may or may not have happened on the server.
        if (!m_Bound.timedOut)
            throw;
        throw SAException(e.ErrClass(), e.ErrNativeCode(), -1,
                          SAString(("COMMIT: " + e.ErrText().str() + "; the outcome of the transaction is unknown").c_str()),
                          e.ErrSQLState());
    }
}

void PgConnection::rollback()
{
    Bounded bounded(*this, m_StatementTimeoutMs, true);
    rollbackNow();
}

void PgConnection::rollbackWithin(int timeoutMs)
{
    Bounded bounded(*this, timeoutMs, false);
    rollbackNow();
}

void PgConnection::rollbackNow()
{
    const Txn txn = m_Txn;
    m_Txn = Txn::None;
    if ((txn == Txn::Deferred || txn == Txn::Failed) && !m_Closed)
        return; // BEGIN never reached the server
    if (txn != Txn::None && (m_Closed || PQstatus(m_pConn) != CONNECTION_OK))
        throw SAException(SA_Err_Connection, 0, -1,
                          SAString("ROLLBACK: the connection to the server was lost"));
    const PGTransactionStatusType status = PQtransactionStatus(m_pConn);
    if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR || (txn == Txn::Open && status != PQTRANS_IDLE))
        run("ROLLBACK");
}

bool PgConnection::inTransaction()
{
    if (m_Txn != Txn::None)
        return true;
    if (m_Closed)
        return false; // the session's end rolls back whatever the server had open
    switch (PQtransactionStatus(m_pConn)) {
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
    case PQTRANS_ACTIVE:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<SABackendStatement> PgConnection::createStatement()
{
    return std::make_unique<PgStatement>(*this);
}

} // namespace pgbackend
