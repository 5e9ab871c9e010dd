#ifndef TARNDBMGR_PLATFORM_ODBCSTATEMENT_H
#define TARNDBMGR_PLATFORM_ODBCSTATEMENT_H

#include "OdbcLink.h"
#include "OdbcText.h"

#include "tarndbmgr/SADriver.h"

#include <memory>
#include <string>
#include <vector>

// One statement handle on a connection. A text without parameters is run with
// SQLExecDirect; with parameters it is prepared and its `?` marks, ODBC's own,
// are bound as text (SQL_C_CHAR, or SQL_C_WCHAR on the wide path) with an SQL
// type for the value's kind. Only the first result of a text is read.
//
// Each fetched row is read whole, column by column and in long values chunk by
// chunk, so columns may then be read in any order and more than once.
// rowsAffected is SQLRowCount after a statement without a result, -1 for one
// with a result (drivers disagree on what they count there) and when unknown.
class OdbcStatement : public SABackendStatement {
public:
    OdbcStatement(std::shared_ptr<OdbcLink> link, SQLHSTMT stmt);
    ~OdbcStatement() override;

    void execute(const std::string& sql, const SAValueList& params) override;
    bool hasResultSet() const override { return !m_Names.empty(); }
    int fieldCount() const override { return static_cast<int>(m_Names.size()); }
    std::string fieldName(int index) const override;
    bool fetchNext() override;
    bool fieldValue(int index, std::string& out) const override;
    long rowsAffected() const override { return m_RowsAffected; }

    OdbcStatement(const OdbcStatement&) = delete;
    OdbcStatement& operator=(const OdbcStatement&) = delete;

private:
    struct Cell {
        bool isNull = true;
        std::string text;
    };

    void requireOpen(const char* operation) const;
    void reset();
    void bind(const SAValueList& params);
    void describeColumns();
    std::string columnName(SQLUSMALLINT column);
    Cell readCell(SQLUSMALLINT column);
    [[noreturn]] void fail(const char* operation);

    std::shared_ptr<OdbcLink> m_pLink;
    SQLHSTMT m_Stmt;
    std::vector<std::string> m_Names;
    std::vector<Cell> m_Row;
    bool m_HasRow = false;
    long m_RowsAffected = -1;
    // Bound parameter data; it must stay put until the statement has run.
    std::vector<std::string> m_NarrowValues;
    std::vector<OdbcText::WideString> m_WideValues;
    std::vector<SQLLEN> m_Indicators;
};

#endif
