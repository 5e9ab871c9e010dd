// The smallest use of the database layer and a transaction handle: open an SQLite
// data source, wrap one pooled connection in a handle, and commit a row through it.
//
//     tarn_example_commit [database-file]

#include <tarndbmgr/tarndbmgr.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    std::string file = argc > 1 ? argv[1] : "tarndbmgr-example.db";
    try {
        SADataSource source("", file.c_str(), "", "", GetDBType("sqlite"), "", 0);
        SAPooledConnection conn = source.GetPooledConnection(SA_AutoCommitOn, true);
        TarnTransaction trans(conn);

        SACommand(trans.getConnPtr()->ptr(), "CREATE TABLE IF NOT EXISTS visits(id INTEGER PRIMARY KEY, note TEXT)")
            .Execute();
        if (!trans.begin(""))
            return 1;
        SACommand insert(trans.getConn(), "INSERT INTO visits(note) VALUES (?)");
        insert << "hello from tarndbmgr";
        insert.Execute();
        if (!trans.commit(""))
            return 1;

        SACommand count(trans.getConn(), "SELECT COUNT(*) AS n FROM visits");
        count.Execute();
        count.FetchNext();
        std::printf("%s now holds %ld committed row(s)\n", file.c_str(), count.Field("n").asLong());
        return 0;
    } catch (SAException& e) {
        std::fprintf(stderr, "error: %s\n", DBExeptionToStr(e).c_str());
        return 1;
    }
}
