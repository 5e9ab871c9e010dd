#ifndef TARNDBMGR_SAPOOLEDCONNECTION_H
#define TARNDBMGR_SAPOOLEDCONNECTION_H

#include "SAConnection.h"
#include "SARefCount.h"
#include "TarnExport.h"

// A counted reference to one connection of a data source, held and passed by value.
// Copies share the connection; the last one to go closes it. May be empty.
class TARN_PLATFORM_API SAPooledConnection {
public:
    explicit SAPooledConnection(SARefCount* ref = nullptr) noexcept : m_pRef(ref)
    {
        if (m_pRef)
            m_pRef->addRef();
    }
    SAPooledConnection(const SAPooledConnection& other) noexcept : m_pRef(other.m_pRef)
    {
        if (m_pRef)
            m_pRef->addRef();
    }
    SAPooledConnection(SAPooledConnection&& other) noexcept : m_pRef(other.m_pRef) { other.m_pRef = nullptr; }
    SAPooledConnection& operator=(const SAPooledConnection& other) noexcept
    {
        SAPooledConnection copy(other);
        swap(copy);
        return *this;
    }
    SAPooledConnection& operator=(SAPooledConnection&& other) noexcept
    {
        SAPooledConnection moved(static_cast<SAPooledConnection&&>(other));
        swap(moved);
        return *this;
    }
    ~SAPooledConnection()
    {
        if (m_pRef)
            m_pRef->releaseRef();
    }

    SAConnection* ptr() const noexcept { return static_cast<SAConnection*>(m_pRef); }
    SAConnection* operator->() const noexcept { return ptr(); }
    operator SAConnection*() const noexcept { return ptr(); }
    void swap(SAPooledConnection& other) noexcept
    {
        SARefCount* t = m_pRef;
        m_pRef = other.m_pRef;
        other.m_pRef = t;
    }

private:
    SARefCount* m_pRef;
};

#endif
