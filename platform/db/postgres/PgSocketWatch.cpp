#include "PgSocketWatch.h"

#include <chrono>

#if defined(__linux__)
#  include <fcntl.h>
#  include <sys/epoll.h>
#  include <sys/eventfd.h>
#  include <unistd.h>

#  include <cerrno>
#endif

namespace pgbackend {

#if defined(__linux__)

namespace {

// The token of the eventfd that ends the thread; sockets get 1 and up.
const std::uint64_t kWakeToken = 0;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::shared_ptr<PgSocketWatch> PgSocketWatch::shared()
{
    // Every connection keeps the watch alive, so one that outlives this static at
    // the end of the process still has it.
    static std::shared_ptr<PgSocketWatch> s_Watch = []() -> std::shared_ptr<PgSocketWatch> {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0)
            return nullptr;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            ::close(epoll);
            return nullptr;
        }
        auto watch = std::make_shared<PgSocketWatch>(Key{}, epoll, wake);
        try {
            watch->m_Thread = std::thread(&PgSocketWatch::run, watch.get());
        } catch (...) {
            return nullptr; // no thread: every check looks at its socket
        }
        return watch;
    }();
    return s_Watch;
}

PgSocketWatch::PgSocketWatch(Key, int epoll, int wake) : m_Epoll(epoll), m_Wake(wake)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeToken;
    (void)::epoll_ctl(m_Epoll, EPOLL_CTL_ADD, m_Wake, &e);
}

PgSocketWatch::~PgSocketWatch()
{
    const std::uint64_t one = 1;
    (void)!::write(m_Wake, &one, sizeof one);
    if (m_Thread.joinable())
        m_Thread.join();
    for (auto& entry : m_Watched)
        ::close(entry.second->m_Fd);
    ::close(m_Wake);
    ::close(m_Epoll);
}

bool PgSocketWatch::armLocked(Watched& w, int op)
{
    // Quiet first: whatever arrives from here on, or waits unread already, makes
    // the armed socket ready and stirs it again.
    w.m_Quiet.store(true, std::memory_order_seq_cst);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = w.m_Token;
    if (::epoll_ctl(m_Epoll, op, w.m_Fd, &e) == 0)
        return true;
    w.m_Quiet.store(false, std::memory_order_seq_cst);
    return false;
}

std::shared_ptr<PgSocketWatch::Watched> PgSocketWatch::watch(int fd)
{
    if (fd < 0)
        return nullptr;
    auto w = std::make_shared<Watched>();
    w->m_Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (w->m_Fd < 0)
        return nullptr;
    std::lock_guard<std::mutex> guard(m_Mutex);
    w->m_Token = m_NextToken++;
    if (!armLocked(*w, EPOLL_CTL_ADD)) {
        ::close(w->m_Fd);
        return nullptr;
    }
    m_Watched.emplace(w->m_Token, w);
    return w;
}

void PgSocketWatch::forget(const std::shared_ptr<Watched>& watched)
{
    if (!watched)
        return;
    std::lock_guard<std::mutex> guard(m_Mutex);
    // Under the lock: the thread never arms a descriptor closed here.
    (void)::epoll_ctl(m_Epoll, EPOLL_CTL_DEL, watched->m_Fd, nullptr);
    ::close(watched->m_Fd);
    watched->m_Quiet.store(false, std::memory_order_seq_cst);
    m_Watched.erase(watched->m_Token);
}

void PgSocketWatch::rearmLocked()
{
    for (const std::uint64_t token : m_Stirred) {
        const auto found = m_Watched.find(token);
        if (found != m_Watched.end())
            (void)armLocked(*found->second, EPOLL_CTL_MOD);
    }
    m_Stirred.clear();
}

void PgSocketWatch::run()
{
    epoll_event events[64];
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            if (!m_Stirred.empty()) {
                const std::int64_t left = m_StirredSinceMs + kRearmMs - nowMs();
                timeoutMs = left > 0 ? static_cast<int>(left) : 0;
            }
        }
        const int n = ::epoll_wait(m_Epoll, events, 64, timeoutMs);
        if (n < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeToken)
                return;
            const auto found = m_Watched.find(events[i].data.u64);
            if (found == m_Watched.end())
                continue; // forgotten meanwhile
            found->second->m_Quiet.store(false, std::memory_order_seq_cst);
            if (m_Stirred.empty())
                m_StirredSinceMs = nowMs();
            m_Stirred.push_back(found->first);
        }
        if (!m_Stirred.empty() && nowMs() - m_StirredSinceMs >= kRearmMs)
            rearmLocked();
    }
}

#else

std::shared_ptr<PgSocketWatch> PgSocketWatch::shared() { return nullptr; }
PgSocketWatch::PgSocketWatch(Key, int epoll, int wake) : m_Epoll(epoll), m_Wake(wake) {}
PgSocketWatch::~PgSocketWatch() = default;
std::shared_ptr<PgSocketWatch::Watched> PgSocketWatch::watch(int) { return nullptr; }
void PgSocketWatch::forget(const std::shared_ptr<Watched>&) {}

#endif

} // namespace pgbackend
