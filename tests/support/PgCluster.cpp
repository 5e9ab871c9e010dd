/*
 * Runs private PostgreSQL servers and pgbouncers for tests by calling shell scripts and reading
 * back the env files they write. A start picks a new env file name, records the entry, runs the
 * script and then fills in host, port and the rest from the file. Later operations identify a
 * server by that env file alone. All files live in one temporary folder, which the destructor
 * removes after stopping everything; a separate guard process does the same if the test program
 * dies first. Scripts run one at a time on the calling thread, and a failing one becomes an
 * exception carrying its output.
 */
#include "PgCluster.h"

#include "SpawnArgs.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef TARN_SOURCE_DIR
#error "TARN_SOURCE_DIR must name the source tree, where tests/support/ holds the scripts"
#endif

namespace {

const std::string kSupport = std::string(TARN_SOURCE_DIR) + "/tests/support/";

std::string pgBin()
{
    const char* v = std::getenv("PG_BIN");
    return v && *v ? v : "/usr/lib/postgresql/15/bin";
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs argv with stdout and stderr into log; returns the exit status, or -1 when
// it could not be run. posix_spawn rather than fork: the test's own threads keep
// running meanwhile.
int spawnAndWait(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<char*> argv = spawnArgv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncates the log, so it holds the output of the latest run alone. The next action then
    // duplicates descriptor 1 onto 2, which has to follow this one for stderr to land in the same
    // file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so the first argument has to be a full path such as
    // /bin/bash.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `export NAME=VALUE` lines as pg-server.sh and pgbouncer.sh write them (their
// values never need shell quoting).
std::string envValue(const std::string& text, const std::string& name)
{
    std::istringstream in(text);
    // The "=" belongs to the prefix so that a name cannot match a longer one that begins the same
    // way. For TARN_TEST_PG_PORT, the line "export TARN_TEST_PG_PORT=5433" gives "5433". A later
    // line overrides an earlier one, and a name that is absent gives an empty string.
    const std::string prefix = "export " + name + "=";
    std::string line, value;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            value = line.substr(prefix.size());
    return value;
}

} // namespace

std::string PgCluster::Server::spec() const { return host + ":" + std::to_string(port); }

PgTestEnv::Address PgCluster::Server::admin() const { return PgTestEnv::Address{host, port, superuser, database}; }

std::string PgCluster::Server::tlsExtra() const
{
    // Empty when the env file named no root certificate. Otherwise libpq checks both the
    // certificate chain and the host name.
    return sslRootCert.empty() ? std::string() : "sslmode=verify-full sslrootcert=" + sslRootCert;
}

std::string PgCluster::Pooler::spec() const { return host + ":" + std::to_string(port); }

PgTestEnv::Address PgCluster::Pooler::admin() const
{
    // Follows the pointer stored by startPgbouncer(), so the Server given there must still exist
    // at the same address.
    return PgTestEnv::Address{host, port, server->superuser, server->database};
}

std::string PgCluster::missing(bool withPgbouncer, bool withTls)
{
    // Gathers all that is missing instead of stopping at the first, so one message tells the whole
    // list. An empty result means the cluster can run.
    std::string what;
    for (const char* b : {"initdb", "pg_ctl", "postgres", "psql", "pg_basebackup"})
        if (!executable(pgBin() + "/" + b))
            what += " " + pgBin() + "/" + b;
    if (withPgbouncer && !executable("/usr/sbin/pgbouncer"))
        what += " /usr/sbin/pgbouncer";
    if (withTls && !executable("/usr/bin/openssl"))
        what += " /usr/bin/openssl";
    // Readable is enough for the scripts, since they are passed to bash and not executed directly.
    for (const char* s : {"pg-server.sh", "pgbouncer.sh", "server-common.sh"})
        if (::access((kSupport + s).c_str(), R_OK) != 0)
            what += " " + kSupport + s;
    if (!executable("/bin/bash"))
        what += " /bin/bash";
    return what.empty() ? what : "cannot run private PostgreSQL servers, missing:" + what +
                                     " (tools/install-deps.sh installs them)";
}

PgCluster::PgCluster()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-cluster.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("PgCluster: mkdtemp failed: " + std::string(std::strerror(errno)));
    m_Dir = buf.data();
    startGuard();
}

PgCluster::~PgCluster()
{
    // The guard is ended last, so that it still watches while the servers are being stopped.
    stopAll();
    // kill() takes a pid of zero or below as a process group, so a guard that did not start must
    // not be signalled.
    if (m_Guard > 0) {
        ::kill(m_Guard, SIGTERM);
        int status = 0;
        // Collects the ended guard, which would otherwise stay behind as a zombie.
        while (::waitpid(m_Guard, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// A shell in a session of its own that waits for this process to end and then
// stops what the cluster's env files name: a crash, an abort or a killed test
// program leaves no server behind. The destructor ends it after its own clean-up.
void PgCluster::startGuard()
{
    // kill -0 sends no signal and merely tests that the process exists, once a second. $1 is the
    // cluster's folder and $2 the scripts' folder. The two patterns rely on the names made by
    // newEnvFile(): pg-*.env does not match pgb-2.env, so each kind reaches its own script.
    const std::string script =
        "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 1; done; "
        "for f in \"$1\"/pgb-*.env; do [ -f \"$f\" ] && bash \"$2/pgbouncer.sh\" stop \"$f\"; done; "
        "for f in \"$1\"/pg-*.env; do [ -f \"$f\" ] && bash \"$2/pg-server.sh\" stop \"$f\"; done; "
        "rm -rf -- \"$1\"";
    const std::vector<std::string> args = {"/bin/bash", "-c", script, "tarn-cluster-guard", m_Dir, kSupport};
    std::vector<char*> argv = spawnArgv(args);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own the guard is not hit by a Ctrl-C that the terminal sends to the
    // test's process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // If the spawn fails the cluster works on without a guard, and the destructor is then the one
    // thing that stops its servers.
    if (::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) == 0)
        m_Guard = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

void PgCluster::stopAll() noexcept
{
    // Poolers first: they would only log the servers' going away.
    for (const Pooler& p : m_Poolers)
        spawnAndWait({"/bin/bash", kSupport + "pgbouncer.sh", "stop", p.envFile}, m_Dir + "/stop.log");
    // The exit statuses are ignored here: one server that will not stop must not keep the others
    // running or the folder in place.
    for (const Server& s : m_Servers)
        spawnAndWait({"/bin/bash", kSupport + "pg-server.sh", "stop", s.envFile}, m_Dir + "/stop.log");
    spawnAndWait({"/bin/rm", "-rf", "--", m_Dir}, "/dev/null");
}

std::string PgCluster::newEnvFile(const char* kind)
{
    // Both kinds share one counter, so a primary, a pooler and a standby get pg-1.env, pgb-2.env
    // and pg-3.env.
    return m_Dir + "/" + kind + "-" + std::to_string(++m_EnvFiles) + ".env";
}

void PgCluster::script(const char* name, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/bin/bash", kSupport + name};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = m_Dir + "/last.log";
    const int status = spawnAndWait(argv, log);
    if (status != 0) {
        std::string command = name;
        for (const std::string& a : args)
            command += " " + a;
        // The log is read at once, because the next script overwrites it.
        throw std::runtime_error(command + " failed (" + std::to_string(status) + "): " + readFile(log));
    }
}

void PgCluster::readServer(Server& server)
{
    const std::string text = readFile(server.envFile);
    server.dataDir = envValue(text, "TARN_TEST_PG_DATADIR");
    server.host = envValue(text, "TARN_TEST_PG_HOST");
    // atoi gives 0 for an empty value, so the check below treats a missing port like a missing
    // host.
    server.port = std::atoi(envValue(text, "TARN_TEST_PG_PORT").c_str());
    server.superuser = envValue(text, "TARN_TEST_PG_USER");
    server.database = envValue(text, "TARN_TEST_PG_DATABASE");
    server.passwordUser = envValue(text, "TARN_TEST_PG_PW_USER");
    server.password = envValue(text, "TARN_TEST_PG_PW_PASSWORD");
    server.role = envValue(text, "TARN_TEST_PG_ROLE");
    server.sslRootCert = envValue(text, "TARN_TEST_PG_SSLROOTCERT");
    if (server.host.empty() || server.port == 0)
        throw std::runtime_error("PgCluster: " + server.envFile + " names no server: " + text);
}

PgCluster::Server& PgCluster::startPrimary(bool tls)
{
    Server s;
    s.envFile = newEnvFile("pg");
    // Remembered before the start, so that the destructor stops even a half-started one.
    m_Servers.push_back(s);
    std::vector<std::string> args = {"primary", s.envFile};
    if (tls)
        args.push_back("tls");
    script("pg-server.sh", args);
    // Fills the stored entry and not the local s, which was copied into the list before the script
    // ran.
    readServer(m_Servers.back());
    return m_Servers.back();
}

PgCluster::Server& PgCluster::addStandby(const Server& primary, bool synchronous)
{
    Server s;
    s.envFile = newEnvFile("pg");
    m_Servers.push_back(s);
    script("pg-server.sh", {"standby", s.envFile, primary.envFile, synchronous ? "sync" : "async"});
    readServer(m_Servers.back());
    return m_Servers.back();
}

void PgCluster::promote(Server& standby)
{
    script("pg-server.sh", {"promote", standby.envFile});
    // Read again so that the fields match what the script left in the env file, as rejoin() also
    // does. restart(), halt() and resume() leave the fields as they were.
    readServer(standby);
}

void PgCluster::restart(Server& server, const std::string& mode)
{
    script("pg-server.sh", {"restart", server.envFile, mode});
}

void PgCluster::halt(Server& server, const std::string& mode)
{
    script("pg-server.sh", {"halt", server.envFile, mode});
}

void PgCluster::resume(Server& server) { script("pg-server.sh", {"resume", server.envFile}); }

void PgCluster::rejoin(Server& oldPrimary, const Server& newPrimary)
{
    script("pg-server.sh", {"rejoin", oldPrimary.envFile, newPrimary.envFile});
    readServer(oldPrimary);
}

PgCluster::Pooler& PgCluster::startPgbouncer(const Server& server, int poolSize)
{
    Pooler p;
    p.envFile = newEnvFile("pgb");
    // Keeps the address and not a copy, so the argument must not be a temporary.
    p.server = &server;
    m_Poolers.push_back(p);
    script("pgbouncer.sh", {"start", p.envFile, server.envFile, std::to_string(poolSize)});
    Pooler& made = m_Poolers.back();
    const std::string text = readFile(made.envFile);
    made.host = envValue(text, "TARN_TEST_PGB_HOST");
    made.port = std::atoi(envValue(text, "TARN_TEST_PGB_PORT").c_str());
    // Taken from the env file and not from the argument, so it shows the size the script recorded.
    made.poolSize = std::atoi(envValue(text, "TARN_TEST_PGB_POOL_SIZE").c_str());
    if (made.host.empty() || made.port == 0)
        throw std::runtime_error("PgCluster: " + made.envFile + " names no pgbouncer: " + text);
    return made;
}

void PgCluster::restartPgbouncer(const Pooler& pooler) { script("pgbouncer.sh", {"restart", pooler.envFile}); }
