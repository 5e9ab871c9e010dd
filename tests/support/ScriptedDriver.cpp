/*
 * Plays a database in memory: connects, statements and transaction calls reach no server, but are
 * counted, logged and made to fail as the knobs say. The driver and its connections share one
 * State through a shared_ptr, so a connection may outlive the driver that opened it, and
 * statements reach that State through their connection. The State's mutex guards its fields and is
 * not recursive: a thread that holds it must not destroy a connection, whose destructor takes it
 * too.
 */
#include "ScriptedDriver.h"
#include "NoResultStatement.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SARefCount.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace {

// Decides, one connect at a time, whether a fault applies. It has no lock of its own: take() uses
// the counts up, so the State's mutex must be held around it.
struct Knob {
    int skip = 0;      // connects to let through before the next ones are affected
    int next = 0;      // connects still to be affected
    bool every = false;

    // With skip 1 and next 2, four calls give false, true, true, false. While every is set the
    // counts are left alone, and they carry on once it is cleared.
    bool take()
    {
        if (every)
            return true;
        if (skip > 0) {
            --skip;
            return false;
        }
        if (next > 0) {
            --next;
            return true;
        }
        return false;
    }
};

} // namespace

class ScriptedConnection;

struct ScriptedDriver::State {
    mutable std::mutex mutex;
    Knob failConnect;
    Failure connectFailure;
    Knob empty;
    Knob unconnected;
    int connectDelayMillis = 0;
    bool failInitialize = false;
    std::string initializeFailure;

    std::string failFragment;
    Failure statementFailure;
    bool failBegin = false;
    bool failCommit = false;
    bool failRollback = false;

    long initializeCalls = 0;
    long connectCalls = 0;
    long connectsStarted = 0;
    long open = 0;
    long closed = 0;
    long begins = 0;
    long commits = 0;
    long rollbacks = 0;
    int lastId = 0;
    std::vector<std::string> statements;
    SAConnectParams lastParams;
    // Connections by id, not owned. Each one removes itself under the mutex when destroyed, so
    // kill() and killAll() never follow a pointer to one that is gone.
    std::map<int, ScriptedConnection*> live;
};

namespace {

[[noreturn]] void throwFailure(const ScriptedDriver::Failure& f)
{
    throw SAException(f.errClass, f.code, -1, SAString(f.text));
}

} // namespace

class ScriptedConnection : public SABackendConnection {
public:
    ScriptedConnection(std::shared_ptr<ScriptedDriver::State> state, int id, bool alive)
        : m_pState(std::move(state)), m_Id(id), m_Alive(alive)
    {
    }
    ~ScriptedConnection() override
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        m_pState->live.erase(m_Id);
        --m_pState->open;
        ++m_pState->closed;
    }

    int id() const { return m_Id; }
    // Only marks the connection: it stays in live and counts as open until its owner destroys it.
    void kill() { m_Alive.store(false); }

    bool isAlive() override { return m_Alive.load(); }

    void begin() override
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        // Checked before the knob, so a killed connection reports a connection error (class 3)
        // even while failBegin is on, which would give class 4. commit and rollback keep the same
        // order.
        requireAlive();
        if (m_pState->failBegin)
            throwFailure({"scripted begin failure", 1, 4});
        ++m_pState->begins;
        m_InTransaction = true;
    }
    void commit() override
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        requireAlive();
        // A throw here leaves m_InTransaction set and the count unchanged, so the caller still
        // sees an open transaction to roll back.
        if (m_pState->failCommit)
            throwFailure({"scripted commit failure", 1, 4});
        ++m_pState->commits;
        m_InTransaction = false;
    }
    void rollback() override
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        requireAlive();
        if (m_pState->failRollback)
            throwFailure({"scripted rollback failure", 1, 4});
        ++m_pState->rollbacks;
        m_InTransaction = false;
    }
    // Read without the mutex, as isAlive() is; both flags are atomic for that reason.
    bool inTransaction() override { return m_InTransaction.load(); }
    std::unique_ptr<SABackendStatement> createStatement() override;

    // Called with the state's mutex held.
    void requireAlive() const
    {
        if (!m_Alive.load())
            throwFailure({"scripted connection is dead", 0, 3});
    }

    // Public because ScriptedStatement takes the mutex and reads the knobs through it.
    std::shared_ptr<ScriptedDriver::State> m_pState;

private:
    int m_Id;
    std::atomic<bool> m_Alive;
    std::atomic<bool> m_InTransaction{false};
};

namespace {

// Holds a plain reference to its connection, so it must not outlive it.
class ScriptedStatement : public NoResultStatement {
public:
    explicit ScriptedStatement(ScriptedConnection& conn) : m_Conn(conn) {}

    void execute(const std::string& sql, const SAValueList&) override
    {
        std::lock_guard<std::mutex> guard(m_Conn.m_pState->mutex);
        ScriptedDriver::State& s = *m_Conn.m_pState;
        // Logged before anything can throw, so statements() and statementCount() include
        // statements that failed or were sent on a dead connection.
        s.statements.push_back(sql);
        m_Conn.requireAlive();
        // An empty fragment would be found in every text, hence the test for it first.
        if (!s.failFragment.empty() && sql.find(s.failFragment) != std::string::npos)
            throwFailure(s.statementFailure);
    }

private:
    ScriptedConnection& m_Conn;
};

} // namespace

// Defined down here because it needs the whole of ScriptedStatement, which in turn needs the whole
// of ScriptedConnection.
std::unique_ptr<SABackendStatement> ScriptedConnection::createStatement()
{
    return std::make_unique<ScriptedStatement>(*this);
}

ScriptedDriver::ScriptedDriver() : m_pState(std::make_shared<State>()) {}

ScriptedDriver::~ScriptedDriver() = default;

void ScriptedDriver::initialize(SAClient_t)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Counted before the knob is looked at, so failed calls show in initializeCalls() too.
    ++m_pState->initializeCalls;
    if (m_pState->failInitialize)
        throwFailure({m_pState->initializeFailure, 0, 2});
}

std::unique_ptr<SABackendConnection> ScriptedDriver::connect(const SAConnectParams& params)
{
    int delay;
    {
        // The lock is let go before the sleep, so slow connects overlap and a test can turn knobs
        // meanwhile. connectsStarted() above connectCalls() tells that a connect is still in its
        // delay.
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        ++m_pState->connectsStarted;
        delay = m_pState->connectDelayMillis;
    }
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    // Knobs are read only after the delay, so one turned during the sleep still affects this
    // connect.
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    State& s = *m_pState;
    ++s.connectCalls;
    // Kept for failed connects as well, since no knob has been consulted yet.
    s.lastParams = params;
    s.lastParams.password.clear();
    // A throw here leaves the later knobs unused: after failConnects(1) and emptyConnects(1), the
    // first connect throws and the second returns null.
    if (s.failConnect.take())
        throwFailure(s.connectFailure);
    if (s.empty.take())
        return nullptr;
    bool alive = !s.unconnected.take();
    // Failed and empty connects never get here, so they use up no id and do not count as open.
    int id = ++s.lastId;
    auto conn = std::make_unique<ScriptedConnection>(m_pState, id, alive);
    s.live[id] = conn.get();
    ++s.open;
    return conn;
}

void ScriptedDriver::failConnects(int n, const std::string& text, int code)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Clears what an earlier failConnectsAfter left, so that the very next connect fails. It does
    // not clear every, which still wins if set.
    m_pState->failConnect.skip = 0;
    m_pState->failConnect.next = n;
    m_pState->connectFailure = {text, code, 3};
}

void ScriptedDriver::failConnectsAfter(int after, int n, const std::string& text, int code)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failConnect.skip = after;
    m_pState->failConnect.next = n;
    m_pState->connectFailure = {text, code, 3};
}

void ScriptedDriver::failEveryConnect(bool on, const std::string& text, int code)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Turning this off brings back any failures still pending from failConnects, now with the text
    // and code given here.
    m_pState->failConnect.every = on;
    m_pState->connectFailure = {text, code, 3};
}

void ScriptedDriver::emptyConnects(int n)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Replaces what was left of an earlier count instead of adding to it; 0 cancels it.
    m_pState->empty.next = n;
}

void ScriptedDriver::emptyEveryConnect(bool on)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->empty.every = on;
}

void ScriptedDriver::unconnectedConnects(int n)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->unconnected.next = n;
}

void ScriptedDriver::unconnectedEveryConnect(bool on)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->unconnected.every = on;
}

void ScriptedDriver::setConnectDelayMillis(int ms)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->connectDelayMillis = ms;
}

void ScriptedDriver::failInitialize(bool on, const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failInitialize = on;
    m_pState->initializeFailure = text;
}

int ScriptedDriver::idOf(const SAConnection* conn)
{
    if (conn == nullptr)
        return 0;
    // The cast gives null for another driver's connection or for no backend at all. Ids start at
    // 1, so 0 cannot be mistaken for one.
    auto* c = dynamic_cast<ScriptedConnection*>(conn->backend());
    return c ? c->id() : 0;
}

int ScriptedDriver::lastConnectionId() const
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    return m_pState->lastId;
}

void ScriptedDriver::kill(int id)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // An id that is unknown or already closed is ignored.
    auto it = m_pState->live.find(id);
    if (it != m_pState->live.end())
        it->second->kill();
}

void ScriptedDriver::killAll()
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Connections opened afterwards start alive again.
    for (auto& entry : m_pState->live)
        entry.second->kill();
}

void ScriptedDriver::failStatementsContaining(const std::string& fragment, const std::string& text, int code,
                                              int errClass)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failFragment = fragment;
    m_pState->statementFailure = {text, code, errClass};
}

void ScriptedDriver::failBegin(bool on)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failBegin = on;
}

void ScriptedDriver::failCommit(bool on)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failCommit = on;
}

void ScriptedDriver::failRollback(bool on)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->failRollback = on;
}

// The returned copy is made before the guard is released, so even the statement list is read
// whole. It expands to two statements and must be the entire body of a function.
#define TARN_SCRIPTED_READ(field)                                   \
    std::lock_guard<std::mutex> guard(m_pState->mutex);             \
    return m_pState->field

long ScriptedDriver::initializeCalls() const { TARN_SCRIPTED_READ(initializeCalls); }
long ScriptedDriver::connectCalls() const { TARN_SCRIPTED_READ(connectCalls); }
long ScriptedDriver::connectsStarted() const { TARN_SCRIPTED_READ(connectsStarted); }
long ScriptedDriver::openConnections() const { TARN_SCRIPTED_READ(open); }
long ScriptedDriver::closedConnections() const { TARN_SCRIPTED_READ(closed); }
long ScriptedDriver::begins() const { TARN_SCRIPTED_READ(begins); }
long ScriptedDriver::commits() const { TARN_SCRIPTED_READ(commits); }
long ScriptedDriver::rollbacks() const { TARN_SCRIPTED_READ(rollbacks); }
std::vector<std::string> ScriptedDriver::statements() const { TARN_SCRIPTED_READ(statements); }
SAConnectParams ScriptedDriver::lastConnectParams() const { TARN_SCRIPTED_READ(lastParams); }

#undef TARN_SCRIPTED_READ

int ScriptedDriver::statementCount(const std::string& fragment) const
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    int n = 0;
    // Counts statements, not occurrences: a text holding the fragment twice adds one, and an empty
    // fragment matches them all.
    for (const std::string& s : m_pState->statements)
        if (s.find(fragment) != std::string::npos)
            ++n;
    return n;
}

void ScriptedDriver::clearStatements()
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    // Empties the log only; the counters of connects and transactions run on.
    m_pState->statements.clear();
}

// install() hands back the driver it replaces, and that is kept for the destructor. Nested
// installs for one client must therefore end in reverse order, as scopes do.
ScopedDriverInstall::ScopedDriverInstall(SAClient_t client, std::shared_ptr<SADriver> driver)
    : m_Client(client), m_Previous(SADriverRegistry::install(client, std::move(driver)))
{
}

ScopedDriverInstall::~ScopedDriverInstall() { SADriverRegistry::install(m_Client, std::move(m_Previous)); }
