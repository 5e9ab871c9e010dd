// The use shown in the README, kept compiling: one pool through the manager,
// one transaction, the handle given back.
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

    TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
    // name, server, user, password, type, max, initial, kept, extra, time-out
    TarnDBConnPool* pool =
        onSQLite ? mgr->createDBConnPool(argc > 1 ? argv[1] : "tarndbmgr-orders.db", "", "app", "", "sqlite", 10, 2,
                                         2, "", 5)
                 : mgr->createDBConnPool("orders", pgServer, "app", password, "postgres", 10, 2, 2, "", 5);
    if (pool == nullptr) {
        std::fprintf(stderr, "the pool could not be set up (see the trace lines)\n");
        TarnDBConnPoolMgr::destroy();
        return 1;
    }
    std::string name = onSQLite ? (argc > 1 ? argv[1] : "tarndbmgr-orders.db") : "orders";
    int status = 1;
    try {
        ACE_Time_Value limit(2); // wait at most 2 s for a free handle
        TarnTransaction* trans = mgr->getTransaction(name, &limit);
        if (trans) {
            SACommand(trans->getConn(), "CREATE TABLE IF NOT EXISTS orders(item TEXT, qty INTEGER)").Execute();
            trans->begin("");
            SACommand insert(trans->getConn(), "INSERT INTO orders(item, qty) VALUES (?, ?)");
            insert << "widget" << 3L;
            insert.Execute();
            status = trans->commit("") ? 0 : 1;
            mgr->releaseTransaction(*trans); // never delete a handle
        }
    } catch (SAException& e) {
        std::fprintf(stderr, "error: %s\n", DBExeptionToStr(e).c_str());
    }
    TarnDBConnPoolMgr::destroy(); // at the end of the process
    if (status == 0)
        std::printf("one order committed\n");
    return status;
}
