/*
 * Simulates a database server in memory, with failures and hangs drawn from seeded generators.
 * connect() draws a connection's fate under the driver's mutex, then hands out a backend object
 * with its own generator and a copy of the settings. The two sides share a Conn of atomics, which
 * the driver holds weakly, so a connection can be killed from one thread while another is using
 * it. Work on a connection passes through Use, which reports overlapping users. Separately, a
 * record per thread, reset by CallScope, collects the connects, validations and USE statements of
 * one borrow and notes those begun too late.
 */
#include "ModelDriver.h"
#include "NoResultStatement.h"
#include "RunQueueDelay.h"

#include <tarndbmgr/SAException.h>

#include <chrono>
#include <thread>

namespace {

// Nothing after a call to this runs, so a path that must also leave the connection dead calls
// die() first.
[[noreturn]] void fail(SAErrorClass_t errClass, const char* text)
{
    throw SAException(errClass, 1, -1, SAString(text));
}

// Counts a user of the connection for as long as it lives; two at once is a
// handle lent twice, or a pool touching a lent connection.
class Use {
public:
    Use(ModelDriver& driver, ModelDriver::Conn& conn, const char* what) : m_Conn(conn)
    {
        // fetch_add returns the count before the addition: the first user sees 0, a second one
        // sees 1 and is reported. The count rises in both cases, so the destructor can lower it
        // unconditionally.
        if (m_Conn.users.fetch_add(1) != 0)
            driver.violation(std::string("connection ") + std::to_string(conn.id) + " used by two at once (" + what + ")");
    }
    ~Use() { m_Conn.users.fetch_sub(1); }

    // A copy would lower the count a second time for a single raise.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    ModelDriver::Conn& m_Conn;
};

class ModelConnection;

class ModelStatement : public NoResultStatement {
public:
    explicit ModelStatement(ModelConnection& conn) : m_Conn(conn) {}
    void execute(const std::string& sql, const SAValueList& params) override;

private:
    ModelConnection& m_Conn;
};

} // namespace

namespace {

class ModelConnection : public SABackendConnection {
public:
    // draw seeds this connection's own generator, so its later draws need no driver mutex. The
    // settings are copied too: a later configure() reaches new connections, while a cut is read
    // live and reaches existing ones.
    ModelConnection(ModelDriver& driver, std::shared_ptr<ModelDriver::Conn> state, const ModelDriver::Settings& settings,
                    std::uint32_t draw)
        : m_Driver(driver), m_pState(std::move(state)), m_Settings(settings), m_Random(draw)
    {
    }
    ~ModelConnection() override { m_pState->open.store(false); }

    bool isAlive() override { return m_pState->alive.load(); }
    bool validate(int timeoutMs) override
    {
        Use use(m_Driver, *m_pState, "validate");
        // Counted before the outcome is known, so that the start of a validation is held against
        // the deadline and not its end.
        ModelDriver::callTalks(true);
        if (m_Driver.cut() || draws(m_Settings.silentValidationPct)) {
            ++ModelDriver::thisCall().hungValidations;
            // The full time-out passes before the answer is false. The alive flag stays as it was,
            // so isAlive() can still say true afterwards.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return false;
        }
        return m_pState->alive.load();
    }
    void begin() override
    {
        Use use(m_Driver, *m_pState, "begin");
        requireAlive();
        m_pState->inTransaction.store(true);
    }
    void commit() override
    {
        Use use(m_Driver, *m_pState, "commit");
        requireAlive();
        m_pState->inTransaction.store(false);
    }
    void rollback() override
    {
        Use use(m_Driver, *m_pState, "rollback");
        requireAlive();
        m_pState->inTransaction.store(false);
    }
    // Takes effect in run(), where zero or less means that no bound is set.
    void setStatementTimeout(int timeoutMs) override { m_BoundMs = timeoutMs; }
    void rollbackWithin(int timeoutMs) override
    {
        Use use(m_Driver, *m_pState, "rollback");
        requireAlive();
        if (timeoutMs > 0 && draws(m_Settings.hangingRollbackPct)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            // Dead before the exception leaves, so whoever catches it already finds isAlive()
            // false.
            die();
            fail(SA_Err_Connection, "model server did not answer the rollback; the connection was closed");
        }
        m_pState->inTransaction.store(false);
    }
    bool inTransaction() override { return m_pState->inTransaction.load(); }

    // A caller's statement, which may hang until its bound.
    void run(const std::string& sql)
    {
        Use use(m_Driver, *m_pState, "statement");
        // The match is on the first four characters, case included. A USE counts as a validation
        // in the call's record; other statements leave that record alone.
        if (sql.compare(0, 4, "USE ") == 0) {
            ModelDriver::callTalks(true);
            requireAlive();
            if (m_BoundMs <= 0 || !draws(m_Settings.hangingUsePct))
                return;
            ++ModelDriver::thisCall().hungValidations;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_BoundMs));
            // HYT00 is the ODBC state for an expired time-out. The connection stays alive here,
            // unlike after a rollback that hangs.
            throw SAException(SA_Err_DBMS, 1, -1, SAString("model USE time-out passed"), SAString("HYT00"));
        }
        requireAlive();
        if (!draws(m_Settings.hangingStatementPct))
            return;
        // With no bound to wait out, the hang shrinks to a short stall and the statement succeeds.
        if (m_BoundMs <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_BoundMs));
        // An even draw between two endings: the connection dies with the statement, or the
        // statement alone fails and the connection can be used again.
        if (draws(50)) {
            die();
            fail(SA_Err_Connection, "model statement time-out passed; the cancel went unanswered, the connection was closed");
        }
        fail(SA_Err_DBMS, "model statement time-out passed; the statement was cancelled");
    }
    int boundMs() const { return m_BoundMs; }
    std::unique_ptr<SABackendStatement> createStatement() override { return std::make_unique<ModelStatement>(*this); }

    void requireAlive() const
    {
        if (!m_pState->alive.load())
            fail(SA_Err_Connection, "model connection is dead");
    }

    ModelDriver& m_Driver;
    // Outside the private part because stateOf() reads it.
    std::shared_ptr<ModelDriver::Conn> m_pState;

private:
    // The distribution covers 0 to 99 inclusive: 30 percent hits on 0 to 29, and 100 hits on any
    // number. At zero or less nothing is taken from the generator.
    bool draws(int percent) { return percent > 0 && std::uniform_int_distribution<int>(0, 99)(m_Random) < percent; }
    void die()
    {
        m_pState->alive.store(false);
        m_pState->killedAtNs.store(ModelDriver::nowNs());
    }

    ModelDriver::Settings m_Settings;
    // Used by one user of the connection at a time, as everything here.
    std::minstd_rand m_Random;
    int m_BoundMs = 0;
};

void ModelStatement::execute(const std::string& sql, const SAValueList&) { m_Conn.run(sql); }

} // namespace

ModelDriver::Call& ModelDriver::thisCall()
{
    // One record per thread needs no lock, but it also means that a CallScope nested in another on
    // the same thread would wipe the outer one's counts.
    thread_local Call call;
    return call;
}

ModelDriver::CallScope::CallScope(std::int64_t limitNs)
{
    Call& c = thisCall();
    c = Call();
    c.active = true;
    c.limitNs = limitNs;
    c.startLostNs = TarnTest::runQueueDelayNs();
    c.startNs = nowNs();
}

// The counts stay readable after the scope ends, until the next scope on this thread clears them.
ModelDriver::CallScope::~CallScope() { thisCall().active = false; }

const ModelDriver::Call& ModelDriver::CallScope::call() const { return thisCall(); }

// The pool fixes its deadline at the latest as it starts its first connect or
// validation, and checks it before each later one: one that begins well past
// firstTalk + limit, beyond what this thread waited for a CPU, was started after
// the pool saw its deadline pass. Only the first of each kind may be.
void ModelDriver::callTalks(bool validation)
{
    Call& c = thisCall();
    if (!c.active)
        return;
    const std::int64_t now = nowNs();
    int& count = validation ? c.validations : c.connects;
    if (count == 0 && c.connects + c.validations == 0)
        c.firstTalkNs = now;
    // Allows 5 ms plus the CPU wait gathered since the scope began. With a limit of 100 ms, a
    // second connect 112 ms after the first talk is 12 ms late; if the thread waited 2 ms for a
    // CPU, the allowance is 7 ms and the connect is noted. A first validation at that same moment
    // is not, as its own count is still 0.
    const std::int64_t graceNs = 5000000 + (TarnTest::runQueueDelayNs() - c.startLostNs);
    if (count > 0 && c.limitNs >= 0 && c.late.empty() && now - (c.firstTalkNs + c.limitNs) > graceNs)
        c.late = std::string(validation ? "a validation or \"USE\"" : "a connect") + " began " +
                 std::to_string((now - c.firstTalkNs - c.limitNs) / 1000000) +
                 " ms past the deadline, after the call's first";
    ++count;
}

// Folds both halves of the seed into 32 bits and sets the lowest bit, so the generator never
// starts from zero: a seed of 6 starts it at 7.
ModelDriver::ModelDriver(std::uint64_t seed) : m_Random(static_cast<std::uint32_t>(seed ^ (seed >> 32)) | 1u) {}

ModelDriver::~ModelDriver() = default;

std::int64_t ModelDriver::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The caller must hold m_Mutex, since the generator is shared by all connecting threads.
bool ModelDriver::draw(int percent)
{
    return percent > 0 && std::uniform_int_distribution<int>(0, 99)(m_Random) < percent;
}

void ModelDriver::configure(const Settings& settings)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Settings = settings;
}

ModelDriver::Settings ModelDriver::settings() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Settings;
}

std::unique_ptr<SABackendConnection> ModelDriver::connect(const SAConnectParams&)
{
    m_ConnectsStarted.fetch_add(1);
    callTalks(false);
    bool failed = false;
    bool unconnected = false;
    int delayMs = 0;
    Settings settings;
    std::uint32_t seed = 0;
    auto state = std::make_shared<Conn>();
    {
        // One lock covers all the draws of a connect and is released before the sleep, so slow
        // connects can overlap and the other methods are not held up.
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Nothing gets through a cut.
        failed = m_Cut.load() || draw(m_Settings.failConnectPct);
        unconnected = !failed && draw(m_Settings.unconnectedPct);
        delayMs = draw(m_Settings.slowConnectPct) ? m_Settings.slowConnectMs : 0;
        settings = m_Settings;
        seed = static_cast<std::uint32_t>(m_Random());
        state->id = ++m_NextId;
    }
    if (delayMs > 0) {
        ++thisCall().slowConnects;
        m_SlowInFlight.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        m_SlowInFlight.fetch_sub(1);
    }
    // Thrown after the delay, so a failing connect can be slow as well. Its state never enters
    // m_Conns.
    if (failed)
        fail(SA_Err_Connection, "model connect failure");
    if (unconnected) {
        state->alive.store(false);
        state->killedAtNs.store(nowNs());
    }
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // Forget the closed ones now and then, so the list stays short.
        if (m_Conns.size() > 64) {
            // Runs when the list already holds more than 64 entries. If 10 of 65 are still open,
            // those 10 stay and the new one makes 11; if all are open, nothing is dropped and the
            // list grows.
            std::vector<std::weak_ptr<Conn>> kept;
            for (const std::weak_ptr<Conn>& c : m_Conns)
                if (std::shared_ptr<Conn> s = c.lock())
                    if (s->open.load())
                        kept.push_back(c);
            m_Conns.swap(kept);
        }
        m_Conns.push_back(state);
    }
    return std::make_unique<ModelConnection>(*this, state, settings, seed);
}

bool ModelDriver::killOne(std::minstd_rand& r)
{
    // Strong pointers keep the chosen state valid after the lock is released, even if its
    // connection is destroyed meanwhile. Lent and idle connections are equally eligible.
    std::vector<std::shared_ptr<Conn>> living;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (const std::weak_ptr<Conn>& c : m_Conns)
            if (std::shared_ptr<Conn> s = c.lock())
                if (s->open.load() && s->alive.load())
                    living.push_back(s);
    }
    if (living.empty())
        return false;
    Conn& victim = *living[std::uniform_int_distribution<std::size_t>(0, living.size() - 1)(r)];
    // Dead first, then the time: a borrow that began after that time must see it dead.
    victim.alive.store(false);
    victim.killedAtNs.store(nowNs());
    return true;
}

std::shared_ptr<ModelDriver::Conn> ModelDriver::stateOf(const SAConnection* conn)
{
    if (conn == nullptr)
        return nullptr;
    // The cast gives null for another driver's backend, which is how foreign connections are told
    // apart.
    auto* model = dynamic_cast<ModelConnection*>(conn->backend());
    return model != nullptr ? model->m_pState : nullptr;
}

long ModelDriver::openConnections() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A connection that was killed but not yet destroyed still counts as open.
    long n = 0;
    for (const std::weak_ptr<Conn>& c : m_Conns)
        if (std::shared_ptr<Conn> s = c.lock())
            n += s->open.load() ? 1 : 0;
    return n;
}

std::vector<std::string> ModelDriver::violations() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Violations;
}

void ModelDriver::violation(const std::string& what)
{
    // Takes m_Mutex, so it must not be called with that lock held. Reports beyond the first 20 are
    // dropped.
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_Violations.size() < 20)
        m_Violations.push_back(what);
}
