/*
 * Opens connections through the driver found for a client type and counts those opened, those
 * closed and the statements that timed out. The constructor fixes the driver and the parameters,
 * and setOption may adjust them later. GetPooledConnection copies what it needs under the lock,
 * connects outside it and attaches the new backend to an SAConnection. The counts are held by
 * shared pointers, so a connection can still report after its source is gone.
 */
#include "tarndbmgr/SADataSource.h"

#include "tarndbmgr/SADriver.h"
#include "tarndbmgr/SAException.h"
#include "tarndbmgr/SAGlobalEnv.h"
#include "tarndbmgr/TarnCompat.h"
#include <TarnNoCase.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

// Atomic because connections come and go without the source's mutex.
struct Counters {
    std::atomic<long> opened{0};
    std::atomic<long> closed{0};
};

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Passwords shorter than this are not searched for: masking every "a" in a
// message would garble it, and no server echoes a password anyway.
const std::size_t kMinMaskedSecret = 4;

std::string masked(std::string text, const std::string& secret)
{
    if (secret.size() < kMinMaskedSecret)
        return text;
    // The search goes on behind the stars: with "abcd" in "x abcd y", the match at 2 gives "x ***
    // y" and the next search starts at 5.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

// A copy of e whose texts cannot carry the password.
SAException withoutSecret(const SAException& e, const std::string& secret)
{
    SAException clean(e.ErrClass(), e.ErrNativeCode(), *e.GetSerialPos(),
                      SAString(masked(e.ErrText().str(), secret)), e.ErrSQLState());
    // Nested errors can repeat the same text, so they are masked too, to any depth.
    SAException** subs = e.GetSubExceptionSet();
    for (int i = 0; i < e.GetSubExceptionCount(); ++i)
        clean.AddSubException(withoutSecret(*subs[i], secret));
    return clean;
}

} // namespace

struct SADataSource::State {
    // Guards params, options and connectObserver. The driver and the count pointers are not
    // replaced after construction and are read without it, as is params.client.
    mutable std::mutex mutex;
    SAConnectParams params;
    std::map<std::string, std::string> options;
    std::shared_ptr<SADriver> driver;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    // Shared with every connection, which may outlive the source.
    std::shared_ptr<std::atomic<long>> statementTimeouts = std::make_shared<std::atomic<long>>(0);
    std::function<void(std::int64_t)> connectObserver;
};

SADataSource::SADataSource(const SAString& server, const SAString& database, const SAString& user,
                           const SAString& password, SAClient_t client, const SAString& extra, int /*flags*/)
    : m_pState(new State)
{
    m_pState->driver = SADriverRegistry::find(client);
    if (!m_pState->driver)
        throw SAException(SA_Err_Library, 0, -1,
                          SAString(("SADataSource: no backend serves client type " + std::to_string(client)).c_str()));
    SAConnectParams& p = m_pState->params;
    p.client = client;
    p.server = server.str();
    p.database = database.str();
    p.user = user.str();
    p.password = SASecret(password);
    p.extra = extra.str();
    // Made once per source, so the copies of the parameters that go to the driver refer to the
    // same object.
    p.shared = std::make_shared<SASourceShared>();
}

SADataSource::~SADataSource() = default;

void SADataSource::setOption(const SAString& name, const SAString& value)
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->options[name.str()] = value.str();
    // The name matches in any case here, but the map keeps the spelling: "timeout" and "TIMEOUT"
    // are two entries that both set timeoutSeconds. Text that is no number gives 0. Only later
    // connects see the change.
    if (TarnCompat::compareNoCase(name, "TIMEOUT") == 0)
        m_pState->params.timeoutSeconds = std::atoi(value);
}

SAString SADataSource::Option(const SAString& name) const
{
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    auto it = m_pState->options.find(name.str());
    return it == m_pState->options.end() ? SAString() : SAString(it->second);
}

SAClient_t SADataSource::Client() const { return m_pState->params.client; }

SAPooledConnection SADataSource::GetPooledConnection(SAAutoCommit_t /*autoCommit*/, bool connect)
{
    // Connections always commit each statement on their own outside BeginTrans.
    if (!connect)
        return SAPooledConnection();

    SAConnectParams params;
    std::function<void(std::int64_t)> observer;
    {
        // Copies are taken so that a slow connect does not hold up setOption, and so that the
        // observer, run without the lock, may call back into this source.
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        params = m_pState->params;
        observer = m_pState->connectObserver;
    }
    params.utf8 = SAGlobalEnv::utf8();

    std::unique_ptr<SABackendConnection> backend;
    // Read from the steady clock, so a change of the system time does not distort the duration.
    const std::int64_t startNs = steadyNs();
    try {
        backend = m_pState->driver->connect(params);
    } catch (const SAException& e) {
        throw withoutSecret(e, params.password.reveal());
    }
    if (!backend)
        return SAPooledConnection();

    std::shared_ptr<Counters> counters = m_pState->counters;
    counters->opened.fetch_add(1);
    // A shared_ptr made from nullptr with a deleter still runs it when the last copy goes, and
    // that counts the close. It holds the counters itself, and since it exists from here on, an
    // observer that throws leaves the counts balanced.
    std::shared_ptr<void> closeNotice(nullptr, [counters](void*) { counters->closed.fetch_add(1); });

    // Only a connect that succeeded is reported.
    if (observer)
        observer(steadyNs() - startNs);

    // Owned here until attach is done, so an exception before the release frees it.
    std::unique_ptr<SAConnection> conn(new SAConnection);
    conn->attach(params.client, std::move(backend), std::move(closeNotice), m_pState->statementTimeouts);
    // The counted reference takes over; the connection deletes itself with the last one.
    return SAPooledConnection(conn.release());
}

long SADataSource::connectionsOpened() const { return m_pState->counters->opened.load(); }

long SADataSource::connectionsClosed() const { return m_pState->counters->closed.load(); }

long SADataSource::statementTimeouts() const { return m_pState->statementTimeouts->load(); }

void SADataSource::setConnectObserver(std::function<void(std::int64_t connectNs)> observer)
{
    // A connect already past its copy still calls the former observer; an empty function turns the
    // reports off.
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_pState->connectObserver = std::move(observer);
}
