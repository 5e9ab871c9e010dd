#ifndef TARN_TESTS_TRACECAPTURE_H
#define TARN_TESTS_TRACECAPTURE_H

#include <tarndbmgr/TraceClient.h>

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
    };

    TraceCapture();
    ~TraceCapture();

    std::vector<Line> lines() const;
    // Lines of this level whose text contains fragment (any level when level is 0).
    int count(int level, const std::string& fragment) const;
    int count(int level) const { return count(level, ""); }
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
