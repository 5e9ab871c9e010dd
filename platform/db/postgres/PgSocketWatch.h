#ifndef TARNDBMGR_PLATFORM_PGSOCKETWATCH_H
#define TARNDBMGR_PLATFORM_PGSOCKETWATCH_H

// Watches the sockets of open connections on a thread of its own, so that the
// liveness check before a lending reads a word instead of making a system call.
//
// A socket is armed for one event (input, or the end of the stream): whatever
// arrives first after arming disarms it and marks it stirred. A server that ends
// a session says so on the socket (an error or FATAL message, then the end of
// the stream), so a connection that is still quiet has heard nothing of that
// kind; a stirred one is checked on its socket as before. The thread arms a
// stirred socket again kRearmMs later, once the replies of its lending have been
// read: a connection that lies idle costs its borrower one load, and one in
// steady use costs the thread at most one wake-up per kRearmMs.
//
// What a check can miss is a message that arrived while the thread had not yet
// run to mark it: its wake-up time, microseconds on a machine with a free core.
//
// The watch holds a duplicate of each socket, so the registration stays its own
// when libpq closes its descriptor on a failure and the number is reused.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pgbackend {

class PgSocketWatch {
public:
    static constexpr int kRearmMs = 2;

    // One watched socket.
    class Watched {
    public:
        // Nothing has arrived on the socket since the watch last armed it.
        bool quiet() const { return m_Quiet.load(std::memory_order_acquire); }

    private:
        friend class PgSocketWatch;
        std::atomic<bool> m_Quiet{false};
        int m_Fd = -1;           // the watch's duplicate
        std::uint64_t m_Token = 0;
    };

    // The process's watch, started at its first use; null where the system has
    // none (every check then looks at the socket).
    static std::shared_ptr<PgSocketWatch> shared();

    // For shared() alone.
    struct Key {};
    PgSocketWatch(Key, int epoll, int wake);
    ~PgSocketWatch();

    // Watches the socket fd, which must have nothing unread; null when it cannot.
    std::shared_ptr<Watched> watch(int fd);
    // Before the connection goes: the watch lets go of its duplicate.
    void forget(const std::shared_ptr<Watched>& watched);

    PgSocketWatch(const PgSocketWatch&) = delete;
    PgSocketWatch& operator=(const PgSocketWatch&) = delete;

private:
    void run();
    // With m_Mutex held.
    bool armLocked(Watched& w, int op);
    void rearmLocked();

    const int m_Epoll;
    const int m_Wake; // an eventfd that ends the thread
    std::mutex m_Mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watched>> m_Watched; // guarded by m_Mutex
    std::vector<std::uint64_t> m_Stirred;                                  // guarded by m_Mutex
    std::int64_t m_StirredSinceMs = 0;                                    // guarded by m_Mutex
    std::uint64_t m_NextToken = 1;                                         // guarded by m_Mutex
    std::thread m_Thread;
};

} // namespace pgbackend

#endif
