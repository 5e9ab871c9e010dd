#include "ManagerCall.h"

namespace {

// Enough lines that the threads of a busy server rarely share one.
const unsigned int kLines = 64;

struct alignas(64) Line {
    std::atomic<long> count{0};
};
Line s_Lines[kLines];
std::atomic<unsigned int> s_NextLine{0};

// Constant-initialised, so that reading it costs no guard; in the initial TLS
// block, so that reading it costs no call.
__attribute__((tls_model("initial-exec"))) thread_local unsigned int t_Line = kLines;

} // namespace

std::atomic<long>& ManagerCallCount::ofThisThread()
{
    unsigned int line = t_Line;
    if (line == kLines) {
        line = s_NextLine.fetch_add(1, std::memory_order_relaxed) % kLines;
        t_Line = line;
    }
    return s_Lines[line].count;
}

long ManagerCallCount::total()
{
    long sum = 0;
    for (const Line& line : s_Lines)
        sum += line.count.load(std::memory_order_seq_cst);
    return sum;
}
