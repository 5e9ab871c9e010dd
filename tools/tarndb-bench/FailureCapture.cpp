#include "FailureCapture.h"

#include "OneLine.h"

#include <tarndbmgr/TraceClient.h>

#include <cstdio>

namespace FailureCapture {
namespace {

thread_local std::string t_LastFailure;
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
        if (level >= kFailureLevel && (t_LastFailure.empty() || text.find("Msg:") != std::string::npos))
            t_LastFailure = text;
        if (level >= minLevel)
            std::fprintf(stderr, "trace L%d M%d %s\n", static_cast<int>(level), module, text.c_str());
    });
}

void uninstall() { Tarncommon::TraceClient::Instance()->setSink(Tarncommon::TraceSink()); }

std::string take()
{
    std::string text;
    text.swap(t_LastFailure);
    return text.empty() ? text : messageOf(text);
}

} // namespace FailureCapture
