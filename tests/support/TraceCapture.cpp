/*
 * Swaps the sink of the shared trace client for one that appends to a vector, which the readers
 * search under the same mutex. Construction saves the old level and sink and destruction puts them
 * back, so overlapping captures must end in reverse order.
 */
#include "TraceCapture.h"

using Tarncommon::TraceClient;

TraceCapture::TraceCapture() : m_PreviousLevel(TraceClient::Instance()->minLevel())
{
    TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_DEBUG);
    m_Previous = TraceClient::Instance()->setSink([this](Tarncommon::_ETraceLevel level, int module,
                                                         const std::string& text) {
        // Taken before the lock, so that waiting for another writer does not shift the time.
        const auto at = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Lines.push_back({static_cast<int>(level), module, text, at});
    });
}

TraceCapture::~TraceCapture()
{
    TraceClient::Instance()->setSink(m_Previous);
    TraceClient::Instance()->setMinLevel(m_PreviousLevel);
}

std::vector<TraceCapture::Line> TraceCapture::lines() const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Lines;
}

int TraceCapture::count(int level, const std::string& fragment) const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    int n = 0;
    for (const Line& l : m_Lines)
        if ((level == 0 || l.level == level) && l.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

std::chrono::steady_clock::time_point TraceCapture::timeOf(int level, const std::string& fragment, int n) const
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // n drops only on a line that matches: with n = 1 the first match is passed over and the
    // second returned.
    for (const Line& l : m_Lines)
        if ((level == 0 || l.level == level) && l.text.find(fragment) != std::string::npos && n-- == 0)
            return l.at;
    return {};
}

void TraceCapture::clear()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Lines.clear();
}
