#ifndef TARNDBMGR_TRACECLIENT_H
#define TARNDBMGR_TRACECLIENT_H

#include "TarnExport.h"

#include <functional>
#include <memory>
#include <string>

class ACE_Message_Block;

namespace Tarncommon {

enum _ETraceLevel {
    TRACE_LEVEL_DEBUG = 1,
    TRACE_LEVEL_INFO = 2,
    TRACE_LEVEL_NOTICE = 3,
    TRACE_LEVEL_WARNING = 4,
    TRACE_LEVEL_ERROR = 5,
    TRACE_LEVEL_FATAL = 6
};

// Receives every line that passes the level filter, in place of the default output.
using TraceSink = std::function<void(_ETraceLevel level, int module, const std::string& text)>;

// The process-wide trace client. Safe to call from any thread.
//
// By default it writes one line per trace to standard error (time, level, module,
// thread, text). TARN_TRACE_LEVEL sets the lowest level written (default 2) and
// TARN_TRACE_FILE sends the lines to a file instead; both are read at first use.
class TARN_PLATFORM_API TraceClient {
public:
    static TraceClient* Instance();

    // True when lines of this level from this module are written.
    bool checkValid(const _ETraceLevel& level, const int& module);

    // Formats printf-style into a new message block owned by the caller until trace().
    ACE_Message_Block* setBody(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // Writes the line and takes ownership of body (which may be null).
    void trace(_ETraceLevel level, int module, ACE_Message_Block* body);

    // Lowest level written from now on.
    void setMinLevel(_ETraceLevel level);
    _ETraceLevel minLevel() const;

    // Sends every written line to sink instead of the default output; an empty sink
    // restores the default. Returns the sink that was installed before.
    TraceSink setSink(TraceSink sink);

    TraceClient(const TraceClient&) = delete;
    TraceClient& operator=(const TraceClient&) = delete;

private:
    TraceClient();
    ~TraceClient();
    struct State;
    std::unique_ptr<State> m_pState;
};

} // namespace Tarncommon

#endif
