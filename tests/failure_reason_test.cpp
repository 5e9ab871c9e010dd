// Why a pool or a handle came back null, as this thread can learn it: a table of
// bad inputs, each with the code and the words of its reason, on SQLite and on the
// test PostgreSQL server. No login callback is ever registered in this program.

#include "FreshManager.h"
#include "LoopbackSocket.h"
#include "PgTestEnv.h"
#include "PoolInternals.h"
#include "TempDir.h"
#include "TraceCapture.h"

#include <tarndbmgr/tarndbmgr.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives pool creation and borrowing into refusals and reads back the code and text the calling
// thread is left with. A table row holds a bad set-up as a lambda; the first test runs the rows on
// one manager and makes a working SQLite pool after each, to see the reason cleared. The other
// tests provoke their failures in place, from an unknown name to a destroyed manager. The reason
// is per-thread state that a later create or borrow replaces, so a check belongs straight after
// the call it is about.
struct Where {
    std::string sqliteFile;
};

struct SetUpCase {
    const char* label;
    // Says that the row needs the test server, not which type it passes: the misspelt "postgresql"
    // fails on its name alone and has false here.
    bool postgres;
    // name, server, user, password, type, max, init, keep, extra
    std::function<TarnDBConnPool*(TarnDBConnPoolMgr&, const Where&)> create;
    TarnPoolErrorCode code;
    std::vector<std::string> words; // each must be in the text
};

TarnDBConnPool* onPg(TarnDBConnPoolMgr& m, const std::string& name, const std::string& server,
                     const std::string& user, const std::string& password, const std::string& extra)
{
    return m.createDBConnPool(name, server, user, password, "postgres", 2, 1, 0, extra, 5);
}

// A row should have one thing wrong and the rest in order, so that its code can come from that
// fault alone: the count rows, for example, give a user and a known type.
const SetUpCase kSetUpCases[] = {
    {"the likely spelling of postgres", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         return m.createDBConnPool("typo", w.sqliteFile, "u", "", "postgresql", 2, 1, 0, "", 0);
     },
     TarnPoolErrorCode::UnknownType,
     {"unknown database type \"postgresql\"", "did you mean \"postgres\"",
      "sqlserver, sybase, sybase15, db2, oracle, postgres, sqlite"}},
    {"a type nobody knows", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         return m.createDBConnPool("mysql_pool", w.sqliteFile, "u", "", "mysql", 2, 1, 0, "", 0);
     },
     TarnPoolErrorCode::UnknownType,
     {"pool \"mysql_pool\"", "unknown database type \"mysql\"", "the type names are sqlserver"}},
    {"more initial than maximum", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         return m.createDBConnPool("counts", w.sqliteFile, "u", "", "sqlite", 2, 3, 0, "", 0);
     },
     TarnPoolErrorCode::BadCounts,
     {"dbInitConnCount (3)", "dbMaxConnCount (2)"}},
    {"more kept than maximum", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         // The initial count is 0 so that it fits the maximum of 1, leaving the 4 kept connections
         // as the one count out of range.
         return m.createDBConnPool("kept", w.sqliteFile, "u", "", "sqlite", 1, 0, 4, "", 0);
     },
     TarnPoolErrorCode::BadCounts,
     {"dbKeepConnCount (4)", "dbMaxConnCount (1)"}},
    {"no user and no login callback", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         // Registering a callback anywhere in this program would change this outcome, as a
         // registration lasts for the whole process.
         return m.createDBConnPool("nouser", w.sqliteFile, "", "", "sqlite", 2, 1, 0, "", 0);
     },
     TarnPoolErrorCode::NoCredentials,
     {"pool \"nouser\"", "no user given and no login callback registered"}},
    {"a database file in a folder that is not there", false,
     [](TarnDBConnPoolMgr& m, const Where& w) {
         // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
         // The path goes in as the pool name with an empty server, as in working().
         return m.createDBConnPool(w.sqliteFile + ".missing/x.db", "", "u", "", "sqlite", 2, 1, 0, "", 0);
     },
     TarnPoolErrorCode::ServerError,
     {"cannot connect", "sqlite: cannot open"}},
    {"a wrong password", true,
     [](TarnDBConnPoolMgr& m, const Where&) {
         // The password is the word the table test searches for in the reasons, so a message that
         // echoed it would be caught.
         return onPg(m, PgTestEnv::database(), PgTestEnv::serverSpec(), PgTestEnv::passwordUser(), "wrong", "");
     },
     TarnPoolErrorCode::ServerError,
     {"cannot connect", "password authentication failed"}},
    {"a port nobody listens on", true,
     [](TarnDBConnPoolMgr& m, const Where&) {
         // The port is picked when the row runs, not when the table is built, which keeps short
         // the time in which another program could take it.
         return onPg(m, PgTestEnv::database(), "127.0.0.1:" + std::to_string(closedLoopbackPort()),
                     PgTestEnv::superuser(), "", "");
     },
     TarnPoolErrorCode::ServerError,
     {"cannot connect", "refused"}},
    {"a database that is not there", true,
     [](TarnDBConnPoolMgr& m, const Where&) {
         return onPg(m, "tarn_no_such_database", PgTestEnv::serverSpec(), PgTestEnv::superuser(), "", "");
     },
     TarnPoolErrorCode::ServerError,
     {"pool \"tarn_no_such_database\"", "does not exist"}},
    {"an empty name that names no database", true,
     [](TarnDBConnPoolMgr& m, const Where&) {
         return onPg(m, "", PgTestEnv::serverSpec(), PgTestEnv::superuser(), "", "");
     },
     TarnPoolErrorCode::NoDatabase,
     {"postgres: no database named", "dbname= in dbExtra"}},
};

// Stops at the first word not found and hands it back in missing, for the failure message; on
// success missing is left as it was. An empty list passes.
bool containsAll(const std::string& text, const std::vector<std::string>& words, std::string& missing)
{
    for (const std::string& w : words)
        if (text.find(w) == std::string::npos) {
            missing = w;
            return false;
        }
    return true;
}

class FailureReason : public ::testing::Test {
protected:
    FreshManager m_Mgr;
    TempDir m_Dir{"tarn-reason"};
    // Built from m_Dir, so it has to stay declared after it.
    Where m_Where{m_Dir.file("reason.db")};

    // A pool that works, so that a success after a failure can be seen to clear it.
    TarnDBConnPool* working()
    {
        // One slot: a single held handle empties the pool, which the borrow test counts on. The
        // table test calls this again and again under the same name and expects a pool each time.
        return m_Mgr.get()->createDBConnPool(m_Where.sqliteFile, "", "u", "", "sqlite", 1, 1, 0, "", 0);
    }
};

TEST_F(FailureReason, EachBadSetUpSaysWhyAndASuccessClearsIt)
{
    for (const SetUpCase& c : kSetUpCases) {
        SCOPED_TRACE(c.label);
        // A missing server is a failure on CI; elsewhere the row is passed over in silence.
        if (c.postgres && !PgTestEnv::configured()) {
            if (PgTestEnv::requiredByCI())
                ADD_FAILURE() << PgTestEnv::notConfiguredMessage();
            continue;
        }
        TarnDBConnPool* pool = c.create(*m_Mgr.get(), m_Where);
        EXPECT_EQ(pool, nullptr);
        // Copied at once, because working() below replaces the thread's reason.
        const TarnPoolFailure failure = TarnDBConnPoolMgr::lastFailure();
        std::cout << "[  reason  ] " << c.label << ": " << TarnPoolErrorCodeName(failure.code) << ": "
                  << failure.text << std::endl;
        EXPECT_EQ(failure.code, c.code) << TarnPoolErrorCodeName(failure.code) << ": " << failure.text;
        EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), c.code);
        EXPECT_EQ(TarnDBConnPoolMgr::lastError(), failure.text);
        std::string missing;
        EXPECT_TRUE(containsAll(failure.text, c.words, missing)) << "no \"" << missing << "\" in: " << failure.text;
        EXPECT_EQ(failure.text.find("wrong"), std::string::npos) << "a password in: " << failure.text;

        // Besides the check itself, this keeps a row from passing on a leftover reason: the first
        // two rows both expect UnknownType.
        ASSERT_NE(working(), nullptr);
        EXPECT_EQ(TarnDBConnPoolMgr::lastError(), "");
        EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::None);
    }
}

TEST_F(FailureReason, NoUserWithoutACallbackWritesALine)
{
    TraceCapture trace;
    EXPECT_EQ(m_Mgr.get()->createDBConnPool("nouser", m_Where.sqliteFile, "", "", "sqlite", 2, 1, 0, "", 0),
              nullptr);
    EXPECT_EQ(trace.count(5, "TarnDBConnPoolMgr::createDBConnPool nouser: no user and no login callback"), 1);
}

TEST_F(FailureReason, ABorrowSaysWhyItGotNothing)
{
    TarnDBConnPoolMgr& mgr = *m_Mgr.get();
    ASSERT_NE(working(), nullptr);
    // 0 s and 200000 us: the 200 ms that the text has to show.
    const ACE_Time_Value limit(0, 200000);

    EXPECT_EQ(mgr.getTransaction("nope", &limit), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::NoSuchPool);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("no pool named \"nope\""), std::string::npos);

    TarnTransaction* held = mgr.getTransaction(m_Where.sqliteFile, &limit);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::None);
    // The one handle is held by this same thread, so nothing can come back during the wait and the
    // full limit passes.
    EXPECT_EQ(mgr.getTransaction(m_Where.sqliteFile, &limit), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::TimedOut);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("time-out after 200 ms"), std::string::npos)
        << TarnDBConnPoolMgr::lastError();

    // The throwing form says the same; the reason is this thread's alone.
    try {
        mgr.getTransactionOrThrow(m_Where.sqliteFile, &limit);
        ADD_FAILURE() << "no exception";
    } catch (const TarnPoolError& e) {
        EXPECT_EQ(e.code(), TarnPoolErrorCode::TimedOut);
        EXPECT_NE(std::string(e.what()).find("time-out after 200 ms"), std::string::npos);
    }
    // Starts at a value other than the expected None, so the check shows that the thread really
    // read its own.
    TarnPoolErrorCode seenElsewhere = TarnPoolErrorCode::Other;
    std::thread([&] { seenElsewhere = TarnDBConnPoolMgr::lastErrorCode(); }).join();
    EXPECT_EQ(seenElsewhere, TarnPoolErrorCode::None);

    mgr.releaseTransaction(*held);
    TarnTransaction* again = mgr.getTransactionOrThrow(m_Where.sqliteFile, &limit);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastError(), "");
    mgr.releaseTransaction(*again);

    try {
        mgr.createDBConnPoolOrThrow("typo", m_Where.sqliteFile, "u", "", "postgresql", 2, 1, 0, "", 0);
        ADD_FAILURE() << "no exception";
    } catch (const TarnPoolError& e) {
        EXPECT_EQ(e.code(), TarnPoolErrorCode::UnknownType);
    }
}

TEST_F(FailureReason, APoolWithoutSlotsAndAClosingPoolSayWhichTheyAre)
{
    // A maximum of 0 sets up (one probe) and lends nothing.
    const std::string emptyName = m_Dir.file("empty.db");
    ASSERT_NE(m_Mgr.get()->createDBConnPool(emptyName, "", "u", "", "sqlite", 0, 0, 0, "", 0), nullptr);
    // With a second to wait, TimedOut would be the answer if a pool without slots were treated
    // like a busy one.
    const ACE_Time_Value limit(1);
    EXPECT_EQ(m_Mgr.get()->getTransaction(emptyName, &limit), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::NoSlots);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("pool \"" + emptyName + "\" has no slots"), std::string::npos);

    TarnDBConnPool* pool = working();
    ASSERT_NE(pool, nullptr);
    TarnPoolInspector::impl(*pool).close();
    EXPECT_EQ(pool->getTransaction(&limit), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::Closing);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("is closing"), std::string::npos);
}

TEST_F(FailureReason, AClosingManagerSaysSo)
{
    // Fetched before destroy(), as instance() afterwards would give a new manager that is not
    // closing.
    TarnDBConnPoolMgr* closed = m_Mgr.get();
    TarnDBConnPoolMgr::destroy();
    const ACE_Time_Value limit(0);
    // No pool has this name either, so Closing has to win over NoSuchPool.
    EXPECT_EQ(closed->getTransaction("any", &limit), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::Closing);
    EXPECT_EQ(closed->createDBConnPool("any", "", "u", "", "sqlite", 1, 0, 0, "", 0), nullptr);
    EXPECT_EQ(TarnDBConnPoolMgr::lastErrorCode(), TarnPoolErrorCode::Closing);
    EXPECT_NE(TarnDBConnPoolMgr::lastError().find("shutting down"), std::string::npos);
}

} // namespace
