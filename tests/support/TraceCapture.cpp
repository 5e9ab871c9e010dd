#include "TraceCapture.h"

using Tarncommon::TraceClient;

TraceCapture::TraceCapture() : m_PreviousLevel(TraceClient::Instance()->minLevel())
{
    TraceClient::Instance()->setMinLevel(Tarncommon::TRACE_LEVEL_DEBUG);
    m_Previous = TraceClient::Instance()->setSink([this](Tarncommon::_ETraceLevel level, int module,
                                                         const std::string& text) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Lines.push_back({static_cast<int>(level), module, text});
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

void TraceCapture::clear()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Lines.clear();
}
