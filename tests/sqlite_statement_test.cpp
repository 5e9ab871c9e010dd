// Statements on the SQLite backend: several in one text, parameter counts.

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

// Each test gets a database file of its own in a fresh temporary directory, with an empty table t,
// so rows written by one test never reach another.
class SQLiteStatement : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/tarn-sqlite-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_Dir = dir;
        m_Source = std::make_unique<SADataSource>("", m_Dir + "/t.db", "", "", SA_Client_SQLite, "", 0);
        m_Conn = m_Source->GetPooledConnection(SA_AutoCommitOn, true);
        SACommand(m_Conn, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)").Execute();
    }
    void TearDown() override
    {
        // The connection is let go before the source it came from, and both before the directory
        // holding their file is removed.
        m_Conn = SAPooledConnection();
        m_Source.reset();
        // TearDown also runs after a failed assertion in SetUp. If mkdtemp failed, m_Dir is still
        // empty and there is nothing to remove.
        if (!m_Dir.empty())
            std::filesystem::remove_all(m_Dir);
    }

    // Gives -1 when no row comes back, which can't be mistaken for the 0 of an empty table.
    long count()
    {
        SACommand cmd(m_Conn, "SELECT count(*) FROM t");
        cmd.Execute();
        return cmd.FetchNext() ? cmd.Field(1).asLong() : -1;
    }

    std::string m_Dir;
    std::unique_ptr<SADataSource> m_Source;
    SAPooledConnection m_Conn;
};

} // namespace

TEST_F(SQLiteStatement, ATextWithoutParametersRunsEveryStatementAndKeepsTheLastResult)
{
    // Descending order puts 'b' first, so the rows show that both inserts ran and that the result
    // is the SELECT's. The blanks after the last semicolon must not count as one more statement.
    SACommand cmd(m_Conn, "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b');\n"
                          "SELECT name FROM t ORDER BY id DESC;  ");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field("name").asString().str(), "b");
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asString().str(), "a");
    EXPECT_FALSE(cmd.FetchNext());
}

TEST_F(SQLiteStatement, AFailingStatementStopsTheRestOfTheText)
{
    SACommand cmd(m_Conn, "INSERT INTO t VALUES (1, 'a'); INSERT INTO nowhere VALUES (2); "
                          "INSERT INTO t VALUES (3, 'c')");
    try {
        cmd.Execute();
        FAIL() << "no error";
    } catch (SAException& e) {
        EXPECT_EQ(e.ErrClass(), SA_Err_DBMS);
        EXPECT_NE(e.ErrText().str().find("no such table: nowhere"), std::string::npos) << e.ErrText().str();
    }
    // Auto-commit keeps the first insert although the second statement failed; a count of 2 would
    // mean the third had still run.
    EXPECT_EQ(count(), 1);
}

TEST_F(SQLiteStatement, ParameterCountMustMatchAndParametersNeedOneStatement)
{
    struct Case {
        const char* sql;
        int bound;
        const char* expected;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (?, ?)", 1, "the statement has 2 parameters, 1 were bound"},
        {"INSERT INTO t VALUES (?, ?)", 3, "the statement has 2 parameters, 3 were bound"},
        {"SELECT ?", 0, "the statement has 1 parameters, 0 were bound"},
        {"INSERT INTO t VALUES (?, 'x'); INSERT INTO t VALUES (9, 'y')", 1,
         "parameters need a text of one statement"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        SACommand cmd(m_Conn, c.sql);
        for (int i = 0; i < c.bound; ++i)
            cmd << static_cast<long>(i + 1);
        try {
            cmd.Execute();
            // ADD_FAILURE does not leave the function as FAIL would, so the remaining cases still
            // run.
            ADD_FAILURE() << "ran";
        } catch (SAException& e) {
            EXPECT_EQ(e.ErrClass(), SA_Err_Library);
            EXPECT_NE(e.ErrText().str().find(c.expected), std::string::npos) << e.ErrText().str();
        }
    }
    // The refusal has to come before anything is written: in the last case, running the first
    // insert alone would already leave a row.
    EXPECT_EQ(count(), 0);
}
