/*
 * Runs worker threads that insert numbered rows through the pool manager, records how each
 * transaction went, and works out outage figures from the records. Each worker writes only to its
 * own vector, so recording needs no lock. Stopping joins the threads and merges the vectors into
 * one list ordered by start time, which the figures are computed from, so they mean something only
 * after stop. The timing figures need that list alone, while the row checks compare it with what a
 * server's table holds.
 */
#include "CommitLoad.h"

#include <tarndbmgr/SACommand.h>
#include <tarndbmgr/SAException.h>
#include <tarndbmgr/TarnDBConnPoolMgr.h>

#include <gtest/gtest.h>

#include "RunQueueDelay.h"

#include <algorithm>
#include <sstream>

long long msOf(CommitLoad::Clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

CommitLoad::CommitLoad(Options options) : m_Options(std::move(options)) {}

// Joins the workers when a test leaves early; destroying a std::thread that is still joinable
// would end the process.
CommitLoad::~CommitLoad() { stop(); }

std::string CommitLoad::createTable(const std::string& table)
{
    // The key ties each row to exactly one attempt. Since seq begins at 0 in every run, a second
    // run on the same table would collide with the rows of the first.
    return "CREATE TABLE " + table + " (worker INTEGER NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (worker, seq))";
}

void CommitLoad::start()
{
    m_Stop.store(false);
    // Sized before the first thread starts, because each worker holds a reference to its element
    // and a later resize would leave it dangling.
    m_PerWorker.assign(static_cast<std::size_t>(m_Options.threads), {});
    m_All.clear();
    m_Started = Clock::now();
    for (int w = 0; w < m_Options.threads; ++w)
        m_Threads.emplace_back([this, w] { work(w); });
}

void CommitLoad::stop()
{
    // A repeated call ends here, so the records are not merged twice and m_Stopped keeps its first
    // value.
    if (m_Threads.empty())
        return;
    m_Stop.store(true);
    for (std::thread& t : m_Threads)
        t.join();
    m_Threads.clear();
    m_Stopped = Clock::now();
    for (const std::vector<Attempt>& mine : m_PerWorker)
        m_All.insert(m_All.end(), mine.begin(), mine.end());
    std::sort(m_All.begin(), m_All.end(), [](const Attempt& a, const Attempt& b) { return a.start < b.start; });
}

CommitLoad::Window CommitLoad::runAround(const std::function<void()>& fault, Clock::duration before,
                                         Clock::duration after)
{
    start();
    std::this_thread::sleep_for(before);
    Window w;
    w.broken = Clock::now();
    fault();
    w.repaired = Clock::now();
    std::this_thread::sleep_for(after);
    stop();
    return w;
}

// One turn of the loop is one attempt, recorded whatever its outcome. The stop flag is read only
// between attempts, so stop waits for those under way. seq also advances after a failure, so a row
// whose commit went unanswered still points to its own attempt.
void CommitLoad::work(int worker)
{
    std::vector<Attempt>& mine = m_PerWorker[static_cast<std::size_t>(worker)];
    const std::string insertSql = "INSERT INTO " + m_Options.table + " (worker, seq) VALUES (?, ?)";
    for (int seq = 0; !m_Stop.load(); ++seq) {
        Attempt a;
        a.worker = worker;
        a.seq = seq;
        a.start = Clock::now();
        // Read twice, after the borrow and at the end, so the wait within the borrow is also part
        // of the attempt's total.
        const TarnTest::RunQueueClock cpuWait;
        TarnDBConnPoolMgr* mgr = TarnDBConnPoolMgr::instance();
        ACE_Time_Value limit;
        limit.msec(static_cast<long>(m_Options.borrowLimit.count()));
        TarnTransaction* t = nullptr;
        try {
            t = mgr->getTransaction(m_Options.pool, &limit);
            if (t == nullptr)
                a.error = "no handle within the limit";
        } catch (SAException& e) {
            a.error = std::string("borrow: ") + e.ErrText().GetString();
        }
        a.borrow = Clock::now() - a.start;
        a.borrowCpuWait = std::chrono::nanoseconds(cpuWait.lostNs());
        if (t != nullptr) {
            a.lent = true;
            try {
                SAConnection* conn = t->getConnPtr()->ptr();
                if (m_Options.probeServer) {
                    // Runs before begin, outside the insert's transaction. Both functions are
                    // PostgreSQL's, so the option suits that backend only.
                    SACommand probe(conn, "SELECT inet_server_port(), pg_is_in_recovery()::int");
                    probe.Execute();
                    if (probe.FetchNext()) {
                        a.serverPort = static_cast<int>(probe.Field(1).asLong());
                        a.standby = probe.Field(2).asLong() != 0;
                    }
                }
                if (!t->begin("")) {
                    a.error = "begin failed";
                } else {
                    SACommand insert(conn, SAString(insertSql.c_str()));
                    insert << worker << seq;
                    insert.Execute();
                    a.committed = t->commit("");
                    if (!a.committed)
                        a.error = "commit failed";
                }
            } catch (SAException& e) {
                a.error = e.ErrText().GetString();
                t->rollback("");
            }
            mgr->releaseTransaction(*t);
        }
        a.end = Clock::now();
        a.cpuWait = std::chrono::nanoseconds(cpuWait.lostNs());
        // Taken before the record is moved into the vector.
        const bool failed = !a.committed;
        mine.push_back(std::move(a));
        if (failed)
            std::this_thread::sleep_for(m_Options.pauseAfterFailure);
    }
}

int CommitLoad::commits() const
{
    return static_cast<int>(std::count_if(m_All.begin(), m_All.end(), [](const Attempt& a) { return a.committed; }));
}

int CommitLoad::failures() const { return static_cast<int>(m_All.size()) - commits(); }

CommitLoad::Clock::duration CommitLoad::longestBorrow() const
{
    Clock::duration longest{};
    // A borrow of 80 ms with 30 ms spent waiting for a CPU counts as 50 ms.
    for (const Attempt& a : m_All)
        longest = std::max(longest, a.borrow - a.borrowCpuWait);
    return longest;
}

const CommitLoad::Attempt* CommitLoad::firstCommitEndingAfter(Clock::time_point t) const
{
    // The list is ordered by start, not by end, so the whole of it is searched. The result points
    // into m_All and is good only until the next start.
    const Attempt* first = nullptr;
    for (const Attempt& a : m_All)
        if (a.committed && a.end >= t && (first == nullptr || a.end < first->end))
            first = &a;
    return first;
}

CommitLoad::Clock::duration CommitLoad::firstCommitAfter(Clock::time_point t) const
{
    const Attempt* first = firstCommitEndingAfter(t);
    return (first != nullptr ? first->end : m_Stopped) - t;
}

std::vector<CommitLoad::Attempt> CommitLoad::failuresFrom(Clock::time_point t) const
{
    std::vector<Attempt> out;
    for (const Attempt& a : m_All)
        if (!a.committed && a.start >= t)
            out.push_back(a);
    return out;
}

CommitLoad::Clock::duration CommitLoad::longestOutage() const
{
    std::vector<Clock::time_point> ends;
    for (const Attempt& a : m_All)
        if (a.committed)
            ends.push_back(a.end);
    std::sort(ends.begin(), ends.end());
    // Counting from the start of the run and closing with its end includes the gaps before the
    // first commit and after the last. In a run of 1000 ms with commits ending at 100, 150 and 900
    // ms, the gaps are 100, 50, 750 and 100, so the result is 750 ms.
    Clock::time_point last = m_Started;
    Clock::duration longest{};
    for (Clock::time_point e : ends) {
        longest = std::max(longest, e - last);
        last = e;
    }
    return std::max(longest, m_Stopped - last);
}

CommitLoad::Clock::duration CommitLoad::firstFailureToRecovery() const
{
    // The stop time doubles as the mark for no failure. If the first failure ends at 400 ms, a
    // commit begun at 390 is passed over, and one begun at 500 and ended at 520 gives 120 ms.
    Clock::time_point firstFailure = m_Stopped;
    for (const Attempt& a : m_All)
        if (!a.committed)
            firstFailure = std::min(firstFailure, a.end);
    if (firstFailure == m_Stopped)
        return Clock::duration::zero();
    // A commit begun before the failure may still have been answered after it.
    Clock::time_point recovered = m_Stopped;
    for (const Attempt& a : m_All)
        if (a.committed && a.start >= firstFailure)
            recovered = std::min(recovered, a.end);
    return recovered - firstFailure;
}

std::set<std::pair<int, int>> CommitLoad::rowsOn(const PgTestEnv::Address& server) const
{
    std::set<std::pair<int, int>> rows;
    // Fetches the table as one value: rows 3/7 and 3/8 arrive as "3 7 3 8" and are read back in
    // pairs. Their order does not matter, as they go into a set.
    std::istringstream in(PgTestEnv::scalar(
        server, "SELECT string_agg(worker || ' ' || seq, ' ') FROM " + m_Options.table));
    int w = 0, s = 0;
    while (in >> w >> s)
        rows.emplace(w, s);
    return rows;
}

std::vector<std::pair<int, int>> CommitLoad::missingCommits(const PgTestEnv::Address& server) const
{
    const std::set<std::pair<int, int>> rows = rowsOn(server);
    std::vector<std::pair<int, int>> missing;
    for (const Attempt& a : m_All)
        if (a.committed && rows.count({a.worker, a.seq}) == 0)
            missing.emplace_back(a.worker, a.seq);
    return missing;
}

int CommitLoad::unacknowledgedButCommitted(const PgTestEnv::Address& server) const
{
    const std::set<std::pair<int, int>> rows = rowsOn(server);
    int n = 0;
    for (const Attempt& a : m_All)
        if (!a.committed && rows.count({a.worker, a.seq}) != 0)
            ++n;
    return n;
}

void CommitLoad::expectRecovered(Clock::time_point back, Clock::duration within, Clock::duration borrowBound,
                                 const PgTestEnv::Address& server) const
{
    // Makes sure the load really ran; with hardly any attempts the checks below would pass without
    // showing anything.
    EXPECT_GT(commits(), 100);
    EXPECT_LE(longestBorrow(), borrowBound) << "a borrow took " << msOf(longestBorrow()) << " ms beside its wait for a CPU";
    const Attempt* first = firstCommitEndingAfter(back);
    // The attempt may have begun before the server was back, so no more than the time since then
    // is deducted. With 80 ms of waiting and an end 50 ms after back, 50 are taken off and the
    // result stays at zero.
    const Clock::duration cpuWait = first != nullptr ? std::min(first->cpuWait, first->end - back) : Clock::duration{};
    EXPECT_LE(firstCommitAfter(back) - cpuWait, within)
        << "the first commit came " << msOf(firstCommitAfter(back)) << " ms after the server was back, "
        << msOf(cpuWait) << " ms of it waiting for a CPU";
    const std::vector<Attempt> late = failuresFrom(back + within);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector; the same holds for the missing commits below. As the list is ordered by
    // start, front() is the earliest begun.
    EXPECT_TRUE(late.empty()) << late.size() << " transactions failed more than " << msOf(within)
                              << " ms after the server was back; the first, begun "
                              << msOf(late.front().start - back) << " ms after: " << late.front().error;
    const std::vector<std::pair<int, int>> missing = missingCommits(server);
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged commits are not in the table, the first "
                                 << missing.front().first << "/" << missing.front().second;
}

std::string CommitLoad::summary() const
{
    std::ostringstream out;
    out << commits() << " commits, " << failures() << " failed attempts, longest borrow "
        << msOf(longestBorrow()) << " ms, longest outage " << msOf(longestOutage())
        << " ms, first failure to recovery " << msOf(firstFailureToRecovery()) << " ms";
    return out.str();
}
