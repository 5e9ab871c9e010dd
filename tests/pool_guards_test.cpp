// The guards' settings as the environment gives them, each connection's share of
// the maximum lifetime, and the decisions taken from a slot's stamps: what
// lending checks, and which lent handles are reported as leaks.

#include "pool/PoolGuards.h"

#include <tarndbmgr/TarnPoolGuards.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The tests loop over this list to set and clear the environment. A setting missing here would
// keep its value from one case to the next.
const char* const kVariables[] = {"DBPOOL_LEAK_SECONDS", "DBPOOL_MAX_LIFETIME", "DBPOOL_VALIDATE_IDLE_MS",
                                  "DBPOOL_VALIDATE_TIMEOUT_MS", "DBPOOL_STATEMENT_TIMEOUT_MS"};

// Two expected values, because text that gives no positive number turns a guard off with 0 but
// gives the time-out its default of 2000.
struct SettingCase {
    const char* text; // null: unset
    int guard;        // what a guard becomes
    int timeoutMs;    // what the validation time-out becomes
};

// Names the case in the test listing instead of its bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << (c.text ? c.text : "(unset)"); }

class GuardSettings : public ::testing::TestWithParam<SettingCase> {
protected:
    // The environment belongs to the whole process; this runs even after a failed check, so no
    // case hands its values to the next.
    void TearDown() override
    {
        for (const char* v : kVariables)
            ::unsetenv(v);
    }
};

TEST_P(GuardSettings, AreReadLikeTheTimeIntervalAndOffUnlessPositive)
{
    const SettingCase& c = GetParam();
    for (const char* v : kVariables) {
        if (c.text == nullptr)
            ::unsetenv(v);
        else
            ::setenv(v, c.text, 1);
    }
    // All five variables hold the same text here, so two settings swapped with each other would go
    // unnoticed; the test with the values 1 to 5 covers that.
    const TarnPoolGuards g = TarnPoolGuards::fromEnvironment();
    EXPECT_EQ(g.leakSeconds, c.guard);
    EXPECT_EQ(g.maxLifetimeSeconds, c.guard);
    EXPECT_EQ(g.validateIdleMs, c.guard);
    EXPECT_EQ(g.statementTimeoutMs, c.guard);
    EXPECT_EQ(g.validateTimeoutMs, c.timeoutMs);
}

// Leading blanks and a plus sign are accepted and reading stops at the first non-digit, so "45s"
// gives 45. "-5" and "0" are not positive and count as unset. "99999999999" is more than an int
// holds and becomes INT_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Table, GuardSettings,
                         ::testing::Values(SettingCase{nullptr, 0, 2000}, SettingCase{"", 0, 2000},
                                           SettingCase{"0", 0, 2000}, SettingCase{"30", 30, 30},
                                           SettingCase{"45s", 45, 45}, SettingCase{"  7", 7, 7},
                                           SettingCase{"+12", 12, 12}, SettingCase{"abc", 0, 2000},
                                           SettingCase{"-5", 0, 2000}, SettingCase{"99999999999", INT_MAX, INT_MAX}));

TEST(GuardSettings, EachVariableSetsItsOwnGuard)
{
    ::setenv("DBPOOL_LEAK_SECONDS", "1", 1);
    ::setenv("DBPOOL_MAX_LIFETIME", "2", 1);
    ::setenv("DBPOOL_VALIDATE_IDLE_MS", "3", 1);
    ::setenv("DBPOOL_VALIDATE_TIMEOUT_MS", "4", 1);
    ::setenv("DBPOOL_STATEMENT_TIMEOUT_MS", "5", 1);
    const TarnPoolGuards g = TarnPoolGuards::fromEnvironment();
    // A plain TEST does not use the fixture of the same name, so its TearDown does not run; the
    // variables are cleared here, before any check.
    for (const char* v : kVariables)
        ::unsetenv(v);
    EXPECT_EQ(g.leakSeconds, 1);
    EXPECT_EQ(g.maxLifetimeSeconds, 2);
    EXPECT_EQ(g.validateIdleMs, 3);
    EXPECT_EQ(g.validateTimeoutMs, 4);
    EXPECT_EQ(g.statementTimeoutMs, 5);
}

TEST(ConnectionLifetime, EachConnectionLosesARandomShareOfUpTo2Point5Percent)
{
    // A fixed seed repeats the same sequence on every run, so the bounds on spread and mean below
    // cannot fail by chance now and then.
    std::minstd_rand random(12345);
    // Each extreme starts at the opposite end, so the first draw replaces it.
    double lowest = 1, highest = 0, sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double share = lifetimeShare(random);
        ASSERT_GE(share, 1 - kLifetimeJitter);
        ASSERT_LE(share, 1.0);
        lowest = std::min(lowest, share);
        highest = std::max(highest, share);
        sum += share;
    }
    // Spread over the whole range, not bunched at one end.
    EXPECT_LT(lowest, 1 - kLifetimeJitter * 0.95);
    EXPECT_GT(highest, 1 - kLifetimeJitter * 0.05);
    // With a jitter of 0.025 the mean must lie within 0.00125 of 0.9875, the middle of 0.975 to 1.
    EXPECT_NEAR(sum / n, 1 - kLifetimeJitter / 2, kLifetimeJitter / 20);
}

TEST(ConnectionLifetime, EndsAtTheConnectionsShareOfTheLimit)
{
    SlotWatch w;
    w.bornNs = 5000000000;
    w.lifetimeShare = 0.98;
    const std::int64_t limit = 9800000000; // 98 % of 10 s
    // 98 % of 10 s is 9.8 s. One microsecond earlier is still within the lifetime, and exactly 9.8
    // s is already past it; the microsecond also absorbs rounding, as 0.98 has no exact binary
    // form.
    EXPECT_FALSE(outlived(w, 10, w.bornNs + limit - 1000));
    EXPECT_TRUE(outlived(w, 10, w.bornNs + limit));
    EXPECT_FALSE(outlived(w, 0, w.bornNs + limit * 100)) << "0 is no limit";
    // Left without a birth stamp. Treating the missing stamp as time 0 would make the connection
    // look 980 s old and expire it.
    SlotWatch unknown;
    EXPECT_FALSE(outlived(unknown, 10, limit * 100)) << "a connection of unknown age is not expired";
}

// Ages are given relative to now; the test turns them into the absolute stamps that lendCheck
// reads.
struct CheckCase {
    const char* name;
    int maxLifetimeSeconds;
    int validateIdleMs;
    bool expiredAtReturn;
    std::int64_t ageNs;  // since the connection came
    std::int64_t idleNs; // since its last return
    LendCheck expected;
};

// Names the case in the test listing instead of its bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class LendingCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LendingCheck, FollowsTheStampsAndTheGuardsThatAreOn)
{
    const CheckCase& c = GetParam();
    TarnPoolGuards g;
    g.maxLifetimeSeconds = c.maxLifetimeSeconds;
    g.validateIdleMs = c.validateIdleMs;
    // 1000 s on the nanosecond clock: an age of 61 s gives a birth stamp of 939 s.
    const std::int64_t now = 1000000000000;
    SlotWatch w;
    w.bornNs = now - c.ageNs;
    w.idleSinceNs = now - c.idleNs;
    // A full share makes the limit exact, so 59 s and 60 s fall on either side of a 60 s lifetime.
    w.lifetimeShare = 1;
    w.expired = c.expiredAtReturn;
    EXPECT_EQ(lendCheck(w, g, now), c.expected);
}

// Stamps are in nanoseconds while the guards are in seconds and milliseconds; these factors keep
// the table readable.
const std::int64_t kMs = 1000000, kS = 1000000000;

// The two limits treat equality differently: an age of exactly 60 s is replaced, while exactly 100
// ms idle is still lent without validation and 101 ms is not. Lifetime is decided first, which
// spares a round trip on a connection about to be closed. The expired mark asks for replacement
// even with both guards off.
INSTANTIATE_TEST_SUITE_P(
    Table, LendingCheck,
    ::testing::Values(CheckCase{"AllOff", 0, 0, false, 3600 * kS, 3600 * kS, LendCheck::Alive},
                      CheckCase{"ClosedAtReturn", 0, 0, true, kS, kS, LendCheck::Replace},
                      CheckCase{"Young", 60, 0, false, 59 * kS, kS, LendCheck::Alive},
                      CheckCase{"Old", 60, 0, false, 60 * kS, kS, LendCheck::Replace},
                      CheckCase{"OldAndIdleIsReplacedNotValidated", 60, 100, false, 61 * kS, 10 * kS,
                                LendCheck::Replace},
                      CheckCase{"IdleLong", 0, 100, false, kS, 101 * kMs, LendCheck::Validate},
                      CheckCase{"IdleExactlyTheLimit", 0, 100, false, kS, 100 * kMs, LendCheck::Alive},
                      CheckCase{"IdleShort", 0, 100, false, kS, 5 * kMs, LendCheck::Alive}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(LeakScan, ReportsEachLentHandleOncePerLendingWhenHeldPastTheLimit)
{
    // Only the addresses matter: they are cast to handle pointers and compared, so findLeaks must
    // not follow them.
    int h[4];
    std::vector<TransSlot> table = {{SLOT_BUSY, 0, reinterpret_cast<TarnTransaction*>(&h[0]), false, nullptr},
                                    {SLOT_IDLE, 0, reinterpret_cast<TarnTransaction*>(&h[1]), false, nullptr},
                                    {SLOT_BUSY, 0, reinterpret_cast<TarnTransaction*>(&h[2]), false, nullptr},
                                    {SLOT_BUSY, 0, reinterpret_cast<TarnTransaction*>(&h[3]), false, nullptr}};
    const std::int64_t now = 100 * kS;
    // Watch i belongs to slot i of the table; the scan reads the status from one and the stamps
    // from the other.
    std::vector<std::unique_ptr<SlotWatch>> watches;
    for (int i = 0; i < 4; ++i)
        watches.push_back(std::make_unique<SlotWatch>());
    watches[0]->heldSinceNs = now - 5 * kS; // held 5 s
    watches[0]->borrower = 4242;
    watches[1]->heldSinceNs = now - 9 * kS; // idle: given back already
    watches[2]->heldSinceNs = now - 2 * kS; // not long enough yet
    watches[3]->heldSinceNs = 0;            // lent while the guard was off

    std::vector<LeakFinding> found;
    // With a limit of 3 s just slot 0 qualifies: slot 1 is idle, slot 2 has been out 2 s, and slot
    // 3 has no stamp, which must not be read as held for 100 s.
    findLeaks(table, watches, now, 3, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].handle, &h[0]);
    EXPECT_EQ(found[0].thread, 4242);
    EXPECT_DOUBLE_EQ(found[0].heldSeconds, 5.0);

    found.clear();
    // Two seconds later slot 0 has been held 7 s and slot 2 has been held 4 s. The first scan left
    // a mark for slot 0, so slot 2 alone is found.
    findLeaks(table, watches, now + 2 * kS, 3, found);
    ASSERT_EQ(found.size(), 1u) << "slot 0 had its line; slot 2 is now past the limit";
    EXPECT_EQ(found[0].handle, &h[2]);

    // A table shorter than the watches (a stopped pool) is walked as far as it goes.
    table.clear();
    found.clear();
    // Four watches remain for an empty table, so a loop bounded by the watches would read slots
    // that do not exist.
    findLeaks(table, watches, now + 10 * kS, 3, found);
    EXPECT_TRUE(found.empty());
}

} // namespace
