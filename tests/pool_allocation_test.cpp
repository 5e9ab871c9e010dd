// Borrowing an idle handle and giving it back allocates no memory: the steady
// state of a pool costs a lock, not the heap. Counts every operator new made on
// the measuring thread while a switch is on.

#include "RealPool.h"

#include <tarndbmgr/TarnDBConnPool.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_Counting = false;
thread_local long t_Allocations = 0;

void* allocate(std::size_t size)
{
    if (t_Counting)
        ++t_Allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Counts the allocations of the calling thread while it lives.
class AllocationCounter {
public:
    AllocationCounter()
    {
        t_Allocations = 0;
        t_Counting = true;
    }
    ~AllocationCounter() { t_Counting = false; }
    long count() const { return t_Allocations; }

    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
};

} // namespace

// Every form that pairs with the plain deletes below, so that no allocation made
// elsewhere (ACE uses the nothrow form) meets a delete of another family.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(PoolAllocation, BorrowingAndReturningAnIdleHandleAllocatesNothing)
{
    RealPool p(RealPool::SQLite);
    ASSERT_EQ(p.setUp(4, 4, 0), 0);
    ACE_Time_Value limit(5);
    // First round outside the count: nothing is set up lazily on the way.
    TarnTransaction* warm = p.pool.getTransaction(&limit);
    ASSERT_NE(warm, nullptr);
    p.pool.releaseTransaction(*warm);

    long allocations;
    {
        AllocationCounter counter;
        for (int i = 0; i < 100; ++i) {
            TarnTransaction* a = p.pool.getTransaction(nullptr);
            TarnTransaction* b = p.pool.getTransaction(&limit);
            if (a == nullptr || b == nullptr)
                break;
            p.pool.releaseTransaction(*b);
            p.pool.releaseTransaction(*a);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(p.pool.getUsedTransCount(), 0);
}

// The counter itself works: growth makes a handle, and that allocates.
TEST(PoolAllocation, TheCounterSeesTheAllocationsOfGrowth)
{
    RealPool p(RealPool::SQLite);
    ASSERT_EQ(p.setUp(2, 0, 0), 0);
    long allocations;
    TarnTransaction* t;
    {
        AllocationCounter counter;
        t = p.pool.getTransaction(nullptr);
        allocations = counter.count();
    }
    ASSERT_NE(t, nullptr);
    EXPECT_GT(allocations, 0);
    p.pool.releaseTransaction(*t);
}

} // namespace
