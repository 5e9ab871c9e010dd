#include "PgStatement.h"

#include "PgParamMarks.h"

#include "tarndbmgr/SAException.h"

#include <cstdlib>

namespace pgbackend {

void PgStatement::execute(const std::string& sql, const std::vector<SAValue>& params)
{
    m_Result.reset();
    m_Row = -1;

    int marks = 0;
    const std::string text = numberParamMarks(sql, marks);
    if (marks != static_cast<int>(params.size()))
        throw SAException(SA_Err_Library, 0, -1,
                          SAString(("SACommand: the statement has " + std::to_string(marks) +
                                    " parameters, " + std::to_string(params.size()) + " were bound")
                                       .c_str()));

    if (params.empty()) {
        m_Result.reset(PQexec(m_pConn, sql.c_str()));
    } else {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const SAValue& v : params)
            values.push_back(v.kind == SAValue::Null ? nullptr : v.text.c_str());
        // Type 0 everywhere: the server infers each type from where the mark stands.
        m_Result.reset(PQexecParams(m_pConn, text.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
    }

    const ExecStatusType status = m_Result ? PQresultStatus(m_Result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
        refuseCopy();
    if (!succeeded(m_Result.get())) {
        Result failed = std::move(m_Result);
        throwStatementError(m_pConn, failed.get());
    }
}

void PgStatement::refuseCopy()
{
    m_Result.reset();
    PQputCopyEnd(m_pConn, "COPY is not supported here");
    char* buf = nullptr;
    while (PQgetCopyData(m_pConn, &buf, 0) > 0)
        PQfreemem(buf);
    while (PGresult* r = PQgetResult(m_pConn))
        PQclear(r);
    throw SAException(SA_Err_Library, 0, -1, SAString("SACommand: COPY is not supported"));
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
