// An outside program: it sees only the installed headers and libraries.
#include <tarndbmgr/tarndbmgr.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    SADataSource source("", argv[1], "", "", GetDBType("sqlite"), "", 0);
    SAPooledConnection conn = source.GetPooledConnection(SA_AutoCommitOn, true);
    TarnTransaction trans(conn);
    SACommand cmd(trans.getConn(), "SELECT 40 + 2");
    cmd.Execute();
    if (!cmd.FetchNext() || cmd.Field(1).asLong() != 42)
        return 1;
    // The classes beside the handle are in the umbrella header and the library.
    if (TarnDBConnPoolMgr::lastErrorCode() != TarnPoolErrorCode::None ||
        TarnPoolError(TarnPoolFailure{TarnPoolErrorCode::TimedOut, "late"}).code() != TarnPoolErrorCode::TimedOut ||
        TarnTransGuard::ACTION_ROLLBACK != 2 || sizeof(TarnTimedTransaction) == 0)
        return 1;
    std::printf("consumer ok: %d slots at most per pool\n", TarnDBConnPoolImpl::MAX_POOL_SIZE);
    return 0;
}
