#include "TarnThreadEnd.h"

#include <pthread.h>

#include <cstdlib>

namespace TarnCompat {

ThreadEndSlot::ThreadEndSlot(AtEnd atEnd)
{
    pthread_key_t key;
    // Keys run out only after PTHREAD_KEYS_MAX of them: the library makes three.
    if (pthread_key_create(&key, atEnd) != 0)
        std::abort();
    m_Key = key;
}

void ThreadEndSlot::set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(m_Key), value); }

void* ThreadEndSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(m_Key)); }

} // namespace TarnCompat
