// Replies too large for one read come whole, in the clear and over TLS: values of
// several MB, 100,000 rows, with and without parameters and inside a transaction.
// Over TLS part of a reply can sit decrypted in the TLS layer while the socket
// below has nothing more to read; the reply loop must not wait on the socket then.

#include "MustFinish.h"
#include "PgTransport.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

struct Reply {
    const char* what;
    const char* sql; // may take one parameter, given as `param`
    const char* param;
    long rows;
    // What the rows add up to: the sum of column 1, and of the lengths of column 2.
    long long sum;
    long long bytes;
};

const Reply kReplies[] = {
    {"one value of 8 MB", "SELECT 1, repeat('x', 8 * 1024 * 1024)", nullptr, 1, 1, 8LL << 20},
    {"six rows of 1 MB", "SELECT i, repeat(chr(65 + i), 1024 * 1024) FROM generate_series(0, 5) i", nullptr, 6,
     15, 6LL << 20},
    {"100,000 rows", "SELECT i, md5(i::text) FROM generate_series(1, 100000) i", nullptr, 100000,
     5000050000LL, 3200000},
    {"100,000 rows with a parameter", "SELECT i, md5(i::text) FROM generate_series(1, ?::int) i", "100000",
     100000, 5000050000LL, 3200000},
};

class LargeReplyOver : public ::testing::TestWithParam<PgTransport> {
protected:
    void SetUp() override { TARN_REQUIRE_PG_OVER(GetParam()); }
};

} // namespace

TEST_P(LargeReplyOver, ComesWholeOnOneConnectionOneAfterAnother)
{
    const PgTarget& pg = PgTarget::of(GetParam());
    SADataSource ds(pg.spec, pg.database, pg.user, "", SA_Client_PostgreSQL,
                    pg.extra("application_name=" + PgTestEnv::uniqueName("large")), 0);
    SAPooledConnection conn = ds.GetPooledConnection(SA_AutoCommitOn, true);
    ASSERT_TRUE(conn->isConnected());
    for (bool inTransaction : {false, true}) {
        for (const Reply& r : kReplies) {
            SCOPED_TRACE(std::string(r.what) + (inTransaction ? ", in a transaction" : ""));
            std::future<bool> done = std::async(std::launch::async, [&] {
                if (inTransaction)
                    conn->BeginTrans();
                SACommand cmd(conn, r.sql);
                if (r.param != nullptr)
                    cmd << r.param;
                cmd.Execute();
                long rows = 0;
                long long sum = 0, bytes = 0;
                while (cmd.FetchNext()) {
                    ++rows;
                    sum += cmd.Field(1).asLong();
                    bytes += static_cast<long long>(cmd.Field(2).asString().str().size());
                }
                EXPECT_EQ(rows, r.rows);
                EXPECT_EQ(sum, r.sum);
                EXPECT_EQ(bytes, r.bytes);
                if (inTransaction)
                    conn->Commit();
                return true;
            });
            // A reply loop that waits on the socket for bytes the TLS layer holds waits for ever.
            EXPECT_TRUE(mustFinish(done, 60s, r.what));
            EXPECT_TRUE(conn->isConnected());
        }
    }
    // The connection is as good as new afterwards.
    EXPECT_TRUE(conn->validate(2000));
}

INSTANTIATE_TEST_SUITE_P(Transports, LargeReplyOver, PgTransports(), PgTransportName());
