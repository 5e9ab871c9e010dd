// Pools set up with the login callback's credentials: what the callback sees,
// what the pool gets, names the callback rewrites, and the wiping of the password.
//
// Registration is once per process, so one forwarding callback is registered and
// each test says what it does through g_Login.

#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "ScriptedDriver.h"
#include "ManagerInternals.h"
#include "TempDir.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------
// Every block this program frees passes here first while a scan is armed: it
// notes blocks that still hold the password in clear, and blocks that were
// scrubbed to 0xCC (with whether the callback's password buffer was zero by then).
namespace {

// Sets pools up with an empty user, which makes the manager ask the registered callback for the
// login, and checks on a scripted driver what reached the connection. Tests put a closure in
// g_Login, create a pool, then look at the driver's last parameters, the registry and borrowed
// handles. Global new and delete are replaced for the whole program: while s_Scan is armed,
// deleted blocks are searched for the password before they are freed. The fixture gives each test
// a new manager and clears the closure after it, so captured locals are not reached later.
struct FreeScan {
    // Stored last with release and loaded first with acquire, so a thread that sees it true also
    // sees the secret, its length and the thread set before it.
    std::atomic<bool> armed{false};
    std::thread::id thread;
    const char* secret = nullptr;
    std::size_t secretLength = 0;
    // Set by the callback while the scan is already armed, and read past the thread check, so the
    // callback has to run on the scanning thread.
    const char* passwordBuffer = nullptr;
    // The counts are not reset anywhere: a second test that arms the scan would have to zero them
    // first.
    std::atomic<int> clearFrees{0};
    std::atomic<int> scrubbedFrees{0};
    std::atomic<int> bufferZeroAtScrub{0};
};
// Zeroed before any code runs, so a delete during static start-up finds the scan unarmed.
FreeScan s_Scan;

// Runs inside operator delete, so it must not use new or delete itself: freeing here would enter
// it again. The block is still whole at this point and is not written to.
void inspectFreed(void* p)
{
    if (p == nullptr || !s_Scan.armed.load(std::memory_order_acquire))
        return;
    const std::size_t n = malloc_usable_size(p);
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    if (memmem(bytes, n, s_Scan.secret, s_Scan.secretLength) != nullptr)
        s_Scan.clearFrees.fetch_add(1);
    // The size test keeps the loop below inside the block: with a secret of 39 characters, a block
    // of 24 bytes leaves here.
    if (n < s_Scan.secretLength || std::this_thread::get_id() != s_Scan.thread)
        return;
    // A string's heap buffer starts with its first character, so overwriting the string shows from
    // the first byte of the block; bytes after the secret's length do not matter.
    for (std::size_t i = 0; i < s_Scan.secretLength; ++i)
        if (bytes[i] != 0xCC)
            return;
    s_Scan.scrubbedFrees.fetch_add(1);
    // Without a recorded buffer the scrub does not count as one with the buffer zero. A recorded
    // buffer must still exist at this moment, as its bytes are read here.
    bool zero = s_Scan.passwordBuffer != nullptr;
    for (int i = 0; zero && i < LOGIN_FIELD_SIZE - 1; ++i)
        zero = s_Scan.passwordBuffer[i] == 0;
    if (zero)
        s_Scan.bufferZeroAtScrub.fetch_add(1);
}

// malloc(0) may return null; asking for at least 1 byte leaves null to mean that memory ran out.
void* allocate(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

// The plain, array and nothrow forms are replaced as a set, since what malloc gave has to go back
// through free.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
// The look comes before the free: afterwards the bytes are no longer the program's to read and may
// be overwritten.
void operator delete(void* p) noexcept
{
    inspectFreed(p);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    inspectFreed(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    inspectFreed(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    inspectFreed(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    inspectFreed(p);
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    inspectFreed(p);
    std::free(p);
}

// ---------------------------------------------------------------------------
namespace {

using LoginFn = std::function<int(char*, char*, char*, char*, char*, int*)>;
LoginFn g_Login;

// 0 accepts the login and 1 refuses it, so with no closure set a set-up through the callback
// fails.
int forwardLogin(char* name, char* server, char* user, char* type, char* password, int* timeout)
{
    return g_Login ? g_Login(name, server, user, type, password, timeout) : 1;
}

std::atomic<int> s_OtherCalls{0};
int otherLogin(char*, char*, char*, char*, char*, int*)
{
    s_OtherCalls.fetch_add(1);
    return 1;
}

// Looks at the whole field, not just up to the first NUL, so leftovers behind an empty string are
// found.
bool allZero(const char* buffer)
{
    for (int i = 0; i < LOGIN_FIELD_SIZE; ++i)
        if (buffer[i] != 0)
            return false;
    return true;
}

// strncpy fills the rest of its range with zeros, so a short text also wipes a longer one before
// it. The last byte is not written: it has to be zero already for a cut text to end.
void put(char* buffer, const std::string& text) { std::strncpy(buffer, text.c_str(), LOGIN_FIELD_SIZE - 1); }

class LoginCallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        EXPECT_EQ(registerDBLoginCB(&forwardLogin), 0);
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
    }
    void TearDown() override
    {
        // The pools go before the fixture's members do, so they are gone while the scripted driver
        // is still installed.
        TarnDBConnPoolMgr::destroy();
        g_Login = nullptr;
    }

    // A pool through the callback on the scripted driver: the caller's user is empty.
    TarnDBConnPool* viaCallback(const std::string& name, const std::string& server = "scripted-server")
    {
        // The type, the password and the time-out of 3 are decoys: the scripted driver sits on the
        // Oracle client, so a set-up that kept "sqlite" would not show up there.
        return m_Mgr->createDBConnPool(name, server, "", "callerpw", "sqlite", 2, 1, 0, "", 3);
    }
    // A callback that hands over the scripted driver's type and these credentials.
    static LoginFn filling(const std::string& user, const std::string& password, int timeout)
    {
        return [=](char*, char*, char* u, char* type, char* pw, int* t) {
            put(u, user);
            put(type, "oracle");
            put(pw, password);
            *t = timeout;
            return 0;
        };
    }
    TarnTransaction* borrow(const std::string& name)
    {
        ACE_Time_Value none(0);
        return m_Mgr->getTransaction(name, &none);
    }

    std::shared_ptr<ScriptedDriver> m_Driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall m_Install{SA_Client_Oracle, m_Driver};
    TarnDBConnPoolMgr* m_Mgr = nullptr;
};

TEST_F(LoginCallback, RefusalGivesNullAfterTheCallbackSawNameAndServerOnly)
{
    int calls = 0;
    bool sawEntryState = false;
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        ++calls;
        // The caller's time-out of 3 is not passed on: the callback finds 0. The last byte of name
        // and server must be zero so that both end within their fields.
        sawEntryState = std::string(name) == "refused" && std::string(server) == "db.example:1521" &&
                        allZero(user) && allZero(type) && allZero(password) && *timeout == 0 &&
                        name[LOGIN_FIELD_SIZE - 1] == 0 && server[LOGIN_FIELD_SIZE - 1] == 0;
        return 1;
    };
    EXPECT_EQ(viaCallback("refused", "db.example:1521"), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sawEntryState);
    EXPECT_EQ(m_Mgr->getDBConnPool("refused"), nullptr);
    EXPECT_EQ(m_Driver->connectCalls(), 0);
}

TEST_F(LoginCallback, FilledBuffersReplaceTheCallersTypePasswordAndTimeOut)
{
    g_Login = filling("cbuser", "cbsecret", 9);
    TarnDBConnPool* pool = viaCallback("filled");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool("filled"), pool);

    SAConnectParams params = m_Driver->lastConnectParams();
    EXPECT_EQ(params.client, SA_Client_Oracle);
    EXPECT_EQ(params.user, "cbuser");
    EXPECT_EQ(params.database, "filled");
    EXPECT_EQ(params.server, "scripted-server");
    EXPECT_EQ(params.timeoutSeconds, 9);
    EXPECT_EQ(TarnPoolInspector::timeout(*pool), 9);
}

TEST_F(LoginCallback, LongNameIsCutTo256CharactersAndItsHandlesStillFindTheirPool)
{
    const std::string longName(300, 'n');
    std::string seen;
    LoginFn fill = filling("u", "p", 0);
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        seen = name;
        return fill(name, server, user, type, password, timeout);
    };
    TarnDBConnPool* pool = viaCallback(longName);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(seen, longName.substr(0, 256));
    // The driver gets the first 256 of the 300 characters, while the registry below still answers
    // to the full name.
    EXPECT_EQ(m_Driver->lastConnectParams().database, longName.substr(0, 256));
    EXPECT_EQ(m_Mgr->getDBConnPool(longName), pool);

    TarnTransaction* t = borrow(longName);
    ASSERT_NE(t, nullptr);
    // The handle carries the cut name, so the return has to find the pool by that and not by the
    // key it was registered under. A count of 0 shows that it did.
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

TEST_F(LoginCallback, RewrittenNameSetsThePoolUpWhileTheCallersNameRegistersIt)
{
    LoginFn fill = filling("u", "p", 0);
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        put(name, "physical_db");
        return fill(name, server, user, type, password, timeout);
    };
    TarnDBConnPool* pool = viaCallback("logical");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool("logical"), pool);
    EXPECT_EQ(m_Mgr->getDBConnPool("physical_db"), nullptr);
    EXPECT_EQ(m_Driver->lastConnectParams().database, "physical_db");
    EXPECT_EQ(TarnPoolInspector::dbName(*pool), "physical_db");

    // Handles carry the pool's own name, and still go back to it.
    TarnTransaction* first = borrow("logical");
    TarnTransaction* second = borrow("logical");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(TarnPoolInspector::impl(*first)->getDBName(), "physical_db");
    m_Mgr->releaseTransaction(*first);
    m_Mgr->releaseTransaction(*second);
    EXPECT_EQ(pool->getUsedTransCount(), 0);
}

TEST_F(LoginCallback, PoolsWhoseHandlesWouldCarryATakenNameAreRefused)
{
    std::string rewriteTo;
    LoginFn fill = filling("u", "p", 0);
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        std::memset(name, 0, LOGIN_FIELD_SIZE);
        put(name, rewriteTo);
        return fill(name, server, user, type, password, timeout);
    };
    rewriteTo = "physical_db";
    ASSERT_NE(viaCallback("logical"), nullptr);
    const long connectsSoFar = m_Driver->connectCalls();

    // Another name rewritten to the same database, and that database by its own
    // name: returns could not find their pool.
    EXPECT_EQ(viaCallback("other_logical"), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::NameInUse);
    // A user is given, so the callback is not asked; the name clashes with the database that
    // "logical" was set up on.
    EXPECT_EQ(m_Mgr->createDBConnPool("physical_db", "scripted-server", "u", "p", "oracle", 2, 1, 0, "", 0),
              nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::NameInUse);

    EXPECT_EQ(m_Driver->connectCalls(), connectsSoFar); // refused before connecting
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 1u);
    // A name the callback blanks stays the caller's.
    rewriteTo = "";
    TarnDBConnPool* blanked = viaCallback("blanked");
    ASSERT_NE(blanked, nullptr);
    EXPECT_EQ(m_Mgr->getDBConnPool("blanked"), blanked);
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 2u);
    // With both names empty the pool is made but not registered, so the caller owns it. It is
    // deleted as the test body ends, before TearDown destroys the manager.
    std::unique_ptr<TarnDBConnPool> unregistered(viaCallback(""));
    EXPECT_NE(unregistered, nullptr);
}

TEST_F(LoginCallback, ExceptionOutOfTheSetUpGivesNullAndLeavesTheNameFree)
{
    g_Login = [](char*, char*, char*, char*, char*, int*) -> int { throw std::bad_alloc(); };
    TarnDBConnPool* pool = nullptr;
    EXPECT_NO_THROW(pool = viaCallback("throwing"));
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 0u);

    g_Login = filling("u", "p", 0);
    // The same name works afterwards, so the failed attempt left no reservation behind.
    EXPECT_NE(viaCallback("throwing"), nullptr);
}

TEST_F(LoginCallback, TwoNamesRewrittenToOneDatabaseAtOnceRegisterOnlyOne)
{
    // Both set-ups run together, each unaware of the other until it registers.
    LoginFn fill = filling("u", "p", 0);
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        std::memset(name, 0, LOGIN_FIELD_SIZE);
        put(name, "physical_db");
        return fill(name, server, user, type, password, timeout);
    };
    // Keeps both set-ups connecting for 300 ms, long enough for each to pass the check of names
    // made before connecting; the clash then has to be caught at registration.
    m_Driver->setConnectDelayMillis(300);
    std::future<TarnDBConnPool*> first = std::async(std::launch::async, [&] { return viaCallback("logical_a"); });
    std::future<TarnDBConnPool*> second = std::async(std::launch::async, [&] { return viaCallback("logical_b"); });
    TarnDBConnPool* a = first.get();
    TarnDBConnPool* b = second.get();
    // True when exactly one is null: two pools would share a name, and none would mean that the
    // two refused each other.
    EXPECT_TRUE((a == nullptr) != (b == nullptr)) << "returns of one of them could not find their pool";
    EXPECT_EQ(TarnManagerInspector::registered(m_Mgr), 1u);
    TarnDBConnPool* winner = a != nullptr ? a : b;
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(TarnManagerInspector::poolByDBName(m_Mgr, "physical_db"), winner);
    TarnTransaction* t = borrow(a != nullptr ? "logical_a" : "logical_b");
    ASSERT_NE(t, nullptr);
    m_Mgr->releaseTransaction(*t);
    EXPECT_EQ(winner->getUsedTransCount(), 0);
}

TEST_F(LoginCallback, PasswordLeavesNoCopyInClearAndItsStringIsScrubbed)
{
    // 39 characters, too long for the storage inside a std::string, so copies of it in strings
    // live in heap blocks that the scan can see.
    static const char kSecret[] = "Tarn-login-secret-0123456789-abcdefghij";
    TempDir dir("tarn-login");
    g_Login = [&](char*, char*, char* user, char* type, char* password, int* timeout) {
        put(user, "tester");
        put(type, "sqlite");
        // Copied straight from the array: put() takes a std::string, whose temporary would be
        // freed with the password in clear and be counted.
        std::strcpy(password, kSecret);
        s_Scan.passwordBuffer = password;
        *timeout = 0;
        return 0;
    };
    s_Scan.secret = kSecret;
    s_Scan.secretLength = std::strlen(kSecret);
    s_Scan.thread = std::this_thread::get_id();
    s_Scan.armed.store(true, std::memory_order_release);

    TarnDBConnPool* pool = m_Mgr->createDBConnPool(dir.file("scrub.db"), "", "", "", "sqlite", 2, 2, 0, "", 0);
    const bool created = pool != nullptr;
    TarnDBConnPoolMgr::destroy(); // the pool's own copies go too
    // Disarmed before the first ASSERT, so a failing test does not leave the scan running for the
    // next.
    s_Scan.armed.store(false, std::memory_order_release);
    s_Scan.passwordBuffer = nullptr;

    ASSERT_TRUE(created);
    EXPECT_EQ(s_Scan.clearFrees.load(), 0) << "a freed block still held the password";
    EXPECT_EQ(s_Scan.scrubbedFrees.load(), 1) << "the manager's password string was not overwritten with 0xCC";
    EXPECT_EQ(s_Scan.bufferZeroAtScrub.load(), 1) << "the password buffer was not zero when the string went";
}

TEST_F(LoginCallback, LaterRegistrationsAreIgnored)
{
    EXPECT_EQ(registerDBLoginCB(&otherLogin), 0);
    EXPECT_EQ(registerDBLoginCB(nullptr), 0);
    int calls = 0;
    LoginFn fill = filling("u", "p", 0);
    g_Login = [&](char* name, char* server, char* user, char* type, char* password, int* timeout) {
        ++calls;
        return fill(name, server, user, type, password, timeout);
    };
    EXPECT_NE(viaCallback("first_wins"), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s_OtherCalls.load(), 0);
}

TEST_F(LoginCallback, PasswordFromTheCallbackLogsIntoPostgres)
{
    TARN_REQUIRE_PG();
    // The right password goes first, and its pool has to be gone before the wrong one is tried,
    // since both rounds use the database as the pool's name.
    for (bool right : {true, false}) {
        g_Login = [&](char*, char*, char* user, char* type, char* password, int* timeout) {
            put(user, PgTestEnv::passwordUser());
            put(type, "postgres");
            put(password, right ? PgTestEnv::password() : "not-the-password");
            *timeout = 5;
            return 0;
        };
        const std::string name = PgTestEnv::database();
        TarnDBConnPool* pool = m_Mgr->createDBConnPool(name, PgTestEnv::serverSpec(), "", "", "postgres", 2, 1, 0,
                                                       "application_name=" + PgTestEnv::uniqueName("tarn_login"), 0);
        if (!right) {
            EXPECT_EQ(pool, nullptr);
            continue;
        }
        ASSERT_NE(pool, nullptr);
        TarnTransaction* t = borrow(name);
        ASSERT_NE(t, nullptr);
        // Asks the server who is logged in, which shows that the callback's user arrived, not just
        // that some login worked.
        SACommand who(t->getConnPtr()->ptr(), "SELECT current_user");
        who.Execute();
        ASSERT_TRUE(who.FetchNext());
        EXPECT_EQ(std::string(who.Field(1).asString()), PgTestEnv::passwordUser());
        m_Mgr->releaseTransaction(*t);
        TarnDBConnPoolMgr::destroy(); // frees the name for the refused attempt
        m_Mgr = TarnDBConnPoolMgr::instance();
    }
}

} // namespace

// What the callback leaves empty stays what the caller gave; what it fills wins.
struct KeptCase {
    const char* label;
    const char* callerType;
    const char* callbackType;   // nullptr: left as it came (empty)
    const char* callbackName;   // nullptr: left as it came (the caller's); "" blanked
    const char* callbackServer; // the same
    const char* database;       // what the data source gets
    const char* server;
};

// The rows end on the Oracle client, whichever side named it, because that is where the scripted
// driver sits. In the second row "oracle" comes from the caller, in the third from the callback.
const KeptCase kKeptCases[] = {
    {"credentials only", "oracle", nullptr, nullptr, nullptr, "kept", "scripted-server"},
    {"type, name and server blanked", "oracle", "", "", "", "kept", "scripted-server"},
    {"the callback's type wins", "sqlite", "oracle", nullptr, nullptr, "kept", "scripted-server"},
    {"the callback's name and server win", "oracle", nullptr, "renamed", "other-server", "renamed", "other-server"},
};

TEST_F(LoginCallback, TypeNameAndServerLeftEmptyStayTheCallers)
{
    for (const KeptCase& c : kKeptCases) {
        SCOPED_TRACE(c.label);
        TarnDBConnPoolMgr::destroy();
        m_Mgr = TarnDBConnPoolMgr::instance();
        m_Mgr->setTimingPolicySwitch(false);
        g_Login = [&c](char* name, char* server, char* user, char* type, char* password, int*) {
            put(user, "u");
            put(password, "p");
            // Null leaves the field as it came; an empty text goes through put() and writes zeros
            // over it.
            if (c.callbackType != nullptr)
                put(type, c.callbackType);
            if (c.callbackName != nullptr) {
                std::memset(name, 0, LOGIN_FIELD_SIZE);
                put(name, c.callbackName);
            }
            if (c.callbackServer != nullptr) {
                std::memset(server, 0, LOGIN_FIELD_SIZE);
                put(server, c.callbackServer);
            }
            return 0;
        };
        TarnDBConnPool* pool = m_Mgr->createDBConnPool("kept", "scripted-server", "", "", c.callerType, 2, 1, 0, "", 0);
        ASSERT_NE(pool, nullptr) << TarnDBConnPoolMgr::lastError();
        EXPECT_EQ(m_Mgr->getDBConnPool("kept"), pool);
        const SAConnectParams params = m_Driver->lastConnectParams();
        EXPECT_EQ(params.client, SA_Client_Oracle);
        EXPECT_EQ(params.database, c.database);
        EXPECT_EQ(params.server, c.server);
        EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::None);
    }
}
