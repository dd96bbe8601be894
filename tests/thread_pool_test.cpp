#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/thread_pool.h"
#include "tests/support/sanitizers.h"

namespace {

using namespace std::chrono_literals;

// A counter that tests wait on with a deadline, so a broken pool fails instead of hanging.
class Counter {
public:
    void Add()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_value;
        }
        m_changed.notify_all();
    }
    int Value()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    bool WaitFor(int value, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_value >= value; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_value = 0;
};

// ThreadSanitizer runs a background thread of its own once the program starts threads.
constexpr int kRuntimeThreads = test_support::kThreadSanitizer ? 1 : 0;

// Threads of this process.
int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Jobs block on a gate until the test opens it.
class Gate {
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(ThreadPool, NinthJobStartsWhenTheFirstFinishes)
{
    ThreadPool pool;
    Counter started;
    std::vector<int> order;
    std::mutex orderLock;
    Gate gates[9];
    std::vector<std::future<void>> done;
    for (int i = 0; i < 9; ++i) {
        done.push_back(pool.enqueue([&, i] {
            {
                std::lock_guard<std::mutex> lock(orderLock);
                order.push_back(i);
            }
            started.Add();
            gates[i].Wait();
        }));
    }
    ASSERT_TRUE(started.WaitFor(8));
    // Eight jobs hold eight different workers at their gates, and the pool has no other
    // thread: nothing is free to take the ninth job.
    EXPECT_EQ(ThreadCount(), 1 + kRuntimeThreads + ThreadPool::kWorkerCount);
    EXPECT_EQ(started.Value(), 8) << "a ninth job ran while eight were busy";

    gates[0].Open();
    ASSERT_TRUE(started.WaitFor(9));
    {
        std::lock_guard<std::mutex> lock(orderLock);
        EXPECT_EQ(order.back(), 8) << "the queue is first in, first out";
    }
    for (Gate& gate : gates)
        gate.Open();
    for (auto& f : done)
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(ThreadPool, DestructionRunsOnlyTheRunningJobs)
{
    auto pool = std::make_unique<ThreadPool>();
    Counter started;
    Counter finished;
    Gate gate;
    std::vector<std::string> lateErrors;
    std::mutex lateLock;
    std::vector<std::future<void>> running;
    for (int i = 0; i < 8; ++i) {
        running.push_back(pool->enqueue([&, p = pool.get()] {
            started.Add();
            gate.Wait();
            // Destruction has begun by now: queuing must be refused.
            try {
                p->enqueue([] {});
            } catch (const std::runtime_error& e) {
                std::lock_guard<std::mutex> lock(lateLock);
                lateErrors.push_back(e.what());
            }
            finished.Add();
        }));
    }
    ASSERT_TRUE(started.WaitFor(8));
    std::atomic<int> queuedRan{0};
    std::vector<std::future<void>> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back(pool->enqueue([&] { ++queuedRan; }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        pool.reset();
        destroyed = true;
    });
    // The queued jobs are discarded (their futures broken) once destruction has begun; what is
    // left of it is waiting for the running jobs.
    for (auto& f : queued)
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(destroyed) << "destruction returned while jobs were running";
    gate.Open();
    destroyer.join();

    EXPECT_EQ(finished.Value(), 8);
    EXPECT_EQ(queuedRan, 0);
    for (auto& f : queued) {
        try {
            f.get();
            ADD_FAILURE() << "a discarded job reported success";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
    ASSERT_EQ(lateErrors.size(), 8u);
    for (const std::string& text : lateErrors)
        EXPECT_EQ(text, "enqueue on stopped ThreadPool");
}

TEST(ThreadPool, ThrowingJobsLeaveEveryWorkerAlive)
{
    ThreadPool pool;
    // Eight throwing jobs that meet first, so each worker runs exactly one of them.
    Counter met;
    Gate allMet;
    std::vector<std::future<void>> throwing;
    for (int i = 0; i < 8; ++i) {
        throwing.push_back(pool.enqueue([&] {
            met.Add();
            allMet.Wait();
            throw std::runtime_error("job failed");
        }));
    }
    ASSERT_TRUE(met.WaitFor(8));
    allMet.Open();
    for (auto& f : throwing)
        EXPECT_THROW(f.get(), std::runtime_error);

    // All eight workers must still take jobs: eight jobs that only finish together.
    Counter second;
    Gate release;
    std::vector<std::future<void>> next;
    for (int i = 0; i < 8; ++i)
        next.push_back(pool.enqueue([&] {
            second.Add();
            release.Wait();
        }));
    EXPECT_TRUE(second.WaitFor(8)) << "a worker died with its job";
    release.Open();
    for (auto& f : next)
        EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
}

TEST(ThreadPool, EnqueueCopiesArgumentsAndReturnsTheResult)
{
    ThreadPool pool;
    std::string text = "abc";
    auto length = pool.enqueue([](const std::string& s, int extra) { return s.size() + extra; },
                               text, 2);
    text = "changed after queuing";
    EXPECT_EQ(length.get(), 5u);
}

}  // namespace
