/*
 * Carries a database error with its codes, text and SQL state, plus a list of nested errors that
 * it owns. Copies are deep: each exception has its own nested objects and a parallel array of raw
 * pointers to them, which GetSubExceptionSet exposes.
 */
#include "tarndbmgr/SAException.h"

#include <cstdarg>
#include <cstdio>
#include <string>

SAException::SAException(SAErrorClass_t errClass, int nativeCode, int serialPos, const SAString& text,
                         const SAString& sqlState)
    : m_Class(errClass), m_NativeCode(nativeCode), m_SerialPos(serialPos), m_Text(text), m_SQLState(sqlState)
{
}

SAException::SAException(const SAException& other)
    : std::exception(other), m_Class(other.m_Class), m_NativeCode(other.m_NativeCode),
      m_SerialPos(other.m_SerialPos), m_Text(other.m_Text), m_SQLState(other.m_SQLState)
{
    // Goes through AddSubException so that the pointer array refers to this object's own copies,
    // not to those of other.
    for (const auto& sub : other.m_Subs)
        AddSubException(*sub);
}

SAException& SAException::operator=(const SAException& other)
{
    if (this != &other) {
        // Copied in full before anything changes, so an exception can be assigned from one of its
        // own nested ones; the old list dies with copy.
        SAException copy(other);
        m_Class = copy.m_Class;
        m_NativeCode = copy.m_NativeCode;
        m_SerialPos = copy.m_SerialPos;
        m_Text = copy.m_Text;
        m_SQLState = copy.m_SQLState;
        m_Subs.swap(copy.m_Subs);
        m_SubPtrs.swap(copy.m_SubPtrs);
    }
    return *this;
}

SAException::~SAException() = default;

SAException** SAException::GetSubExceptionSet() const
{
    return m_SubPtrs.empty() ? nullptr : m_SubPtrs.data();
}

void SAException::AddSubException(const SAException& sub)
{
    m_Subs.push_back(std::make_unique<SAException>(sub));
    m_SubPtrs.push_back(m_Subs.back().get());
}

void SAException::throwUserException(int code, const char* format, ...)
{
    char local[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(local, sizeof local, format ? format : "", args);
    va_end(args);
    std::string text;
    if (n > 0 && static_cast<size_t>(n) < sizeof local) {
        text.assign(local, static_cast<size_t>(n));
    } else if (n > 0) {
        text.resize(static_cast<size_t>(n));
        va_start(args, format);
        // The first pass used up args, hence the second va_start. The size includes the
        // terminator: 511 characters still fit local, 512 come here.
        std::vsnprintf(&text[0], text.size() + 1, format, args);
        va_end(args);
    }
    throw SAException(SA_Err_User, code, -1, SAString(text));
}
