/*
 * Wraps std::string with null-tolerant construction, printf-style formatting and a writable
 * buffer. A caller writes through GetBuffer and then calls ReleaseBuffer to set the real length.
 */
#include "tarndbmgr/SAString.h"

#include "tarndbmgr/TarnCompat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

SAString::SAString(const char* text) : m_s(text ? text : "") {}

SAString::SAString(const char* text, std::size_t length) : m_s(text ? text : "", text ? length : 0) {}

SAString::SAString(const std::string& text) : m_s(text) {}

SAString& SAString::operator=(const char* text)
{
    m_s.assign(text ? text : "");
    return *this;
}

void SAString::Format(const char* format, ...)
{
    char local[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(local, sizeof local, format ? format : "", args);
    va_end(args);
    if (n < 0) {
        m_s.clear();
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof local) {
        m_s.assign(local, static_cast<std::size_t>(n));
        return;
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    // The first pass used up the arguments, so they are started again for the exact-size buffer.
    // Formatting into out first lets an argument point into this string's old text.
    va_start(args, format);
    std::vsnprintf(&out[0], out.size() + 1, format, args);
    va_end(args);
    m_s.swap(out);
}

char* SAString::GetBuffer(int minLength)
{
    std::size_t want = minLength > 0 ? static_cast<std::size_t>(minLength) : 0;
    if (want > m_s.size()) {
        // Grow into fresh storage ourselves so the old copy can be wiped first.
        std::string grown(want, '\0');
        std::memcpy(&grown[0], m_s.data(), m_s.size());
        if (!m_s.empty())
            TarnCompat::secureFill(&m_s[0], m_s.size());
        // The new storage is padded with NULs and counts as content until ReleaseBuffer cuts it.
        m_s.swap(grown);
    }
    return &m_s[0];
}

void SAString::ReleaseBuffer(int newLength)
{
    // A negative length means up to the first NUL: after GetBuffer(10) and writing "abc", -1
    // leaves 3 characters. A length beyond the current size changes nothing.
    std::size_t len = newLength < 0 ? std::strlen(m_s.c_str()) : static_cast<std::size_t>(newLength);
    if (len < m_s.size())
        m_s.resize(len);
}

SAString& SAString::operator+=(const SAString& other)
{
    m_s += other.m_s;
    return *this;
}
