/*
 * Runs a command text with its parameters on the connection's backend and gives the rows back as
 * text fields. Parameters are gathered by position or with <<, Execute passes them to a backend
 * statement that it creates once and keeps, and FetchNext copies each row into the fields that
 * Field hands out. A caller therefore sets the text first, then the parameters, then calls Execute
 * and FetchNext before Field. What the backend's execute and fetchNext throw is shown to the
 * connection's noteFailure and passed on.
 */
#include "tarndbmgr/SACommand.h"

#include "tarndbmgr/SAConnection.h"
#include "tarndbmgr/SADriver.h"
#include "tarndbmgr/SAException.h"
#include "tarndbmgr/TarnCompat.h"
#include <TarnNoCase.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

const std::size_t kParamsAtOnce = 8;

[[noreturn]] void misuse(const std::string& text)
{
    throw SAException(SA_Err_Library, 0, -1, SAString(text));
}

} // namespace

void SAParam::setAsString(const SAString& value)
{
    m_Value.kind = SAValue::Text;
    m_Value.text = value.str();
}

void SAParam::setAsLong(long value)
{
    m_Value.kind = SAValue::Long;
    m_Value.text = std::to_string(value);
}

void SAParam::setAsDouble(double value)
{
    char buf[32];
    // 17 significant digits bring the same double back when the text is read again: 0.1 becomes
    // 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", value);
    m_Value.kind = SAValue::Double;
    m_Value.text = buf;
}

void SAParam::setAsNull()
{
    m_Value.kind = SAValue::Null;
    m_Value.text.clear();
}

long SAField::asLong() const
{
    if (m_IsNull)
        misuse("SAField::asLong: " + m_Name.str() + " is NULL");
    // strtol sets errno on overflow but does not clear it, so an older ERANGE would be taken for
    // its own.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(m_Value, &end, 10);
    if (end == m_Value.GetString() || *end != '\0' || errno == ERANGE) {
        // Numeric columns may come as text with a fraction ("3.0"); accept whole values.
        double d = std::strtod(m_Value, &end);
        // "3.0" stops strtol at the point and passes here as 3; "3.5" is refused, since 3.5
        // differs from 3. An empty text leaves end at the start.
        if (end == m_Value.GetString() || *end != '\0' || d != static_cast<double>(static_cast<long>(d)))
            misuse("SAField::asLong: " + m_Name.str() + " is not a whole number");
        v = static_cast<long>(d);
    }
    return v;
}

double SAField::asDouble() const
{
    if (m_IsNull)
        misuse("SAField::asDouble: " + m_Name.str() + " is NULL");
    char* end = nullptr;
    double v = std::strtod(m_Value, &end);
    // The whole text must be a number: "12abc" is refused rather than read as 12.
    if (end == m_Value.GetString() || *end != '\0')
        misuse("SAField::asDouble: " + m_Name.str() + " is not a number");
    return v;
}

SACommand::SACommand() : SACommand(nullptr) {}

SACommand::SACommand(SAConnection* conn, SAString text, SACommandType_t /*type*/)
    : m_pConn(conn), m_Text(std::move(text)), m_NextParam(1), m_HasRow(false)
{
}

SACommand::~SACommand() = default;

void SACommand::setConnection(SAConnection* conn)
{
    // The statement came from the old connection's backend and goes with its fields; the text and
    // the parameters stay for the next Execute.
    if (conn != m_pConn)
        Close();
    m_pConn = conn;
}

// Parameters and fields belong to the former text and go with it. The backend statement stays and
// gets the new text at the next Execute.
void SACommand::setCommandText(const SAString& text, SACommandType_t /*type*/)
{
    m_Text = text;
    m_Params.clear();
    m_NextParam = 1;
    m_Fields.clear();
    m_HasRow = false;
}

// A position past the end adds those before it too: Param(3) on an empty list makes three. Growing
// the list may move it, so a reference from an earlier call may not outlive a later one.
SAParam& SACommand::Param(int position)
{
    if (position < 1)
        misuse("SACommand::Param: positions start at 1");
    if (static_cast<std::size_t>(position) > m_Params.size()) {
        // Room for a few at once: binding one by one would grow the list at 1, 2 and 4.
        if (m_Params.capacity() < kParamsAtOnce)
            m_Params.reserve(kParamsAtOnce);
        m_Params.resize(static_cast<std::size_t>(position));
    }
    return m_Params[static_cast<std::size_t>(position) - 1];
}

SACommand& SACommand::operator<<(const SAString& value)
{
    // Each << fills the next position; Execute and setCommandText start again at 1.
    Param(m_NextParam++).setAsString(value);
    return *this;
}

SACommand& SACommand::operator<<(const char* value)
{
    if (value == nullptr)
        Param(m_NextParam++).setAsNull();
    else
        Param(m_NextParam++).setAsString(SAString(value));
    return *this;
}

SACommand& SACommand::operator<<(int value) { return *this << static_cast<long>(value); }

SACommand& SACommand::operator<<(long value)
{
    Param(m_NextParam++).setAsLong(value);
    return *this;
}

SACommand& SACommand::operator<<(double value)
{
    Param(m_NextParam++).setAsDouble(value);
    return *this;
}

SACommand& SACommand::operator<<(SANull)
{
    Param(m_NextParam++).setAsNull();
    return *this;
}

SABackendStatement& SACommand::statement(const char* operation) const
{
    // A statement exists from the first Execute until Close, which a change of connection also
    // calls.
    if (!m_pStatement)
        misuse(std::string("SACommand::") + operation + ": the command has not been executed");
    return *m_pStatement;
}

void SACommand::Execute()
{
    if (m_pConn == nullptr)
        misuse("SACommand::Execute: no connection");
    SABackendConnection* backend = m_pConn->backend();
    if (backend == nullptr)
        throw SAException(SA_Err_Connection, 0, -1, SAString("SACommand::Execute: not connected"));
    if (m_Text.IsEmpty())
        misuse("SACommand::Execute: empty command text");

    // The backend reads the values where they are: nothing is copied per run.
    const SAValueList values(m_Params.empty() ? nullptr : &m_Params.front().value(), m_Params.size(),
                             sizeof(SAParam));

    // Cleared before the run, so that a failing execute leaves neither old columns nor a current
    // row. The parameters stay: a second Execute sends them again, and a new << overwrites them
    // from position 1.
    m_Fields.clear();
    m_HasRow = false;
    m_NextParam = 1;
    if (!m_pStatement)
        m_pStatement = backend->createStatement();
    try {
        m_pStatement->execute(m_Text.str(), values);
    } catch (SAException& e) {
        m_pConn->noteFailure(e);
        throw;
    }

    if (m_pStatement->hasResultSet()) {
        // Only the names are known here; FetchNext fills in the values.
        int n = m_pStatement->fieldCount();
        m_Fields.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            m_Fields[static_cast<std::size_t>(i)].m_Name = SAString(m_pStatement->fieldName(i));
    }
}

bool SACommand::isResultSet() const { return m_pStatement && m_pStatement->hasResultSet(); }

bool SACommand::FetchNext()
{
    if (!isResultSet())
        return false;
    try {
        m_HasRow = m_pStatement->fetchNext();
    } catch (SAException& e) {
        if (m_pConn != nullptr)
            m_pConn->noteFailure(e);
        throw;
    }
    if (!m_HasRow)
        return false;
    std::string value;
    for (std::size_t i = 0; i < m_Fields.size(); ++i) {
        SAField& f = m_Fields[i];
        // fieldValue returns false for NULL. The buffer is shared by the columns and may still
        // hold the previous one's text, so it is not read then.
        f.m_IsNull = !m_pStatement->fieldValue(static_cast<int>(i), value);
        f.m_Value = f.m_IsNull ? SAString() : SAString(value);
    }
    return true;
}

int SACommand::FieldCount() const { return static_cast<int>(m_Fields.size()); }

// FetchNext refills these same objects, so a reference kept across it shows the new row's value.
SAField& SACommand::Field(int position)
{
    if (position < 1 || static_cast<std::size_t>(position) > m_Fields.size())
        misuse("SACommand::Field: no column " + std::to_string(position));
    if (!m_HasRow)
        misuse("SACommand::Field: no current row");
    return m_Fields[static_cast<std::size_t>(position) - 1];
}

SAField& SACommand::Field(const SAString& name)
{
    // With two columns of one name the first is found.
    for (std::size_t i = 0; i < m_Fields.size(); ++i)
        if (TarnCompat::compareNoCase(m_Fields[i].m_Name, name) == 0)
            return Field(static_cast<int>(i) + 1);
    misuse("SACommand::Field: no column named " + name.str());
}

long SACommand::RowsAffected() const { return m_pStatement ? m_pStatement->rowsAffected() : -1; }

// Ends the statement but keeps text and parameters, so Execute can run again with a new statement.
void SACommand::Close()
{
    m_pStatement.reset();
    m_Fields.clear();
    m_HasRow = false;
}
