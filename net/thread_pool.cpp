#include "net/thread_pool.h"

ThreadPool::ThreadPool()
{
    m_workers.reserve(kWorkerCount);
    try {
        for (int i = 0; i < kWorkerCount; ++i)
            m_workers.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        // A thread could not be started: the ones already running must be joined before
        // the error leaves, or their destructors would end the process.
        StopAndJoin();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    StopAndJoin();
}

void ThreadPool::StopAndJoin()
{
    std::deque<std::function<void()>> discarded;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        discarded.swap(m_tasks);
        m_stop = true;
    }
    // Destroyed outside the lock: a discarded job's state may run arbitrary destructors.
    discarded.clear();
    m_wake.notify_all();
    for (std::thread& worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
}

void ThreadPool::WorkerLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_stop && m_tasks.empty())
                return;
            job = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job's failure never ends its worker.
        }
    }
}
