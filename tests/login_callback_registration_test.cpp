// Registering the login callback: before any registration a pool without a user
// cannot be made; null registers nothing; the first callback stays for good.
// One process, one sequence: registration cannot be undone.

#include "ScriptedDriver.h"
#include "ManagerInternals.h"

#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

int s_FirstCalls = 0;
int s_SecondCalls = 0;

int firstLogin(char*, char*, char* user, char* type, char*, int*)
{
    ++s_FirstCalls;
    std::strcpy(user, "first");
    std::strcpy(type, "oracle");
    return 0;
}

int secondLogin(char*, char*, char*, char*, char*, int*)
{
    ++s_SecondCalls;
    return 1;
}

TEST(LoginCallbackRegistration, NoneThenNullThenFirstWins)
{
    auto driver = std::make_shared<ScriptedDriver>();
    ScopedDriverInstall install(SA_Client_Oracle, driver);
    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    auto create = [&](const char* name) {
        return mgr->createDBConnPool(name, "scripted-server", "", "", "oracle", 2, 1, 0, "", 0);
    };

    EXPECT_EQ(create("none"), nullptr);
    EXPECT_EQ(TarnManagerInspector::registered(mgr), 0u);
    EXPECT_EQ(driver->connectCalls(), 0);

    EXPECT_EQ(registerDBLoginCB(nullptr), 0);
    EXPECT_EQ(create("still_none"), nullptr);

    EXPECT_EQ(registerDBLoginCB(&firstLogin), 0);
    EXPECT_EQ(registerDBLoginCB(&secondLogin), 0);
    EXPECT_NE(create("registered"), nullptr);
    EXPECT_EQ(s_FirstCalls, 1);
    EXPECT_EQ(s_SecondCalls, 0);
    EXPECT_EQ(driver->lastConnectParams().user, "first");

    TarnDBConnPoolMgr::destroy();
}

} // namespace
