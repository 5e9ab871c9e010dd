// tarndb-bench's reader of pgbench scripts: what valid lines do, and the error
// text that each kind of bad input gets.

#include "PgbenchScript.h"
#include "ScriptArithmetic.h"
#include "ScriptShell.h"

#include <gtest/gtest.h>

#include <cmath>

#include <set>
#include <string>
#include <vector>

namespace {

// Shared parse settings for the tests. Scale is 3 unless a test passes another value, and scripts
// read it as :scale, so `100000 * :scale` gives 300000. The seed is a constant, so nothing that
// depends on it varies between runs. The defines are pairs of name and text; they are taken by
// value and moved in.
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
    // Commands run in list order and jumps are not followed, so this suits only scripts without
    // \if. The client keeps its state between calls: calling again on the same client continues
    // its random sequence instead of restarting it.
    std::string error;
    // -1 stands for "no \set seen"; the function then returns a default ScriptValue instead of
    // asking the client for a variable.
    int var = -1;
    for (const ScriptCommand& c : script.commands)
        if (c.kind == ScriptCommand::Set) {
            // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
            // function returns one. A failed \set is therefore reported and the loop goes on.
            EXPECT_TRUE(client.set(c, error)) << error;
            var = c.var;
        }
    return var >= 0 ? client.value(var) : ScriptValue();
}

// What `\set x debug(EXPR)` prints under pgbench 15 (run with -t 1), for EXPR.
struct ValueCase {
    // Only the right-hand side; valueOf() puts `\set x ` in front of it.
    const char* expr;
    // The expected text. The table of values holds the whole describe() string, type word
    // included; the table of errors holds the bare message, and its loop adds the "error: "
    // prefix.
    const char* pgbench;
};

// Parses `\set x EXPR` and runs it once: the value as debug() describes it, or
// "error: " and the error.
std::string valueOf(const std::string& expr, std::vector<std::pair<std::string, std::string>> defines = {})
{
    // The two ways to fail have different prefixes on purpose. An expression refused while parsing
    // gives "parse error: ", which neither table expects, so a run-time error that moves into the
    // parser makes its row fail even if the message is unchanged.
    PgbenchScript script;
    std::string error;
    if (!parsePgbenchScript("\\set x " + expr, "t.sql", settings(std::move(defines)), script, error))
        return "parse error: " + error;
    // A new script and a new client for each expression, so no row of a table can affect another.
    ScriptClient client(script, 0, 1);
    if (!client.set(script.commands[0], error))
        return "error: " + error;
    return client.value(script.commands[0].var).describe();
}

// Several rows fix operator precedence. `1 << 2 + 1` is 1 << 3 = 8, since + binds tighter than <<.
// `1 | 2 = 3` compares 3 with 3. `~` takes the whole sum after it: `~ 1 + 1` is ~2 = -3, and `2 *
// ~ 3 + 1` is 2 * ~4 = 2 * -5 = -10. `1 = 1 is true` tests the result of the comparison, because 1
// = (1 is true) would be a coercion error.
TEST(PgbenchScript, ExpressionsGiveWhatPgbenchGives)
{
    // Rules worth knowing before changing a row: a double used as an integer is rounded, so `5.5 &
    // 3` is 6 & 3 = 2. Shift counts wrap at 64, so `1 << -1` shifts by 63. Doubles print with 15
    // significant digits and no trailing zeros, which turns 1.41421356237310 into 1.4142135623731.
    // AND and OR look at the left side first: a null there gives null whatever the right side is,
    // while `false and null` is false. IS TRUE also checks the type, so `1 is true` is false.
    const ValueCase cases[] = {
        {"1 + 2 * 3", "int 7"},
        {"(1 + 2) * 3", "int 9"},
        {"7 / 2", "int 3"},
        {"-7 / 2", "int -3"}, // towards zero
        {"-7 % 3", "int -1"}, // the sign of the dividend
        {"- (2 - 5)", "int 3"},
        {"- 2 * 3", "int -6"},
        {"100000 * :scale", "int 300000"},
        {":n + 1", "int 42"},
        {"-9223372036854775808", "int -9223372036854775808"},
        {"-9223372036854775807 - 1", "int -9223372036854775808"},
        {"(-9223372036854775807-1) % -1", "int 0"},
        {"abs(-9223372036854775807-1)", "int -9223372036854775808"},
        {"abs(-9223372036854775807)", "int 9223372036854775807"},
        {"5.0 / 0", "double Infinity"},
        {"7 % 2.5", "int 1"},
        {"mod(-7, 3)", "int -1"},
        {"int(2.5)", "int 2"},
        {"int(-2.7)", "int -3"},
        {"int(1e18)", "int 1000000000000000000"},
        {"double(3)", "double 3"},
        {"1/3.0", "double 0.333333333333333"},
        {"pi() * 2", "double 6.28318530717959"},
        {"sqrt(2)", "double 1.4142135623731"},
        {"sqrt(-1)", "double NaN"},
        {"ln(0)", "double -Infinity"},
        {"exp(1)", "double 2.71828182845905"},
        {"exp(1000)", "double Infinity"},
        {"pow(2, 10)", "double 1024"},
        {"power(2, 0.5)", "double 1.4142135623731"},
        {"pow(0, -1)", "double Infinity"},
        {"0.1 + 0.2", "double 0.3"},
        {"10000000000000000000.0", "double 1e+19"},
        {"-1.5e-7", "double -1.5e-07"},
        {"-0.0", "double 0"},
        {".5", "double 0.5"},
        {"least(3, 2.0)", "double 2"},
        {"greatest(3, 2.0)", "double 3"},
        {"least(4, 2, 9) * 10 + greatest(4, 2, 9)", "int 29"},
        {"abs(-2.5)", "double 2.5"},
        {"true", "boolean true"},
        {"TRUE AND NOT FALSE", "boolean true"},
        {"1 = 1.0", "boolean true"},
        {"1 <> 2", "boolean true"},
        {"1 != 1", "boolean false"},
        {"1 <> 1.5", "boolean true"},
        {"sqrt(4) = 2", "boolean true"},
        {"1 + 2 = 3", "boolean true"},
        {"1 | 2 = 3", "boolean true"},
        {"not 1 = 2", "boolean true"},
        {"not true and false", "boolean false"},
        {"true or false and false", "boolean true"},
        {"1 = 1 is true", "boolean true"},
        {"5 isnull is false", "boolean true"},
        {"NULL", "null"},
        {"null is null", "boolean true"},
        {"1 is null", "boolean false"},
        {"1 isnull", "boolean false"},
        {"1 notnull", "boolean true"},
        {"null is not null", "boolean false"},
        {"true is true", "boolean true"},
        {"1 is true", "boolean false"},
        {"1 is not true", "boolean true"},
        {"0 is not false", "boolean true"},
        {"null is not true", "boolean true"},
        {"null = 1", "null"},
        {"1 < null", "null"},
        {"null and false", "null"},
        {"null or true", "null"},
        {"false and null", "boolean false"},
        {"true or null", "boolean true"},
        {"true and null", "null"},
        {"not null", "null"},
        {"false and 1/0", "boolean false"}, // the right side is not evaluated
        {"true or 1/0", "boolean true"},
        {"1 & null", "null"},
        {"abs(null)", "null"},
        {"greatest(1, 2.5, null)", "null"},
        {"random(null, 3)", "null"},
        {"hash(null)", "null"},
        {"int(null)", "null"},
        {"5 & 3", "int 1"},
        {"5 | 3", "int 7"},
        {"5 # 3", "int 6"},
        {"~5", "int -6"},
        {"~ 1 + 1", "int -3"},
        {"2 * ~ 3 + 1", "int -10"},
        {"10 + ~5 + (-8 >> 1)", "int 8"},
        {"5.5 & 3", "int 2"},
        {"1 << 62", "int 4611686018427387904"},
        {"1 << 64", "int 1"},
        {"1 << -1", "int -9223372036854775808"},
        {"-8 >> 1", "int -4"},
        {"1 << 2 + 1", "int 8"},
        {"case when 1 > 2 then 10 when 2 > 1 then 20 else 30 end", "int 20"},
        {"case when false then 1 end", "null"},
        {"case when 1 then 2 end", "int 2"},
        {"case when null then 2 else 3 end", "int 3"},
        {"CASE WHEN true THEN 1 WHEN 1/0 THEN 2 END", "int 1"},
        {"hash(10, 5432)", "int -5817877081768721676"},
        {"hash_murmur2(10, 5432)", "int -5817877081768721676"},
        {"hash_fnv1a(10, 5432)", "int -7793829335365542153"},
        {"hash(-1, 0)", "int 4219408603045787357"},
        {"hash_fnv1a(-1, 0)", "int -8289690350564177859"},
        {"hash(2.5, 0) = hash(2, 0)", "boolean true"},
        {"Random(1, 1)", "int 1"},
        {"random(7, 7)", "int 7"},
        {"permute(5, 1)", "int 0"},
        {":v", "boolean true"},
        {":v and :w", "boolean false"},
        {":d * 2", "double 2000"},
        {":nul", "null"},
        {":sp + 1", "int 6"},
        {"\\\n  1 + 1", "int 2"}, // continued on the next line
    };
    // The defines are plain text and get a type when an expression reads them: "yes" is a boolean,
    // "of" is enough of "off" to be false, "1e3" is a double, and a leading blank as in " 5" is
    // accepted. A trailing blank is not, as the table of errors shows.
    for (const ValueCase& c : cases)
        EXPECT_EQ(valueOf(c.expr, {{"n", "41"}, {"v", "yes"}, {"w", "of"}, {"d", "1e3"}, {"nul", "NULL"}, {"sp", " 5"}}),
                  c.pgbench)
            << c.expr;
}

// Each of these expressions must parse; the failure has to come from ScriptClient::set(). That
// holds even for an unknown variable and for a call with 17 arguments, which could have been
// noticed earlier.
TEST(PgbenchScript, ValueErrorsFailWhenTheyRunWithPgbenchsMessages)
{
    // Some messages follow from how the value is computed. Negation is a subtraction from zero, so
    // negating the smallest bigint reports "sub". `0.0/0` is no division error but NaN, which
    // int() then refuses. `random(0, 9223372036854775807)` would cover 2^63 values, one more than
    // a bigint can count, so it is too large although both bounds are valid.
    const ValueCase cases[] = {
        {"5 / 0", "division by zero"},
        {"5 % 0", "division by zero"},
        {"2.0 % 0", "division by zero"},
        {"mod(5, 0)", "division by zero"},
        {"9223372036854775807 + 1", "bigint add out of range"},
        {"-9223372036854775807 - 2", "bigint sub out of range"},
        {"9223372036854775807 * 2", "bigint mul out of range"},
        {"(-9223372036854775807-1) / -1", "bigint div out of range"},
        {"-(-9223372036854775807-1)", "bigint sub out of range"},
        {"int(1e30)", "double to int overflow for 1000000000000000019884624838656.000000"},
        {"int(-9.3e18)", "double to int overflow for -9300000000000000000.000000"},
        {"int(0.0/0)", "double to int overflow for NaN"},
        {":nope + 1", "undefined variable \"nope\""},
        {"1 and 2", "cannot coerce int to boolean"},
        {"not 5", "cannot coerce int to boolean"},
        {"true + 1", "cannot coerce boolean to int"},
        {"1 = true", "cannot coerce boolean to int"},
        {"least(1, true)", "cannot coerce boolean to int"},
        {"int(true)", "cannot coerce boolean to int"},
        {"1 is null = false", "cannot coerce boolean to int"},
        {"random(5, 1)", "empty range given to random"},
        {"random_exponential(5, 1, 1.0)", "empty range given to random"},
        {"random(-9223372036854775807-1, 9223372036854775807)", "random range is too large"},
        {"random(0, 9223372036854775807)", "random range is too large"},
        {"random_gaussian(0, 9223372036854775807, 2.5)", "random range is too large"},
        {"random_zipfian(1, 10, 1.0)", "zipfian parameter must be in range [1.001, 1000] (not 1.000000)"},
        {"random_zipfian(1, 10, 1000.5)", "zipfian parameter must be in range [1.001, 1000] (not 1000.500000)"},
        {"random_exponential(1, 10, 0)", "exponential parameter must be greater than zero (not 0.000000)"},
        {"random_gaussian(1, 10, 1.9)", "gaussian parameter must be at least 2.000000 (not 1.900000)"},
        {"permute(5, 0, 7)", "permute size parameter must be greater than zero"},
        {"greatest(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17)", "too many function arguments, maximum is 16"},
        {":s + 1", "malformed variable \"s\" value: \"abc\""},
        {":t", "malformed variable \"t\" value: \"5 \""},
        {":big", "value \"9223372036854775808\" is out of range for type bigint"},
    };
    // Three texts that are bad in different ways: not a number, a number with a blank after it,
    // and a well-formed number one above the largest bigint. The last gets the range message, not
    // the "malformed" one.
    for (const ValueCase& c : cases)
        EXPECT_EQ(valueOf(c.expr, {{"s", "abc"}, {"t", "5 "}, {"big", "9223372036854775808"}}),
                  std::string("error: ") + c.pgbench)
            << c.expr;
}

// The expected hashes equal those of `hash(10, 5432)` and `hash_fnv1a(10, 5432)` in the table of
// values, so leaving the seed out must be the same as passing :default_seed explicitly.
TEST(PgbenchScript, HashAndPermuteFollowTheirDefinitions)
{
    // hash() without a seed takes :default_seed; a --define of it decides.
    EXPECT_EQ(valueOf("hash(10)", {{"default_seed", "5432"}}), "int -5817877081768721676");
    EXPECT_EQ(valueOf("hash_fnv1a(10)", {{"default_seed", "5432"}}), "int -7793829335365542153");
    // permute: a bijection of 0 .. size-1 for each seed, values outside taken modulo size.
    for (std::int64_t size : {2, 3, 10, 64, 1000, 1025}) {
        // Zero and a negative number are valid seeds and must give permutations too.
        for (std::int64_t seed : {0, 7, -3}) {
            // Collects the distinct results. With size inputs and all results within 0 .. size-1,
            // finding size distinct ones proves that no two inputs share a result and that no
            // value is left out.
            std::set<std::int64_t> seen;
            for (std::int64_t i = 0; i < size; ++i) {
                std::int64_t p = scriptarith::permute(i, size, seed);
                ASSERT_GE(p, 0);
                ASSERT_LT(p, size);
                seen.insert(p);
                // The modulo has to be the mathematical one, not C++'s remainder. With size 10,
                // the inputs 13 and -7 must both act as 3, whereas -7 % 10 is -7 in C++.
                ASSERT_EQ(scriptarith::permute(i + size, size, seed), p);
                ASSERT_EQ(scriptarith::permute(i - size, size, seed), p);
            }
            EXPECT_EQ(static_cast<std::int64_t>(seen.size()), size) << "size " << size << " seed " << seed;
        }
    }
    // Counts the inputs that two seeds send to different places; each comparison adds 0 or 1. Two
    // unrelated permutations of 1000 values agree in about one place on average, so the bound of
    // 900 leaves plenty of room.
    int moved = 0;
    for (std::int64_t i = 0; i < 1000; ++i)
        moved += scriptarith::permute(i, 1000, 1) != scriptarith::permute(i, 1000, 2);
    EXPECT_GT(moved, 900) << "another seed, another permutation";
}

// Checks three things for each distribution: the bounds, that equal seeds repeat, and, where the
// number of draws allows it, that the whole range is reached.
TEST(PgbenchScript, SeededDrawsStayInTheirRangeAndRepeat)
{
    const struct {
        const char* script;
        // Both bounds are inclusive. With the default scale of 3, `10 * :scale` makes the first
        // range 1 to 30.
        std::int64_t lo, hi;
    } cases[] = {
        {"\\set x random(1, 10 * :scale)", 1, 30},
        {"\\set x random(-5000, 5000)", -5000, 5000},
        {"\\set x random_exponential(1, 100, 3.0)", 1, 100},
        {"\\set x random_gaussian(1, 100, 2.5)", 1, 100},
        {"\\set x random_zipfian(1, 100, 1.5)", 1, 100},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(c.script, "t.sql", settings(), script, error)) << error;
        // Two clients built from the same arguments. They must be advanced in step, one draw each
        // per round, or the comparison below would set different positions of the sequence against
        // each other.
        ScriptClient a(script, 4, 99), b(script, 4, 99);
        std::set<std::int64_t> seen;
        for (int i = 0; i < 3000; ++i) {
            std::int64_t v = lastSet(script, a).i;
            ASSERT_GE(v, c.lo) << c.script;
            ASSERT_LE(v, c.hi) << c.script;
            ASSERT_EQ(lastSet(script, b).i, v) << c.script << ": the same seed draws the same";
            seen.insert(v);
        }
        // Full coverage is asked only where 3000 draws can give it. The range -5000 .. 5000 has
        // 10001 values, so it is left out by its width. The zipfian row is left out by name: with
        // exponent 1.5 over 1 .. 100, the value 100 comes about once in 2400 draws and may well be
        // missing.
        if (c.hi - c.lo < 100 && std::string(c.script).find("zipfian") == std::string::npos) {
            EXPECT_EQ(static_cast<std::int64_t>(seen.size()), c.hi - c.lo + 1) << c.script << ": every value drawn";
        }
    }
}

// A variable in a statement must become a `?` in the SQL and an index in params, with its value
// kept apart from the statement text.
TEST(PgbenchScript, StatementsTakeVariablesAsBoundParametersOnly)
{
    // Holds a quote, a semicolon and a comment start, so it would change the statement if it were
    // ever pasted into the SQL.
    const std::string hostile = "'; DROP TABLE x; --";
    // Gives seven commands: 0 \set, 1 SELECT, 2 INSERT, 3 \sleep, 4 BEGIN, 5 UPDATE, 6 END. The
    // checks below use these indexes, so a line added here shifts them.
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
    // Only the real use of :aid is replaced. The one in quotes stays, `::text` is a cast and no
    // variable, and the comment goes while its line break and the blank before it remain.
    EXPECT_EQ(select.statements[0].sql, "SELECT abalance::text, ':aid' AS quoted \n  FROM pgbench_accounts\n  WHERE aid = ?");
    ASSERT_EQ(select.statements[0].params.size(), 1u);
    // params holds indexes into script.names, not the names themselves; ScriptClient::value()
    // takes the same index.
    EXPECT_EQ(script.names[static_cast<std::size_t>(select.statements[0].params[0])], "aid");

    // Ended by the meta-command after it, with no ';'.
    const ScriptCommand& insert = script.commands[2];
    EXPECT_EQ(insert.statements[0].sql, "INSERT INTO notes (body) VALUES (?)");
    ASSERT_EQ(insert.statements[0].params.size(), 1u);
    // No \set runs on this client. The value of v must be there from construction, taken from the
    // defines.
    ScriptClient client(script, 0, 1);
    const ScriptValue& v = client.value(insert.statements[0].params[0]);
    EXPECT_EQ(v.kind, ScriptValue::Text);
    EXPECT_EQ(v.text, hostile);

    EXPECT_EQ(script.commands[3].kind, ScriptCommand::Sleep);
    std::int64_t micros = 0;
    ASSERT_TRUE(client.sleepMicros(script.commands[3], micros, error));
    EXPECT_EQ(micros, 5000);
    EXPECT_EQ(script.commands[4].kind, ScriptCommand::Begin);
    EXPECT_EQ(script.commands[5].statements[0].sql, "UPDATE t SET a = ? WHERE b = ?");
    // END and COMMIT are the same command to the parser.
    EXPECT_EQ(script.commands[6].kind, ScriptCommand::Commit);
    EXPECT_TRUE(script.transactionControl);
    // Only commands of kind Sql count: SELECT, INSERT and UPDATE. BEGIN and END set
    // transactionControl instead.
    EXPECT_EQ(script.sqlCount, 3);
}

TEST(PgbenchScript, BadInputNamesFileLineAndWhatIsWrong)
{
    // Each is refused by pgbench 15 before the run too (exit 1).
    const struct {
        const char* script;
        // Note that `--` starts no comment inside \set: it reads as two minus signs, so the word
        // after it is taken as an operand and refused. Likewise 9223372036854775808 is refused
        // here, while the table of values accepts it with a minus sign in front.
        const char* error;
    } cases[] = {
        {"SELECT 1;\n\\foo 1", "bad.sql:2: unknown command \\foo"},
        {"\\set x (1 + 2", "bad.sql:1: unbalanced parentheses"},
        {"\\set x 1 + 2)", "bad.sql:1: unbalanced parentheses"},
        {"\\set x abs(1", "bad.sql:1: unbalanced parentheses"},
        {"\\set x 1 +", "bad.sql:1: the expression ends where a value is wanted"},
        {"\\set x 1 2", "bad.sql:1: unexpected '2'"},
        {"\\set x", "bad.sql:1: \\set wants a variable name and an expression"},
        {"\\set x debug(1) -- comment", "bad.sql:1: unexpected word 'comment' (a variable is written :comment)"},
        {"\\set x 2 < 3 < 4", "bad.sql:1: comparisons do not chain: write (a < b) AND (b < c)"},
        {"\\set x null::int", "bad.sql:1: unexpected ':'"},
        {"\\set x 1 is 5", "bad.sql:1: IS wants NULL, TRUE or FALSE after it"},
        {"\\set x case 1 when 1 then 2 end", "bad.sql:1: CASE wants at least one WHEN ... THEN ..."},
        {"\\set x case when true then 1", "bad.sql:1: CASE without END"},
        {"\\set x 9223372036854775808", "bad.sql:1: bigint constant out of range: 9223372036854775808"},
        {"\\set x 1e-400", "bad.sql:1: double constant overflow (1e-400)"},
        {"\\set x 0x10", "bad.sql:1: unexpected 'x' after 0"},
        {"\\set x random(1)", "bad.sql:1: random() wants 2 arguments, not 1"},
        {"\\set x abs(1, 2)", "bad.sql:1: abs() wants 1 argument, not 2"},
        {"\\set x pi(1)", "bad.sql:1: pi() wants 0 arguments, not 1"},
        {"\\set x greatest()", "bad.sql:1: greatest() wants at least 1 argument, not 0"},
        {"\\set x hash(1, 2, 3)", "bad.sql:1: hash() wants 1 or 2 arguments, not 3"},
        {"\\set x foo(1)", "bad.sql:1: unknown function foo()"},
        {"\\sleep 1 minutes", "bad.sql:1: unknown time unit 'minutes' (us, ms or s)"},
        {"\\sleep soon", "bad.sql:1: \\sleep wants a whole number or a :variable, not 'soon'"},
        {"\\sleep 2.5 ms", "bad.sql:1: \\sleep wants a whole number or a :variable, not '2.5'"},
        {"\\sleep", "bad.sql:1: \\sleep wants a length"},
        {"\\sleep 1 ms 2", "bad.sql:1: \\sleep takes a length and a unit, not '2'"},
        {"\\shell", "bad.sql:1: \\shell wants a command"},
        {"\\setshell x", "bad.sql:1: \\setshell wants a command after the variable"},
        {"\\gset", "bad.sql:1: \\gset must follow an SQL command"},
        {"\\set x 1\n\\aset", "bad.sql:2: \\aset must follow an SQL command"},
        {"SELECT 1 \\gset a b", "bad.sql:1: \\gset takes at most a prefix, not 'a b'"},
        {"SELECT 1 AS one \\gset \\; SELECT 2", "bad.sql:1: \\gset takes at most a prefix, not '\\; SELECT 2'"},
        {"\\else", "bad.sql:1: \\else without matching \\if"},
        {"\\endif", "bad.sql:1: \\endif without matching \\if"},
        {"\\elif true", "bad.sql:1: \\elif without matching \\if"},
        {"SELECT 1;\n\\if true", "bad.sql:2: \\if without matching \\endif"},
        {"\\if true\n\\else\n\\elif true\n\\endif", "bad.sql:3: \\elif after \\else"},
        {"\\if true\n\\else\n\\else\n\\endif", "bad.sql:3: \\else after \\else"},
        {"\\if\n\\endif", "bad.sql:1: \\if wants a condition"},
        {"\\if 'a'\n\\endif", "bad.sql:1: unexpected '''"},
        {"\\if true\n\\endif x", "bad.sql:2: \\endif takes no argument"},
        {"\\if true\n\\else 1\n\\endif", "bad.sql:2: \\else takes no argument"},
        {"\\startpipeline now", "bad.sql:1: \\startpipeline takes no argument"},
        // The tool's own rules: the handle keeps the transaction.
        {"BEGIN;\nSELECT 1;", "bad.sql:1: BEGIN without END"},
        {"SELECT 1;\nEND;", "bad.sql:2: END without BEGIN"},
        {"BEGIN;\nBEGIN;\nEND;", "bad.sql:2: BEGIN inside the transaction begun on line 1"},
        {"BEGIN;\nCOMMIT AND CHAIN;", "bad.sql:2: COMMIT with options is not supported: the handle ends the transaction"},
        {"BEGIN \\; SELECT 1;\nEND;", "bad.sql:1: BEGIN, COMMIT and ROLLBACK go on their own, not in a \\; compound"},
        {"-- nothing but a comment\n", "the workload file bad.sql holds no SQL statement"},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        // The script object and the error string are new for each row, so a message left from an
        // earlier row cannot satisfy the comparison below.
        EXPECT_FALSE(parsePgbenchScript(c.script, "bad.sql", settings({{"v", "'; DROP TABLE x; --"}}), script, error))
            << c.script;
        EXPECT_EQ(error, c.error) << c.script;
    }
}

TEST(PgbenchScript, MetaCommandsReadAsPgbenchReadsThem)
{
    // The numbers at the ends of the lines are indexes into script.commands, and the checks below
    // depend on them. The \gset on its own line has no index: it attaches to the SELECT before it.
    const char* text = "\\set a 1\n"
                       "\\if :a = 1\n"                                  // 1
                       "  SELECT 1 AS one \\; SELECT 2 AS two \\aset\n" // 2
                       "\\elif :a = 2\n"                                // 3
                       "  SELECT :a AS x \\gset p_\n"                   // 4
                       "\\else\n"                                       // 5
                       "  \\if true\n"                                  // 6
                       "  \\endif\n"                                    // 7
                       "\\endif\n"                                      // 8
                       "SELECT 1 AS b;\n\\gset\n"                       // 9: \gset on a line of its own
                       "DO $$ BEGIN PERFORM 1; END $$;\n"               // 10: one statement, not a transaction
                       "SELECT $t$:a; 'x$t$ AS q, :a\n"                 // 11
                       "\\setshell n echo ::a :a\n"                     // 12
                       "\\sleep 10ms\n"                                 // 13
                       "\\startpipeline\n\\endpipeline\n"               // 14, 15
                       "BEGIN ISOLATION LEVEL REPEATABLE READ;\nEND;\n"; // 16, 17
    PgbenchScript script;
    std::string error;
    ASSERT_TRUE(parsePgbenchScript(text, "m.sql", settings(), script, error)) << error;
    ASSERT_EQ(script.commands.size(), 18u);
    const auto& c = script.commands;
    EXPECT_EQ(c[1].kind, ScriptCommand::If);
    // jump is where control goes when the condition is false: from the \if at 1 to the \elif at 3,
    // and from there to the \else at 5. end is the \endif that closes the chain, here 8.
    EXPECT_EQ(c[1].jump, 3u);
    EXPECT_EQ(c[3].kind, ScriptCommand::Elif);
    EXPECT_EQ(c[3].jump, 5u);
    EXPECT_EQ(c[3].end, 8u);
    EXPECT_EQ(c[5].end, 8u);
    EXPECT_EQ(c[6].jump, 7u) << "the inner \\if is its own";
    // Statements joined by `\;` stay one command with several statements, and the \aset after them
    // belongs to that command.
    ASSERT_EQ(c[2].statements.size(), 2u);
    EXPECT_EQ(c[2].statements[1].sql, "SELECT 2 AS two");
    EXPECT_EQ(c[2].store, ScriptCommand::AsetAll);
    EXPECT_EQ(c[4].store, ScriptCommand::GsetLast);
    EXPECT_EQ(c[4].prefix, "p_");
    EXPECT_EQ(c[9].store, ScriptCommand::GsetLast);
    EXPECT_EQ(c[10].kind, ScriptCommand::Sql);
    // Neither the ';' nor the BEGIN inside the dollar quotes counts: the statement is not split
    // and no transaction is opened.
    EXPECT_EQ(c[10].statements[0].sql, "DO $$ BEGIN PERFORM 1; END $$");
    // The lone quote inside $t$ ... $t$ must not open a string. If it did, the :a after the
    // closing tag would be taken as quoted text and would not become a parameter.
    EXPECT_EQ(c[11].statements[0].sql, "SELECT $t$:a; 'x$t$ AS q, ?");
    // The variable n is not among the words; they are `echo`, `::a` and `:a`. A doubled colon is
    // an escape that yields the literal text ":a", while the single one refers to the variable,
    // through an index in second.
    ASSERT_EQ(c[12].words.size(), 3u);
    EXPECT_EQ(c[12].words[1].first, ":a");
    EXPECT_EQ(script.names[static_cast<std::size_t>(c[12].words[2].second)], "a");
    // The unit may follow the number without a blank: 10 times 1000 microseconds.
    EXPECT_EQ(c[13].sleepAmount * c[13].sleepUnitMicros, 10000);
    EXPECT_EQ(c[14].kind, ScriptCommand::StartPipeline);
    EXPECT_EQ(c[16].kind, ScriptCommand::Begin);
    ASSERT_EQ(c[16].statements.size(), 1u);
    // The transaction options are not lost: the Begin command carries them as a SET TRANSACTION
    // statement of its own.
    EXPECT_EQ(c[16].statements[0].sql, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");

    // A name nothing can set stays text, as pgbench leaves it; with a \gset in
    // the script any name may get a value, and is a parameter.
    ASSERT_TRUE(parsePgbenchScript("SELECT :nobody, '{1,2}'::int[];", "m.sql", settings(), script, error)) << error;
    // The same script object is parsed into again, so index 0 must now be this new statement and
    // not the \set of the long script above.
    EXPECT_EQ(script.commands[0].statements[0].sql, "SELECT :nobody, '{1,2}'::int[]");
    ASSERT_TRUE(parsePgbenchScript("SELECT 1 AS b \\gset\nSELECT :b;", "m.sql", settings(), script, error)) << error;
    EXPECT_EQ(script.commands[1].statements[0].sql, "SELECT ?");
}

TEST(PgbenchScript, ConditionsAndShellRunAsInPgbench)
{
    // Indexes: 0 \set a, 1 \if, 2 \set r 10, 3 \elif, 4 \set r 20, 5 \else, 6 \set r 30, 7 \endif.
    // The body of each branch is the single command after its head, which is what `i + 1` below
    // relies on.
    const char* text = "\\set a random(1, 3)\n"
                       "\\if :a = 1\n\\set r 10\n\\elif :a = 2\n\\set r 20\n\\else\n\\set r 30\n\\endif\n";
    PgbenchScript script;
    std::string error;
    ASSERT_TRUE(parsePgbenchScript(text, "c.sql", settings(), script, error)) << error;
    ScriptClient client(script, 0, 5);
    std::set<std::int64_t> seen;
    // Sixty rounds make it practically certain that each of the three values of a turns up, so
    // that every branch is taken.
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(client.set(script.commands[0], error)) << error;
        const std::int64_t a = client.value(script.commands[0].var).i;
        // Walk the chain as the runner does: a false condition goes to its jump.
        std::size_t i = 1;
        for (;;) {
            const ScriptCommand& c = script.commands[i];
            // Starts as true so that \else, which has no condition to evaluate, ends the walk. For
            // a = 3 the walk goes 1, 3, 5, and command 6 then sets r to 30.
            bool taken = true;
            if (c.kind != ScriptCommand::Else) {
                ASSERT_TRUE(client.condition(c, taken, error)) << error;
            }
            if (taken)
                break;
            i = c.jump;
        }
        ASSERT_TRUE(client.set(script.commands[i + 1], error)) << error;
        EXPECT_EQ(client.value(script.commands[i + 1].var).i, a * 10);
        seen.insert(a);
    }
    EXPECT_EQ(seen.size(), 3u);

#if !defined(_WIN32)
    // sh and false are POSIX programs; the Windows body's quoting is not checked here.
    std::vector<std::string> words = {"sh", "-c", "echo \"$0\"", "two words; exit 3"};
    std::string out;
    ASSERT_TRUE(runScriptShell(words, &out, error)) << error;
    EXPECT_EQ(out, "two words; exit 3\n") << "a value stays one argument, no shell reads it";
    // A null output pointer is allowed when the output is not wanted. A program that starts but
    // exits with a non-zero status counts as a failure, and the message names the command.
    EXPECT_FALSE(runScriptShell({"false"}, nullptr, error));
    EXPECT_EQ(error, "false: could not launch shell command");
    EXPECT_FALSE(runScriptShell({"/nonexistent/program"}, &out, error));
#endif
}

// The failing value here comes from an earlier \set, so the parser must accept each script and
// only running its second command may fail.
TEST(PgbenchScript, RunTimeFailuresAreReported)
{
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"\\set z random(0, 0)\n\\set x 1 / :z", "division by zero"},
        {"\\set z random(0, 0) - 9223372036854775807\n\\set x :z - 5", "bigint sub out of range"},
        {"\\set lo random(5, 5)\n\\set x random(:lo, 1)", "empty range given to random"},
        {"\\set a 1\n\\set x :later + 1\n\\set later 2", "undefined variable \"later\""},
    };
    for (const auto& c : cases) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(c.script, "run.sql", settings(), script, error)) << c.script << ": " << error;
        ScriptClient client(script, 0, 1);
        // The first command has to succeed, as it prepares the failure: z becomes 0 for the
        // division, or -9223372036854775807, from which subtracting 5 passes the lower limit. In
        // the last script, `later` is a name the script sets, but only after the command that
        // reads it.
        ASSERT_TRUE(client.set(script.commands[0], error)) << error;
        EXPECT_FALSE(client.set(script.commands[1], error)) << c.script;
        EXPECT_EQ(error, c.error) << c.script;
    }
}

TEST(PgbenchScript, ZipfianDrawsFollowTheirLaw)
{
    // P(k) is proportional to 1 / k^s: 1 comes 2^s times as often as 2, 3^s as 3.
    for (double s : {1.5, 2.5}) {
        PgbenchScript script;
        std::string error;
        // std::to_string writes the exponent as "1.500000" or "2.500000", which the expression
        // parser reads as a double constant.
        ASSERT_TRUE(parsePgbenchScript("\\set x random_zipfian(10, 1009, " + std::to_string(s) + ")", "z.sql",
                                       settings(), script, error))
            << error;
        ScriptClient client(script, 1, 77);
        // One counter for each value of 10 .. 1009, at index v - 10. The range does not start at
        // 1, so the law must apply to the position in the range: counts[0] belongs to the value
        // 10, which has k = 1.
        std::vector<long> counts(1000);
        const int draws = 200000;
        for (int i = 0; i < draws; ++i) {
            std::int64_t v = lastSet(script, client).i;
            ASSERT_GE(v, 10);
            ASSERT_LE(v, 1009);
            ++counts[static_cast<std::size_t>(v - 10)];
        }
        // For s = 1.5 the ratio should be about 2.83, give or take 0.42. The next check expects
        // about 5.20 and allows 20 percent, since the third value is rarer and its count varies
        // more.
        EXPECT_NEAR(static_cast<double>(counts[0]) / static_cast<double>(counts[1]), std::pow(2.0, s), 0.15 * std::pow(2.0, s)) << s;
        EXPECT_NEAR(static_cast<double>(counts[0]) / static_cast<double>(counts[2]), std::pow(3.0, s), 0.2 * std::pow(3.0, s)) << s;
    }
    PgbenchScript script;
    std::string error;
    // 1000 is the largest exponent accepted. The second value is then 2^1000 times rarer than the
    // first, so each draw must give the lower bound, which is negative here.
    ASSERT_TRUE(parsePgbenchScript("\\set x random_zipfian(-5, 5, 1000)", "z.sql", settings(), script, error));
    ScriptClient client(script, 1, 77);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(lastSet(script, client).i, -5) << "a steep law draws the first value";
}

TEST(PgbenchScript, BuiltInScriptsAreParsedWithPgbenchsStatements)
{
    for (const char* name : {"tpcb-like", "simple-update", "select-only"}) {
        PgbenchScript script;
        std::string error;
        ASSERT_TRUE(parsePgbenchScript(builtinPgbenchScript(name), name, settings(), script, error)) << error;
        // select-only opens no transaction; the other two scripts do.
        EXPECT_EQ(script.transactionControl, std::string(name) != "select-only") << name;
    }
    PgbenchScript tpcb;
    std::string error;
    ASSERT_TRUE(parsePgbenchScript(builtinPgbenchScript("tpcb-like"), "tpcb-like", settings(), tpcb, error));
    // Four \set lines, BEGIN, five statements and END. The INSERT is the last statement before
    // END, hence index 9 below.
    ASSERT_EQ(tpcb.commands.size(), 11u);
    EXPECT_EQ(tpcb.commands[9].statements[0].sql,
              "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
    // Names must match in full: the start of a known name is unknown too, and an unknown name
    // gives an empty string.
    EXPECT_TRUE(builtinPgbenchScript("tpcb").empty());
}

} // namespace
