// The PostgreSQL statement path, prepared or not, against the real server: the
// same random sequences of statements run with statements prepared at the first
// run, at the fifth and never, directly and through pgbouncer in transaction
// mode, and every outcome (rows, affected counts, the SQLSTATE of each error,
// what is committed) is the one of the run that prepares nothing.
//
// TARN_DIFF_SECONDS: how long to draw sequences (20 by default).
// TARN_DIFF_SEED: replays a run's draws; the seed is printed at the start.

#include "PgCluster.h"
#include "PgTestEnv.h"
#include "TraceCapture.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kOpsPerRound = 60;
// Literals that make texts of their own: more than the 256 a connection keeps,
// so that names are evicted and deallocated on the way.
const int kLiteralTexts = 400;
// A burst runs so many of this many more.
const int kBurst = 40;
const int kBurstTexts = 3000;

enum class Route { Direct, Pgbouncer };

// One way of running the sequences: its own schema, its own data source.
struct Config {
    Route route;
    int threshold; // 0: nothing prepared
    std::string schema;
    std::string name() const
    {
        return std::string(route == Route::Direct ? "direct" : "pgbouncer") + ", " +
               (threshold == 0 ? std::string("nothing prepared") : "prepared at run " + std::to_string(threshold));
    }
};

enum class Kind {
    Begin,
    Commit,
    Rollback,
    Insert,       // with parameters
    Update,       // with parameters
    Delete,       // with parameters
    SelectRange,  // with parameters
    SelectLiteral,
    SelectWide,   // SELECT * of the table whose columns change
    AddColumn,
    DropColumn,
    Vacuum,
    CreateIndexConcurrently,
    DropIndexConcurrently,
    DiscardAll,
    DeallocateAll,
    SetWorkMem,
    SetLocalSearchPath,
    SelectUnqualified,
    SetLocalDateStyle,
    SelectDate,   // with a parameter
    DivideBy,     // with a parameter: 0 fails
    Savepoint,
    RollbackToSavepoint,
    ReleaseSavepoint,
    CopyOut,
    CopyIn,
    LongReply,    // with parameters
    Several,      // a text of several statements
    Burst,        // many texts of their own in a row: the cache evicts names
    Terminate,    // the connection's backend, from another connection
};

struct Op {
    Kind kind;
    int conn; // 0 or 1
    long a = 0;
    long b = 0;
};

// The statements' texts for one schema: the same draws give the same statements
// on each configuration's own tables.
std::string textOf(const Op& op, const std::string& s)
{
    switch (op.kind) {
    case Kind::Insert:
        return "INSERT INTO " + s + ".t (id, v) VALUES (?, ?)";
    case Kind::Update:
        return "UPDATE " + s + ".t SET v = v || ? WHERE id % 2 = ? AND id > 10";
    case Kind::Delete:
        return "DELETE FROM " + s + ".t WHERE id = ?";
    case Kind::SelectRange:
        return "SELECT id, v FROM " + s + ".t WHERE id >= ? ORDER BY id LIMIT ?";
    case Kind::SelectLiteral:
        return "SELECT count(*) AS n, " + std::to_string(op.a) + " AS lit FROM " + s + ".t WHERE id < " +
               std::to_string(op.a);
    case Kind::SelectWide:
        return "SELECT * FROM " + s + ".w ORDER BY id";
    case Kind::AddColumn:
        return "ALTER TABLE " + s + ".w ADD COLUMN IF NOT EXISTS c" + std::to_string(op.a) + " int DEFAULT " +
               std::to_string(op.a);
    case Kind::DropColumn:
        return "ALTER TABLE " + s + ".w DROP COLUMN IF EXISTS c" + std::to_string(op.a);
    case Kind::Vacuum:
        return "VACUUM " + s + ".t";
    case Kind::CreateIndexConcurrently:
        return "CREATE INDEX CONCURRENTLY IF NOT EXISTS t_v ON " + s + ".t (v)";
    case Kind::DropIndexConcurrently:
        return "DROP INDEX CONCURRENTLY IF EXISTS " + s + ".t_v";
    case Kind::DiscardAll:
        return "DISCARD ALL";
    case Kind::DeallocateAll:
        return "DEALLOCATE ALL";
    case Kind::SetWorkMem:
        return "SET work_mem = '" + std::to_string(4 + op.a) + "MB'";
    case Kind::SetLocalSearchPath:
        return "SET LOCAL search_path = " + s + (op.a ? "_b" : "_a");
    case Kind::SelectUnqualified:
        return "SELECT id, v FROM u ORDER BY id";
    case Kind::SetLocalDateStyle:
        return std::string("SET LOCAL datestyle = ") + (op.a ? "'German, DMY'" : "'ISO, MDY'");
    case Kind::SelectDate:
        return "SELECT ?::date AS d";
    case Kind::DivideBy:
        return "SELECT 100 / ? AS q";
    case Kind::Savepoint:
        return "SAVEPOINT sp";
    case Kind::RollbackToSavepoint:
        return "ROLLBACK TO SAVEPOINT sp";
    case Kind::ReleaseSavepoint:
        return "RELEASE SAVEPOINT sp";
    case Kind::CopyOut:
        return "COPY " + s + ".t TO STDOUT";
    case Kind::CopyIn:
        return "COPY " + s + ".t (id, v) FROM STDIN";
    case Kind::LongReply:
        return "SELECT g, repeat('y', ?) AS pad FROM generate_series(1, ?) g";
    case Kind::Several:
        return "UPDATE " + s + ".t SET v = 'several' WHERE id = " + std::to_string(op.a) + "; SELECT count(*) FROM " +
               s + ".t";
    default:
        return "";
    }
}

const char* kindName(Kind k)
{
    static const char* const names[] = {
        "begin", "commit", "rollback", "insert", "update", "delete", "select range", "select literal",
        "select wide", "add column", "drop column", "vacuum", "create index concurrently",
        "drop index concurrently", "discard all", "deallocate all", "set work_mem", "set local search_path",
        "select unqualified", "set local datestyle", "select date", "divide", "savepoint",
        "rollback to savepoint", "release savepoint", "copy out", "copy in", "long reply", "several statements",
        "burst of texts", "terminate backend"};
    return names[static_cast<int>(k)];
}

// The draws, with what the sequence knows of itself: which connection holds a
// transaction. Only that one runs statements until it ends, so that no
// statement waits for a lock the other holds (one thread runs both).
class Drawer {
public:
    explicit Drawer(std::uint64_t seed) : m_Random(seed) {}

    std::vector<Op> round()
    {
        std::vector<Op> ops;
        for (int i = 0; i < kOpsPerRound; ++i)
            ops.push_back(next());
        // Each round ends with no transaction open.
        if (m_InTxn >= 0)
            ops.push_back(Op{pick(2) ? Kind::Commit : Kind::Rollback, m_InTxn});
        m_InTxn = -1;
        return ops;
    }

private:
    long pick(long n) { return static_cast<long>(m_Random() % static_cast<std::uint64_t>(n)); }

    Op next()
    {
        const int conn = m_InTxn >= 0 ? m_InTxn : static_cast<int>(pick(2));
        Op op{Kind::SelectRange, conn};
        const long r = pick(100);
        if (r < 8)
            op.kind = m_InTxn >= 0 ? Kind::Commit : Kind::Begin;
        else if (r < 11)
            op.kind = m_InTxn >= 0 ? Kind::Rollback : Kind::Begin;
        else if (r < 19)
            op.kind = Kind::Insert;
        else if (r < 23)
            op.kind = Kind::Update;
        else if (r < 26)
            op.kind = Kind::Delete;
        else if (r < 32)
            op.kind = Kind::SelectRange;
        else if (r < 44)
            op.kind = Kind::SelectLiteral;
        else if (r < 50)
            op.kind = Kind::SelectWide;
        else if (r < 53)
            op.kind = Kind::AddColumn;
        else if (r < 55)
            op.kind = Kind::DropColumn;
        else if (r < 57)
            op.kind = Kind::Vacuum;
        else if (r < 59)
            op.kind = Kind::CreateIndexConcurrently;
        else if (r < 60)
            op.kind = Kind::DropIndexConcurrently;
        else if (r < 62)
            op.kind = Kind::DiscardAll;
        else if (r < 64)
            op.kind = Kind::DeallocateAll;
        else if (r < 65)
            op.kind = Kind::SetWorkMem;
        else if (r < 67)
            op.kind = Kind::SetLocalSearchPath;
        else if (r < 70)
            op.kind = Kind::SelectUnqualified;
        else if (r < 71)
            op.kind = Kind::SetLocalDateStyle;
        else if (r < 73)
            op.kind = Kind::SelectDate;
        else if (r < 76)
            op.kind = Kind::DivideBy;
        else if (r < 78)
            op.kind = Kind::Savepoint;
        else if (r < 80)
            op.kind = Kind::RollbackToSavepoint;
        else if (r < 81)
            op.kind = Kind::ReleaseSavepoint;
        else if (r < 82)
            op.kind = Kind::CopyOut;
        else if (r < 83)
            op.kind = Kind::CopyIn;
        else if (r < 86)
            op.kind = Kind::LongReply;
        else if (r < 89)
            op.kind = Kind::Several;
        else if (r < 91)
            op.kind = Kind::Terminate;
        else if (r < 96)
            op.kind = Kind::Burst;
        else
            op.kind = Kind::SelectLiteral;

        switch (op.kind) {
        case Kind::Begin:
            m_InTxn = conn;
            break;
        case Kind::Commit:
        case Kind::Rollback:
        case Kind::Terminate:
            m_InTxn = -1;
            break;
        case Kind::Insert:
            // Each connection writes rows of its own: no write waits for the other's.
            op.a = pick(60) * 2 + conn;
            op.b = pick(1000);
            break;
        case Kind::Update:
            op.a = pick(1000);
            op.b = conn;
            break;
        case Kind::Delete:
            op.a = pick(60) * 2 + conn;
            break;
        case Kind::SelectRange:
            op.a = pick(120);
            op.b = 1 + pick(20);
            break;
        case Kind::SelectLiteral:
            op.a = pick(kLiteralTexts);
            break;
        case Kind::AddColumn:
        case Kind::DropColumn:
            op.a = pick(4);
            break;
        case Kind::SetWorkMem:
            op.a = pick(8);
            break;
        case Kind::SetLocalSearchPath:
        case Kind::SetLocalDateStyle:
            op.a = pick(2);
            break;
        case Kind::SelectDate:
            op.a = pick(28);
            break;
        case Kind::DivideBy:
            op.a = pick(3); // 0 in a third of them
            break;
        case Kind::LongReply:
            if (pick(2)) {
                op.a = 100000 + pick(300000); // a few wide rows
                op.b = 1 + pick(3);
            } else {
                op.a = 1 + pick(50); // many narrow ones
                op.b = 2000 + pick(8000);
            }
            break;
        case Kind::Several:
            op.a = pick(120);
            break;
        case Kind::Burst:
            op.a = pick(1000000);
            break;
        default:
            break;
        }
        return op;
    }

    std::mt19937_64 m_Random;
    int m_InTxn = -1;
};

// FNV-1a: long replies are compared by their digest.
void mix(std::uint64_t& h, const std::string& s)
{
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
}

std::string errorOutcome(const SAException& e)
{
    if (e.ErrClass() == SA_Err_Connection)
        return "connection lost";
    if (e.ErrClass() == SA_Err_Library)
        return "refused by the library: " + e.ErrText().str();
    return "error " + e.ErrSQLState().str();
}

// The connections of one configuration and what they did.
class Runner {
public:
    Runner(const Config& config, const std::string& server, const PgCluster::Server& pg)
        : m_Config(config), m_Server(pg),
          m_Source(std::make_unique<SADataSource>(server, pg.database, pg.passwordUser, pg.password,
                                                  SA_Client_PostgreSQL,
                                                  "application_name=" + config.schema, 0))
    {
        m_Source->setOption("TIMEOUT", "20");
        for (int i = 0; i < 2; ++i)
            open(i);
    }

    // Through a transaction-mode pgbouncer a connection's names may be missing
    // on the server connection that runs its next statement: the data source
    // learns that from the first refusal of a name (by design it may cost a
    // transaction), and prepares nothing from then on. Here it learns it before
    // the sequences.
    void meetThePooler()
    {
        TraceCapture trace;
        for (int i = 0; i < 10 && trace.count(5, "DBPOOL_PREPARE_THRESHOLD=0") == 0; ++i) {
            // Prepared on the server connection the pooler hands out first...
            for (int run = 0; run < m_Config.threshold; ++run)
                SACommand(m_Conn[0], "SELECT 1 AS before_the_sequences").Execute();
            // ...which the other connection then holds: the next run finds its
            // name missing on the second server connection, and runs again.
            m_Conn[1]->BeginTrans();
            SACommand(m_Conn[1], "SELECT 2 AS holding").Execute();
            SACommand(m_Conn[0], "SELECT 1 AS before_the_sequences").Execute();
            m_Conn[1]->Commit();
        }
        ASSERT_EQ(trace.count(5, "DBPOOL_PREPARE_THRESHOLD=0"), 1) << m_Config.name();
    }

    std::string run(const Op& op)
    {
        SAConnection* conn = m_Conn[op.conn];
        if (op.kind == Kind::Terminate) {
            if (m_Config.route != Route::Direct) {
                // The pooler would hide it, or not, by its own timing: the
                // transaction ends as it would have.
                conn->Rollback();
                return "rolled back instead";
            }
            const std::string ended = PgTestEnv::scalar(
                m_Server.admin(), "SELECT pg_terminate_backend(" + std::to_string(m_Pid[op.conn]) + ", 10000)");
            const bool alive = conn->isConnected();
            open(op.conn);
            return "terminated " + ended + ", seen alive " + (alive ? "yes" : "no");
        }
        std::string out;
        try {
            switch (op.kind) {
            case Kind::Begin:
                conn->BeginTrans();
                out = "ok";
                break;
            case Kind::Commit:
                conn->Commit();
                out = "ok";
                break;
            case Kind::Rollback:
                conn->Rollback();
                out = "ok";
                break;
            default:
                out = statement(conn, op);
            }
        } catch (SAException& e) {
            out = errorOutcome(e);
        }
        out += conn->isInTransaction() ? " (in a transaction)" : "";
        if (!conn->isConnected()) {
            out += " (connection gone)";
            open(op.conn);
        }
        return out;
    }

    // Whatever the round left open is rolled back; what it committed, and the
    // tables' shapes.
    std::string committed()
    {
        for (int i = 0; i < 2; ++i) {
            try {
                if (m_Conn[i]->isInTransaction())
                    m_Conn[i]->Rollback();
            } catch (SAException&) {
                open(i);
            }
        }
        const std::string s = m_Config.schema;
        return PgTestEnv::scalar(m_Server.admin(),
                                 "SELECT coalesce((SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM " + s +
                                     ".t), '') || ' | ' || coalesce((SELECT string_agg(attname || ' ' || "
                                     "format_type(atttypid, atttypmod), ',' ORDER BY attnum) FROM pg_attribute "
                                     "WHERE attrelid = '" + s + ".w'::regclass AND attnum > 0 AND NOT "
                                     "attisdropped), '') || ' | ' || coalesce((SELECT string_agg(indexname, ',' "
                                     "ORDER BY indexname) FROM pg_indexes WHERE schemaname = '" + s + "'), '')");
    }

private:
    void open(int i)
    {
        // Read by each connection as it opens.
        ::setenv("DBPOOL_PREPARE_THRESHOLD", std::to_string(m_Config.threshold).c_str(), 1);
        m_Conn[i] = SAPooledConnection();
        m_Conn[i] = m_Source->GetPooledConnection(SA_AutoCommitOn, true);
        ::unsetenv("DBPOOL_PREPARE_THRESHOLD");
        if (m_Config.route == Route::Direct) {
            // Asked with the literal text every configuration runs alike.
            SACommand cmd(m_Conn[i], "SELECT pg_backend_pid() AS pid");
            cmd.Execute();
            m_Pid[i] = cmd.FetchNext() ? cmd.Field(1).asLong() : 0;
        }
    }

    std::string statement(SAConnection* conn, const Op& op)
    {
        if (op.kind == Kind::Burst) {
            std::string out;
            std::minstd_rand draw(static_cast<std::minstd_rand::result_type>(op.a + 1));
            for (int i = 0; i < kBurst; ++i) {
                Op one{Kind::SelectLiteral, op.conn, static_cast<long>(draw() % kBurstTexts)};
                out += statement(conn, one).substr(0, 60) + ";";
            }
            return out;
        }
        SACommand cmd(conn, SAString(textOf(op, m_Config.schema)));
        switch (op.kind) {
        case Kind::Insert:
            cmd << op.a << ("v" + std::to_string(op.b)).c_str();
            break;
        case Kind::Update:
            cmd << ("u" + std::to_string(op.a)).c_str() << op.b;
            break;
        case Kind::Delete:
            cmd << op.a;
            break;
        case Kind::SelectRange:
        case Kind::LongReply:
            cmd << op.a << op.b;
            break;
        case Kind::SelectDate:
            cmd << ("2026-02-" + std::to_string(op.a + 1)).c_str();
            break;
        case Kind::DivideBy:
            cmd << op.a;
            break;
        default:
            break;
        }
        cmd.Execute();
        std::string out = "ok, affected " + std::to_string(cmd.RowsAffected());
        if (!cmd.isResultSet())
            return out;
        std::uint64_t digest = 14695981039346656037ull;
        // Named by the first row (the layer has no other way to them).
        std::string columns = std::to_string(cmd.FieldCount());
        long rows = 0;
        std::string shown;
        while (cmd.FetchNext()) {
            if (++rows == 1)
                for (int f = 1; f <= cmd.FieldCount(); ++f)
                    columns += (f > 1 ? "," : " ") + cmd.Field(f).Name().str();
            for (int f = 1; f <= cmd.FieldCount(); ++f) {
                const SAField& field = cmd.Field(f);
                const std::string value = field.isNull() ? std::string("\\N") : field.asString().str();
                mix(digest, value);
                if (shown.size() < 120)
                    shown += (f > 1 ? "," : shown.empty() ? "" : ";") + value.substr(0, 20);
            }
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
        return out + ", columns " + columns + ", " + std::to_string(rows) + " rows " + hex + " [" + shown + "]";
    }

    Config m_Config;
    const PgCluster::Server& m_Server;
    std::unique_ptr<SADataSource> m_Source;
    SAPooledConnection m_Conn[2];
    long m_Pid[2] = {0, 0};
};

std::uint64_t seedSetting()
{
    if (const char* s = std::getenv("TARN_DIFF_SEED"))
        if (*s)
            return std::strtoull(s, nullptr, 10);
    return std::random_device{}() ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
}

double secondsSetting()
{
    if (const char* s = std::getenv("TARN_DIFF_SECONDS"))
        if (std::atof(s) > 0)
            return std::atof(s);
    return 20;
}

void createSchema(const PgCluster::Server& pg, const std::string& s)
{
    const std::string owner = " AUTHORIZATION " + pg.passwordUser;
    const PgTestEnv::Address admin = pg.admin();
    for (const std::string& name : {s, s + "_a", s + "_b"})
        PgTestEnv::exec(admin, "CREATE SCHEMA " + name + owner);
    PgTestEnv::exec(admin, "CREATE TABLE " + s + ".t (id int PRIMARY KEY, v text NOT NULL)");
    PgTestEnv::exec(admin, "INSERT INTO " + s + ".t SELECT g, 'v' || g FROM generate_series(0, 119, 3) g");
    PgTestEnv::exec(admin, "CREATE TABLE " + s + ".w (id int, label text)");
    PgTestEnv::exec(admin, "INSERT INTO " + s + ".w VALUES (1, 'one'), (2, 'two')");
    PgTestEnv::exec(admin, "CREATE TABLE " + s + "_a.u (id int, v text)");
    PgTestEnv::exec(admin, "INSERT INTO " + s + "_a.u VALUES (1, 'a1'), (2, 'a2')");
    PgTestEnv::exec(admin, "CREATE TABLE " + s + "_b.u (id int, v text)");
    PgTestEnv::exec(admin, "INSERT INTO " + s + "_b.u VALUES (7, 'b7')");
    for (const std::string& table : {s + ".t", s + ".w", s + "_a.u", s + "_b.u"})
        PgTestEnv::exec(admin, "ALTER TABLE " + table + " OWNER TO " + pg.passwordUser);
}

TEST(PgStatementDifferential, PreparedOrNotEveryOutcomeIsTheSame)
{
    TARN_REQUIRE_PG_SERVERS(true);
    const std::uint64_t seed = seedSetting();
    const double seconds = secondsSetting();
    std::printf("pg_statement_differential: seed %llu (TARN_DIFF_SEED=%llu replays it), %.0f s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), seconds);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));

    PgCluster cluster;
    PgCluster::Server& server = cluster.startPrimary();
    // A server connection for each client connection of a configuration: one
    // that waited for another would wait for ever on this one thread.
    PgCluster::Pooler& pooler = cluster.startPgbouncer(server, 2);

    // The reference first on each route.
    std::vector<Config> configs;
    for (Route route : {Route::Direct, Route::Pgbouncer})
        for (int threshold : {0, 1, 5})
            configs.push_back(Config{route, threshold,
                                     std::string(route == Route::Direct ? "d" : "b") + std::to_string(threshold)});
    std::vector<std::unique_ptr<Runner>> runners;
    for (const Config& c : configs) {
        createSchema(server, c.schema);
        runners.push_back(std::make_unique<Runner>(c, c.route == Route::Direct ? server.spec() : pooler.spec(), server));
        if (c.route == Route::Pgbouncer && c.threshold > 0)
            runners.back()->meetThePooler();
    }
    if (HasFatalFailure())
        return;

    TraceCapture trace;
    Drawer drawer(seed);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    int rounds = 0;
    long ops = 0;
    do {
        const std::vector<Op> round = drawer.round();
        ++rounds;
        for (std::size_t ref = 0; ref < configs.size(); ref += 3) {
            std::vector<std::vector<std::string>> outcomes(3);
            std::vector<std::string> state(3);
            for (std::size_t k = 0; k < 3; ++k) {
                trace.clear();
                for (const Op& op : round)
                    outcomes[k].push_back(runners[ref + k]->run(op));
                state[k] = runners[ref + k]->committed();
                // Only a pooler turns preparing off, and the data sources behind
                // one learnt it before the sequences.
                ASSERT_EQ(trace.count(5, "DBPOOL_PREPARE_THRESHOLD=0"), 0)
                    << configs[ref + k].name() << " stopped preparing in round " << rounds << "; seed " << seed;
            }
            for (std::size_t k = 1; k < 3; ++k) {
                for (std::size_t i = 0; i < round.size(); ++i) {
                    if (outcomes[k][i] == outcomes[0][i])
                        continue;
                    const Op& op = round[i];
                    ADD_FAILURE() << configs[ref + k].name() << " differs from " << configs[ref].name()
                                  << " at round " << rounds << ", step " << i << " (" << kindName(op.kind)
                                  << " on connection " << op.conn << ": "
                                  << textOf(op, configs[ref + k].schema) << ", " << op.a << ", " << op.b
                                  << "):\n  " << outcomes[k][i] << "\nwhere it gave\n  " << outcomes[0][i]
                                  << "\nseed " << seed;
                    return;
                }
                ASSERT_EQ(state[k], state[0]) << configs[ref + k].name() << ", what round " << rounds
                                              << " left committed; seed " << seed;
            }
        }
        ops += static_cast<long>(round.size());
    } while (Clock::now() < end);
    std::printf("pg_statement_differential: %d rounds, %ld statements on each of %zu configurations\n", rounds, ops,
                configs.size());
}

} // namespace
