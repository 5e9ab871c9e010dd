#ifndef TARNDBMGR_PLATFORM_ODBCTEXT_H
#define TARNDBMGR_PLATFORM_ODBCTEXT_H

#include "OdbcApi.h"

#include <cstddef>
#include <string>

// UTF-8 text of the layer to and from the UTF-16 of ODBC's wide calls (unixODBC's
// SQLWCHAR is a 16-bit unit). Bytes that are not UTF-8 become U+FFFD.
namespace OdbcText {

typedef std::basic_string<SQLWCHAR> WideString;

// The result is sized once and never grows, so converting a secret leaves no
// stray copy behind; the caller wipes the result.
WideString toWide(const std::string& utf8);
std::string toUtf8(const SQLWCHAR* text, std::size_t units);

} // namespace OdbcText

#endif
