#ifndef TARNDBMGR_PLATFORM_PGCONNECTION_H
#define TARNDBMGR_PLATFORM_PGCONNECTION_H

#include "PgCancel.h"
#include "PgErrors.h"
#include "PgQuietClock.h"
#include "PgStatementCache.h"

#include "tarndbmgr/SADriver.h"

#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pgbackend {

// One open libpq connection; used by one thread at a time.
//
// Transactions take two round trips: begin sends nothing, BEGIN travels in the
// same write as the transaction's first statement (one simple-protocol text
// "BEGIN;<statement>" without parameters, a pipeline of both with them or when
// the statement is prepared), and COMMIT or ROLLBACK is the second. A transaction
// without a statement ends without a round trip.
//
// A text run preparedThreshold times is prepared on the server under a name of
// the connection's own (PgStatementCache) and from then on only bound and
// executed; the preparation travels with the run that reaches the threshold. A
// pooler that cannot keep named statements turns this off for the whole data
// source (SASourceShared), at its first sign. No session setting is kept.
//
// On a plain socket (no TLS or GSS encryption) reads block, bounded by a short
// receive time-out: the wait for a reply is the read itself, and poll waits only
// once that slice has passed. A reply that has already arrived is read at once.
//
// With a statement time-out, a caller's statement, COMMIT or ROLLBACK that has
// no answer by then gets a cancel request; the server's answer (57014) is
// awaited for kCancelGraceMs after the bound. Without one in that time the
// connection is closed. The pool's own rollback is not cancelled: at its bound
// the connection is closed at once.
class PgConnection : public SABackendConnection {
public:
    // What the connection was opened for (libpq's target_session_attrs): once the
    // server reports that it no longer is that, the connection counts as dead.
    // Only then does a statement refused as read-only (25006) condemn it.
    enum class Target { Any, Primary, ReadWrite };

    // How long after the statement time-out a cancelled statement's answer may take.
    static constexpr int kCancelGraceMs = 1000;

    // Takes over conn, which must be connected.
    // preparedThreshold 0: nothing is prepared. shared may be null.
    PgConnection(PGconn* conn, Target target, int preparedThreshold = 0,
                 std::shared_ptr<SASourceShared> shared = nullptr);
    ~PgConnection() override;

    // False once the server said it is ending the session (an error or FATAL
    // message on the idle connection, or the end of the stream), once a statement
    // found the server read-only, and after a validate that timed out.
    bool isAlive() override;
    bool validate(int timeoutMs) override;
    void begin() override;
    void commit() override;
    void rollback() override;
    void rollbackWithin(int timeoutMs) override;
    void setStatementTimeout(int timeoutMs) override { m_StatementTimeoutMs = timeoutMs; }
    bool inTransaction() override;
    std::unique_ptr<SABackendStatement> createStatement() override;

    // Runs sql, with params for its `?` marks, and returns its last result. A
    // failure throws SAException with the server's message.
    Result execute(const std::string& sql, const SAValueList& params);

    // Read from DBPOOL_PREPARE_THRESHOLD: runs of a text before it is prepared, 0 for never.
    static int preparedThresholdSetting();
    static const int kDefaultPreparedThreshold = 5;

    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

private:
    enum class Txn {
        None,     // outside a transaction of ours
        Deferred, // begun here; BEGIN goes with the next statement
        Open,     // BEGIN ran on the server
        Failed,   // the statement that carried BEGIN failed before BEGIN ran
    };

    // The text of one statement with its marks numbered, kept for texts that repeat.
    struct Numbered {
        std::string sql;
        std::string text;
        int marks = 0;
    };

    using Clock = std::chrono::steady_clock;

    // The bound of the operation in progress, armed by a Bounded for its length.
    struct Bound {
        bool on = false;
        bool cancels = false;   // a caller's: cancel at the bound; else close at once
        bool timedOut = false;  // the bound passed during the operation
        int limitMs = 0;
        Clock::time_point deadline;
        Clock::time_point graceEnd; // once the cancel request went
        std::shared_ptr<PgCancel> cancel;
    };
    class Bounded;

    static void onNotice(void* self, const PGresult* res);
    const Numbered& numbered(const std::string& sql);
    // Blocking reads bounded by a slice, where the socket allows them.
    void readsWait();
    bool writableServer();

    // The next result of the command in progress, or null after its last one.
    PGresult* nextResult();
    template <class Take>
    void readPipeline(Take&& take, int syncs = 1);
    // Until the socket is readable (true) or timeoutMs passed (false); -1 waits without limit.
    bool waitReadable(int timeoutMs);
    // Until the socket is readable, within the bound of the operation, if any.
    void waitReply();
    // The bound passed without an answer: shuts the socket and throws.
    [[noreturn]] void closeAtBound();
    void shutSocket();
    void commitBounded();
    void rollbackNow();

    // execute within the bound armed there.
    Result runStatement(const std::string& sql, const SAValueList& params);
    Result runSimple(const char* text, bool carriesBegin);
    Result runParams(const Numbered& stmt, const SAValueList& params, bool carriesBegin);
    // The entry of sql when it is to run prepared; null to run it as before.
    PgStatementCache::Entry* preparedEntry(const std::string& sql, bool withParams);
    Result runPrepared(PgStatementCache::Entry& entry, const char* text, const std::string& sql,
                       const SAValueList& params, bool carriesBegin, bool retried);
    bool sendPipeline(PgStatementCache::Entry& entry, const char* text, PgStatementCache::Entry* begin,
                      bool carriesBegin, std::size_t closes, std::size_t steps);
    void readToEnd(Result& kept);
    // The server refused one of our names: a pooler is in between.
    void stopPreparing(const PGresult* res);
    // What a command of the caller's that worked did to our names: a DISCARD ALL
    // or DEALLOCATE ALL took them away; an ALTER, DROP or CREATE may have changed
    // what they return, and so may the end of a transaction that held one.
    void noteCommand(const PGresult* res);
    void schemaChanged();
    // COPY would leave the connection waiting for data: end it and refuse it.
    [[noreturn]] void refuseCopy();
    [[noreturn]] void fail(const PGresult* res);
    [[noreturn]] void lost(const char* operation);
    void run(const char* sql);

    PGconn* m_pConn;
    const Target m_Target;
    Txn m_Txn = Txn::None;
    bool m_Dead = false;
    // The socket was shut at a bound: the session ends on the server.
    bool m_Closed = false;
    int m_StatementTimeoutMs = 0;
    Bound m_Bound;
    // Kept across statements so that running one allocates nothing of ours.
    std::vector<const char*> m_ParamValues;
    std::vector<Result> m_Steps;
    PgStatementCache m_Cache;
    std::shared_ptr<SASourceShared> m_Shared;
    // m_Shared->schemaChanges as this connection last acted on it.
    unsigned m_SchemaSeen = 0;
    // The open transaction changed the schema: its end changes it again.
    bool m_SchemaChangedInTxn = false;
    // When isAlive last found the connection quiet, and when a command's reply was
    // last read to its end.
    PgQuietClock::Stamp m_QuietAt = 0;
    PgQuietClock::Stamp m_ReadToEndAt = 0;
    std::string m_Batch;
    std::array<Numbered, 8> m_Numbered;
    std::size_t m_NextNumbered = 0;
};

} // namespace pgbackend

#endif
