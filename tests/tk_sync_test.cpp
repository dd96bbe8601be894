#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "util/tk_lock.h"
#include "util/tk_singleton.h"

namespace {

// The scheduler state of one thread of this process ('R' running, 'S' sleeping, ...).
char ThreadState(int tid)
{
    const std::string stat =
        test_support::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

struct Counted : CTKSingleton<Counted> {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    Counted()
    {
        ++constructed;
        // Widen the window in which other threads find the slot under construction.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Counted() override { ++destroyed; }
};

struct FailsFirst : CTKSingleton<FailsFirst> {
    static inline std::atomic<int> failures{0};  // constructions still to fail
    FailsFirst()
    {
        if (failures.fetch_sub(1) > 0)
            throw std::runtime_error("construction failed");
    }
};

// A constructor that throws leaves the slot empty: the caller sees the exception, and later
// calls (on this or another thread) build the instance instead of waiting for ever.
TEST(TKSingleton, ThrowingConstructorLeavesTheSlotEmpty)
{
    FailsFirst::failures = 1;
    EXPECT_THROW(FailsFirst::GetInstance(), std::runtime_error);
    FailsFirst* other = nullptr;
    std::thread([&other] { other = FailsFirst::GetInstance(); }).join();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(FailsFirst::GetInstance(), other);
    FailsFirst::GetInstance(true);
}

TEST(TKSingleton, ReleaseOnEmptySlotDestroysNothing)
{
    Counted::destroyed = 0;
    EXPECT_EQ(Counted::GetInstance(true), nullptr);
    EXPECT_EQ(Counted::destroyed, 0);
}

TEST(TKSingleton, RacingThreadsShareOneInstance)
{
    Counted::constructed = 0;
    Counted::destroyed = 0;
    std::vector<Counted*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = Counted::GetInstance(); });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (Counted* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(Counted::constructed, 1);

    EXPECT_EQ(Counted::GetInstance(true), nullptr);
    EXPECT_EQ(Counted::destroyed, 1);
    // A new use after release builds a fresh instance.
    EXPECT_NE(Counted::GetInstance(), nullptr);
    EXPECT_EQ(Counted::constructed, 2);
    Counted::GetInstance(true);
}

TEST(TKCriticalSection, ReentrantOnOwningThreadExclusiveAcrossThreads)
{
    CTKCriticalSection lock;
    std::atomic<bool> otherEntered{false};
    std::atomic<int> otherThread{0};
    std::thread other;
    {
        CTKAutoLock outer(lock);
        CTKAutoLock inner(lock);  // would deadlock if not re-entrant
        other = std::thread([&] {
            otherThread = static_cast<int>(gettid());
            CTKAutoLock guard(lock);
            otherEntered = true;
        });
        // Once the other thread sleeps after naming itself, it sleeps in Enter.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(otherThread != 0 && ThreadState(otherThread) == 'S') &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(ThreadState(otherThread), 'S');
        EXPECT_FALSE(otherEntered);
    }
    other.join();
    EXPECT_TRUE(otherEntered);
}

}  // namespace
