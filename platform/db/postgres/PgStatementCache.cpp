#include "PgStatementCache.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include <unistd.h>

namespace pgbackend {
namespace {

// Drawn once for the process: with the process id, its names differ from those
// of processes on other hosts behind the same pooler.
std::uint32_t processTag()
{
    try {
        return std::random_device{}();
    } catch (...) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&processTag));
    }
}

} // namespace

std::string PgStatementCache::newName()
{
    // Unique to the process (a forked child included) and the connection: behind
    // a pooler in transaction mode a server session holds other clients' names,
    // and one of ours must be missing there, never the name of their statement.
    static const std::uint32_t s_Tag = processTag();
    static std::atomic<unsigned long> s_Next{1};
    char name[64];
    std::snprintf(name, sizeof name, "tarn_%08x_%ld_%lu", s_Tag, static_cast<long>(::getpid()),
                  s_Next.fetch_add(1, std::memory_order_relaxed));
    return name;
}

PgStatementCache::PgStatementCache(int threshold, std::size_t capacity)
    : m_Threshold(threshold > 0 ? threshold : 0), m_Capacity(capacity == 0 ? 1 : capacity)
{
}

PgStatementCache::Entry* PgStatementCache::note(const std::string& sql)
{
    if (m_Threshold <= 0)
        return nullptr;
    auto found = m_Index.find(sql);
    if (found != m_Index.end()) {
        const std::list<Entry>::iterator at = found->second;
        if (at != m_Order.begin())
            m_Order.splice(m_Order.begin(), m_Order, at);
        Entry& e = *at;
        if (e.prepared)
            return &e;
        if (e.runs < m_Threshold)
            ++e.runs;
        if (e.runs < m_Threshold)
            return nullptr;
        if (e.name.empty())
            e.name = newName();
        return &e;
    }
    if (m_Index.size() >= m_Capacity) {
        Entry& last = m_Order.back();
        if (last.prepared)
            m_Closing.push_back(std::move(last.name));
        m_Index.erase(last.sql);
        m_Order.pop_back();
    }
    m_Order.emplace_front();
    Entry& e = m_Order.front();
    e.sql = sql;
    e.runs = 1;
    m_Index.emplace(e.sql, m_Order.begin());
    if (e.runs < m_Threshold)
        return nullptr;
    e.name = newName();
    return &e;
}

void PgStatementCache::replan(Entry& entry)
{
    if (entry.prepared)
        m_Closing.push_back(entry.name);
    entry.prepared = false;
    entry.name = newName();
}

void PgStatementCache::replanAll()
{
    for (Entry& e : m_Order)
        if (e.prepared)
            replan(e);
}

void PgStatementCache::clear()
{
    m_Index.clear();
    m_Order.clear();
    m_Closing.clear();
}

void PgStatementCache::disable()
{
    clear();
    m_Threshold = 0;
}

} // namespace pgbackend
