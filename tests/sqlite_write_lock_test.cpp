// Transactions on one SQLite file from several connections: each takes the write
// lock when it begins, so read-then-write transactions never fail half-way.

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

TEST(SQLiteWriteLock, ReadThenWriteTransactionsOnManyConnectionsAllCommit)
{
    char dir[] = "/tmp/tarn-sqlite-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/t.db";
    {
        SADataSource source("", file.c_str(), "", "", SA_Client_SQLite, "", 0);
        // A writer may wait for the lock as long as a loaded machine makes it: what
        // is checked is that no transaction fails half-way, which a busy wait
        // cannot cure (SQLite refuses a lock upgrade that would deadlock at once).
        source.setOption("TIMEOUT", "120");
        SAPooledConnection setup = source.GetPooledConnection(SA_AutoCommitOn, true);
        SACommand(setup, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)").Execute();

        const int kThreads = 6;
        const int kRounds = 40;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                SAPooledConnection conn = source.GetPooledConnection(SA_AutoCommitOn, true);
                for (int i = 0; i < kRounds; ++i) {
                    try {
                        conn->BeginTrans();
                        SACommand read(conn, "SELECT n FROM counter");
                        read.Execute();
                        read.FetchNext();
                        long n = read.Field(1).asLong();
                        read.Close();
                        SACommand write(conn, "UPDATE counter SET n = ?");
                        write << n + 1;
                        write.Execute();
                        conn->Commit();
                    } catch (SAException& e) {
                        ++failures;
                        ADD_FAILURE() << e.ErrText().GetString();
                        conn->Rollback();
                    }
                }
            });
        }
        for (std::thread& t : threads)
            t.join();

        EXPECT_EQ(failures.load(), 0);
        SACommand total(setup, "SELECT n FROM counter");
        total.Execute();
        ASSERT_TRUE(total.FetchNext());
        // No update was lost: every increment read the value the one before wrote.
        EXPECT_EQ(total.Field(1).asLong(), kThreads * kRounds);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
