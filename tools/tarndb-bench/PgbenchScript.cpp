/*
 * Finds a variable's slot by linear search, the first match winning.
 */
#include "PgbenchScript.h"

int PgbenchScript::slotOf(const std::string& name) const
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}
