#ifndef TARNDBMGR_SACOMMAND_H
#define TARNDBMGR_SACOMMAND_H

#include "SADefs.h"
#include "SAString.h"
#include "SAValue.h"
#include "TarnExport.h"

#include <memory>
#include <vector>

class SAConnection;
class SABackendStatement;

struct SANull {};

// A bound parameter of a command. Parameters are the `?` marks of the command
// text, numbered from 1 in order of appearance.
class TARN_PLATFORM_API SAParam {
public:
    void setAsString(const SAString& value);
    void setAsLong(long value);
    void setAsDouble(double value);
    void setAsNull();
    bool isNull() const { return m_Value.kind == SAValue::Null; }
    const SAValue& value() const { return m_Value; }

private:
    SAValue m_Value;
};

// One column of the current row.
class TARN_PLATFORM_API SAField {
public:
    SAString Name() const { return m_Name; }
    bool isNull() const { return m_IsNull; }
    SAString asString() const { return m_Value; }
    // Numeric conversions throw SAException when the value is NULL or not a number.
    long asLong() const;
    double asDouble() const;

private:
    friend class SACommand;
    SAString m_Name;
    SAString m_Value;
    bool m_IsNull = true;
};

// A statement on a connection: text, parameters, execution, and the rows it returns.
//
//     SACommand cmd(conn, "INSERT INTO t(a, b) VALUES (?, ?)");
//     cmd << 42L << "text";
//     cmd.Execute();
//
// Every failure is an SAException carrying the server's message.
class TARN_PLATFORM_API SACommand {
public:
    SACommand();
    // The text is taken over when it is a temporary: a command made per run copies nothing.
    explicit SACommand(SAConnection* conn, SAString text = SAString(),
                       SACommandType_t type = SA_CmdUnknown);
    ~SACommand();

    void setConnection(SAConnection* conn);
    SAConnection* Connection() const { return m_pConn; }
    void setCommandText(const SAString& text, SACommandType_t type = SA_CmdUnknown);
    SAString CommandText() const { return m_Text; }

    // The parameter at position (from 1); created on first use.
    SAParam& Param(int position);
    int ParamCount() const { return static_cast<int>(m_Params.size()); }
    // Bind the next parameter in order.
    SACommand& operator<<(const SAString& value);
    SACommand& operator<<(const char* value);
    SACommand& operator<<(int value);
    SACommand& operator<<(long value);
    SACommand& operator<<(double value);
    SACommand& operator<<(SANull);

    // Runs the statement. A later Execute on the same command runs it again with
    // the parameters as they are then.
    void Execute();
    bool isResultSet() const;
    // Moves to the next row of the result; false when there is none.
    bool FetchNext();
    int FieldCount() const;
    // Column of the current row by position (from 1) or by name (letter case ignored).
    SAField& Field(int position);
    SAField& Field(const SAString& name);
    // Rows inserted, updated or deleted by the last Execute; -1 when not known.
    long RowsAffected() const;
    // Ends the statement and frees what the backend holds for it.
    void Close();

    SACommand(const SACommand&) = delete;
    SACommand& operator=(const SACommand&) = delete;

private:
    SABackendStatement& statement(const char* operation) const;

    SAConnection* m_pConn;
    SAString m_Text;
    std::vector<SAParam> m_Params;
    int m_NextParam;
    std::unique_ptr<SABackendStatement> m_pStatement;
    std::vector<SAField> m_Fields;
    bool m_HasRow;
};

#endif
