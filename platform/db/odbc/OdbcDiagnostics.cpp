/*
 * Copies the diagnostic records of an ODBC handle and turns them into one exception. read asks for
 * record after record, through the narrow or the wide call, until one cannot be had.
 * connectionLost and toException work on those copies alone, so the handle may be used again or
 * freed once read has returned. Read first, though: the next call on the same handle replaces its
 * diagnostics.
 */
#include "OdbcDiagnostics.h"

#include "OdbcText.h"

#include "OdbcApi.h"

namespace {

// Drivers keep a handful of records; the bound only guards against one that
// never reports the end.
const SQLSMALLINT kMaxRecords = 256;

// Messages of some drivers end in a line feed; the exception text does not.
std::string trimmed(std::string text)
{
    // A text of nothing but line ends and blanks becomes empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool readNarrow(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, OdbcDiagnostics::Record& out)
{
    // Room for the five characters of an SQLSTATE and its terminator.
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    std::string text(512, '\0');
    SQLRETURN rc = SQLGetDiagRec(type, handle, number, state, &native, reinterpret_cast<SQLCHAR*>(&text[0]),
                                 static_cast<SQLSMALLINT>(text.size()), &length);
    if (!SQL_SUCCEEDED(rc))
        return false;
    // length is that of the whole message without its terminator, even when less was written. A
    // message of 700 characters arrives cut to 511, so the second call gets a buffer of 701.
    if (length >= static_cast<SQLSMALLINT>(text.size())) {
        // Truncated: ask again with room for the whole message.
        text.assign(static_cast<std::size_t>(length) + 1, '\0');
        rc = SQLGetDiagRec(type, handle, number, state, &native, reinterpret_cast<SQLCHAR*>(&text[0]),
                           static_cast<SQLSMALLINT>(text.size()), &length);
        if (!SQL_SUCCEEDED(rc))
            return false;
    }
    text.resize(length < static_cast<SQLSMALLINT>(text.size()) ? static_cast<std::size_t>(length)
                                                                : text.size() - 1);
    out.sqlState.assign(reinterpret_cast<const char*>(state));
    out.nativeError = static_cast<int>(native);
    // Going through c_str() ends the text at the first terminator, should the driver have counted
    // one in.
    out.text = trimmed(text.c_str());
    return true;
}

bool readWide(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT number, OdbcDiagnostics::Record& out)
{
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0; // in characters
    OdbcText::WideString text(512, 0);
    SQLRETURN rc = SQLGetDiagRecW(type, handle, number, state, &native, &text[0],
                                  static_cast<SQLSMALLINT>(text.size()), &length);
    if (!SQL_SUCCEEDED(rc))
        return false;
    // Buffer size and length both count characters here, not bytes, so the test is the same as in
    // readNarrow.
    if (length >= static_cast<SQLSMALLINT>(text.size())) {
        text.assign(static_cast<std::size_t>(length) + 1, 0);
        rc = SQLGetDiagRecW(type, handle, number, state, &native, &text[0],
                            static_cast<SQLSMALLINT>(text.size()), &length);
        if (!SQL_SUCCEEDED(rc))
            return false;
    }
    std::size_t n = length < static_cast<SQLSMALLINT>(text.size()) ? static_cast<std::size_t>(length)
                                                                  : text.size() - 1;
    // Stop at a terminator a driver may have counted in.
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == 0) {
            n = i;
            break;
        }
    // toUtf8 is given a length, so the state is measured first, never past its five characters.
    std::size_t stateLength = 0;
    while (stateLength < 5 && state[stateLength] != 0)
        ++stateLength;
    out.sqlState = OdbcText::toUtf8(state, stateLength);
    out.nativeError = static_cast<int>(native);
    out.text = trimmed(OdbcText::toUtf8(text.data(), n));
    return true;
}

} // namespace

std::vector<OdbcDiagnostics::Record> OdbcDiagnostics::read(SQLSMALLINT handleType, SQLHANDLE handle, bool wide)
{
    std::vector<Record> records;
    // Without a handle there is nothing to ask; toException then uses its fallback text.
    if (handle == SQL_NULL_HANDLE)
        return records;
    for (SQLSMALLINT number = 1; number <= kMaxRecords; ++number) {
        Record r;
        bool got = wide ? readWide(handleType, handle, number, r) : readNarrow(handleType, handle, number, r);
        if (!got)
            break;
        records.push_back(std::move(r));
    }
    return records;
}

bool OdbcDiagnostics::connectionLost(const std::vector<Record>& records)
{
    // A match in any record is enough, not just in the first: 08S01 counts, HY000 does not, and an
    // empty state simply fails to match.
    for (const Record& r : records)
        if (r.sqlState.compare(0, 2, "08") == 0)
            return true;
    return false;
}

SAException OdbcDiagnostics::toException(const std::vector<Record>& records, SAErrorClass_t errClass,
                                         const std::string& fallback)
{
    if (records.empty())
        return SAException(errClass, 0, -1, SAString(fallback));
    SAException e(errClass, records[0].nativeError, -1, SAString(records[0].text), SAString(records[0].sqlState));
    // Of three records the first is e itself and the other two are nested in it, in the driver's
    // order and with the same class.
    for (std::size_t i = 1; i < records.size(); ++i)
        e.AddSubException(SAException(errClass, records[i].nativeError, -1, SAString(records[i].text),
                                      SAString(records[i].sqlState)));
    return e;
}
