#ifndef TARN_TESTS_POSIXFORTESTS_H
#define TARN_TESTS_POSIXFORTESTS_H

// The few POSIX calls the tests make to set up their cases, for the tests' Windows
// build (given to every test unit there with -include). The library itself makes
// none of them.

#include <direct.h>
#include <stdlib.h>
#include <string.h>

// _putenv_s with an empty value removes the variable: for the library's reading
// (empty when unset) the two are the same.
inline int setenv(const char* name, const char* value, int overwrite)
{
    if (!overwrite && getenv(name) != nullptr)
        return 0;
    return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }

inline char* mkdtemp(char* pattern)
{
    if (_mktemp_s(pattern, strlen(pattern) + 1) != 0)
        return nullptr;
    return _mkdir(pattern) == 0 ? pattern : nullptr;
}

#endif
