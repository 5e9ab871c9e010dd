/*
 * Writes the transaction log, as one line a transaction or one line an interval. open() makes all
 * the files up front; write() then picks a file from the client's number and, under that file's
 * mutex, either prints the entry or adds it to the file's running aggregate. An aggregate is
 * printed when an entry arrives after its interval has ended, so the last one stays in memory
 * until finish(). The options are held by reference and must outlive the log.
 */
#include "BenchLog.h"

#include <unistd.h>

#include <algorithm>

namespace {

std::int64_t unixMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               TransactionLog::SystemClock::now().time_since_epoch())
        .count();
}

} // namespace

// A failed unit's time field: its cause with --failures-detailed, as pgbench's.
const char* TransactionLog::failedTime(FailureCause cause) const
{
    if (m_Options.failuresDetailed && cause == FailureCause::Serialization)
        return "serialization";
    if (m_Options.failuresDetailed && cause == FailureCause::Deadlock)
        return "deadlock";
    return "failed";
}

std::unique_ptr<TransactionLog> TransactionLog::open(const BenchOptions& options, std::string& error)
{
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TransactionLog> log(new TransactionLog(options));
    const int files = std::max(1, std::min(options.jobs, options.threads));
    // Rounded up so that the blocks cover every client: 10 clients on 4 files give (10 + 3) / 4 =
    // 3, so clients 0-2, 3-5 and 6-8 share a file each and client 9 has the last one.
    log->m_ClientsPerFile = (options.threads + files - 1) / files;
    const std::string base = options.logPrefix + "." + std::to_string(getpid());
    for (int i = 0; i < files; ++i) {
        auto f = std::make_unique<File>();
        const std::string path = i == 0 ? base : base + "." + std::to_string(i);
        f->out = std::fopen(path.c_str(), "w");
        if (f->out == nullptr) {
            error = "could not open logfile \"" + path + "\"";
            return nullptr;
        }
        // Mixing in the file's index gives each file its own sampling sequence, repeatable for a
        // given seed.
        f->random.seed(options.seed ^ (0x51ed270b27a4f3c1ULL * static_cast<std::uint64_t>(i + 1)));
        log->m_Files.push_back(std::move(f));
    }
    return log;
}

TransactionLog::~TransactionLog()
{
    // Also runs when open() gives up half-way, and then closes the files made so far.
    for (auto& f : m_Files)
        if (f->out != nullptr)
            std::fclose(f->out);
}

TransactionLog::File& TransactionLog::fileOf(int client)
{
    std::size_t i = static_cast<std::size_t>(client / m_ClientsPerFile);
    return *m_Files[std::min(i, m_Files.size() - 1)];
}

void TransactionLog::write(const Entry& e)
{
    File& f = fileOf(e.client);
    // Read before the lock, so that waiting for the mutex does not shift the time stamp.
    const std::int64_t now = unixMicros();
    std::lock_guard<std::mutex> guard(f.mutex);
    if (m_Options.aggregateSeconds > 0) {
        Aggregate& a = f.aggregate;
        const std::int64_t second = now / 1000000;
        if (a.start == 0)
            a.start = second;
        // The new start stays on the grid of the first one. With start 100, an interval of 10 and
        // an entry at 137, the interval from 100 is written and start becomes 137 - 37 % 10 = 130,
        // which ends the loop.
        while (second >= a.start + m_Options.aggregateSeconds) {
            flushAggregate(f);
            a = Aggregate{};
            a.start = second - (second - a.start) % m_Options.aggregateSeconds;
        }
        if (e.result == Entry::Skipped) {
            ++a.skipped;
            return;
        }
        // Retried units count whether they committed in the end or not; the
        // failures by cause only with --failures-detailed, as pgbench's.
        if (e.tries > 1) {
            ++a.retried;
            a.retries += e.tries - 1;
        }
        if (e.result == Entry::Failed) {
            if (m_Options.failuresDetailed) {
                a.serialization += e.failure == FailureCause::Serialization ? 1 : 0;
                a.deadlock += e.failure == FailureCause::Deadlock ? 1 : 0;
            }
            return;
        }
        const double l = static_cast<double>(e.latencyMicros);
        // A count of 0 marks the first sample, whose value replaces the initial 0 of the minimum;
        // count may therefore go up only after the lag figures below.
        a.min = a.count == 0 ? e.latencyMicros : std::min(a.min, e.latencyMicros);
        a.max = std::max(a.max, e.latencyMicros);
        a.sum += l;
        a.sum2 += l * l;
        if (e.lagMicros >= 0) {
            const double g = static_cast<double>(e.lagMicros);
            a.lagMin = a.count == 0 ? e.lagMicros : std::min(a.lagMin, e.lagMicros);
            a.lagMax = std::max(a.lagMax, e.lagMicros);
            a.lagSum += g;
            a.lagSum2 += g * g;
        }
        ++a.count;
        return;
    }
    // The top 53 bits scaled by 2^-53 give a number from 0 up to but not including 1, so a rate of
    // 1 keeps every line.
    if (m_Options.samplingRate > 0 &&
        static_cast<double>(f.random() >> 11) * 0x1.0p-53 >= m_Options.samplingRate)
        return;
    char time[24];
    if (e.result == Entry::Committed)
        std::snprintf(time, sizeof time, "%lld", static_cast<long long>(e.latencyMicros));
    std::fprintf(f.out, "%d %ld %s %d %lld %lld", e.client, e.number,
                 e.result == Entry::Committed ? time : e.result == Entry::Failed ? failedTime(e.failure) : "skipped",
                 e.script,
                 static_cast<long long>(now / 1000000), static_cast<long long>(now % 1000000));
    if (m_Options.rate > 0)
        std::fprintf(f.out, " %lld", static_cast<long long>(std::max<std::int64_t>(e.lagMicros, 0)));
    if (m_Options.maxTries != 1)
        std::fprintf(f.out, " %d", e.tries - 1);
    std::fputc('\n', f.out);
}

void TransactionLog::flushAggregate(File& f)
{
    // The caller holds the file's mutex. A start of 0 means that no entry has come yet; the
    // aggregate is not reset here but in write().
    const Aggregate& a = f.aggregate;
    if (a.start == 0)
        return;
    std::fprintf(f.out, "%lld %ld %.0f %.0f %lld %lld %.0f %.0f %lld %lld %ld %ld %ld %ld %ld\n",
                 static_cast<long long>(a.start), a.count, a.sum, a.sum2, static_cast<long long>(a.min),
                 static_cast<long long>(a.max), a.lagSum, a.lagSum2, static_cast<long long>(a.lagMin),
                 static_cast<long long>(a.lagMax), a.skipped, a.retried, a.retries, a.serialization, a.deadlock);
}

void TransactionLog::finish()
{
    for (auto& f : m_Files) {
        std::lock_guard<std::mutex> guard(f->mutex);
        if (m_Options.aggregateSeconds > 0)
            flushAggregate(*f);
        std::fflush(f->out);
    }
}
