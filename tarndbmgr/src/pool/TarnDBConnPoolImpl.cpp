#include "tarndbmgr/TarnDBConnPoolImpl.h"

#include "../common/DBPoolTrace.h"
#include "../common/DBTypeNames.h"
#include "../common/LastFailure.h"
#include "PoolWatch.h"
#include "SlotLender.h"
#include "SlotTable.h"
#include "UseStatement.h"
#include "tarndbmgr/TarnDBCommon.h"

#include <tarndbmgr/SAException.h>
#include <tarndbmgr/SAGlobalEnv.h>
#include <tarndbmgr/TarnCommonUtils.h>
#include <tarndbmgr/TarnCompat.h>
#include <TarnAceUse.h>
#include <TarnPause.h>

#include <ace/Condition_Attributes.h>
#include <ace/Guard_T.h>
#include <ace/Monotonic_Time_Policy.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Zeroes the password copy on every way out of set-up.
class PasswordWipe {
public:
    explicit PasswordWipe(SAString& secret) : m_Secret(secret) {}
    ~PasswordWipe()
    {
        std::size_t length = m_Secret.GetLength();
        char* buffer = m_Secret.GetBuffer(256);
        TarnCompat::secureFill(buffer, length);
    }

    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    SAString& m_Secret;
};

} // namespace

TarnDBConnPoolImpl::TarnDBConnPoolImpl()
    : ACE_Task<ACE_MT_SYNCH>(nullptr, nullptr),
      m_Initialized(false),
      m_MaxConnCount(0),
      m_InitConnCount(0),
      m_KeepConnCount(0),
      m_TimeInterval(600),
      m_Timeout(0),
      m_DBName(),
      m_pDataSource(nullptr),
      m_DBClient(0),
      m_SvcStarted(false),
      m_Mutex(),
      m_Controller(),
      m_pLender(),
      m_pReady(nullptr),
      m_UseText(),
      m_Closing(false),
      m_Borrowers(0),
      m_Returners(0),
      m_QuickLend(false),
      m_LazyFill(false),
      m_pWatch(std::make_unique<PoolWatch>())
{
    // Before the worker, the pool's first ACE thread.
    TarnCompat::useAce();
    std::string interval = TarnCommonUtils::Tarngetenv("DBPOOL_TIMEINTERVAL");
    if (!interval.empty())
        m_TimeInterval = std::atoi(interval.c_str());
}

TarnDBConnPoolImpl::~TarnDBConnPoolImpl()
{
    // Normally the facade has finalized already; a pool deleted without it must
    // still stop its worker before the members the worker uses go away.
    if (thr_count() > 0)
        finalize();
    try {
        if (m_pDataSource != nullptr) {
            delete m_pDataSource;
            m_pDataSource = nullptr;
        }
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::~TarnDBConnPoolImpl:%s", DBExeptionToStr(e).c_str());
    } catch (...) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::~TarnDBConnPoolImpl:unknown exception");
    }
}

int TarnDBConnPoolImpl::database(const std::string& dbName, const std::string& dbServer, const std::string& dbUser,
                                 const std::string& dbPassword, const std::string& dbType,
                                 unsigned int dbMaxConnCount, unsigned int dbInitConnCount,
                                 unsigned int dbKeepConnCount, const std::string& dbExtra, int dbTimeout)
{
    if (dbInitConnCount > dbMaxConnCount || dbKeepConnCount > dbMaxConnCount) {
        DBPOOL_TRACE(5, "database param error,dbMaxConnCount=%d,dbInitConnCount=%d,dbKeepConnCount=%d",
                     dbMaxConnCount, dbInitConnCount, dbKeepConnCount);
        LastFailure::notef(TarnPoolErrorCode::BadCounts,
                           "TarnDBConnPoolImpl::database: pool \"%s\": dbInitConnCount (%u) and dbKeepConnCount "
                           "(%u) may not exceed dbMaxConnCount (%u)",
                           dbName.c_str(), dbInitConnCount, dbKeepConnCount, dbMaxConnCount);
        return -1;
    }
    if (dbMaxConnCount > kMaxSlots) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database cannot allocate a table of %u slots", dbMaxConnCount);
        noteNoTable(dbName, dbMaxConnCount);
        return -1;
    }

    // One joinable thread; a second call on a running task starts nothing and gives 1.
    if (activate(0, 1, 0, 0, -1) == -1) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database cannot start the worker thread");
        LastFailure::notef(TarnPoolErrorCode::Other, "TarnDBConnPoolImpl::database: pool \"%s\": cannot start the "
                           "worker thread", dbName.c_str());
        return -1;
    }

    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    if (m_Initialized)
        return 0;

    // The guards are taken as the process has them now, unless the owner chose.
    if (!m_pWatch->guardsGiven) {
        m_pWatch->setGuards(TarnPoolGuards::fromEnvironment());
        if (m_pWatch->leakSeconds.load() > 0)
            wakeWorker();
    }

    try {
        releaseFailedSetUp();

        m_MaxConnCount = dbMaxConnCount;
        m_InitConnCount = dbInitConnCount;
        m_KeepConnCount = dbKeepConnCount;
        m_Timeout = dbTimeout;
        DBPOOL_TRACE(2, "TarnDBConnPoolImpl dbType=%s, MaxConn =%d,InitConnCount =%d,KeepConnCount=%d",
                     dbType.c_str(), m_MaxConnCount.load(), m_InitConnCount, m_KeepConnCount);

        m_DBClient = GetDBType(dbType);
        if (m_DBClient == SA_Client_NotSpecified)
            noteUnknownType(dbName, dbType);

        SAString user(dbUser.c_str());
        SAString password(dbPassword.c_str());
        PasswordWipe wipe(password);

        if (TarnCommonUtils::Tarngetenv("TARN_LOCALE") == "UTF-8")
            SAGlobalEnv::setOption("UTF-8", "TRUE");

        m_pDataSource = new SADataSource(SAString(dbServer), SAString(dbName), user, password, m_DBClient,
                                         SAString(dbExtra), 0);
        watchConnects(*m_pDataSource);

        // The worker initialises the database client first; it does not need the lock.
        while (!m_SvcStarted.load())
            TarnCompat::pauseFor(std::chrono::milliseconds(1));

        m_DBName = dbName;
        m_UseText = usesDatabaseStatement(m_DBClient) ? useStatementFor(m_DBName) : SAString();

        if (dbTimeout > 0) {
            char text[64] = {0};
            _itoa(dbTimeout, text, 10);
            m_pDataSource->setOption("TIMEOUT", text);
        }

        bool unreachable = false;
        const bool prepared = prepareTransactions(m_InitConnCount, &unreachable);
        // A pool that may start before its server is set up without the
        // connections it could not make; its worker makes them later.
        const bool lazy = !prepared && unreachable && m_pWatch->guards.lazyStart;
        if (prepared || lazy) {
            m_Initialized = true;
            // Lent at once only where lending has nothing to do to a live connection.
            m_QuickLend.store(!m_pWatch->everGuarded && !usesDatabaseStatement(m_DBClient) &&
                              m_pWatch->statementTimeoutMs.load() == 0);
            m_pReady.store(m_pLender.get(), std::memory_order_release);
            if (lazy) {
                DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database pool %s: the server cannot be reached; set up without "
                                "its initial connections, which are made once it answers",
                             m_DBName.c_str());
                startLazyFill();
            }
            return 0;
        }
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database prepareTransactions failed");
        return -1;
    } catch (SAException& e) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database %s", DBExeptionToStr(e).c_str());
        if (!LastFailure::isSet())
            LastFailure::notef(reasonOf(e), "TarnDBConnPoolImpl::database: pool \"%s\": %s", dbName.c_str(),
                               static_cast<const char*>(e.ErrText()));
        return -1;
    } catch (std::bad_alloc&) {
        DBPOOL_TRACE(5, "TarnDBConnPoolImpl::database cannot allocate a table of %u slots", dbMaxConnCount);
        noteNoTable(dbName, dbMaxConnCount);
        return -1;
    }
}

// The reason an exception from the database layer gives for a failed set-up.
TarnPoolErrorCode TarnDBConnPoolImpl::reasonOf(SAException& e)
{
    // An empty name (PostgreSQL, SQLite) names no database at all.
    if (std::strstr(static_cast<const char*>(e.ErrText()), "no database") != nullptr)
        return TarnPoolErrorCode::NoDatabase;
    switch (e.ErrClass()) {
    case SA_Err_Connection:
        return TarnPoolErrorCode::ServerError;
    case SA_Err_Library: {
        // The layer's own refusals: no backend for the type, a libpq it cannot use.
        const char* text = e.ErrText();
        return std::strstr(text, "no backend") != nullptr ? TarnPoolErrorCode::UnknownType
                                                           : TarnPoolErrorCode::Other;
    }
    default:
        return TarnPoolErrorCode::ServerError;
    }
}

void TarnDBConnPoolImpl::noteNoTable(const std::string& dbName, unsigned int dbMaxConnCount)
{
    LastFailure::notef(TarnPoolErrorCode::BadCounts,
                       "TarnDBConnPoolImpl::database: pool \"%s\": cannot allocate a table of %u slots "
                       "(dbMaxConnCount)",
                       dbName.c_str(), dbMaxConnCount);
}

void TarnDBConnPoolImpl::noteUnknownType(const std::string& dbName, const std::string& dbType)
{
    // "postgresql" is the spelling most often tried; the type names stay as they are.
    const bool longPostgres = _stricmp(dbType.c_str(), "postgresql") == 0;
    LastFailure::notef(TarnPoolErrorCode::UnknownType,
                       "TarnDBConnPoolImpl::database: pool \"%s\": unknown database type \"%s\"%s; the type names "
                       "are %s",
                       dbName.c_str(), dbType.c_str(), longPostgres ? " (did you mean \"postgres\"?)" : "",
                       knownDBTypeNames().c_str());
}

// A set-up that failed may have left a data source and handles behind; a new
// attempt starts from nothing. Called with m_Mutex held, before anything else changes.
void TarnDBConnPoolImpl::releaseFailedSetUp()
{
    deleteAllSlots(m_Controller);
    if (m_pDataSource != nullptr) {
        delete m_pDataSource;
        m_pDataSource = nullptr;
    }
}

// Waiters at the head of the queue spin briefly before they sleep: under
// contention a hand-over then seldom waits for a thread to be woken.
static const SlotLender::Spin kLenderSpin{2, 2000};

void TarnDBConnPoolImpl::attachToLender(std::size_t from, std::size_t to)
{
    m_pLender->reserveSlots(to);
    for (std::size_t i = from; i < to; ++i)
        m_pLender->setTag(i, &m_Controller[i]);
    m_pLender->setMaximum(to);
}

bool TarnDBConnPoolImpl::prepareTransactions(unsigned int count, bool* unreachable)
{
    m_Controller.clear();
    m_Controller.assign(m_MaxConnCount.load(), TransSlot{SLOT_EMPTY, 0, nullptr, false, nullptr});
    m_pWatch->resetSlots(m_Controller);
    m_pLender = std::make_unique<SlotLender>(kMaxSlots, 0, kLenderSpin);
    attachToLender(0, m_Controller.size());
    unsigned int j = 0;
    do {
        SAPooledConnection connection;
        try {
            connection = m_pDataSource->GetPooledConnection(1, true);
        } catch (SAException& e) {
            DBPOOL_TRACE(5, "TarnDBConnPoolImpl::prepareTransactions %s", DBExeptionToStr(e).c_str());
            const TarnPoolErrorCode reason = reasonOf(e);
            if (unreachable != nullptr)
                *unreachable = reason == TarnPoolErrorCode::ServerError && e.ErrClass() == SA_Err_Connection;
            LastFailure::notef(reason, "TarnDBConnPoolImpl::database: pool \"%s\": %s%s", m_DBName.c_str(),
                               reason == TarnPoolErrorCode::ServerError ? "cannot connect: " : "",
                               static_cast<const char*>(e.ErrText()));
            return false;
        }
        // With count 0 the connection only proves that the data source works.
        if (count > 0) {
            std::unique_ptr<TarnTransaction> trans(new TarnTransaction(connection));
            trans->m_pImpl->setName(j);
            trans->m_pImpl->setDBName(m_DBName);
            // Nobody borrows before set-up is over; the claim keeps the lender's
            // view of the slot right.
            m_pLender->claimEmpty(j);
            m_Controller[j].m_pTransaction = trans.release();
            m_pLender->giveBack(j);
            connectionOpened(m_pWatch->slot(j), guardClockNs(), m_pWatch->random);
            ++j;
            DBPOOL_TRACE(2, "prepareTransactions:new TarnTransaction %p",
                         static_cast<void*>(m_Controller[j - 1].m_pTransaction));
        }
    } while (j < count);
    // After the slots are filled: the set-up thread's returns are no thread's own.
    m_pLender->setAffinity(m_pWatch->guards.threadAffinity);
    return true;
}

int TarnDBConnPoolImpl::slotStatus(std::size_t i) const
{
    if (!m_pLender)
        return m_Controller.at(i).m_Status;
    switch (m_pLender->stateOf(i)) {
    case SlotLender::SlotState::Idle:
    case SlotLender::SlotState::Parked:
        return SLOT_IDLE;
    case SlotLender::SlotState::Held:
        return SLOT_BUSY;
    default:
        return SLOT_EMPTY;
    }
}

int TarnDBConnPoolImpl::getUsedTransCount()
{
    ACE_Guard<ACE_Thread_Mutex> guard(m_Mutex);
    return m_pLender ? static_cast<int>(m_pLender->heldCount()) : 0;
}

unsigned int TarnDBConnPoolImpl::waitingBorrowers() const
{
    return m_pLender ? static_cast<unsigned int>(m_pLender->waiting()) : 0;
}

bool TarnDBConnPoolImpl::idleBesideWaiter() const
{
    return m_pLender && m_pLender->idleBesideSleeper();
}

int TarnDBConnPoolImpl::neglectedWaiters() const
{
    return m_pLender ? static_cast<int>(m_pLender->neglect()) : 0;
}

void TarnDBConnPoolImpl::lookAtQueueHead(std::int64_t& queuedAtNs, bool& asleep, std::uint64_t& returns) const
{
    const SlotLender::HeadLook look = m_pLender ? m_pLender->lookAtHead() : SlotLender::HeadLook();
    queuedAtNs = look.queuedAtNs;
    asleep = look.asleep;
    returns = look.returns;
}
