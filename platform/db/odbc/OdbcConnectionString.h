#ifndef TARNDBMGR_PLATFORM_ODBCCONNECTIONSTRING_H
#define TARNDBMGR_PLATFORM_ODBCCONNECTIONSTRING_H

#include "tarndbmgr/SADriver.h"

#include <string>

// The SQLDriverConnect string of one connection:
//   server   a data source name (DSN=server), or a whole connection string when
//            it contains '='
//   database Database=, except for Oracle, whose driver has no such keyword (the
//            service is DBQ= in the server string)
//   user     UID=, password PWD=
//   extra    further "key=value;..." attributes, appended as they stand
// A value that holds ';', '{' or '}', or begins or ends with a blank, is written in
// braces with '}' doubled, so that it cannot end its attribute or add another.
// Other values stay bare: psqlODBC and the SQLite driver keep braces around
// UID and Database as part of the value.
//
// The text holds the password: it is built in one buffer sized up front and wiped
// when this object goes. Never copy it into a message.
class OdbcConnectionString {
public:
    explicit OdbcConnectionString(const SAConnectParams& params);
    ~OdbcConnectionString();

    const std::string& text() const { return m_Text; }

    OdbcConnectionString(const OdbcConnectionString&) = delete;
    OdbcConnectionString& operator=(const OdbcConnectionString&) = delete;

private:
    void appendAttribute(const char* key, const std::string& value);

    std::string m_Text;
};

#endif
