// `?` marks reach PostgreSQL as $1, $2, ... and only where they are marks: a
// question mark inside a constant, a quoted name, a comment or a dollar-quoted
// string is text.

#include "PgTestEnv.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SADataSource.h>
#include <tarndbmgr/SAException.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each row runs as its own command on one shared connection, with its parameters bound in order,
// so a mark misread as text or text misread as a mark shows up as an error or a different value.
TEST(PgParamMarks, OnlyMarksOutsideQuotesAndCommentsAreParameters)
{
    TARN_REQUIRE_PG();
    struct Case {
        const char* sql;
        std::vector<const char*> params;
        const char* expected; // the one value the query returns
    };
    // The server gets the text after C++ unescaping: E'\\'?' arrives as E'\'?', where the escaped
    // quote keeps the constant open past the question mark. Block comments nest in PostgreSQL, so
    // "still ?" is inside one, and $$ does not end a $tag$ string.
    const Case cases[] = {
        {"SELECT ? || ?", {"a", "b"}, "ab"},
        {"SELECT '?' || ?", {"x"}, "?x"},
        {"SELECT 'it''s ?' || ?", {"x"}, "it's ?x"},
        {"SELECT E'\\'?' || ?", {"x"}, "'?x"},
        {"SELECT ? AS \"is it?\"", {"y"}, "y"},
        {"SELECT \"?\" FROM (SELECT ?::text AS \"?\") s", {"q"}, "q"},
        {"SELECT ? -- is this a mark?\n", {"c"}, "c"},
        {"SELECT /* ? /* nested ? */ still ? */ ?", {"n"}, "n"},
        {"SELECT $$?$$ || ?", {"d"}, "?d"},
        {"SELECT $tag$ it's ? $$ $tag$ || ?", {"t"}, " it's ? $$ t"},
        {"SELECT ?::int + ?::int", {"40", "2"}, "42"},
        {"SELECT coalesce(?, 'was null')", {nullptr}, "was null"},
        {"SELECT length(?)", {"\xC3\xA9t\xC3\xA9"}, "3"},
    };
    // The encoding is fixed because the last row counts characters: its five UTF-8 bytes must give
    // length 3.
    SADataSource ds(PgTestEnv::serverSpec(), PgTestEnv::database(), PgTestEnv::superuser(), "",
                    SA_Client_PostgreSQL, "client_encoding=UTF8", 0);
    SAPooledConnection conn = ds.GetPooledConnection(SA_AutoCommitOn, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        SACommand cmd(conn, c.sql);
        // A null pointer must arrive as SQL NULL, or coalesce would not return its fallback.
        for (const char* p : c.params)
            cmd << p;
        // Caught per row, so a refused statement is reported and the remaining rows still run.
        try {
            cmd.Execute();
            ASSERT_TRUE(cmd.FetchNext());
            EXPECT_EQ(cmd.Field(1).asString().str(), c.expected);
        } catch (SAException& e) {
            ADD_FAILURE() << e.ErrText().str();
        }
    }
}

TEST(PgParamMarks, ParametersAreValuesNeverStatementText)
{
    TARN_REQUIRE_PG();
    SADataSource ds(PgTestEnv::serverSpec(), PgTestEnv::database(), PgTestEnv::superuser(), "",
                    SA_Client_PostgreSQL, "", 0);
    SAPooledConnection conn = ds.GetPooledConnection(SA_AutoCommitOn, true);
    // The quote would end a constant if the value were pasted into the statement; as a parameter
    // it must come back unchanged.
    const char* hostile = "x'); DROP TABLE pg_class; --";
    SACommand cmd(conn, "SELECT ?::text");
    cmd << hostile;
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field(1).asString().str(), hostile);
}
