/*
 * Holds a text value and overwrites its characters before assignment, clear or destruction drops
 * them, since clearing a string alone leaves the bytes in memory.
 */
#include "tarndbmgr/SASecret.h"

#include "tarndbmgr/TarnCompat.h"

SASecret::SASecret(const char* value) : m_Value(value ? value : "") {}

SASecret::SASecret(const SASecret& other) : m_Value(other.m_Value) {}

SASecret& SASecret::operator=(const SASecret& other)
{
    if (this != &other) {
        clear();
        m_Value = other.m_Value;
    }
    return *this;
}

SASecret::~SASecret() { clear(); }

void SASecret::clear()
{
    if (!m_Value.empty())
        TarnCompat::secureFill(&m_Value[0], m_Value.size());
    m_Value.clear();
}
