// The per-thread marks a pool's stop waits on: it waits for a thread that was
// inside when it looked and for no other, and marks go from ending threads to
// new ones without two live threads ever sharing one.

#include "pool/LendingMarks.h"

#include <gtest/gtest.h>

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
              m_Mark = LendingMarks::ofThisThread();
              m_Mark->enter();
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
    const LendingMark* mark() const { return m_Mark; }

private:
    std::atomic<bool> m_Entered{false}, m_Leave{false}, m_Left{false}, m_End{false};
    LendingMark* m_Mark = nullptr;
    std::thread m_Thread;
};

TEST(LendingMarks, TheStopWaitsForAThreadInsideUntilItLeaves)
{
    for (int reenter : {0, 1}) {
        SCOPED_TRACE(reenter);
        InsideThread inside(reenter);
        LendingMarks::Inside seen;
        EXPECT_TRUE(seen.any());
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(seen.any()) << "the thread has not left";
        inside.leave();
        EXPECT_FALSE(seen.any());
    }
}

TEST(LendingMarks, AThreadThatEntersAfterTheLookIsNotWaitedFor)
{
    LendingMarks::Inside seen;
    InsideThread inside;
    EXPECT_FALSE(seen.any());
    EXPECT_TRUE(LendingMarks::Inside().any());
}

TEST(LendingMarks, LiveThreadsHaveMarksOfTheirOwnAndEndedThreadsPassThemOn)
{
    const LendingMark* mine = LendingMarks::ofThisThread();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(LendingMarks::ofThisThread(), mine);

    std::vector<const LendingMark*> live;
    {
        std::vector<std::unique_ptr<InsideThread>> threads;
        for (int i = 0; i < 4; ++i)
            threads.push_back(std::make_unique<InsideThread>());
        for (const auto& t : threads) {
            ASSERT_NE(t->mark(), nullptr);
            EXPECT_NE(t->mark(), mine);
            for (const LendingMark* other : live)
                EXPECT_NE(t->mark(), other);
            live.push_back(t->mark());
        }
    }
    // The four ended outside their calls: a new thread takes one of their marks,
    // and the stop does not wait for a mark given up.
    const LendingMark* next = nullptr;
    std::thread([&] { next = LendingMarks::ofThisThread(); }).join();
    EXPECT_NE(std::find(live.begin(), live.end(), next), live.end());
    EXPECT_FALSE(LendingMarks::Inside().any());
}

} // namespace
