#ifndef TARNDBMGR_POOL_SLOTTABLE_H
#define TARNDBMGR_POOL_SLOTTABLE_H

// Small operations on a pool's slot table, shared by the pool's passes. All are
// called with the pool's mutex held.

#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include <tarndbmgr/SAException.h>

#include <algorithm>
#include <deque>
#include <vector>

// The largest table a pool makes. No server the pool serves takes more connections;
// a larger count is a mistake (an unsigned -1 among them), refused at set-up and
// resize instead of attempted.
constexpr unsigned int kMaxSlots = 1u << 20;

// Slots a walk may visit: the configured count, never past the table's end (the
// worker's stop empties the table but leaves the count).
template <class Table>
std::size_t walkLimit(const Table& table, unsigned int maxConnCount)
{
    return std::min<std::size_t>(table.size(), maxConnCount);
}

// A slot's release stamp is written by a returner without the lock and read by
// maintenance: one word, stored and loaded whole (TarnStamp).
inline __int64 releaseStamp(const TarnStamp& stamp) { return stamp.load(); }
inline void stampRelease(TransSlot& slot)
{
    // Written only when the second changed: a line that is only read is not taken
    // from the next borrower's core.
    const __int64 now = TarnCompat::calendarSeconds();
    if (slot.m_ReleaseTime.load() == now)
        return;
    slot.m_ReleaseTime.store(now);
}

// Deletes the slot's handle, which closes its connection, and leaves the slot
// empty. The release stamp stays: a handle made here later inherits it.
inline void emptySlot(TransSlot& slot)
{
    delete slot.m_pTransaction;
    slot.m_pTransaction = nullptr;
    slot.m_Status = SLOT_EMPTY;
}

// Takes the handle out of the slot and leaves the slot empty, for the caller to
// delete once the lock is free: closing a connection may wait for the server.
inline TarnTransaction* takeHandle(TransSlot& slot)
{
    TarnTransaction* trans = slot.m_pTransaction;
    slot.m_pTransaction = nullptr;
    slot.m_Status = SLOT_EMPTY;
    return trans;
}

// Takes the connection out of a handle, which keeps no connection, for the caller
// to let go once the lock is free; empty when the handle had none.
inline SAPooledConnection takeConnection(TarnTransaction& trans)
{
    SAPooledConnection taken;
    try {
        taken.swap(*trans.getConnPtr());
    } catch (SAException&) {
        // It had none.
    }
    return taken;
}

// Deletes every handle, lent ones included, and leaves no slots.
template <class Table>
void deleteAllSlots(Table& table)
{
    for (TransSlot& slot : table)
        emptySlot(slot);
    table.clear();
}

#endif
