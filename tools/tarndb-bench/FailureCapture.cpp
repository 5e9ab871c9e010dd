#include "FailureCapture.h"

#include "OneLine.h"

#include <tarndbmgr/TraceClient.h>
#include <TarnThreadEnd.h>

#include <cstdio>
#include <memory>

namespace FailureCapture {
namespace {

// Each thread's last failure line, as the value of a thread-end slot: a
// thread_local std::string's destructor can deadlock a MinGW thread's end against
// a Windows thread ending at the same moment (see the library's LastFailure).
void dropLine(void* line) { std::unique_ptr<std::string> owned(static_cast<std::string*>(line)); }

std::string& lastFailure()
{
    static TarnCompat::ThreadEndSlot s_Slot(dropLine);
    if (void* held = s_Slot.get())
        return *static_cast<std::string*>(held);
    auto made = std::make_unique<std::string>();
    s_Slot.set(made.get());
    return *made.release();
}

const int kFailureLevel = Tarncommon::TRACE_LEVEL_ERROR;

} // namespace

std::string messageOf(const std::string& text)
{
    // "...Msg:<message>\nError at:<n> row." for the first error of the text.
    std::string message = text;
    std::size_t at = text.find("Msg:");
    if (at != std::string::npos) {
        std::size_t end = text.find("\nError at:", at);
        message = text.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    }
    return oneLine(message);
}

void install(int minLevel)
{
    Tarncommon::TraceClient* client = Tarncommon::TraceClient::Instance();
    // Failure lines are always produced, so that their text can be taken.
    client->setMinLevel(static_cast<Tarncommon::_ETraceLevel>(minLevel < kFailureLevel ? minLevel : kFailureLevel));
    client->setSink([minLevel](Tarncommon::_ETraceLevel level, int module, const std::string& text) {
        // A line that carries an exception's text wins over a plain one after it
        // ("...prepareTransactions <text>", then "...database prepareTransactions failed").
        if (level >= kFailureLevel) {
            std::string& last = lastFailure();
            if (last.empty() || text.find("Msg:") != std::string::npos)
                last = text;
        }
        if (level >= minLevel)
            std::fprintf(stderr, "trace L%d M%d %s\n", static_cast<int>(level), module, text.c_str());
    });
}

void uninstall() { Tarncommon::TraceClient::Instance()->setSink(Tarncommon::TraceSink()); }

std::string take()
{
    std::string text;
    text.swap(lastFailure());
    return text.empty() ? text : messageOf(text);
}

} // namespace FailureCapture
