#ifndef TARN_TESTS_SCRIPTEDDRIVER_H
#define TARN_TESTS_SCRIPTEDDRIVER_H

#include <tarndbmgr/SAConnection.h>
#include <tarndbmgr/SADriver.h>

#include <memory>
#include <string>
#include <vector>

// A database backend that follows a script, for tests. Install it for a client
// type with ScopedDriverInstall; every data source of that type then connects
// through it. Knobs make connects fail or hand out empty or dead connections,
// make statements, begin, commit or rollback fail; counters and the statement log
// tell what reached the "database". All members are safe from any thread.
//
//     auto driver = std::make_shared<ScriptedDriver>();
//     ScopedDriverInstall install(SA_Client_SQLServer, driver);
//     driver->failConnects(1, "server gone");   // the next connect throws
//     ... set a pool up, borrow ...
//     EXPECT_EQ(driver->statementCount("USE "), 1);
//
// Connections carry ids 1, 2, 3... in the order they were opened; idOf() reads the
// id of an SAConnection, kill() makes that connection report itself dead.
class ScriptedDriver : public SADriver {
public:
    // What a failure knob throws: an SAException of class errClass with this
    // native code and text.
    struct Failure {
        std::string text = "scripted failure";
        int code = 1;
        int errClass = 3; // SA_Err_Connection
    };

    ScriptedDriver();
    ~ScriptedDriver() override;

    const char* name() const override { return "scripted"; }
    void initialize(SAClient_t client) override;
    std::unique_ptr<SABackendConnection> connect(const SAConnectParams& params) override;

    // --- connect knobs; each "next n" knob is used up by connects in order, and
    //     failures are checked first, then empty, then unconnected.
    void failConnects(int n, const std::string& text = "scripted connect failure", int code = 1);
    // The next `after` connects succeed, then n fail.
    void failConnectsAfter(int after, int n, const std::string& text = "scripted connect failure", int code = 1);
    void failEveryConnect(bool on, const std::string& text = "scripted connect failure", int code = 1);
    // connect returns null: the data source hands out an empty pooled connection.
    void emptyConnects(int n);
    void emptyEveryConnect(bool on);
    // The connection opens but says it is not alive (isConnected() false).
    void unconnectedConnects(int n);
    void unconnectedEveryConnect(bool on);
    // Each connect sleeps this long first (0 for none).
    void setConnectDelayMillis(int ms);
    // initialize() (from SAConnection::setClient) throws while on.
    void failInitialize(bool on, const std::string& text = "scripted client failure");

    // --- connections
    static int idOf(const SAConnection* conn); // 0 when not one of ours
    int lastConnectionId() const;
    void kill(int id);  // that connection reports itself dead from now on
    void killAll();     // every connection open now

    // --- statement and transaction knobs
    // Statements whose text contains fragment throw (an empty fragment turns it off).
    void failStatementsContaining(const std::string& fragment, const std::string& text = "scripted statement failure",
                                  int code = 1, int errClass = 4 /* SA_Err_DBMS */);
    void failBegin(bool on);
    void failCommit(bool on);
    void failRollback(bool on);

    // --- what happened
    long initializeCalls() const;
    long connectCalls() const;    // every connect, failed ones included, counted once done
    long connectsStarted() const; // counted before the connect delay
    long openConnections() const; // opened and not yet closed
    long closedConnections() const;
    long begins() const;
    long commits() const;
    long rollbacks() const;
    std::vector<std::string> statements() const; // every statement text, in order
    int statementCount(const std::string& fragment) const; // statements containing fragment
    void clearStatements();
    // The last connect's parameters, its password left out.
    SAConnectParams lastConnectParams() const;

    struct State;

private:
    std::shared_ptr<State> m_pState;
};

// Serves client with driver while it lives, then puts the driver before it back.
class ScopedDriverInstall {
public:
    ScopedDriverInstall(SAClient_t client, std::shared_ptr<SADriver> driver);
    ~ScopedDriverInstall();

    ScopedDriverInstall(const ScopedDriverInstall&) = delete;
    ScopedDriverInstall& operator=(const ScopedDriverInstall&) = delete;

private:
    SAClient_t m_Client;
    std::shared_ptr<SADriver> m_Previous;
};

#endif
