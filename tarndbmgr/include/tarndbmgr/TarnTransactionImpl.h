#ifndef TARNDBMGR_TARNTRANSACTIONIMPL_H
#define TARNDBMGR_TARNTRANSACTIONIMPL_H

#include <tarndbmgr/SAPooledConnection.h>
#include <tarndbmgr/TarnExport.h>

#include <string>

class TarnDBConnPoolMgrImpl;

// The data and work behind a transaction handle: one pooled connection, the index
// of the pool slot that holds it, and the database name of the pool that made it.
// It keeps no transaction state.
class TARNDBMGR_API TarnTransactionImpl {
public:
    explicit TarnTransactionImpl(SAPooledConnection conn);
    virtual ~TarnTransactionImpl();

    unsigned int getName() const { return m_Name; }
    void setName(const unsigned int& name) { m_Name = name; }
    std::string getDBName() const { return m_DBName; }
    void setDBName(const std::string& name) { m_DBName = name; }

    // Both throw SAException (code -1) when the handle has no connection.
    SAPooledConnection getConn();
    SAPooledConnection* getConnPtr();
    void setConn(SAPooledConnection conn) { m_Conn = conn; }
    // The connection, or null when the handle has none; never throws.
    SAConnection* peekConn() const { return m_Conn.ptr(); }

    // The name arguments are accepted for the interface's sake and not used.
    bool begin(const std::string& name);
    bool commit(const std::string& name);
    bool rollback(const std::string& name);
    bool setSavePoint(const std::string& name) const;

    TarnTransactionImpl(const TarnTransactionImpl&) = delete;
    TarnTransactionImpl& operator=(const TarnTransactionImpl&) = delete;

private:
    // The manager finds the pool of a returned handle by this name, read in place.
    friend class TarnDBConnPoolMgrImpl;

    void requireConn() const;

    unsigned int m_Name;
    std::string m_DBName;
    SAPooledConnection m_Conn;
};

#endif
