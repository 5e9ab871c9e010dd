#include "LastFailure.h"

#include <cstdarg>
#include <cstdio>

namespace LastFailure {

__thread int t_Code __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// Apart from the code: it has a destructor, so reaching it may cost a guard,
// which only failures and lastError pay.
std::string& text()
{
    static thread_local std::string s_Text;
    return s_Text;
}

} // namespace

void note(TarnPoolErrorCode code, const std::string& why)
{
    try {
        text() = why;
    } catch (...) {
        // Out of memory: the code alone still tells why.
        text().clear();
    }
    t_Code = static_cast<int>(code);
}

void notef(TarnPoolErrorCode code, const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    note(code, buffer);
}

TarnPoolFailure current()
{
    TarnPoolFailure failure;
    if (t_Code != 0) {
        failure.code = static_cast<TarnPoolErrorCode>(t_Code);
        failure.text = text();
    }
    return failure;
}

} // namespace LastFailure

const char* TarnPoolErrorCodeName(TarnPoolErrorCode code)
{
    switch (code) {
    case TarnPoolErrorCode::None: return "None";
    case TarnPoolErrorCode::ServerError: return "ServerError";
    case TarnPoolErrorCode::NoCredentials: return "NoCredentials";
    case TarnPoolErrorCode::LoginRefused: return "LoginRefused";
    case TarnPoolErrorCode::UnknownType: return "UnknownType";
    case TarnPoolErrorCode::BadCounts: return "BadCounts";
    case TarnPoolErrorCode::NoSuchPool: return "NoSuchPool";
    case TarnPoolErrorCode::TimedOut: return "TimedOut";
    case TarnPoolErrorCode::Closing: return "Closing";
    case TarnPoolErrorCode::NoSlots: return "NoSlots";
    case TarnPoolErrorCode::NameInUse: return "NameInUse";
    case TarnPoolErrorCode::NoDatabase: return "NoDatabase";
    case TarnPoolErrorCode::DatabaseError: return "DatabaseError";
    case TarnPoolErrorCode::Other: return "Other";
    }
    return "Other";
}

TarnPoolError::TarnPoolError(const TarnPoolFailure& failure)
    : std::runtime_error(failure.text.empty() ? std::string(TarnPoolErrorCodeName(failure.code)) : failure.text),
      m_Code(failure.code)
{
}

TarnPoolError::~TarnPoolError() = default;
