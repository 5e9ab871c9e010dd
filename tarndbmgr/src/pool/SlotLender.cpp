// The slow paths of the slot lender: waiting, hand-over, resizing, closing.

#include "SlotLender.h"

#include <algorithm>
#include <chrono>
#include <new>

#if defined(__linux__)
#  include <linux/futex.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#  include <cerrno>
#  include <ctime>
#endif

#if defined(__x86_64__) || defined(__i386__)
#  include <immintrin.h>
#  define TARN_LENDER_PAUSE() _mm_pause()
#else
#  define TARN_LENDER_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace {

#if defined(__linux__)
// Sleeps while *word holds value, until deadlineNs on the monotonic clock (< 0: no
// limit). False when the deadline passed.
bool futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::int64_t deadlineNs)
{
    timespec at{};
    timespec* limit = nullptr;
    if (deadlineNs >= 0) {
        at.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
        at.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
        limit = &at;
    }
    // An absolute time on CLOCK_MONOTONIC, the clock of steady_clock.
    const long r = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value,
                           limit, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

void futexWake(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

// Numbers for lenders, never given twice in a process: a thread's hint that names
// a lender gone (its pool deleted, its manager destroyed) names no other.
std::atomic<std::uint64_t> s_NextLenderId{1};

} // namespace

TARN_LENDER_TLS LenderHint t_LenderHint = {0, 0, 0};

std::int64_t LendDeadline::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t LendDeadline::atNs()
{
    if (!m_Started) {
        const std::int64_t now = nowNs();
        m_AtNs = m_LimitNs > INT64_MAX - now ? INT64_MAX : now + m_LimitNs;
        m_Started = true;
    }
    return m_AtNs;
}

bool LendDeadline::passed() { return !m_Unlimited && m_Started && nowNs() >= m_AtNs; }

// A borrower in the queue, on its own stack.
struct SlotLender::Waiter {
    static constexpr std::uint32_t kWaiting = 0;  // queued, awake (spinning): a return hands over to it
    static constexpr std::uint32_t kSleeping = 1; // asleep: serving it needs a wake-up
    static constexpr std::uint32_t kServed = 2;   // got, slot are set
    static constexpr std::uint32_t kWoken = 3;    // woken, not running yet: a wake-up in flight
    std::atomic<std::uint32_t> state{kWaiting};
    Got got = Got::Nothing;
    std::size_t slot = 0;
    bool mayGrow = true;
    bool queued = false;
    std::int64_t queuedAtNs = 0; // on the monotonic clock
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
#if !defined(__linux__)
    std::condition_variable_any served; // waited on with m_Mutex
#endif
};

// Waiters served under the lock and woken after it is let go, so the lock is not
// held across a system call. A waiter may be gone by then (a spurious wake-up saw
// it served): a futex wake-up needs only the address, never the memory.
struct SlotLender::WakeList {
    static constexpr int kMax = 8;
    std::atomic<std::uint32_t>* words[kMax];
    int count = 0;

    void add(std::atomic<std::uint32_t>& word)
    {
#if defined(__linux__)
        if (count == kMax) {
            futexWake(word);
            return;
        }
        words[count++] = &word;
#else
        (void)word;
#endif
    }
    void wakeAll()
    {
#if defined(__linux__)
        for (int i = 0; i < count; ++i)
            futexWake(*words[i]);
#endif
        count = 0;
    }
};

void SlotLender::QueueLock::lock()
{
    m_Mutex.lock();
#ifndef TARN_MUTANT_HEAD_WOKEN_KEPT
    m_Lender.m_HeadWoken.store(false, std::memory_order_seq_cst);
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void SlotLender::QueueLock::unlock()
{
    if (m_Lender.headWokenLocked())
        m_Lender.m_HeadWoken.store(true, std::memory_order_seq_cst);
    m_Mutex.unlock();
}

bool SlotLender::headWokenLocked() const
{
#ifdef TARN_MUTANT_HEAD_WOKEN_ALWAYS
    return m_pFirst != nullptr;
#endif
    return m_pFirst != nullptr && m_pFirst->state.load(std::memory_order_acquire) == Waiter::kWoken;
}

SlotLender::SlotLender(std::size_t capacity, std::size_t maximum, Spin spin)
    : m_Capacity(capacity), m_Spin(spin), m_Id(s_NextLenderId.fetch_add(1, std::memory_order_relaxed))
{
    const std::size_t groups = std::max<std::size_t>(1, (capacity + 63) / 64);
    m_Groups.reset(new std::atomic<Group*>[groups]);
    m_OwnedGroups.reset(new std::unique_ptr<Group>[groups]);
    for (std::size_t g = 0; g < groups; ++g)
        m_Groups[g].store(nullptr, std::memory_order_relaxed);
    m_Groups[0].store(&m_First, std::memory_order_relaxed);
    if (maximum > 0)
        setMaximum(maximum);
}

SlotLender::~SlotLender() = default;

// Groups are made before a maximum covers them and stay until the lender goes.
void SlotLender::publishGroupsLocked(std::size_t upTo)
{
    for (std::size_t g = 1; g * 64 < upTo; ++g) {
        if (m_Groups[g].load(std::memory_order_relaxed) != nullptr)
            continue;
        m_OwnedGroups[g] = std::make_unique<Group>();
        m_Groups[g].store(m_OwnedGroups[g].get(), std::memory_order_release);
    }
}

void SlotLender::setBeyondLocked(std::size_t count)
{
    m_Beyond = count;
    std::uint64_t gate = m_Gate.load(std::memory_order_relaxed) & ~kBeyondBit;
    if (count > 0)
        gate |= kBeyondBit;
    m_Gate.store(gate, std::memory_order_seq_cst);
}

// Held slots below the maximum: those neither idle nor empty. Borrows without the
// lock may be under way; each counts as held from its claim on.
std::size_t SlotLender::heldWithinLocked() const
{
    const std::size_t max = maximum();
    std::size_t free = 0;
    for (std::size_t g = 0; g * 64 < max; ++g) {
        const Group& grp = *group(g);
        const std::uint64_t mask = below(g, max);
        free += TarnBits::count((grp.idle.load(std::memory_order_seq_cst) | grp.empty.load(std::memory_order_seq_cst) |
                                 grp.parked | keptIn(grp)) &
                                mask);
    }
    return max - free;
}

// Held slots of every group ever made, parked ones not included.
std::size_t SlotLender::heldInExtentLocked() const
{
    std::size_t held = 0;
    for (std::size_t g = 0; g * 64 < m_Extent; ++g) {
        const Group& grp = *group(g);
        held += TarnBits::count(~(grp.idle.load(std::memory_order_seq_cst) | grp.empty.load(std::memory_order_seq_cst) |
                                  grp.parked | keptIn(grp)) &
                                below(g, m_Extent));
    }
    return held;
}

// Whether one more slot may be lent: always, unless slots past a lowered maximum
// are still held, and then while fewer than the maximum are held in all.
bool SlotLender::roomLocked(bool slotHeld) const
{
    if (m_Beyond == 0)
        return true;
    const std::size_t held = heldWithinLocked() - (slotHeld ? 1 : 0);
    return held + m_Beyond < maximum();
}

bool SlotLender::anyIdle() const
{
    const std::size_t max = maximum();
    for (std::size_t g = 0; g * 64 < max; ++g)
        if ((group(g)->idle.load(std::memory_order_relaxed) | keptIn(*group(g))) & below(g, max))
            return true;
    return false;
}

std::uint64_t SlotLender::keptIn(const Group& grp) const
{
    std::uint64_t marks = grp.kept.load(std::memory_order_seq_cst);
    std::uint64_t kept = 0;
    while (marks != 0) {
        const unsigned b = lowestBit(marks);
        if (grp.counters[b].kept.load(std::memory_order_seq_cst) != 0)
            kept |= std::uint64_t(1) << b;
        marks &= marks - 1;
    }
    return kept;
}

// Kept slots become plain idle ones. A returner that keeps a slot after this has
// looked at its mark sees what made the holder look (a waiter counted, a gate
// changed) and gives the slot back the common way.
void SlotLender::settleKeptLocked(bool parkPastMax)
{
    const std::size_t max = maximum();
    for (std::size_t g = 0; g * 64 < m_Extent; ++g) {
        Group& grp = *group(g);
        std::uint64_t marks = grp.kept.load(std::memory_order_seq_cst);
        while (marks != 0) {
            const unsigned b = lowestBit(marks);
            const std::uint64_t bit = std::uint64_t(1) << b;
            marks &= marks - 1;
            grp.kept.fetch_and(~bit, std::memory_order_seq_cst);
            if (grp.counters[b].kept.exchange(0, std::memory_order_seq_cst) == 0)
                continue;
            if (parkPastMax && g * 64 + b >= max)
                grp.parked |= bit;
            else
                grp.idle.fetch_or(bit, std::memory_order_seq_cst);
        }
    }
}

void SlotLender::setAffinity(bool on)
{
    WakeList wake;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        const std::uint64_t gate = m_Gate.load(std::memory_order_relaxed);
        if (((gate & kAffinityBit) != 0) == on)
            return;
        m_Gate.store(on ? gate | kAffinityBit : gate & ~kAffinityBit, std::memory_order_seq_cst);
        if (!on) {
            settleKeptLocked(true);
            serveLocked(wake);
        }
    }
    wake.wakeAll();
}

bool SlotLender::claimLowestLocked(bool idle, std::size_t& slot)
{
    const std::size_t max = maximum();
    for (std::size_t g = 0; g * 64 < max; ++g) {
        Group& grp = *group(g);
        std::atomic<std::uint64_t>& word = idle ? grp.idle : grp.empty;
        const std::uint64_t mask = below(g, max);
        std::uint64_t bits = word.load(std::memory_order_seq_cst) & mask;
        while (bits != 0) {
            const unsigned b = lowestBit(bits);
            if (testAndClear(word, b)) {
                slot = g * 64 + b;
                return true;
            }
            bits = word.load(std::memory_order_seq_cst) & mask;
        }
    }
    return false;
}

void SlotLender::enqueueLocked(Waiter& w, bool atHead)
{
    if (atHead) {
        w.prev = nullptr;
        w.next = m_pFirst;
        if (m_pFirst != nullptr)
            m_pFirst->prev = &w;
        else
            m_pLast = &w;
        m_pFirst = &w;
    } else {
        w.next = nullptr;
        w.prev = m_pLast;
        if (m_pLast != nullptr)
            m_pLast->next = &w;
        else
            m_pFirst = &w;
        m_pLast = &w;
    }
    w.queued = true;
    ++m_Queued;
}

void SlotLender::dequeueLocked(Waiter& w)
{
    if (w.prev != nullptr)
        w.prev->next = w.next;
    else
        m_pFirst = w.next;
    if (w.next != nullptr)
        w.next->prev = w.prev;
    else
        m_pLast = w.prev;
    w.prev = w.next = nullptr;
    w.queued = false;
    --m_Queued;
}

SlotLender::Waiter* SlotLender::firstGrowerLocked() const
{
    Waiter* w = m_pFirst;
    while (w != nullptr && !w->mayGrow)
        w = w->next;
    return w;
}

// The longest waiter sleeps and has waited so long that a slot is handed to it
// all the same, though the slot then lies unused until the thread runs: borrowers
// that are running would otherwise keep taking slots in front of it.
bool SlotLender::starvingLocked() const
{
#ifdef TARN_MUTANT_STARVATION_OFF
    return false;
#endif
    return m_pFirst != nullptr && m_pFirst->state.load(std::memory_order_acquire) == Waiter::kSleeping &&
           LendDeadline::nowNs() - m_pFirst->queuedAtNs >= kStarvingNs;
}

// The slot stays held: its ownership passes to the waiter.
void SlotLender::grantLocked(Waiter& w, std::size_t slot, Got got, WakeList& wake)
{
    w.slot = slot;
    w.got = got;
    dequeueLocked(w);
    m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
#if defined(__linux__)
    if (w.state.exchange(Waiter::kServed, std::memory_order_acq_rel) == Waiter::kSleeping)
        wake.add(w.state);
    // A waiter woken for an idle slot may be handed another before it runs: the
    // slot it was woken for would lie beside the next waiter asleep. The wake-up
    // passes on to it.
    std::uint32_t asleep = Waiter::kSleeping;
#ifndef TARN_MUTANT_PASS_ON_GRANT
    if (got != Got::Closed && m_pFirst != nullptr && anyIdle() &&
        m_pFirst->state.compare_exchange_strong(asleep, Waiter::kWoken, std::memory_order_acq_rel))
        wake.add(m_pFirst->state);
#endif
    // The waiter that has just moved up among the spinners starts spinning now, so
    // that it is awake when its turn comes.
    if (m_Spin.spinners > 0 && got != Got::Closed && m_Queued >= static_cast<std::size_t>(m_Spin.spinners)) {
        Waiter* next = m_pFirst;
        for (int i = 1; i < m_Spin.spinners && next != nullptr; ++i)
            next = next->next;
        std::uint32_t sleeping = Waiter::kSleeping;
        if (next != nullptr &&
            next->state.compare_exchange_strong(sleeping, Waiter::kWoken, std::memory_order_acq_rel))
            wake.add(next->state);
    }
#else
    (void)wake;
    w.state.store(Waiter::kServed, std::memory_order_release);
    w.served.notify_one();
#endif
}

// Serves waiters from what is idle or empty now.
void SlotLender::serveLocked(WakeList& wake)
{
    if (closed())
        return;
    if (m_pFirst != nullptr && affinity())
        settleKeptLocked(true);
    while (m_pFirst != nullptr && roomLocked(false)) {
        std::size_t slot = 0;
        if (claimLowestLocked(true, slot)) {
            grantLocked(*m_pFirst, slot, Got::Idle, wake);
            continue;
        }
        Waiter* grower = firstGrowerLocked();
        if (grower == nullptr || !claimLowestLocked(false, slot))
            break;
        notePeak(maximum());
        grantLocked(*grower, slot, Got::Empty, wake);
    }
}

// A held slot comes back, idle (something to lend) or empty.
void SlotLender::offerLocked(std::size_t slot, bool idle, WakeList& wake)
{
    Group& grp = groupOf(slot);
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    bool beyondFell = false;
    if ((grp.heldBeyond & bit) != 0) {
        grp.heldBeyond &= ~bit;
        setBeyondLocked(m_Beyond - 1);
        beyondFell = true;
    }
    const bool isClosed = closed();
    if (slot >= maximum()) {
        if (idle)
            grp.parked |= bit;
        else
            grp.empty.fetch_or(bit, std::memory_order_seq_cst);
    } else if (!isClosed && idle && m_pFirst != nullptr && roomLocked(true) &&
               (m_pFirst->state.load(std::memory_order_acquire) == Waiter::kWaiting || starvingLocked())) {
        // The longest waiter is awake, or has waited too long to be passed again:
        // the handle is handed straight to it.
        grantLocked(*m_pFirst, slot, Got::Idle, wake);
    } else if (!isClosed && idle && m_pFirst != nullptr) {
        // The longest waiter sleeps: handing the slot to it would leave the slot
        // unused until the thread runs. The slot goes idle and the waiter is woken,
        // once: when it runs it takes an idle slot or the next hand-over.
        grp.idle.fetch_or(bit, std::memory_order_seq_cst);
        std::uint32_t sleeping = Waiter::kSleeping;
#ifndef TARN_MUTANT_RETURN_WAKES_NOBODY
        if (m_pFirst->state.compare_exchange_strong(sleeping, Waiter::kWoken, std::memory_order_acq_rel))
            wake.add(m_pFirst->state);
#endif
#ifndef TARN_MUTANT_EMPTY_NOT_HANDED
    } else if (Waiter* grower = (!isClosed && !idle) ? firstGrowerLocked() : nullptr;
               grower != nullptr && roomLocked(true)) {
        grantLocked(*grower, slot, Got::Empty, wake);
#endif
    } else {
        (idle ? grp.idle : grp.empty).fetch_or(bit, std::memory_order_seq_cst);
    }
    if (beyondFell)
        serveLocked(wake);
    if (isClosed)
        m_Drained.notify_all();
}

void SlotLender::giveBackSlow(std::size_t slot, bool idle)
{
    if (!idle) {
        // A thread's hint to this slot is out of date from now on.
        SlotCounters& c = groupOf(slot).counters[slot % 64];
        c.era.store(c.era.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    WakeList wake;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        offerLocked(slot, idle, wake);
    }
    wake.wakeAll();
}

void SlotLender::giveBackEmpty(std::size_t slot) { giveBackSlow(slot, false); }

void SlotLender::returnLentEmpty(std::size_t slot)
{
    countReturn(slot);
    giveBackSlow(slot, false);
}

// The returner set its idle bit and then saw a waiter or a changed gate: the slot,
// if still idle, is offered again under the lock, so nobody sleeps beside it.
void SlotLender::serveRace(std::size_t slot)
{
    WakeList wake;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        if (testAndClear(groupOf(slot).idle, static_cast<unsigned>(slot % 64)))
            offerLocked(slot, true, wake);
        serveLocked(wake);
        if (closed())
            m_Drained.notify_all();
    }
    wake.wakeAll();
}

// A claim without the lock that met a changed gate: a close, or a lowered maximum.
SlotLender::Got SlotLender::claimedPastGate(std::size_t slot, bool idle)
{
    WakeList wake;
    Got got = idle ? Got::Idle : Got::Empty;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        if (closed()) {
            // finishLend would refuse it; it goes back at once.
            offerLocked(slot, idle, wake);
            got = Got::Closed;
        } else if (slot >= maximum() || !roomLocked(true)) {
            offerLocked(slot, idle, wake);
            got = Got::Nothing;
        }
    }
    wake.wakeAll();
    return got;
}

SlotLender::Got SlotLender::tryGrow(std::size_t& slot)
{
    const std::uint64_t gate = m_Gate.load(std::memory_order_acquire);
    if (gate & kClosedBit)
        return Got::Closed;
    if (gate & kBeyondBit) {
        std::lock_guard<QueueLock> lock(m_Mutex);
        if (closed())
            return Got::Closed;
        if (!roomLocked(false) || !claimLowestLocked(false, slot))
            return Got::Nothing;
        notePeak(maximum());
        return Got::Empty;
    }
    const std::size_t max = static_cast<std::size_t>(gate >> kMaxShift);
    for (std::size_t g = 0; g * 64 < max; ++g) {
        Group& grp = *group(g);
        const std::uint64_t mask = below(g, max);
        std::uint64_t bits = grp.empty.load(std::memory_order_relaxed) & mask;
        while (bits != 0) {
            const unsigned b = lowestBit(bits);
            if (testAndClear(grp.empty, b)) {
                slot = g * 64 + b;
                if (m_Gate.load(std::memory_order_seq_cst) != gate)
                    return claimedPastGate(slot, false);
                notePeak(max);
                return Got::Empty;
            }
            bits = grp.empty.load(std::memory_order_relaxed) & mask;
        }
    }
    return Got::Nothing;
}

// With the lock held and the borrower counted in m_Waiting: idle first, then growth.
SlotLender::Got SlotLender::takeLocked(std::size_t& slot, bool mayGrow)
{
    if (!roomLocked(false))
        return Got::Nothing;
    // The last look before a sleep sees slots kept for threads too.
    if (affinity())
        settleKeptLocked(true);
    if (claimLowestLocked(true, slot)) {
        notePeak(maximum());
        return Got::Idle;
    }
    if (mayGrow && claimLowestLocked(false, slot)) {
        notePeak(maximum());
        return Got::Empty;
    }
    return Got::Nothing;
}

// The waiter lives on this frame and is off the queue before the frame ends.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
SlotLender::Got SlotLender::await(std::size_t& slot, LendDeadline& deadline, bool mayGrow, bool atHead)
{
    std::unique_lock<QueueLock> lock(m_Mutex);
    if (closed())
        return Got::Closed;
    // Announced before the last look: a return from now on sees it and comes here.
    m_Waiting.fetch_add(1, std::memory_order_seq_cst);
    const Got got = takeLocked(slot, mayGrow);
    if (got != Got::Nothing) {
        m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
        return got;
    }
    std::int64_t until = -1;
    if (!deadline.isUnlimited()) {
        if (deadline.noWait() || deadline.passed()) {
            m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
            return Got::TimedOut;
        }
        until = deadline.atNs();
    }

    Waiter w;
    w.mayGrow = mayGrow;
    w.queuedAtNs = LendDeadline::nowNs();
    bool spins = m_Spin.spinners > 0 && (atHead || m_Queued < static_cast<std::size_t>(m_Spin.spinners));
    enqueueLocked(w, atHead);
#if defined(__linux__)
    // A waiter that does not spin goes to sleep under the lock it queued under:
    // nothing can have come back for it in between, and the lock is the one a
    // contended return takes as well.
    bool locked = true;
    bool served = false;
    bool timedOut = false;
    WakeList passOn;
    // An awake waiter takes an idle slot itself: one the returner left idle
    // because this waiter was asleep when it came back.
    auto takeIdle = [&]() -> bool {
        if (w.state.load(std::memory_order_acquire) == Waiter::kServed)
            return true;
        const Got found = takeLocked(slot, mayGrow);
        if (found == Got::Nothing)
            return false;
        dequeueLocked(w);
        m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
        w.slot = slot;
        w.got = found;
        w.state.store(Waiter::kServed, std::memory_order_release);
        // More left idle while the wake-up was on its way: the next waiter is woken
        // for them, so that none sleeps beside an idle slot.
        std::uint32_t sleeping = Waiter::kSleeping;
#ifndef TARN_MUTANT_PASS_ON_TAKE
        if (m_pFirst != nullptr && anyIdle() &&
            m_pFirst->state.compare_exchange_strong(sleeping, Waiter::kWoken, std::memory_order_acq_rel))
            passOn.add(m_pFirst->state);
#endif
        return true;
    };
    while (!served && !timedOut) {
        // Running now: from here on a return may hand its slot over.
        std::uint32_t woken = Waiter::kWoken;
        if (w.state.load(std::memory_order_acquire) == Waiter::kWoken)
            m_HeadWoken.store(false, std::memory_order_seq_cst);
        w.state.compare_exchange_strong(woken, Waiter::kWaiting, std::memory_order_seq_cst);
        if (spins && locked) {
            lock.unlock();
            locked = false;
        }
        for (int i = 0; spins && i < m_Spin.iterations; ++i) {
            if (w.state.load(std::memory_order_acquire) == Waiter::kServed)
                break;
            if ((i & 63) == 0 && anyIdle()) {
                lock.lock();
                const bool took = takeIdle();
                lock.unlock();
                passOn.wakeAll();
                if (took)
                    break;
            }
            TARN_LENDER_PAUSE();
        }
        // The last look before sleeping is under the lock, which every return
        // with waiters takes: a slot is either found here or its return sees this
        // waiter asleep and wakes it.
        if (!locked)
            lock.lock();
        locked = false;
        if (takeIdle()) {
            lock.unlock();
            passOn.wakeAll();
            served = true;
            break;
        }
        std::uint32_t expected = Waiter::kWaiting;
        const bool sleeps = w.state.compare_exchange_strong(expected, Waiter::kSleeping, std::memory_order_acq_rel);
        lock.unlock();
        if (sleeps) {
            while (w.state.load(std::memory_order_acquire) == Waiter::kSleeping)
                if (!futexWait(w.state, Waiter::kSleeping, until)) {
                    timedOut = true;
                    break;
                }
        }
        const std::uint32_t now = w.state.load(std::memory_order_acquire);
        served = now == Waiter::kServed;
        // Woken to take an idle slot, or to spin among the first waiters.
        spins = now == Waiter::kWoken || now == Waiter::kWaiting;
    }
    if (!served) {
        lock.lock();
        if (w.state.load(std::memory_order_acquire) != Waiter::kServed) {
            dequeueLocked(w);
            m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
            // A wake-up meant for this one may have been the last: the next waiter
            // gets it when something is idle.
            std::uint32_t sleeping = Waiter::kSleeping;
#ifndef TARN_MUTANT_PASS_ON_TIMEOUT
            if (m_pFirst != nullptr && anyIdle() &&
                m_pFirst->state.compare_exchange_strong(sleeping, Waiter::kWoken, std::memory_order_acq_rel))
                passOn.add(m_pFirst->state);
#endif
            lock.unlock();
            passOn.wakeAll();
            return Got::TimedOut;
        }
    }
#else
    (void)spins;
    const auto untilTime = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until));
    while (w.state.load(std::memory_order_acquire) != Waiter::kServed) {
        if (until < 0) {
            w.served.wait(lock);
        } else if (w.served.wait_until(lock, untilTime) == std::cv_status::timeout &&
                   w.state.load(std::memory_order_acquire) != Waiter::kServed) {
            dequeueLocked(w);
            m_Waiting.fetch_sub(1, std::memory_order_seq_cst);
            return Got::TimedOut;
        }
    }
#endif
    slot = w.slot;
    return w.got;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#  pragma GCC diagnostic pop
#endif

bool SlotLender::claimIdle(std::size_t slot)
{
    if (slot >= m_Capacity)
        return false;
    Group* grp = group(slot / 64);
    if (grp == nullptr)
        return false;
    const unsigned b = static_cast<unsigned>(slot % 64);
    if (testAndClear(grp->idle, b))
        return true;
    std::atomic<std::uint32_t>& kept = grp->counters[b].kept;
    if (kept.load(std::memory_order_relaxed) != 0 && kept.exchange(0, std::memory_order_seq_cst) != 0)
        return true;
    std::lock_guard<QueueLock> lock(m_Mutex);
    if ((grp->parked & (std::uint64_t(1) << b)) == 0)
        return false;
    grp->parked &= ~(std::uint64_t(1) << b);
    return true;
}

bool SlotLender::claimEmpty(std::size_t slot)
{
    if (slot >= m_Capacity)
        return false;
    Group* grp = group(slot / 64);
    return grp != nullptr && testAndClear(grp->empty, static_cast<unsigned>(slot % 64));
}

void SlotLender::setMaximum(std::size_t wanted)
{
    WakeList wake;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        const std::size_t max = std::min(wanted, m_Capacity);
        const std::size_t old = maximum();
        if (max == old)
            return;
        publishGroupsLocked(max);
        m_Extent = std::max(m_Extent, max);
        const std::uint64_t flags = m_Gate.load(std::memory_order_relaxed) & (kClosedBit | kBeyondBit | kAffinityBit);
        // Published before the sweep: a borrow that claims past it from now on sees it.
        m_Gate.store((static_cast<std::uint64_t>(max) << kMaxShift) | flags, std::memory_order_seq_cst);
        // Kept slots are swept as idle ones: parked past the maximum. A returner
        // keeping one from now on sees the new gate and gives it back the common way.
        settleKeptLocked(false);
        std::size_t beyond = m_Beyond;
        if (max > old) {
            for (std::size_t s = old; s < max; ++s) {
                Group& grp = groupOf(s);
                const std::uint64_t bit = std::uint64_t(1) << (s % 64);
                if (grp.heldBeyond & bit) {
                    grp.heldBeyond &= ~bit;
                    --beyond;
                }
                if (grp.parked & bit) {
                    grp.parked &= ~bit;
                    grp.idle.fetch_or(bit, std::memory_order_seq_cst);
                }
            }
        } else {
            for (std::size_t s = max; s < old; ++s) {
                Group& grp = groupOf(s);
                const unsigned b = static_cast<unsigned>(s % 64);
                const std::uint64_t bit = std::uint64_t(1) << b;
                if (testAndClear(grp.idle, b))
                    grp.parked |= bit;
                else if ((grp.empty.load(std::memory_order_seq_cst) & bit) == 0 && (grp.heldBeyond & bit) == 0) {
                    grp.heldBeyond |= bit;
                    ++beyond;
                }
            }
        }
        setBeyondLocked(beyond);
        serveLocked(wake);
    }
    wake.wakeAll();
}

void SlotLender::close()
{
    WakeList wake;
    {
        std::lock_guard<QueueLock> lock(m_Mutex);
        m_Gate.fetch_or(kClosedBit, std::memory_order_seq_cst);
        // Kept slots are idle ones to the shutdown, which waits for held slots.
        settleKeptLocked(true);
        while (m_pFirst != nullptr) {
            grantLocked(*m_pFirst, 0, Got::Closed, wake);
            if (wake.count == WakeList::kMax)
                wake.wakeAll();
        }
        m_Drained.notify_all();
    }
    wake.wakeAll();
}

bool SlotLender::awaitNoneHeld(std::int64_t deadlineNs)
{
    const auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    std::unique_lock<QueueLock> lock(m_Mutex);
    for (;;) {
        if (heldInExtentLocked() == 0)
            return true;
        if (m_Drained.wait_until(lock, until) == std::cv_status::timeout)
            return false;
    }
}

SlotLender::SlotState SlotLender::stateOf(std::size_t slot) const
{
    const Group* grp = groupIfAny(slot);
    if (grp == nullptr)
        return SlotState::Empty;
    const std::uint64_t bit = std::uint64_t(1) << (slot % 64);
    if ((grp->idle.load(std::memory_order_acquire) & bit) ||
        grp->counters[slot % 64].kept.load(std::memory_order_acquire) != 0)
        return SlotState::Idle;
    if (grp->empty.load(std::memory_order_acquire) & bit)
        return SlotState::Empty;
    std::lock_guard<QueueLock> lock(m_Mutex);
    return (grp->parked & bit) ? SlotState::Parked : SlotState::Held;
}

std::size_t SlotLender::heldCount() const
{
    std::lock_guard<QueueLock> lock(m_Mutex);
    return heldInExtentLocked();
}

bool SlotLender::idleBesideSleeper() const
{
    std::lock_guard<QueueLock> lock(m_Mutex);
    return m_pFirst != nullptr && m_pFirst->state.load(std::memory_order_acquire) == Waiter::kSleeping && anyIdle();
}

SlotLender::Neglect SlotLender::neglect() const
{
    std::lock_guard<QueueLock> lock(m_Mutex);
    if (m_pFirst == nullptr || closed() || !roomLocked(false))
        return Neglect::None;
    const std::size_t max = maximum();
    bool empty = false;
    for (std::size_t g = 0; g * 64 < max && !empty; ++g)
        empty = (group(g)->empty.load(std::memory_order_relaxed) & below(g, max)) != 0;
    const bool idle = anyIdle();
    bool woken = false;
    bool asleep = false;
    for (const Waiter* w = m_pFirst; w != nullptr; w = w->next) {
        if (!idle && !(empty && w->mayGrow))
            continue;
        const std::uint32_t state = w->state.load(std::memory_order_acquire);
        if (state == Waiter::kWaiting)
            return Neglect::None; // running: it looks again before it sleeps
        woken = woken || state == Waiter::kWoken;
        asleep = asleep || state == Waiter::kSleeping;
    }
    if (woken)
        return Neglect::Woken;
    return asleep ? (idle ? Neglect::Asleep : Neglect::AsleepByEmpty) : Neglect::None;
}

SlotLender::HeadLook SlotLender::lookAtHead() const
{
    HeadLook look;
    std::lock_guard<QueueLock> lock(m_Mutex);
    if (m_pFirst != nullptr) {
        look.queuedAtNs = m_pFirst->queuedAtNs;
        look.asleep = m_pFirst->state.load(std::memory_order_acquire) == Waiter::kSleeping;
    }
    for (std::size_t g = 0; g * 64 < m_Extent; ++g)
        for (std::size_t i = 0; i < 64 && g * 64 + i < m_Extent; ++i)
            look.returns += group(g)->counters[i].returns.load(std::memory_order_acquire);
    return look;
}

void SlotLender::reserveSlots(std::size_t upTo)
{
    std::lock_guard<QueueLock> lock(m_Mutex);
    publishGroupsLocked(std::min(upTo, m_Capacity));
}

void SlotLender::setTag(std::size_t slot, void* tag)
{
    groupOf(slot).counters[slot % 64].tag.store(tag, std::memory_order_release);
}

SlotLender::Snapshot SlotLender::snapshot() const
{
    Snapshot s;
    std::lock_guard<QueueLock> lock(m_Mutex);
    s.maximum = maximum();
    s.waiting = m_Waiting.load(std::memory_order_relaxed);
    for (std::size_t g = 0; g * 64 < m_Extent; ++g) {
        const Group& grp = *group(g);
        for (std::size_t i = 0; i < 64 && g * 64 + i < m_Extent; ++i) {
            const SlotCounters& c = grp.counters[i];
            // A return counts itself before its slot is idle again, and a lending
            // before it is handed out: with returns read on both sides of the
            // lends, lends - returns is this slot's own lending not back yet.
            std::uint64_t returns = 0, lends = 0;
            do {
                returns = c.returns.load(std::memory_order_acquire);
                lends = c.lends.load(std::memory_order_acquire);
            } while (c.returns.load(std::memory_order_acquire) != returns);
            const std::uint64_t bit = std::uint64_t(1) << i;
            const std::uint64_t idle =
                grp.idle.load(std::memory_order_acquire) | (c.kept.load(std::memory_order_acquire) != 0 ? bit : 0);
            const std::uint64_t empty = grp.empty.load(std::memory_order_acquire);
            const bool outstanding = lends > returns;
            if (grp.parked & bit)
                ++s.parked;
            else if (outstanding || ((idle | empty) & bit) == 0)
                ++s.held;
            else if (idle & bit)
                ++s.idle;
            else if (g * 64 + i < s.maximum)
                ++s.empty;
            s.lends += lends;
            s.returns += returns;
            s.lendsAfterWait += c.lendsAfterWait.load(std::memory_order_relaxed);
        }
    }
    s.peakHeld = std::max(m_Peak.load(std::memory_order_relaxed), s.held);
    for (const Waiter* w = m_pFirst; w != nullptr; w = w->next)
        if (s.oldestQueuedAtNs == 0 || w->queuedAtNs < s.oldestQueuedAtNs)
            s.oldestQueuedAtNs = w->queuedAtNs;
    return s;
}

std::size_t SlotLender::takeRecentPeak()
{
    const std::size_t held = heldCount();
    return std::max(m_RecentPeak.exchange(held, std::memory_order_relaxed), held);
}

std::size_t SlotLender::recentPeak() const
{
    return std::max(m_RecentPeak.load(std::memory_order_relaxed), heldCount());
}
