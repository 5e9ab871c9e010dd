#ifndef TARNDBMGR_DBPOOLTRACE_H
#define TARNDBMGR_DBPOOLTRACE_H

#include <tarndbmgr/TraceClient.h>

// Every line of the library is written under this module number.
static const int TRACE_MODULE_ID = 61;

// One guarded trace statement: nothing is formatted unless the level is wanted.
#define DBPOOL_TRACE(level, ...)                                                              \
    do {                                                                                      \
        Tarncommon::_ETraceLevel tarnTraceLevel_ = static_cast<Tarncommon::_ETraceLevel>(level); \
        if (Tarncommon::TraceClient::Instance()->checkValid(tarnTraceLevel_, TRACE_MODULE_ID)) { \
            ACE_Message_Block* tarnTraceBody_ = Tarncommon::TraceClient::Instance()->setBody(__VA_ARGS__); \
            Tarncommon::TraceClient::Instance()->trace(tarnTraceLevel_, 61, tarnTraceBody_);  \
        }                                                                                     \
    } while (0)

#endif
