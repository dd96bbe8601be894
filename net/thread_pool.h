#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

// Eight worker threads fed from one first-in, first-out queue.
// Destruction discards queued jobs and waits for running ones; never destroy a pool from one
// of its own workers.
class ThreadPool {
public:
    static constexpr int kWorkerCount = 8;

    ThreadPool();
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues f with copies of args. Throws std::runtime_error("enqueue on stopped ThreadPool")
    // once destruction has begun. An error raised by the job is stored in the future.
    template <class F, class... Args>
    auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>>
    {
        using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [fn = std::decay_t<F>(std::forward<F>(f)),
             bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
                return std::apply(fn, std::move(bound));
            });
        std::future<Result> result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop)
                throw std::runtime_error("enqueue on stopped ThreadPool");
            m_tasks.emplace_back([task] { (*task)(); });
        }
        m_wake.notify_one();
        return result;
    }

private:
    void WorkerLoop();
    void StopAndJoin();

    std::vector<std::thread> m_workers;        // creation order; joined in that order
    std::deque<std::function<void()>> m_tasks;  // guarded by m_lock
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;  // guarded by m_lock
};
