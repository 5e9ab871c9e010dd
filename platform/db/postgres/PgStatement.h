#ifndef TARNDBMGR_PLATFORM_PGSTATEMENT_H
#define TARNDBMGR_PLATFORM_PGSTATEMENT_H

#include "PgErrors.h"

#include "tarndbmgr/SADriver.h"

#include <libpq-fe.h>

namespace pgbackend {

class PgConnection;

// One statement on a connection. The whole result is held in memory; fetchNext
// walks its rows. A text without parameters may hold several statements (the
// last one's result is kept); a text with parameters is one statement whose `?`
// marks are sent, as text, in $n form.
class PgStatement : public SABackendStatement {
public:
    explicit PgStatement(PgConnection& conn) : m_Conn(conn) {}

    void execute(const std::string& sql, const SAValueList& params) override;
    bool hasResultSet() const override;
    int fieldCount() const override;
    std::string fieldName(int index) const override;
    bool fetchNext() override;
    bool fieldValue(int index, std::string& out) const override;
    long rowsAffected() const override;

private:
    PgConnection& m_Conn;
    Result m_Result;
    int m_Row = -1;
};

} // namespace pgbackend

#endif
