#include "LastFailure.h"

#include <TarnThreadEnd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace LastFailure {

__thread int t_Code __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// The text is the value of a thread-end slot, made at the thread's first failure
// and deleted as the thread ends. Not a thread_local std::string: with MinGW such
// a destructor runs while winpthreads holds its own lock and ends in a
// FreeLibrary, which waits for the loader lock; a Windows thread that ends at the
// same moment holds the loader lock and waits for winpthreads' lock (seen as a
// hang of a pool deletion whose borrowers had all failed).
void dropText(void* text) { std::unique_ptr<std::string> owned(static_cast<std::string*>(text)); }

TarnCompat::ThreadEndSlot& textSlot()
{
    static TarnCompat::ThreadEndSlot s_Slot(dropText);
    return s_Slot;
}

std::string* textIfAny() { return static_cast<std::string*>(textSlot().get()); }

// Throws bad_alloc when the thread has no text yet and none can be made.
std::string& text()
{
    if (std::string* held = textIfAny())
        return *held;
    auto made = std::make_unique<std::string>();
    textSlot().set(made.get());
    return *made.release();
}

} // namespace

void note(TarnPoolErrorCode code, const std::string& why)
{
    try {
        text() = why;
    } catch (...) {
        // Out of memory: the code alone still tells why.
        if (std::string* held = textIfAny())
            held->clear();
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
        if (const std::string* held = textIfAny())
            failure.text = *held;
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
