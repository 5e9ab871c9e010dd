#include "tarndbmgr/TarnDBCommon.h"

#include "DBTypeNames.h"

#include <tarndbmgr/TarnCompat.h>
#include <TarnNoCase.h>

#include <cstdio>

namespace {

struct TypeRow {
    const char* name;
    SAClient_t client;
};

// First match wins; the whole name must equal the row, letter case ignored.
const TypeRow kTypes[] = {
    {"sqlserver", SA_Client_SQLServer}, {"sybase", SA_Client_Sybase},   {"sybase15", SA_Client_Sybase},
    {"db2", SA_Client_DB2},             {"oracle", SA_Client_Oracle},   {"postgres", SA_Client_PostgreSQL},
    {"sqlite", SA_Client_SQLite},
};

// The format must take %d, %d, %s, %d in that order; a null position prints as row 0.
void appendFormatted(std::string& out, const char* format, SAException& e)
{
    SAString text = e.ErrText();
    const int* pos = e.GetSerialPos();
    SAString line;
    line.Format(format, static_cast<int>(e.ErrClass()), e.ErrNativeCode(), static_cast<const char*>(text),
                pos ? *pos : 0);
    out += line.str();
}

} // namespace

SAClient_t GetDBType(const std::string& name)
{
    for (const TypeRow& row : kTypes)
        if (TarnCompat::compareNoCase(name.c_str(), row.name) == 0)
            return row.client;
    return SA_Client_NotSpecified;
}

std::string knownDBTypeNames()
{
    std::string names;
    for (const TypeRow& row : kTypes) {
        if (!names.empty())
            names += ", ";
        names += row.name;
    }
    return names;
}

std::string DBExeptionToStr(SAException& e)
{
    std::string out;
    appendFormatted(out, "ErroClass=%d,nativeCode=%d,Msg:%s\nError at:%d row.", e);
    SAException** subs = e.GetSubExceptionSet();
    // At a count of 0 the array is not read; sub-exceptions of a sub-exception are not followed.
    for (int i = 0; i < e.GetSubExceptionCount(); ++i)
        appendFormatted(out, "\nSUB ERROR:ErroClass=%d,nativeCode=%d,Msg:%s\nError at:%d row.", *subs[i]);
    return out;
}
