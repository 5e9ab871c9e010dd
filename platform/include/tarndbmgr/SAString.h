#ifndef TARNDBMGR_SASTRING_H
#define TARNDBMGR_SASTRING_H

#include "TarnExport.h"

#include <cstddef>
#include <string>

// An 8-bit character string with printf-style formatting and a writable buffer.
class TARN_PLATFORM_API SAString {
public:
    SAString() = default;
    SAString(const char* text);
    SAString(const char* text, std::size_t length);
    SAString(const std::string& text);
    SAString(const SAString&) = default;
    SAString(SAString&&) noexcept = default;
    SAString& operator=(const SAString&) = default;
    SAString& operator=(SAString&&) noexcept = default;
    SAString& operator=(const char* text);
    ~SAString() = default;

    operator const char*() const { return m_s.c_str(); }
    const char* GetString() const { return m_s.c_str(); }
    std::size_t GetLength() const { return m_s.size(); }
    bool IsEmpty() const { return m_s.empty(); }
    const std::string& str() const { return m_s; }

    // Replaces the content with the formatted text.
    void Format(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // A writable buffer of at least minLength characters (plus a terminator),
    // holding the current content. If the buffer has to grow, the old storage is
    // wiped before it is freed, so a secret held here leaves no copy behind.
    char* GetBuffer(int minLength);
    // Ends a GetBuffer: the length becomes newLength, or the text up to the first
    // zero byte when newLength is negative.
    void ReleaseBuffer(int newLength = -1);

    SAString& operator+=(const SAString& other);
    friend bool operator==(const SAString& a, const SAString& b) { return a.m_s == b.m_s; }
    friend bool operator!=(const SAString& a, const SAString& b) { return a.m_s != b.m_s; }

private:
    std::string m_s;
};

#endif
