// The library takes ACE up itself before its first ACE thread, so that a host
// that does not start through ACE_TMAIN can use it: on Windows ACE's first thread
// crashes without ACE::init(). A program of its own: nothing else here calls
// ACE::init().

#include "ScriptedPool.h"

#include <ace/Init_ACE.h>

#include <gtest/gtest.h>

namespace {

TEST(AceUse, APoolTakesAceUpBeforeItsWorkerStartsAndKeepsItForTheLibrarysLife)
{
    {
        ScriptedPool p;
        ASSERT_EQ(p.setUp(2, 1, 1), 0);
        TarnTransaction* t = p.borrow();
        ASSERT_NE(t, nullptr);
        p.pool.releaseTransaction(*t);
    }
    ScriptedPool again;
    ASSERT_EQ(again.setUp(1, 1, 1), 0);
    // ACE counts its initialisations: a host's own pair leaves ACE up (fini gives
    // 1, not 0) only while the library holds one of its own.
    ASSERT_NE(ACE::init(), -1);
    EXPECT_EQ(ACE::fini(), 1) << "the library did not take ACE up";
}

} // namespace
