#ifndef TARNDBMGR_PLATFORM_PGSECRETMASK_H
#define TARNDBMGR_PLATFORM_PGSECRETMASK_H

#include <string>

namespace pgbackend {

// text with every password it may quote replaced by ***: the password part of a
// URI (postgres://user:***@host/db), the value of a password keyword in conninfo
// or URI-query form (password=***), and each password that stands in source, the
// URI or conninfo text the message is about, as it stands there (libpq quotes a
// component it cannot decode). Masks too much rather than too little.
std::string maskSecrets(std::string text, const std::string& source = std::string());

} // namespace pgbackend

#endif
