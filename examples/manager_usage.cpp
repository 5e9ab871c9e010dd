// The use shown in the README, kept compiling: one pool through the manager, one
// transaction in a timed scoped borrow, exception-safe: a statement that throws
// rolls the transaction back and gives the handle back.
//
//     tarn_example_manager [sqlite-file]     (default: a PostgreSQL server from TARNDB_PG)

#include <tarndbmgr/tarndbmgr.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* pgServer = std::getenv("TARNDB_PG");
    const char* secret = std::getenv("TARNDB_PASSWORD");
    std::string password = secret ? secret : "";
    bool onSQLite = argc > 1 || pgServer == nullptr;
    std::string name = onSQLite ? (argc > 1 ? argv[1] : "tarndbmgr-orders.db") : "orders";

    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    // name, server, user, password, type, max, initial, kept, extra, time-out
    TarnDBConnPool* pool = onSQLite ? mgr->createDBConnPool(name, "", "app", "", "sqlite", 10, 2, 2, "", 5)
                                    : mgr->createDBConnPool(name, pgServer, "app", password, "postgres", 10, 2, 2, "", 5);
    if (pool == nullptr) {
        std::fprintf(stderr, "no pool: %s\n", TarnDBConnPoolMgr::lastError().c_str());
        TarnDBConnPoolMgr::destroy();
        return 1;
    }
    int status = 1;
    try {
        TarnTimedTransaction trans(name, ACE_Time_Value(2)); // wait at most 2 s for a free handle
        if (!trans) {
            std::fprintf(stderr, "no handle: %s\n", trans.failure().text.c_str());
        } else {
            SACommand(trans.conn(), "CREATE TABLE IF NOT EXISTS orders(item TEXT, qty INTEGER)").Execute();
            trans->begin("");
            // Rolls back at the end of the scope unless the commit below disarms it.
            TarnTransGuard guard(trans.conn(), TarnTransGuard::ACTION_ROLLBACK);
            SACommand insert(trans.conn(), "INSERT INTO orders(item, qty) VALUES (?, ?)");
            insert << "widget" << 3L;
            insert.Execute();
            if (trans->commit("")) {
                guard.release();
                status = 0;
            }
        } // the handle goes back here, whatever happened
    } catch (SAException& e) {
        std::fprintf(stderr, "error: %s\n", DBExeptionToStr(e).c_str());
    }
    TarnDBConnPoolMgr::destroy(); // at the end of the process
    if (status == 0)
        std::printf("one order committed\n");
    return status;
}
