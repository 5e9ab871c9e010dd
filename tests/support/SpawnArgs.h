#ifndef TARN_TESTS_SPAWNARGS_H
#define TARN_TESTS_SPAWNARGS_H

#include <string>
#include <vector>

// The argument vector posix_spawn takes, of args, which must outlive it.
inline std::vector<char*> spawnArgv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

#endif
