#ifndef TARN_TESTS_TRACECAPTURE_H
#define TARN_TESTS_TRACECAPTURE_H

#include <tarndbmgr/TraceClient.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// Collects every trace line written while it lives (all levels), then puts the
// previous output back.
class TraceCapture {
public:
    struct Line {
        int level;
        int module;
        std::string text;
        // When the line was written, on the writer's thread.
        std::chrono::steady_clock::time_point at{};
    };

    TraceCapture();
    ~TraceCapture();

    std::vector<Line> lines() const;
    // Lines of this level whose text contains fragment (any level when level is 0).
    int count(int level, const std::string& fragment) const;
    int count(int level) const { return count(level, ""); }
    // When the n-th such line (from 0) was written; the epoch when there is none.
    std::chrono::steady_clock::time_point timeOf(int level, const std::string& fragment, int n) const;
    void clear();

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

private:
    mutable std::mutex m_Mutex;
    std::vector<Line> m_Lines;
    Tarncommon::TraceSink m_Previous;
    Tarncommon::_ETraceLevel m_PreviousLevel;
};

#endif
