/*
 * Keeps process-wide text options in a map behind one mutex, and mirrors the UTF-8 option in an
 * atomic flag so that utf8() needs no lock.
 */
#include "tarndbmgr/SAGlobalEnv.h"

#include "tarndbmgr/TarnCompat.h"
#include <TarnNoCase.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex s_mutex;
std::map<std::string, std::string> s_options;
std::atomic<bool> s_utf8{false};
}

void SAGlobalEnv::setOption(const SAString& name, const SAString& value)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    s_options[name.str()] = value.str();
    // The flag ignores case, though map keys do not: "utf-8" with "true" sets it.
    if (TarnCompat::compareNoCase(name, "UTF-8") == 0)
        s_utf8.store(TarnCompat::compareNoCase(value, "TRUE") == 0);
}

SAString SAGlobalEnv::Option(const SAString& name)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    auto it = s_options.find(name.str());
    return it == s_options.end() ? SAString() : SAString(it->second);
}

bool SAGlobalEnv::utf8() { return s_utf8.load(); }
