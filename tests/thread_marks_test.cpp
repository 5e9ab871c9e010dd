// The per-thread marks a pool's and a manager's stop wait on: a stop waits for a
// thread that was inside when it looked and for no other, marks go from ending
// threads to new ones without two live threads ever sharing one, and a manager
// call inside another keeps its thread inside until the outer one ends.

#include "common/ThreadMarks.h"
#include "manager/ManagerCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A thread that enters its mark, signals, and leaves when told.
class InsideThread {
public:
    explicit InsideThread(int reenter = 0)
        : m_Thread([this, reenter] {
              m_Mark = ThreadMarks::ofThisThread(ThreadMarks::Lending);
              m_Mark->enterBeforeLockedStep();
              m_Entered.store(true);
              while (!m_Leave.load())
                  std::this_thread::sleep_for(100us);
              m_Mark->leave();
              // A later call of the same thread is another call: the stop does not
              // wait for it.
              for (int i = 0; i < reenter; ++i)
                  m_Mark->enter();
              m_Left.store(true);
              while (!m_End.load())
                  std::this_thread::sleep_for(100us);
              for (int i = 0; i < reenter; ++i)
                  m_Mark->leave();
          })
    {
        const auto end = Clock::now() + 5s;
        while (!m_Entered.load() && Clock::now() < end)
            std::this_thread::sleep_for(100us);
    }
    ~InsideThread()
    {
        m_Leave.store(true);
        m_End.store(true);
        m_Thread.join();
    }
    void leave()
    {
        m_Leave.store(true);
        const auto end = Clock::now() + 5s;
        while (!m_Left.load() && Clock::now() < end)
            std::this_thread::sleep_for(100us);
    }
    const ThreadMark* mark() const { return m_Mark; }

private:
    std::atomic<bool> m_Entered{false}, m_Leave{false}, m_Left{false}, m_End{false};
    ThreadMark* m_Mark = nullptr;
    std::thread m_Thread;
};

TEST(ThreadMarks, TheStopWaitsForAThreadInsideUntilItLeaves)
{
    for (int reenter : {0, 1}) {
        SCOPED_TRACE(reenter);
        InsideThread inside(reenter);
        ThreadMarks::Inside seen(ThreadMarks::Lending);
        EXPECT_TRUE(seen.any());
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(seen.any()) << "the thread has not left";
        inside.leave();
        EXPECT_FALSE(seen.any());
    }
}

TEST(ThreadMarks, AThreadThatEntersAfterTheLookIsNotWaitedFor)
{
    ThreadMarks::Inside seen(ThreadMarks::Lending);
    InsideThread inside;
    EXPECT_FALSE(seen.any());
    EXPECT_TRUE(ThreadMarks::Inside(ThreadMarks::Lending).any());
}

TEST(ThreadMarks, LiveThreadsHaveMarksOfTheirOwnAndEndedThreadsPassThemOn)
{
    const ThreadMark* mine = ThreadMarks::ofThisThread(ThreadMarks::Lending);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ThreadMarks::ofThisThread(ThreadMarks::Lending), mine);

    std::vector<const ThreadMark*> live;
    {
        std::vector<std::unique_ptr<InsideThread>> threads;
        for (int i = 0; i < 4; ++i)
            threads.push_back(std::make_unique<InsideThread>());
        for (const auto& t : threads) {
            ASSERT_NE(t->mark(), nullptr);
            EXPECT_NE(t->mark(), mine);
            for (const ThreadMark* other : live)
                EXPECT_NE(t->mark(), other);
            live.push_back(t->mark());
        }
    }
    // The four ended outside their calls: a new thread takes one of their marks,
    // and the stop does not wait for a mark given up.
    const ThreadMark* next = nullptr;
    std::thread([&] { next = ThreadMarks::ofThisThread(ThreadMarks::Lending); }).join();
    EXPECT_NE(std::find(live.begin(), live.end(), next), live.end());
    EXPECT_FALSE(ThreadMarks::Inside(ThreadMarks::Lending).any());
}

TEST(ThreadMarks, EachKindIsWaitedForOnItsOwn)
{
    InsideThread lending;
    EXPECT_TRUE(ThreadMarks::Inside(ThreadMarks::Lending).any());
    EXPECT_FALSE(ThreadMarks::Inside(ThreadMarks::ManagerCall).any());
}

TEST(ThreadMarks, AManagerCallInsideAnotherKeepsItsThreadInsideUntilTheOuterEnds)
{
    std::atomic<int> step{0};
    std::thread caller([&] {
        CountedCall outer;
        {
            CountedCall inner;
        }
        step.store(1);
        while (step.load() != 2)
            std::this_thread::sleep_for(100us);
    });
    const auto end = Clock::now() + 5s;
    while (step.load() != 1 && Clock::now() < end)
        std::this_thread::sleep_for(100us);
    ThreadMarks::Inside inside(ThreadMarks::ManagerCall);
    EXPECT_TRUE(inside.any()) << "the inner call's end let the thread out";
    step.store(2);
    caller.join();
    EXPECT_FALSE(inside.any());
    // The shutdown's wait returns once nobody is inside.
    ManagerCallCount::awaitCallsInside();
}

// A thread's marks are given up by the system's thread-end hook, not by another
// thread_local's destructor, which may find the marks' storage gone where
// thread_local is emulated. On Linux the hook runs after the thread_local
// destructors: a manager call made there has its thread's mark. On every
// platform the shutdown's wait waits for such a call.
std::atomic<int> g_LateStep{0};
std::atomic<const ThreadMark*> g_LateMark{nullptr};
struct CallsAtThreadEnd {
    ~CallsAtThreadEnd()
    {
        CountedCall late;
        g_LateMark.store(ThreadMarks::ofThisThread(ThreadMarks::ManagerCall));
        g_LateStep.store(1);
        while (g_LateStep.load() != 2)
            std::this_thread::sleep_for(100us);
    }
};
thread_local CallsAtThreadEnd t_CallsAtEnd;

TEST(ThreadMarks, AManagerCallOfAnEndingThreadIsWaitedFor)
{
    // Started before the other thread ends: on Windows a thread that ends holds
    // the loader lock, and no thread can start until it has ended.
    std::atomic<bool> go{false}, waited{false};
    std::thread shutdown([&] {
        while (!go.load())
            std::this_thread::sleep_for(100us);
        ManagerCallCount::awaitCallsInside();
        waited.store(true);
    });
    const ThreadMark* early = nullptr;
    std::thread ending([&] {
        (void)&t_CallsAtEnd;
        CountedCall call;
        early = ThreadMarks::ofThisThread(ThreadMarks::ManagerCall);
    });
    const auto end = Clock::now() + 5s;
    while (g_LateStep.load() != 1 && Clock::now() < end)
        std::this_thread::sleep_for(100us);
    if (g_LateStep.load() != 1) {
        go.store(true);
        shutdown.join();
        ending.detach();
        FAIL() << "the ending thread's call did not begin";
    }
#if !defined(_WIN32)
    // On Windows the fibre-local callbacks that give the marks up run before the
    // thread_local destructors: the late call is counted on a mark taken anew.
    EXPECT_EQ(g_LateMark.load(), early) << "the late call lost its thread's mark";
#endif
    (void)early;
    go.store(true);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited.load()) << "the wait did not wait for the late call";
    g_LateStep.store(2);
    shutdown.join();
    ending.join();
    EXPECT_TRUE(waited.load());
}

// Threads that end one after another leave their marks to the next: an ended
// thread whose mark stayed taken would leak a mark per thread, and every stop
// would walk them all.
TEST(ThreadMarks, ThreadsThatEndOneAfterAnotherShareAHandfulOfMarks)
{
    for (ThreadMarks::Kind kind : {ThreadMarks::Lending, ThreadMarks::ManagerCall}) {
        SCOPED_TRACE(kind);
        std::vector<const ThreadMark*> seen;
        for (int i = 0; i < 20; ++i) {
            const ThreadMark* mark = nullptr;
            std::thread([&] {
                mark = ThreadMarks::ofThisThread(kind);
                // A thread_local of the thread's own with a destructor beside the marks.
                thread_local std::vector<int> other(4);
                other[0] = 1;
            }).join();
            ASSERT_NE(mark, nullptr);
            if (std::find(seen.begin(), seen.end(), mark) == seen.end())
                seen.push_back(mark);
        }
        EXPECT_LE(seen.size(), 2u) << "ended threads kept their marks";
        EXPECT_FALSE(ThreadMarks::Inside(kind).any());
    }
}

} // namespace
