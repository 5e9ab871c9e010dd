#ifndef TARN_TESTS_MODELDRIVER_H
#define TARN_TESTS_MODELDRIVER_H

// A backend whose every connect and validation draws its outcome from a seeded
// generator, for the randomized model test of the pool: connects that fail, hang
// for a while or come back not connected, validations that never answer, and
// connections that die at any moment, statements and rollbacks that hang until
// their bound. It also watches what the pool must never
// do to a connection: hand it to two users at once. Safe from any thread.

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SADriver.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

class ModelDriver : public SADriver {
public:
    // Chances in percent, durations in milliseconds.
    struct Settings {
        int failConnectPct = 0;
        int unconnectedPct = 0;
        int slowConnectPct = 0;
        int slowConnectMs = 0;
        int silentValidationPct = 0; // the validation waits out its time-out, then fails
        // A caller's statement hangs: with a statement time-out it waits it out and
        // then fails, half the time closing the connection as a server that never
        // answered the cancel; without one it only stalls a little.
        int hangingStatementPct = 0;
        int hangingRollbackPct = 0; // the pool's bounded rollback waits out its bound
        int hangingUsePct = 0;      // "USE" waits out its bound, then fails as timed out
    };

    // What one borrow made of the driver on its own thread: its connects and its
    // validations ("USE" included), and whether it started a second of either
    // after its deadline, which the pool must not. Set up by the test around the
    // call with CallScope; the driver fills it in.
    struct Call {
        bool active = false;
        std::int64_t startNs = 0;
        std::int64_t startLostNs = 0; // the thread's wait for a CPU at the start
        std::int64_t limitNs = -1;    // negative: no limit
        std::int64_t firstTalkNs = 0; // the first connect or validation began
        int connects = 0;
        int slowConnects = 0;  // that waited their delay
        int validations = 0;   // validations and "USE" statements
        int hungValidations = 0; // that waited out their bound
        std::string late;      // the first rule it broke, empty if none
    };
    class CallScope {
    public:
        explicit CallScope(std::int64_t limitNs);
        ~CallScope();
        const Call& call() const;

        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;
    };
    // The calling thread's borrow; inactive outside a CallScope.
    static Call& thisCall();
    // A connect (validation: false) or validation starts on this thread; notes a
    // second one begun after the call's deadline.
    static void callTalks(bool validation);

    // One connection's state, shared by the backend object and the driver.
    struct Conn {
        long id = 0;
        std::atomic<bool> alive{true};
        std::atomic<bool> open{true};
        std::atomic<bool> inTransaction{false};
        std::atomic<int> users{0};
        std::atomic<std::int64_t> killedAtNs{0}; // 0 while it lives
    };

    explicit ModelDriver(std::uint64_t seed);
    ~ModelDriver() override;

    const char* name() const override { return "model"; }
    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override;

    void configure(const Settings& settings);
    Settings settings() const;

    // While cut, as a network cut silently: every validation waits out its
    // time-out and fails, every connect fails, and connections still look alive.
    void setCut(bool cut) { m_Cut.store(cut); }
    bool cut() const { return m_Cut.load(); }

    // Kills one open connection drawn with r; false when none is open.
    bool killOne(std::minstd_rand& r);
    // The state behind a connection of this driver; null for any other.
    static std::shared_ptr<Conn> stateOf(const SAConnection* conn);

    long connectsStarted() const { return m_ConnectsStarted.load(); }
    // Connects waiting out their delay just now.
    int slowConnectsInFlight() const { return m_SlowInFlight.load(); }
    long openConnections() const;
    // What the driver saw go wrong, for the test to report.
    std::vector<std::string> violations() const;
    void violation(const std::string& what);

    static std::int64_t nowNs();

private:
    bool draw(int percent);

    mutable std::mutex m_Mutex;
    std::minstd_rand m_Random;
    Settings m_Settings;
    long m_NextId = 0;
    std::vector<std::weak_ptr<Conn>> m_Conns;
    std::vector<std::string> m_Violations;
    std::atomic<long> m_ConnectsStarted{0};
    std::atomic<int> m_SlowInFlight{0};
    std::atomic<bool> m_Cut{false};
};

#endif
