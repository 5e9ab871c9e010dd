#ifndef TARNDBMGR_SAVALUE_H
#define TARNDBMGR_SAVALUE_H

#include <cstddef>
#include <string>
#include <vector>

// A parameter value as it travels to a backend: its kind, and its text.
struct SAValue {
    enum Kind { Null, Text, Long, Double };
    Kind kind = Null;
    std::string text;
};

// The parameters of one statement, read where their owner keeps them: values
// stride bytes apart from first (inside larger objects, or an array of values).
class SAValueList {
public:
    class const_iterator {
    public:
        const_iterator(const char* at, std::size_t stride) : m_At(at), m_Stride(stride) {}
        const SAValue& operator*() const { return *reinterpret_cast<const SAValue*>(m_At); }
        const_iterator& operator++()
        {
            m_At += m_Stride;
            return *this;
        }
        bool operator!=(const const_iterator& other) const { return m_At != other.m_At; }

    private:
        const char* m_At;
        std::size_t m_Stride;
    };

    SAValueList() = default;
    SAValueList(const SAValue* first, std::size_t count, std::size_t stride)
        : m_First(reinterpret_cast<const char*>(first)), m_Count(count), m_Stride(stride)
    {
    }
    // NOLINTNEXTLINE(google-explicit-constructor): a vector is a list of values as it stands.
    SAValueList(const std::vector<SAValue>& values)
        : SAValueList(values.data(), values.size(), sizeof(SAValue))
    {
    }

    std::size_t size() const { return m_Count; }
    bool empty() const { return m_Count == 0; }
    const SAValue& operator[](std::size_t i) const
    {
        return *reinterpret_cast<const SAValue*>(m_First + i * m_Stride);
    }
    const_iterator begin() const { return const_iterator(m_First, m_Stride); }
    const_iterator end() const { return const_iterator(m_First + m_Count * m_Stride, m_Stride); }

private:
    const char* m_First = nullptr;
    std::size_t m_Count = 0;
    std::size_t m_Stride = sizeof(SAValue);
};

#endif
