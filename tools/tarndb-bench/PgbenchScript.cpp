/*
 * Keeps each variable's slot, its index in both names and initial; they grow together and nothing
 * here removes one, so slots stay valid.
 */
#include "PgbenchScript.h"

int PgbenchScript::slotOf(const std::string& name) const
{
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<int>(i);
    return -1;
}

int PgbenchScript::slotFor(const std::string& name)
{
    int slot = slotOf(name);
    if (slot >= 0)
        return slot;
    names.push_back(name);
    initial.emplace_back();
    return static_cast<int>(names.size()) - 1;
}
