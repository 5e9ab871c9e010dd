#include "LoopbackForwarder.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// One forwarded connection: bytes read from one side wait in that side's buffer
// until the other side has taken them, and no more is read meanwhile.
struct Flow {
    int fd[2] = {-1, -1};  // client, server
    std::string pending[2]; // read from fd[i], to be written to fd[1 - i]
    bool silent = false;

    ~Flow()
    {
        closeFd(fd[0]);
        closeFd(fd[1]);
    }
};

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct LoopbackForwarder::State {
    int target = 0;
    int listenFd = -1;
    int wake[2] = {-1, -1}; // a byte on wake[1] interrupts the thread's poll
    std::atomic<bool> stopping{false};
    // goSilent asks by raising `asked`; the thread answers by raising `done` once
    // the flows open then are silent.
    std::mutex silenceMutex;
    std::condition_variable silenced;
    unsigned long asked = 0;
    unsigned long done = 0;
    std::atomic<int> open{0};
    std::mutex stopMutex;
    std::thread thread;
    std::vector<std::unique_ptr<Flow>> flows; // the thread's own

    void run();
    void accept();
    // Moves what it can across one direction; false when the flow has ended.
    bool move(Flow& f, int from);
};

void LoopbackForwarder::State::accept()
{
    const int client = ::accept(listenFd, nullptr, nullptr);
    if (client < 0)
        return;
    const int server = connectTo(target);
    if (server < 0) {
        ::close(client);
        return;
    }
    std::unique_ptr<Flow> f(new Flow);
    f->fd[0] = client;
    f->fd[1] = server;
    for (int fd : f->fd)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    flows.push_back(std::move(f));
    open.store(static_cast<int>(flows.size()));
}

bool LoopbackForwarder::State::move(Flow& f, int from)
{
    const int to = 1 - from;
    std::string& buf = f.pending[from];
    if (buf.empty()) {
        char chunk[16384];
        const ssize_t n = ::read(f.fd[from], chunk, sizeof chunk);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        buf.assign(chunk, static_cast<std::size_t>(n));
    }
    const ssize_t w = ::send(f.fd[to], buf.data(), buf.size(), MSG_NOSIGNAL);
    if (w < 0)
        return errno == EAGAIN || errno == EINTR;
    buf.erase(0, static_cast<std::size_t>(w));
    return true;
}

void LoopbackForwarder::State::run()
{
    std::vector<pollfd> fds;
    while (!stopping.load()) {
        {
            std::lock_guard<std::mutex> guard(silenceMutex);
            if (done != asked) {
                for (auto& f : flows)
                    f->silent = true;
                done = asked;
                silenced.notify_all();
            }
        }

        fds.clear();
        fds.push_back(pollfd{wake[0], POLLIN, 0});
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        // Per live flow, each side: readable when its buffer is empty, writable
        // when the other side's buffer waits for it. A silent flow is not watched.
        std::vector<Flow*> watched;
        for (auto& f : flows) {
            if (f->silent)
                continue;
            watched.push_back(f.get());
            for (int side = 0; side < 2; ++side) {
                short events = 0;
                if (f->pending[side].empty())
                    events |= POLLIN;
                if (!f->pending[1 - side].empty())
                    events |= POLLOUT;
                fds.push_back(pollfd{f->fd[side], events, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            (void)!::read(wake[0], drain, sizeof drain);
            continue; // a switch or a stop: look at the flags first
        }
        if (fds[1].revents & POLLIN)
            accept();

        std::vector<Flow*> ended;
        for (std::size_t k = 0; k < watched.size(); ++k) {
            Flow& f = *watched[k];
            bool alive = true;
            for (int side = 0; side < 2 && alive; ++side) {
                const short re = fds[2 + 2 * k + side].revents;
                if (re & (POLLIN | POLLHUP | POLLERR))
                    alive = move(f, side);
                if (alive && (re & POLLOUT))
                    alive = move(f, 1 - side);
            }
            if (!alive)
                ended.push_back(&f);
        }
        for (Flow* e : ended)
            for (auto it = flows.begin(); it != flows.end(); ++it)
                if (it->get() == e) {
                    flows.erase(it);
                    break;
                }
        open.store(static_cast<int>(flows.size()));
    }
    flows.clear();
    open.store(0);
    std::lock_guard<std::mutex> guard(silenceMutex);
    done = asked;
    silenced.notify_all();
}

LoopbackForwarder::LoopbackForwarder(int targetPort) : m_pState(new State), m_Port(0)
{
    std::unique_ptr<State> s(m_pState);
    s->target = targetPort;
    s->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (s->listenFd < 0 || ::bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(s->listenFd, 64) != 0 || ::getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(s->wake) != 0) {
        closeFd(s->listenFd);
        throw std::runtime_error("LoopbackForwarder: cannot listen on 127.0.0.1");
    }
    m_Port = ntohs(addr.sin_port);
    s->thread = std::thread([st = s.get()] { st->run(); });
    s.release();
}

LoopbackForwarder::~LoopbackForwarder()
{
    stop();
    closeFd(m_pState->listenFd);
    closeFd(m_pState->wake[0]);
    closeFd(m_pState->wake[1]);
    delete m_pState;
}

void LoopbackForwarder::goSilent()
{
    State& s = *m_pState;
    std::unique_lock<std::mutex> lock(s.silenceMutex);
    // A stopped thread answers no more; its last act settles every request.
    if (s.stopping.load())
        return;
    const unsigned long ticket = ++s.asked;
    (void)!::write(s.wake[1], "s", 1);
    // Nothing more crosses once this returns.
    s.silenced.wait(lock, [&] { return s.done >= ticket; });
}

int LoopbackForwarder::openConnections() const { return m_pState->open.load(); }

void LoopbackForwarder::stop()
{
    std::lock_guard<std::mutex> guard(m_pState->stopMutex);
    if (!m_pState->thread.joinable())
        return;
    m_pState->stopping.store(true);
    (void)!::write(m_pState->wake[1], "x", 1);
    m_pState->thread.join();
}
