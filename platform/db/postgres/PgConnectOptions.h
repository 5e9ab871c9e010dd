#ifndef TARNDBMGR_PLATFORM_PGCONNECTOPTIONS_H
#define TARNDBMGR_PLATFORM_PGCONNECTOPTIONS_H

#include "tarndbmgr/SADriver.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace pgbackend {

// The keyword and value arrays for PQconnectdbParams, built from a data source's
// settings. Every value travels as a keyword of its own, so no value (a database
// name, a user) can smuggle in further options. Later keywords win in libpq, so
// the order is: server (a host list or a postgres:// URI), dbExtra, then the
// data source's own database (only when neither of them names one: the pool's
// name stands for the database only then), user and password, time-out and encoding. The
// defaults (a connect time-out, TCP keepalives) are added only where neither the
// server URI nor dbExtra names them; an explicit "TIMEOUT" wins over both.
//
// The password is not copied: the arrays point at params' buffer, which must
// outlive this object. A password given in a URI or in dbExtra is wiped with it.
class PgConnectOptions {
public:
    // Throws SAException (SA_Err_Connection) when the server or dbExtra cannot be
    // parsed; its text never holds a password given there. SA_Err_Library ("postgres:
    // no database named") when nothing names a database.
    explicit PgConnectOptions(const SAConnectParams& params);
    ~PgConnectOptions();

    const char* const* keywords() const { return m_Keys.data(); }
    const char* const* values() const { return m_Values.data(); }
    // The value given for keyword, or null.
    const char* value(const char* keyword) const;

    PgConnectOptions(const PgConnectOptions&) = delete;
    PgConnectOptions& operator=(const PgConnectOptions&) = delete;

private:
    // The last value given so far for keyword, or null.
    const std::string* find(const char* keyword) const;
    void add(const char* keyword, const std::string& value);
    void addParsed(const std::string& conninfo, const char* what);
    void addServer(const std::string& server);

    // A deque never moves its elements, so a password read from a URI or dbExtra
    // is never left behind in a freed block before the destructor wipes it.
    std::deque<std::pair<std::string, std::string>> m_Settings;
    std::vector<const char*> m_Keys;
    std::vector<const char*> m_Values;
};

} // namespace pgbackend

#endif
