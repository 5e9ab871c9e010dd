#include "PgStatement.h"

#include "PgConnection.h"

#include "tarndbmgr/SAException.h"

#include <cstdlib>

namespace pgbackend {

void PgStatement::execute(const std::string& sql, const SAValueList& params)
{
    m_Result.reset();
    m_Row = -1;
    m_Result = m_Conn.execute(sql, params);
}

bool PgStatement::hasResultSet() const
{
    return m_Result && PQresultStatus(m_Result.get()) == PGRES_TUPLES_OK;
}

int PgStatement::fieldCount() const { return hasResultSet() ? PQnfields(m_Result.get()) : 0; }

std::string PgStatement::fieldName(int index) const
{
    const char* name = hasResultSet() ? PQfname(m_Result.get(), index) : nullptr;
    return name ? name : "";
}

bool PgStatement::fetchNext()
{
    if (!hasResultSet() || m_Row + 1 >= PQntuples(m_Result.get())) {
        if (hasResultSet())
            m_Row = PQntuples(m_Result.get());
        return false;
    }
    ++m_Row;
    return true;
}

bool PgStatement::fieldValue(int index, std::string& out) const
{
    if (!hasResultSet() || m_Row < 0 || m_Row >= PQntuples(m_Result.get()) || index < 0 ||
        index >= PQnfields(m_Result.get()) || PQgetisnull(m_Result.get(), m_Row, index))
        return false;
    out.assign(PQgetvalue(m_Result.get(), m_Row, index),
               static_cast<std::size_t>(PQgetlength(m_Result.get(), m_Row, index)));
    return true;
}

long PgStatement::rowsAffected() const
{
    const char* n = m_Result ? PQcmdTuples(m_Result.get()) : nullptr;
    return n && *n ? std::atol(n) : -1;
}

} // namespace pgbackend
