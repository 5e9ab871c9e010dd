#ifndef TARNDB_BENCH_WORKLOAD_H
#define TARNDB_BENCH_WORKLOAD_H

#include <tarndbmgr/TarnTransaction.h>

#include <memory>
#include <string>

// One kind of unit of work that the threads repeat on borrowed handles. Database
// failures arrive as SAException or as a false result with the server's message.
class Workload {
public:
    virtual ~Workload();
    virtual std::string name() const = 0;
    // Once before the threads start: makes what the units need.
    virtual void prepare(TarnTransaction& trans);
    // One unit; true when it committed. worker and seq make its rows unique.
    virtual bool run(TarnTransaction& trans, int worker, long seq, std::string& error) = 0;
    // After the threads: how many committed units left their effect in the
    // database, or -1 when the workload cannot tell.
    virtual long countEffects(TarnTransaction& trans);
    // Removes what this run left behind.
    virtual void cleanUp(TarnTransaction& trans);
};

// builtin, select1, txn-select1 or file:PATH; null with the reason in error.
std::unique_ptr<Workload> makeWorkload(const std::string& spec, std::string& error);

#endif
