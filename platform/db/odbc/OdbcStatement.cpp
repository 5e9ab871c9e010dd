/*
 * Runs one SQL text at a time on an ODBC statement handle and hands out its rows as text. execute
 * clears the previous run, sends the text directly or prepares and binds it, then keeps either the
 * column names or the row count. Names in m_Names are what marks a result set. fetchNext copies a
 * whole row into m_Row, and fieldValue reads from there without asking the driver. The link shared
 * with the connection chooses narrow or wide calls and tells whether the handle still exists; fail
 * may mark that link as lost.
 */
#include "OdbcStatement.h"

#include "OdbcDiagnostics.h"

#include "tarndbmgr/SAException.h"

#include "OdbcApi.h"

#include <algorithm>

namespace {

// Bytes asked for per SQLGetData call; longer values take several calls.
const SQLLEN kChunkBytes = 4096;
// First size of a column name's buffer, in characters and with the terminator; columnName enlarges
// it for longer names.
const SQLSMALLINT kNameChars = 256;

// ColumnSize for a character parameter: drivers reject 0.
SQLULEN charColumnSize(std::size_t units) { return units == 0 ? 1 : static_cast<SQLULEN>(units); }

} // namespace

// Takes ownership of stmt, which must belong to link's connection.
OdbcStatement::OdbcStatement(std::shared_ptr<OdbcLink> link, SQLHSTMT stmt) : m_pLink(std::move(link)), m_Stmt(stmt)
{
}

OdbcStatement::~OdbcStatement()
{
    // Once the connection has closed, SQLDisconnect has freed this handle too.
    if (m_pLink->open)
        SQLFreeHandle(SQL_HANDLE_STMT, m_Stmt);
}

// Goes before driver calls on m_Stmt: after a disconnect the handle no longer exists and must not
// be passed on.
void OdbcStatement::requireOpen(const char* operation) const
{
    if (!m_pLink->open)
        throw SAException(SA_Err_Connection, 0, -1,
                          SAString(std::string("odbc: ") + operation + ": the connection is closed"));
}

void OdbcStatement::reset()
{
    // SQL_CLOSE does nothing when no cursor is open, so the first execute can come through here as
    // well.
    SQLFreeStmt(m_Stmt, SQL_CLOSE);
    // Unbinds before the value vectors are cleared below; otherwise the driver would still hold
    // pointers into freed buffers.
    SQLFreeStmt(m_Stmt, SQL_RESET_PARAMS);
    m_Names.clear();
    m_Row.clear();
    m_HasRow = false;
    m_RowsAffected = -1;
    m_NarrowValues.clear();
    m_WideValues.clear();
    m_Indicators.clear();
}

void OdbcStatement::execute(const std::string& sql, const SAValueList& params)
{
    requireOpen("execute");
    reset();

    OdbcText::WideString wideSql;
    if (m_pLink->wide)
        wideSql = OdbcText::toWide(sql);
    SQLCHAR* narrowSql = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str()));

    SQLRETURN rc;
    if (params.empty()) {
        rc = m_pLink->wide ? SQLExecDirectW(m_Stmt, &wideSql[0], SQL_NTS) : SQLExecDirect(m_Stmt, narrowSql, SQL_NTS);
    } else {
        rc = m_pLink->wide ? SQLPrepareW(m_Stmt, &wideSql[0], SQL_NTS) : SQLPrepare(m_Stmt, narrowSql, SQL_NTS);
        if (!SQL_SUCCEEDED(rc))
            fail("prepare");
        // Must follow the prepare: bind asks SQLNumParams, which needs a prepared statement.
        bind(params);
        rc = SQLExecute(m_Stmt);
    }
    if (rc == SQL_NO_DATA) {
        // ODBC 3 says so for a searched UPDATE or DELETE that touched no row.
        m_RowsAffected = 0;
        return;
    }
    if (!SQL_SUCCEEDED(rc))
        fail("execute");

    SQLSMALLINT columns = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(m_Stmt, &columns)))
        fail("reading the result");
    if (columns > 0) {
        m_Names.reserve(static_cast<std::size_t>(columns));
        // ODBC counts columns from 1, while m_Names, m_Row and the callers' indexes count from 0.
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c)
            m_Names.push_back(columnName(c));
        return;
    }
    // If the driver cannot tell the count, it stays -1; the statement has already run, so this is
    // no reason to throw.
    SQLLEN count = -1;
    if (SQL_SUCCEEDED(SQLRowCount(m_Stmt, &count)))
        m_RowsAffected = static_cast<long>(count);
}

void OdbcStatement::bind(const SAValueList& params)
{
    SQLSMALLINT expected = 0;
    // Drivers that cannot count their markers leave the check to the server.
    if (SQL_SUCCEEDED(SQLNumParams(m_Stmt, &expected)) && expected != static_cast<SQLSMALLINT>(params.size()))
        throw SAException(SA_Err_Library, 0, -1,
                          SAString("SACommand: the statement has " + std::to_string(expected) + " parameters, " +
                                   std::to_string(params.size()) + " were bound"));

    // Sized before binding: the driver keeps pointers into these until SQLExecute.
    m_Indicators.assign(params.size(), 0);
    // One slot for each parameter, used or not, keeps index i the same in all the vectors. Growing
    // them inside the loop could move strings that are already bound.
    m_NarrowValues.assign(params.size(), std::string());
    if (m_pLink->wide)
        m_WideValues.assign(params.size(), OdbcText::WideString());

    for (std::size_t i = 0; i < params.size(); ++i) {
        const SAValue& v = params[i];
        SQLUSMALLINT number = static_cast<SQLUSMALLINT>(i + 1);
        // The address of this element is what gets bound. The driver reads the length, or
        // SQL_NULL_DATA, through it during SQLExecute.
        SQLLEN& indicator = m_Indicators[i];
        SQLRETURN rc;
        // A NULL has no data, only its indicator; the column size is still 1 because 0 is
        // rejected.
        if (v.kind == SAValue::Null) {
            indicator = SQL_NULL_DATA;
            rc = SQLBindParameter(m_Stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                  &indicator);
        } else if (v.kind == SAValue::Text && m_pLink->wide) {
            OdbcText::WideString& w = m_WideValues[i];
            w = OdbcText::toWide(v.text);
            // The indicator counts bytes, the column size counts UTF-16 units: "abc" gives 6 and
            // 3.
            indicator = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
            rc = SQLBindParameter(m_Stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, charColumnSize(w.size()),
                                  0, &w[0], indicator, &indicator);
        } else {
            // Numbers take this branch on the wide path too. They travel as characters, and the
            // driver converts them to the SQL type named below.
            std::string& s = m_NarrowValues[i];
            s = v.text;
            indicator = static_cast<SQLLEN>(s.size());
            SQLSMALLINT sqlType = SQL_VARCHAR;
            SQLULEN size = charColumnSize(s.size());
            // Sizes are the decimal digits of the type: 19 for a BIGINT such as
            // 9223372036854775807, 15 for a DOUBLE.
            if (v.kind == SAValue::Long) {
                sqlType = SQL_BIGINT;
                size = 19;
            } else if (v.kind == SAValue::Double) {
                sqlType = SQL_DOUBLE;
                size = 15;
            }
            rc = SQLBindParameter(m_Stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, size, 0, &s[0], indicator,
                                  &indicator);
        }
        if (!SQL_SUCCEEDED(rc))
            fail("binding a parameter");
    }
}

std::string OdbcStatement::columnName(SQLUSMALLINT column)
{
    SQLSMALLINT length = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    if (m_pLink->wide) {
        OdbcText::WideString name(kNameChars, 0);
        // A name of 300 characters does not fit into the first 256, so the buffer becomes 301 and
        // the column is described again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!SQL_SUCCEEDED(SQLDescribeColW(m_Stmt, column, &name[0], static_cast<SQLSMALLINT>(name.size()), &length,
                                               &type, &size, &digits, &nullable)))
                fail("describing a column");
            if (length < static_cast<SQLSMALLINT>(name.size()))
                return OdbcText::toUtf8(name.data(), static_cast<std::size_t>(length));
            name.assign(static_cast<std::size_t>(length) + 1, 0);
        }
        return OdbcText::toUtf8(name.data(), name.size() - 1);
    }
    std::string name(kNameChars, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!SQL_SUCCEEDED(SQLDescribeCol(m_Stmt, column, reinterpret_cast<SQLCHAR*>(&name[0]),
                                          static_cast<SQLSMALLINT>(name.size()), &length, &type, &size, &digits,
                                          &nullable)))
            fail("describing a column");
        if (length < static_cast<SQLSMALLINT>(name.size())) {
            name.resize(static_cast<std::size_t>(length));
            return name;
        }
        name.assign(static_cast<std::size_t>(length) + 1, '\0');
    }
    name.resize(name.size() - 1);
    return name;
}

std::string OdbcStatement::fieldName(int index) const
{
    // An index outside the result gives an empty name, not an exception.
    if (index < 0 || static_cast<std::size_t>(index) >= m_Names.size())
        return std::string();
    return m_Names[static_cast<std::size_t>(index)];
}

bool OdbcStatement::fetchNext()
{
    // Comes before requireOpen, so a statement without a result set answers false even after its
    // connection has closed.
    if (m_Names.empty())
        return false;
    requireOpen("fetch");
    // Drops the old row before fetching, and m_HasRow turns true only when each cell is in. After
    // the last row or an exception, fieldValue therefore finds no row instead of a stale or
    // partial one.
    m_HasRow = false;
    m_Row.clear();
    SQLRETURN rc = SQLFetch(m_Stmt);
    if (rc == SQL_NO_DATA)
        return false;
    if (!SQL_SUCCEEDED(rc))
        fail("fetch");
    m_Row.reserve(m_Names.size());
    // SQLGetData wants the columns in ascending order in most drivers.
    for (std::size_t c = 0; c < m_Names.size(); ++c)
        m_Row.push_back(readCell(static_cast<SQLUSMALLINT>(c + 1)));
    m_HasRow = true;
    return true;
}

// Reads one value of the current row to its end. Each SQLGetData call goes on where the last one
// stopped.
OdbcStatement::Cell OdbcStatement::readCell(SQLUSMALLINT column)
{
    Cell cell;
    const bool wide = m_pLink->wide;
    const SQLSMALLINT target = wide ? SQL_C_WCHAR : SQL_C_CHAR;
    const SQLLEN unit = wide ? static_cast<SQLLEN>(sizeof(SQLWCHAR)) : 1;
    // SQLWCHAR units hold either kind of data; char may alias them.
    std::vector<SQLWCHAR> chunk(static_cast<std::size_t>(kChunkBytes) / sizeof(SQLWCHAR));
    char* narrowChunk = reinterpret_cast<char*>(chunk.data());
    OdbcText::WideString wideValue;

    // On the narrow path a value of 10000 bytes takes three rounds: the indicator says 10000, then
    // 5905, then 1810, and the parts added are 4095, 4095 and 1810 bytes.
    for (bool first = true;; first = false) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(m_Stmt, column, target, chunk.data(), kChunkBytes, &indicator);
        if (rc == SQL_NO_DATA)
            break; // every part has been read
        if (!SQL_SUCCEEDED(rc))
            fail("reading a value");
        // NULL is told by the first call; the cell is returned as it was made, with isNull true.
        if (indicator == SQL_NULL_DATA) {
            if (first)
                return cell;
            break;
        }
        // What one call can hold: the buffer less its terminator.
        const SQLLEN room = kChunkBytes - unit;
        // The indicator gives the bytes that were left before this call. With SQL_NO_TOTAL the
        // driver does not know, so reading goes on until a later call reports a fitting length or
        // SQL_NO_DATA.
        const bool complete = indicator != SQL_NO_TOTAL && indicator <= room;
        if (complete) {
            if (wide)
                wideValue.append(chunk.data(), static_cast<std::size_t>(std::max<SQLLEN>(indicator, 0) / unit));
            else
                cell.text.append(narrowChunk, static_cast<std::size_t>(std::max<SQLLEN>(indicator, 0)));
            break;
        }
        // A truncated part ends at its terminator, which a driver may put early
        // rather than split a character.
        const std::size_t units = static_cast<std::size_t>(room / unit);
        if (wide)
            wideValue.append(chunk.data(), std::find(chunk.data(), chunk.data() + units, SQLWCHAR(0)) - chunk.data());
        else
            cell.text.append(narrowChunk, std::find(narrowChunk, narrowChunk + units, '\0') - narrowChunk);
    }
    // An empty string gets here too, and so stays distinct from NULL.
    cell.isNull = false;
    // Converted only after the parts are joined, so that a surrogate pair split between two chunks
    // still becomes one character.
    if (wide)
        cell.text = OdbcText::toUtf8(wideValue.data(), wideValue.size());
    return cell;
}

// False means no row, an index out of range or a NULL; out is left untouched in each case.
bool OdbcStatement::fieldValue(int index, std::string& out) const
{
    if (!m_HasRow || index < 0 || static_cast<std::size_t>(index) >= m_Row.size())
        return false;
    const Cell& cell = m_Row[static_cast<std::size_t>(index)];
    if (cell.isNull)
        return false;
    out = cell.text;
    return true;
}

// Asks the statement handle, where errors of its own calls are recorded. When classify finds the
// connection gone, it sets lost on the shared link, and the connection's isAlive is false from
// then on.
void OdbcStatement::fail(const char* operation)
{
    std::vector<OdbcDiagnostics::Record> records = OdbcDiagnostics::read(SQL_HANDLE_STMT, m_Stmt, m_pLink->wide);
    throw OdbcDiagnostics::toException(records, m_pLink->classify(records),
                                       std::string("odbc: ") + operation + " failed without diagnostics");
}
