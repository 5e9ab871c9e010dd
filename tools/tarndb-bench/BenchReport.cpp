#include "BenchReport.h"

#include <cstdio>
#include <sstream>

namespace {

void percentiles(const LatencyHistogram& h, double out[4])
{
    LatencyHistogram::Snapshot s = h.snapshot();
    out[0] = LatencyHistogram::percentileMillis(s, 0.50);
    out[1] = LatencyHistogram::percentileMillis(s, 0.90);
    out[2] = LatencyHistogram::percentileMillis(s, 0.99);
    out[3] = static_cast<double>(h.maxMicros()) / 1000.0;
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string figures(const double v[4])
{
    return "{\"p50\": " + number(v[0]) + ", \"p90\": " + number(v[1]) + ", \"p99\": " + number(v[2]) +
           ", \"max\": " + number(v[3]) + "}";
}

} // namespace

BenchSummary summarize(const BenchOptions& o, const std::string& database, const std::string& workload,
                       const BenchStats& stats, double elapsed)
{
    BenchSummary s;
    s.type = o.type;
    s.database = database;
    s.workload = workload;
    s.threads = o.threads;
    s.maxConn = o.maxConn;
    s.initConn = o.initConn;
    s.keepConn = o.keepConn;
    s.elapsedSeconds = elapsed;
    s.committed = stats.committed.load();
    s.errors = stats.errors.load();
    s.timeouts = stats.timeouts.load();
    s.waits = stats.waits.load();
    s.committedSinceError = stats.committedSinceError.load();
    s.throughput = elapsed > 0 ? static_cast<double>(s.committed) / elapsed : 0;
    percentiles(stats.latency, s.latencyMs);
    percentiles(stats.borrowWait, s.borrowMs);
    s.errorMessages = stats.errorMessages();
    return s;
}

ProgressLine::ProgressLine(const BenchStats& stats) : m_Stats(stats), m_Last(stats.latency.snapshot()) {}

void ProgressLine::print(std::FILE* out, double elapsed, int lent, int idle)
{
    LatencyHistogram::Snapshot now = m_Stats.latency.snapshot();
    LatencyHistogram::Snapshot window = LatencyHistogram::minus(now, m_Last);
    long committed = m_Stats.committed.load();
    double span = elapsed - m_LastElapsed;
    double rate = span > 0 ? static_cast<double>(committed - m_LastCommitted) / span : 0;
    std::fprintf(out,
                 "%6.1fs  tx %8ld  %9.1f/s  p50 %8.3f ms  p99 %8.3f ms  lent %3d idle %3d  waits %6ld  errors %ld\n",
                 elapsed, committed, rate, LatencyHistogram::percentileMillis(window, 0.50),
                 LatencyHistogram::percentileMillis(window, 0.99), lent, idle, m_Stats.waits.load(),
                 m_Stats.errors.load());
    std::fflush(out);
    m_Last = now;
    m_LastCommitted = committed;
    m_LastElapsed = elapsed;
}

void printSummary(std::FILE* out, const BenchSummary& s)
{
    std::fprintf(out, "\ntarndb-bench: %s on %s, workload %s, %d threads, pool max %u / init %u / keep %u\n",
                 s.type.c_str(), s.database.c_str(), s.workload.c_str(), s.threads, s.maxConn, s.initConn,
                 s.keepConn);
    std::fprintf(out, "  %-28s %12.2f s\n", "elapsed", s.elapsedSeconds);
    std::fprintf(out, "  %-28s %12ld\n", "transactions committed", s.committed);
    std::fprintf(out, "  %-28s %12.1f /s\n", "throughput", s.throughput);
    std::fprintf(out, "  %-28s %12s %10s %10s %10s\n", "", "p50 ms", "p90 ms", "p99 ms", "max ms");
    std::fprintf(out, "  %-28s %12.3f %10.3f %10.3f %10.3f\n", "latency", s.latencyMs[0], s.latencyMs[1],
                 s.latencyMs[2], s.latencyMs[3]);
    std::fprintf(out, "  %-28s %12.3f %10.3f %10.3f %10.3f\n", "borrow wait", s.borrowMs[0], s.borrowMs[1],
                 s.borrowMs[2], s.borrowMs[3]);
    std::fprintf(out, "  %-28s %12ld\n", "borrows that found all lent", s.waits);
    std::fprintf(out, "  %-28s %12ld\n", "borrow time-outs", s.timeouts);
    std::fprintf(out, "  %-28s %12ld\n", "errors", s.errors);
    std::fprintf(out, "  %-28s %12ld\n", "connections opened", s.connectionsOpened);
    std::fprintf(out, "  %-28s %12ld\n", "connections closed", s.connectionsClosed);
    if (s.effectsFound >= 0)
        std::fprintf(out, "  %-28s %12ld\n", "committed rows found", s.effectsFound);
    for (const auto& m : s.errorMessages)
        std::fprintf(out, "  error x%-6ld %s\n", m.second, m.first.c_str());
}

std::string summaryJson(const BenchSummary& s)
{
    std::ostringstream j;
    j << "{\n";
    j << "  \"type\": " << jsonString(s.type) << ",\n";
    j << "  \"database\": " << jsonString(s.database) << ",\n";
    j << "  \"workload\": " << jsonString(s.workload) << ",\n";
    j << "  \"threads\": " << s.threads << ",\n";
    j << "  \"pool\": {\"max\": " << s.maxConn << ", \"init\": " << s.initConn << ", \"keep\": " << s.keepConn
      << "},\n";
    j << "  \"elapsed_s\": " << number(s.elapsedSeconds) << ",\n";
    j << "  \"transactions\": " << s.committed << ",\n";
    j << "  \"throughput_per_s\": " << number(s.throughput) << ",\n";
    j << "  \"latency_ms\": " << figures(s.latencyMs) << ",\n";
    j << "  \"borrow_wait_ms\": " << figures(s.borrowMs) << ",\n";
    j << "  \"waits\": " << s.waits << ",\n";
    j << "  \"timeouts\": " << s.timeouts << ",\n";
    j << "  \"errors\": " << s.errors << ",\n";
    j << "  \"committed_since_last_error\": " << s.committedSinceError << ",\n";
    j << "  \"connections\": {\"opened\": " << s.connectionsOpened << ", \"closed\": " << s.connectionsClosed
      << "},\n";
    j << "  \"committed_rows_found\": " << s.effectsFound << ",\n";
    j << "  \"error_messages\": [";
    for (std::size_t i = 0; i < s.errorMessages.size(); ++i)
        j << (i ? ", " : "") << "{\"text\": " << jsonString(s.errorMessages[i].first)
          << ", \"count\": " << s.errorMessages[i].second << "}";
    j << "]\n}\n";
    return j.str();
}
