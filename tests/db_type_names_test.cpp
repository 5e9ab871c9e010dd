// Database type names a caller gives map to client types: whole name, any letter case.

#include <tarndbmgr/TarnDBCommon.h>

#include <gtest/gtest.h>

TEST(DBTypeNames, MapWholeNamesIgnoringLetterCase)
{
    struct Case {
        const char* name;
        SAClient_t expected;
    };
    const Case cases[] = {
        {"sqlserver", 3}, {"SQLServer", 3}, {"SQLSERVER", 3},
        {"sybase", 11},   {"Sybase15", 11}, {"SYBASE15", 11},
        {"db2", 6},       {"DB2", 6},
        {"oracle", 2},    {"ORACLE", 2},
        {"postgres", 10}, {"PostGres", 10},
        {"sqlite", 12},   {"SQLite", 12},
        // No trimming, no prefixes, no longer or shorter names.
        {"", 0},          {"sql server", 0}, {"db2 ", 0},     {" oracle", 0}, {"postgresql", 0},
        {"postgre", 0},   {"sybase1", 0},    {"sqlite3", 0},  {"mysql", 0},   {"\xC3\x89oracle", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetDBType(c.name), c.expected) << '"' << c.name << '"';
}

TEST(DBTypeNames, StopsAtAnEmbeddedNul)
{
    // The name is compared as a C string: what follows a NUL does not count.
    EXPECT_EQ(GetDBType(std::string("db2\0junk", 8)), 6);
}
