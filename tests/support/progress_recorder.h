#pragma once

// Header only: for test programs that link the download engine.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "download/download_types.h"

namespace test_support {

// Records the progress and speed reports of a job in arrival order, with the thread each came
// on and a place in one count over every recorder of the program. Pass OnProgress, OnSpeed and
// the recorder as the job's callbacks and user pointer.
class ProgressRecorder {
public:
    struct Speed {
        std::uint64_t kibps = 0;
        std::int64_t secondsLeft = 0;
        bool operator==(const Speed&) const = default;
    };

    // Runs on the reporting thread before the report is recorded (stop or retry a job there).
    std::function<void(const GameDownloadProgressInfo&)> onReport;

    static void OnProgress(void* user, const GameDownloadProgressInfo& info)
    {
        auto* r = static_cast<ProgressRecorder*>(user);
        if (r->onReport)
            r->onReport(info);
        std::lock_guard<std::mutex> guard(r->m_lock);
        r->m_reports.push_back(info);
        r->m_threads.push_back(std::this_thread::get_id());
        r->m_order.push_back(++Counter());
        r->m_changed.notify_all();
    }
    static void OnSpeed(void* user, std::int32_t, std::uint64_t kibps, std::int64_t secondsLeft)
    {
        auto* r = static_cast<ProgressRecorder*>(user);
        std::lock_guard<std::mutex> guard(r->m_lock);
        r->m_speeds.push_back({kibps, secondsLeft});
        r->m_changed.notify_all();
    }

    // True once a report of this status has arrived count times; false on time-out.
    bool WaitFor(std::int32_t status, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return CountLocked(status) >= count; });
    }
    // True once done holds for the reports so far (it runs under the recorder's lock); false on
    // time-out.
    bool WaitUntil(const std::function<bool(const std::vector<GameDownloadProgressInfo>&)>& done,
                   std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, timeout, [&] { return done(m_reports); });
    }
    // The first report whose status is one of statuses; status 0 on time-out.
    GameDownloadProgressInfo WaitForAny(const std::vector<std::int32_t>& statuses,
                                        std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        GameDownloadProgressInfo found;
        m_changed.wait_for(guard, timeout, [&] {
            for (const GameDownloadProgressInfo& r : m_reports)
                for (std::int32_t s : statuses)
                    if (r.status == s) {
                        found = r;
                        return true;
                    }
            return false;
        });
        return found;
    }
    std::size_t Count(std::int32_t status) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return CountLocked(status);
    }
    // The statuses in arrival order, repeats folded.
    std::vector<std::int32_t> Statuses() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::int32_t> statuses;
        for (const GameDownloadProgressInfo& r : m_reports)
            if (statuses.empty() || statuses.back() != r.status)
                statuses.push_back(r.status);
        return statuses;
    }
    // The place of the first report of this status in the count over every recorder; 0 when none.
    int OrderOf(std::int32_t status) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::size_t i = 0; i < m_reports.size(); ++i)
            if (m_reports[i].status == status)
                return m_order[i];
        return 0;
    }
    std::vector<GameDownloadProgressInfo> Reports() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reports;
    }
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_threads;
    }
    std::vector<Speed> Speeds() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_speeds;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reports.clear();
        m_threads.clear();
        m_order.clear();
        m_speeds.clear();
    }

private:
    static std::atomic<int>& Counter()
    {
        static std::atomic<int> counter{0};
        return counter;
    }
    std::size_t CountLocked(std::int32_t status) const
    {
        std::size_t n = 0;
        for (const GameDownloadProgressInfo& r : m_reports)
            n += r.status == status;
        return n;
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<GameDownloadProgressInfo> m_reports;  // guarded by m_lock
    std::vector<std::thread::id> m_threads;           // guarded by m_lock
    std::vector<int> m_order;                         // guarded by m_lock
    std::vector<Speed> m_speeds;                      // guarded by m_lock
};

}  // namespace test_support
