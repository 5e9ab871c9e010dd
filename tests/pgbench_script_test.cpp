// tarndb-bench's reader of pgbench scripts: what valid lines do, and the error
// text that each kind of bad input gets.

#include "PgbenchScript.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The seed is fixed so that draws do not change from run to run. Expected values rely on the
// default scale of 3, for example 100000 * :scale giving 300000. Defines are pairs of name and
// value, both text.
ScriptSettings settings(std::vector<std::pair<std::string, std::string>> defines = {}, long scale = 3)
{
    ScriptSettings s;
    s.scale = scale;
    s.seed = 12345;
    s.defines = std::move(defines);
    return s;
}

// Runs every \set of the script once on a client; the value of the last one.
ScriptValue lastSet(const PgbenchScript& script, ScriptClient& client)
{
    std::string error;
    // Stays -1 when the script has no \set, in which case a default ScriptValue is returned.
    int var = -1;
    for (const ScriptCommand& c : script.commands)
        if (c.kind == ScriptCommand::Set) {
            // A failing \set is recorded but does not stop the loop, so the value returned may
            // then be an old one. Commands run in script order, since a later \set can use an
            // earlier variable.
            EXPECT_TRUE(client.set(c, error)) << error;
            var = c.var;
        }
    return var >= 0 ? client.value(var) : ScriptValue();
}

struct ValueCase {
    const char* script;
    std::int64_t expected;
};

TEST(PgbenchScript, SetEvaluatesIntegerExpressionsAsPgbenchDoes)
{
    // Operator precedence, rounding and the sign of a remainder each have a case. In the
    // least/greatest one, 2 * 10 + 9 gives 29. Dividing the largest bigint by -1 still fits, as
    // the negative range reaches one further.
    const ValueCase cases[] = {
        {"\\set x 1 + 2 * 3", 7},
        {"\\set x (1 + 2) * 3", 9},
        {"\\set x 7 / 2", 3},
        {"\\set x -7 / 2", -3},  // towards zero
        {"\\set x -7 % 3", -1},  // the sign of the dividend
        {"\\set x - (2 - 5)", 3},
        {"\\set x abs(-5) + abs(5)", 10},
        {"\\set x least(4, 2, 9) * 10 + greatest(4, 2, 9)", 29},
        {"\\set x 100000 * :scale", 300000},
        {"\\set x :n + 1", 42},
        {"\\set a 5\n\\set x :a * :a", 25},
        {"\\set x random(7, 7)", 7},
        {"\\set x 9223372036854775807 / -1", -9223372036854775807LL},
        {"\\set x least(1, 2.5) * 2", 2}, // a fraction makes the result one: 2.0
        {"\\set x \\\n  1 + 1", 2},       // continued on the next line
    };
    for (const ValueCase& c : cases) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(c.script, "t.sql", settings({{"n", "41"}}), script, error))
            << c.script << ": " << error;
        ScriptClient client(script, 0, 1);
        ScriptValue v = lastSet(script, client);
        // The case with 2.5 yields a fraction, 1.0 * 2 = 2.0, held in d and not in i; the others
        // are expected to match as whole numbers.
        std::int64_t got = v.kind == ScriptValue::Int ? v.i : static_cast<std::int64_t>(v.d);
        EXPECT_EQ(got, c.expected) << c.script;
    }
}

TEST(PgbenchScript, SeededDrawsStayInTheirRangeAndRepeat)
{
    // lo and hi are both inclusive. With the default scale of 3, the upper end of 10 * :scale is
    // 30.
    const struct {
        const char* script;
        std::int64_t lo, hi;
    } cases[] = {
        {"\\set x random(1, 10 * :scale)", 1, 30},
        {"\\set x random(-5000, 5000)", -5000, 5000},
        {"\\set x random_exponential(1, 100, 3.0)", 1, 100},
        {"\\set x random_gaussian(1, 100, 2.5)", 1, 100},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(c.script, "t.sql", settings(), script, error)) << error;
        // Two clients built from equal arguments must stay in step, draw for draw, throughout the
        // loop.
        ScriptClient a(script, 4, 99), b(script, 4, 99);
        std::set<std::int64_t> seen;
        for (int i = 0; i < 3000; ++i) {
            std::int64_t v = lastSet(script, a).i;
            ASSERT_GE(v, c.lo) << c.script;
            ASSERT_LE(v, c.hi) << c.script;
            ASSERT_EQ(lastSet(script, b).i, v) << c.script << ": the same seed draws the same";
            seen.insert(v);
        }
        // Only small ranges can be covered by 3000 draws: -5000 to 5000 holds 10001 values. The
        // exponential and gaussian ranges pass this test with 100 values each, so their rare ends
        // must be drawn as well.
        if (c.hi - c.lo < 100) {
            EXPECT_EQ(static_cast<std::int64_t>(seen.size()), c.hi - c.lo + 1) << c.script << ": every value drawn";
        }
    }
}

TEST(PgbenchScript, StatementsTakeVariablesAsBoundParametersOnly)
{
    // Quotes, a semicolon and a comment mark would change the statement if the value were pasted
    // into its text.
    const std::string hostile = "'; DROP TABLE x; --";
    // The name :aid appears in a quoted string, in a comment and as a real variable, and the cast
    // ::text adds two colons that start no variable. Just the one after WHERE may become a
    // parameter.
    const char* text = "\\set aid random(1, 5)\n"
                       "SELECT abalance::text, ':aid' AS quoted -- :aid in a comment\n"
                       "  FROM pgbench_accounts\n"
                       "  WHERE aid = :aid\n"
                       ";\n"
                       "INSERT INTO notes (body) VALUES (:v)\n"
                       "\\sleep 5 ms\n"
                       "BEGIN;\nUPDATE t SET a = :aid WHERE b = :v; END;\n";
    PgbenchScript script;
    std::string error;
    ASSERT_TRUE(parsePgbenchScript(text, "t.sql", settings({{"v", hostile}}), script, error)) << error;
    ASSERT_EQ(script.commands.size(), 7u);
    const ScriptCommand& select = script.commands[1];
    EXPECT_EQ(select.kind, ScriptCommand::Sql);
    EXPECT_EQ(select.line, 2);
    // The comment is dropped up to the end of its line, but the space before it and the line break
    // stay. The line break ahead of the closing ';' is trimmed.
    EXPECT_EQ(select.sql, "SELECT abalance::text, ':aid' AS quoted \n  FROM pgbench_accounts\n  WHERE aid = ?");
    ASSERT_EQ(select.params.size(), 1u);
    // params holds positions in script.names, not names or values; a client looks up the current
    // value by the same position.
    EXPECT_EQ(script.names[static_cast<std::size_t>(select.params[0])], "aid");

    // Ended by the meta-command after it, with no ';'.
    const ScriptCommand& insert = script.commands[2];
    EXPECT_EQ(insert.sql, "INSERT INTO notes (body) VALUES (?)");
    ASSERT_EQ(insert.params.size(), 1u);
    ScriptClient client(script, 0, 1);
    const ScriptValue& v = client.value(insert.params[0]);
    EXPECT_EQ(v.kind, ScriptValue::Text);
    // The text must come through unchanged, with no quoting or escaping added, since it is to be
    // bound and not written into the SQL.
    EXPECT_EQ(v.text, hostile);

    EXPECT_EQ(script.commands[3].kind, ScriptCommand::Sleep);
    std::int64_t micros = 0;
    ASSERT_TRUE(client.sleepMicros(script.commands[3], micros, error));
    // Whatever unit the script uses, the result is in microseconds: 5 ms becomes 5000.
    EXPECT_EQ(micros, 5000);
    EXPECT_EQ(script.commands[4].kind, ScriptCommand::Begin);
    EXPECT_EQ(script.commands[5].sql, "UPDATE t SET a = ? WHERE b = ?");
    EXPECT_EQ(script.commands[6].kind, ScriptCommand::Commit);
    EXPECT_TRUE(script.transactionControl);
    // SELECT, INSERT and UPDATE. BEGIN and END are commands of their own kinds and are left out of
    // this count.
    EXPECT_EQ(script.sqlCount, 3);
}

TEST(PgbenchScript, BadInputNamesFileLineAndWhatIsWrong)
{
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"SELECT 1;\n\\foo 1", "bad.sql:2: unknown command \\foo (tarndb-bench reads \\set and \\sleep)"},
        {"\\setshell x echo 1", "bad.sql:1: unknown command \\setshell (tarndb-bench reads \\set and \\sleep)"},
        {"\\set x (1 + 2", "bad.sql:1: unbalanced parentheses"},
        {"\\set x 1 + 2)", "bad.sql:1: unbalanced parentheses"},
        {"\\set x abs(1", "bad.sql:1: unbalanced parentheses"},
        {"\\set x 1 / 0", "bad.sql:1: division by zero"},
        {"\\set z 0\n\\set x random(1, 9) % :z", "bad.sql:2: division by zero"},
        {"\\set x 1 +", "bad.sql:1: the expression ends where a value is wanted"},
        {"\\set x", "bad.sql:1: \\set wants a variable name and an expression"},
        {"\\set x :nope + 1", "bad.sql:1: undefined variable \"nope\""},
        {"SELECT 1;\nSELECT\n  :nope;", "bad.sql:3: undefined variable \"nope\""},
        {"SELECT :later;\n\\set later 1", "bad.sql:1: undefined variable \"later\""},
        {"\\set x random(1)", "bad.sql:1: random() wants 2 arguments, not 1"},
        {"\\set x foo(1)", "bad.sql:1: unknown function foo()"},
        {"\\set x random(5, 1)", "bad.sql:1: empty range given to random()"},
        {"\\set x random_gaussian(1, 10, 1.5)", "bad.sql:1: gaussian parameter must be at least 2.0 (not 1.5)"},
        {"\\set x random_exponential(1, 10, 0)",
         "bad.sql:1: exponential parameter must be greater than zero (not 0)"},
        {"\\set x 9223372036854775807 + 1", "bad.sql:1: bigint out of range"},
        {"\\set x :v + 1", "bad.sql:1: the value \"'; DROP TABLE x; --\" is not a number"},
        {"\\sleep 1 hours", "bad.sql:1: unknown time unit 'hours' (us, ms or s)"},
        {"\\sleep soon", "bad.sql:1: \\sleep wants a whole number or a :variable, not 'soon'"},
        {"BEGIN;\nSELECT 1;", "bad.sql:1: BEGIN without END"},
        {"SELECT 1;\nEND;", "bad.sql:2: END without BEGIN"},
        {"BEGIN;\nBEGIN;\nEND;", "bad.sql:2: BEGIN inside the transaction begun on line 1"},
        {"BEGIN ISOLATION LEVEL SERIALIZABLE;\nEND;",
         "bad.sql:1: BEGIN with options is not supported: the handle begins the transaction (write BEGIN alone)"},
        {"-- nothing but a comment\n", "the workload file bad.sql holds no SQL statement"},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        // The variable v is defined for all cases but matters in just one: a text value is
        // acceptable until arithmetic needs it as a number.
        EXPECT_FALSE(parsePgbenchScript(c.script, "bad.sql", settings({{"v", "'; DROP TABLE x; --"}}), script, error))
            << c.script;
        EXPECT_EQ(error, c.error) << c.script;
    }
}

TEST(PgbenchScript, RunTimeFailuresAreReported)
{
    // random(0, 0) can only give 0, yet it is not a constant to the parser, so these scripts parse
    // and fail when run. In the second, z is -9223372036854775807 and subtracting 5 passes the
    // lowest bigint, one below z. The messages carry no file or line here.
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"\\set z random(0, 0)\n\\set x 1 / :z", "division by zero"},
        {"\\set z random(0, 0) - 9223372036854775807\n\\set x :z - 5", "bigint out of range"},
        {"\\set lo random(5, 5)\n\\set x random(:lo, 1)", "empty range given to random()"},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(c.script, "run.sql", settings(), script, error)) << c.script << ": " << error;
        ScriptClient client(script, 0, 1);
        // The first \set must succeed, so that the failure belongs to the second one.
        ASSERT_TRUE(client.set(script.commands[0], error)) << error;
        EXPECT_FALSE(client.set(script.commands[1], error)) << c.script;
        EXPECT_EQ(error, c.error) << c.script;
    }
}

TEST(PgbenchScript, BuiltInScriptsAreParsedWithPgbenchsStatements)
{
    for (const char* name : {"tpcb-like", "simple-update", "select-only"}) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(builtinPgbenchScript(name), name, settings(), script, error)) << error;
        // select-only is a single query without BEGIN and END; the other two wrap their statements
        // in a transaction.
        EXPECT_EQ(script.transactionControl, std::string(name) != "select-only") << name;
    }
    PgbenchScript tpcb;
    std::string error;
    ASSERT_TRUE(parsePgbenchScript(builtinPgbenchScript("tpcb-like"), "tpcb-like", settings(), tpcb, error));
    // Four \set lines, BEGIN, five statements and END. That puts the history insert at index 9,
    // just before END.
    ASSERT_EQ(tpcb.commands.size(), 11u);
    EXPECT_EQ(tpcb.commands[9].sql,
              "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
    // An unknown name gives an empty script, and the beginning of a valid name is not enough to
    // select it.
    EXPECT_TRUE(builtinPgbenchScript("tpcb").empty());
}

} // namespace
