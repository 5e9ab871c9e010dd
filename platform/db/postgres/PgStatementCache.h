#ifndef TARNDBMGR_PLATFORM_PGSTATEMENTCACHE_H
#define TARNDBMGR_PLATFORM_PGSTATEMENTCACHE_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace pgbackend {

// Which statement texts of one connection are prepared on its server, under
// names of the connection's own (no other connection or process uses them). A
// text is counted at each run; the run that reaches the threshold prepares it.
// At most `capacity` texts are known (counted or prepared): the least recently
// run one makes room, and its name, if it had one, waits in closing() until the
// next preparation deallocates it, so that the server never holds more than
// `capacity` of our names.
class PgStatementCache {
public:
    struct Entry {
        std::string sql;  // as the caller gave it
        std::string name; // given when the threshold is reached
        int runs = 0;
        bool prepared = false; // the server holds name
    };

    static const std::size_t kCapacity = 256;

    explicit PgStatementCache(int threshold, std::size_t capacity = kCapacity);

    bool enabled() const { return m_Threshold > 0; }
    // Counts a run of sql: the entry when it is prepared or is to be now, else null.
    Entry* note(const std::string& sql);
    // The server holds entry's name now.
    void prepared(Entry& entry) { entry.prepared = true; }
    // The server does not hold entry's name (any more): the next run prepares it again.
    void lost(Entry& entry) { entry.prepared = false; }
    // The server keeps entry's plan but will not run it (its result type changed):
    // its name goes to closing() and the next run prepares it under a new one.
    void replan(Entry& entry);
    // replan for every entry the server holds.
    void replanAll();
    // Names evicted but not yet deallocated on the server.
    std::vector<std::string>& closing() { return m_Closing; }
    // Forgets everything, the server's names included (a new session, or none at all).
    void clear();
    // No more preparing on this connection.
    void disable();
    std::size_t size() const { return m_Index.size(); }

private:
    static std::string newName();

    int m_Threshold;
    std::size_t m_Capacity;
    // Most recently run first.
    std::list<Entry> m_Order;
    std::unordered_map<std::string, std::list<Entry>::iterator> m_Index;
    std::vector<std::string> m_Closing;
};

} // namespace pgbackend

#endif
