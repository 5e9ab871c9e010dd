// The stand-ins for the Windows run-time calls: what callers may pass them.

#include <tarndbmgr/TarnCompat.h>

#include <gtest/gtest.h>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

TEST(Compat, StricmpIgnoresCaseAndReadsANullPointerAsEmptyText)
{
    struct Case {
        const char* a;
        const char* b;
        int expected; // the sign of the result
    };
    const Case cases[] = {
        {"TIMEOUT", "timeout", 0}, {"abc", "abd", -1}, {"B", "a", 1},       {"ab", "abc", -1},
        {nullptr, nullptr, 0},     {nullptr, "", 0},   {"", nullptr, 0},    {nullptr, "a", -1},
        {"a", nullptr, 1},         {"\xC4", "\xE4", -1}, // bytes beyond ASCII compare as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
        EXPECT_EQ(sign(_stricmp(c.a, c.b)), c.expected);
    }
}
