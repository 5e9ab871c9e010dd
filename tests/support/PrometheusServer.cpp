/*
 * Runs a Prometheus server on a loopback port, scraping one target, and asks it for values over
 * HTTP. start writes the configuration, spawns the server and polls until it is ready; query uses
 * the port start left in m_Port, so start has to succeed first. stop, which the destructor calls
 * too, ends the server and then its watcher process. promtoolCheckMetrics stands apart and runs
 * promtool once over a text, through the same spawn and reap helpers.
 */
#include "PrometheusServer.h"

#include "HttpGet.h"
#include "SpawnArgs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const kPrometheus = "/usr/bin/prometheus";
const char* const kPromtool = "/usr/bin/promtool";

// stdin from in (or /dev/null), stdout and stderr to log; -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args, const std::string& in, const std::string& log, bool session)
{
    std::vector<char*> argv = spawnArgv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the open of 1, so that both streams share one file offset and do not overwrite each
    // other in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A new session also makes the child leader of its own process group, so kill(-pid) reaches it
    // and what it starts.
    if (session)
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // posix_spawn searches no PATH, so args[0] must be a full path. On failure it leaves pid
    // unspecified, hence the reset.
    if (::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Waits up to limit for pid to end; its exit status, or -1 when it did not end
// (or was killed).
int reap(pid_t pid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal gives -1 just as a timeout does, but it is collected by then,
        // so callers tell the two apart with kill(pid, 0).
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= until)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A loopback port nobody listens on now.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Port 0, from the zeroed address, makes the kernel pick a free one, which getsockname reads
    // back; on failure port stays 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string urlEncoded(const std::string& text)
{
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, or a byte above 127 could be negative and index before kHex. A space (0x20)
    // becomes %20 and '{' (0x7B) becomes %7B.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

std::string PrometheusServer::missing()
{
    for (const char* tool : {kPrometheus, kPromtool})
        if (::access(tool, X_OK) != 0)
            return std::string(tool) + " is not installed (Debian's prometheus package; make deps installs it)";
    return "";
}

std::string PrometheusServer::promtool() { return kPromtool; }

bool PrometheusServer::start(int targetPort, int intervalMs, std::string& error)
{
    const std::string config = m_Dir.file("prometheus.yml");
    {
        // The enclosing block closes the file, so it is flushed before the server reads it.
        // Prometheus refuses a timeout longer than the interval: 200 ms gives 160 ms, and 1 ms
        // gives 0, raised to 1.
        std::ofstream out(config);
        out << "global:\n"
            << "  scrape_interval: " << intervalMs << "ms\n"
            << "  scrape_timeout: " << std::max(intervalMs * 4 / 5, 1) << "ms\n"
            << "scrape_configs:\n"
            << "  - job_name: tarndb\n"
            << "    static_configs:\n"
            << "      - targets: ['127.0.0.1:" << targetPort << "']\n";
    }
    // A port found free may be taken before the server binds it: a few tries.
    for (int attempt = 0; attempt < 3 && m_Pid < 0; ++attempt) {
        m_Port = freePort();
        const std::vector<std::string> args = {kPrometheus,
                                               "--config.file=" + config,
                                               "--storage.tsdb.path=" + m_Dir.file("data"),
                                               "--web.listen-address=127.0.0.1:" + std::to_string(m_Port),
                                               "--log.level=warn"};
        m_Pid = spawn(args, "", m_Dir.file("prometheus.log"), false);
        if (m_Pid < 0) {
            error = std::string("cannot run ") + kPrometheus;
            return false;
        }
        // The watcher ends it should this program end without the destructor.
        if (m_Guard < 0) {
            // The pid file is read only once this program is gone, so the watcher started on the
            // first attempt kills the server of a later one. Here $1 is that file.
            const std::string script = "while kill -0 " + std::to_string(::getpid()) +
                                       " 2>/dev/null; do sleep 1; done; kill -KILL \"$(cat \"$1\")\" 2>/dev/null";
            std::ofstream(m_Dir.file("pid")) << m_Pid << "\n";
            m_Guard = spawn({"/bin/bash", "-c", script, "tarn-prometheus-guard", m_Dir.file("pid")}, "", "/dev/null",
                            true);
        } else {
            std::ofstream(m_Dir.file("pid")) << m_Pid << "\n";
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            HttpReply reply;
            std::string ignored;
            if (httpGet(m_Port, "/-/ready", reply, ignored) && reply.status == 200)
                return true;
            // A server that has exited cannot become ready: collecting it here leads to the next
            // attempt at once, without waiting out the 60 s.
            int status = 0;
            if (::waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                m_Pid = -1; // ended: its port was taken, or worse
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Still running but not ready: no retry, and m_Pid is kept so that stop can end the
        // process.
        if (m_Pid >= 0) {
            error = "prometheus was not ready within 60 s:\n" + logTail();
            return false;
        }
    }
    error = "prometheus did not start:\n" + logTail();
    return false;
}

PrometheusServer::~PrometheusServer() { stop(); }

void PrometheusServer::stop()
{
    // kill with -1 would signal every process this user may signal, so the unset value must not
    // get through.
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGTERM);
        if (reap(m_Pid, std::chrono::seconds(15)) < 0 && ::kill(m_Pid, 0) == 0) {
            ::kill(m_Pid, SIGKILL);
            reap(m_Pid, std::chrono::seconds(5));
        }
        m_Pid = -1;
    }
    // Last, so that the watcher covers the server while it is being stopped. The negative number
    // kills the whole group, bash and its current sleep.
    if (m_Guard > 0) {
        ::kill(-m_Guard, SIGKILL);
        reap(m_Guard, std::chrono::seconds(5));
        m_Guard = -1;
    }
}

std::string PrometheusServer::logTail() const
{
    const std::string log = readFile(m_Dir.file("prometheus.log"));
    return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
}

bool PrometheusServer::query(const std::string& promql, double& value, std::string& error) const
{
    HttpReply reply;
    if (!httpGet(m_Port, "/api/v1/query?query=" + urlEncoded(promql), reply, error))
        return false;
    // {"status":"success","data":{"resultType":"vector","result":[{"metric":{...},"value":[T,"V"]}]}}
    const std::size_t at = reply.body.find("\"value\":[");
    // Takes the first series only. In "value":[1.5,"42"] open lands on the comma and + 2 skips it
    // and the quote, so strtod reads 42. An empty result has no such field and is reported as an
    // error.
    const std::size_t open = at == std::string::npos ? at : reply.body.find(",\"", at);
    if (reply.status != 200 || open == std::string::npos) {
        error = promql + ": " + std::to_string(reply.status) + " " + reply.body.substr(0, 400);
        return false;
    }
    value = std::strtod(reply.body.c_str() + open + 2, nullptr);
    if (std::isnan(value)) {
        error = promql + ": NaN";
        return false;
    }
    return true;
}

bool promtoolCheckMetrics(const std::string& text, std::string& said)
{
    TempDir dir("tarn-promtool");
    const std::string in = dir.file("scrape.txt");
    // The temporary stream closes at the end of this statement, so the text is written out before
    // promtool opens it as stdin.
    std::ofstream(in) << text;
    const pid_t pid = spawn({kPromtool, "check", "metrics"}, in, dir.file("out.txt"), false);
    if (pid < 0) {
        said = std::string("cannot run ") + kPromtool;
        return false;
    }
    const int status = reap(pid, std::chrono::seconds(60));
    said = readFile(dir.file("out.txt"));
    if (status < 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(5));
    }
    // Any output counts as a failure, even with exit status 0.
    return status == 0 && said.empty();
}
