#include "TarnThreadEnd.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <utility>

namespace TarnCompat {

namespace {

// A fibre-local slot's callback gets the value alone (and is __stdcall on i686):
// each slot has a callback of its own that finds its AtEnd by number.
constexpr int kSlots = 8;
ThreadEndSlot::AtEnd s_AtEnd[kSlots];
std::atomic<int> s_Used{0};

template <int I>
void NTAPI atEndOf(void* value)
{
    if (value != nullptr)
        s_AtEnd[I](value);
}

template <int... I>
constexpr PFLS_CALLBACK_FUNCTION s_Callbacks[] = {&atEndOf<I>...};

template <int... I>
PFLS_CALLBACK_FUNCTION callbackOf(int n, std::integer_sequence<int, I...>)
{
    return s_Callbacks<I...>[n];
}

} // namespace

ThreadEndSlot::ThreadEndSlot(AtEnd atEnd)
{
    const int n = s_Used.fetch_add(1);
    if (n >= kSlots)
        std::abort();
    s_AtEnd[n] = atEnd;
    const DWORD key = FlsAlloc(callbackOf(n, std::make_integer_sequence<int, kSlots>{}));
    if (key == FLS_OUT_OF_INDEXES)
        std::abort();
    m_Key = key;
}

void ThreadEndSlot::set(void* value) { FlsSetValue(static_cast<DWORD>(m_Key), value); }

void* ThreadEndSlot::get() const { return FlsGetValue(static_cast<DWORD>(m_Key)); }

} // namespace TarnCompat
