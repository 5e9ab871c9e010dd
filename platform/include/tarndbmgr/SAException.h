#ifndef TARNDBMGR_SAEXCEPTION_H
#define TARNDBMGR_SAEXCEPTION_H

#include "SADefs.h"
#include "SAString.h"
#include "TarnExport.h"

#include <exception>
#include <memory>
#include <vector>

// Every failure of the database access layer. ErrText carries the server's own
// message where there is one, never a password. Further diagnostics of the same
// failure travel as nested exceptions.
class TARN_PLATFORM_API SAException : public std::exception {
public:
    SAException(SAErrorClass_t errClass, int nativeCode, int serialPos, const SAString& text,
                const SAString& sqlState = SAString());
    SAException(const SAException& other);
    SAException& operator=(const SAException& other);
    ~SAException() override;

    SAErrorClass_t ErrClass() const { return m_Class; }
    int ErrNativeCode() const { return m_NativeCode; }
    SAString ErrText() const { return m_Text; }
    // Five-character SQLSTATE where the backend gives one, else empty.
    SAString ErrSQLState() const { return m_SQLState; }
    // The position (row, or statement) at which the error happened; -1 when none.
    int* GetSerialPos() const { return &m_SerialPos; }

    int GetSubExceptionCount() const { return static_cast<int>(m_SubPtrs.size()); }
    // Array of GetSubExceptionCount() pointers, owned by this exception.
    SAException** GetSubExceptionSet() const;
    void AddSubException(const SAException& sub);

    const char* what() const noexcept override { return m_Text.GetString(); }

    // Throws an SAException of class SA_Err_User with code as its native code and
    // the printf-formatted text.
    [[noreturn]] static void throwUserException(int code, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    SAErrorClass_t m_Class;
    int m_NativeCode;
    mutable int m_SerialPos;
    SAString m_Text;
    SAString m_SQLState;
    std::vector<std::unique_ptr<SAException>> m_Subs;
    mutable std::vector<SAException*> m_SubPtrs;
};

#endif
