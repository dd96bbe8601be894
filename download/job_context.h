#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "download/created_paths.h"
#include "download/job_registry.h"

namespace tk_reporter {
class UdpReporter;
}

// What one installation has created on disk, kept across the jobs of one game id until it is
// taken (a stopped installation is discarded) or a completed installation makes it moot.
// Any thread.
class CreatedPathRecord {
public:
    void Add(const CreatedPaths& paths);
    CreatedPaths Take();
    // The installation completed: the next start begins a fresh record.
    void MarkComplete();
    // Empties a completed record; an unfinished one (a stopped or failed job) is kept.
    void ResetIfComplete();

private:
    std::mutex m_lock;
    CreatedPaths m_paths;     // guarded by m_lock
    bool m_complete = false;  // guarded by m_lock
};

// What a running job holds and hands to its listing and transfer steps: its own registration,
// the record of what it creates and the reporter of its status events. Made when a start is
// accepted; the job's own thread uses it, its transfer's monitor thread only IsCurrent.
class JobContext {
public:
    JobContext(std::shared_ptr<JobRegistry> registry, JobKey key,
               std::shared_ptr<CreatedPathRecord> created,
               std::shared_ptr<tk_reporter::UdpReporter> reporter = nullptr);
    // A job that never ran still counts as ended.
    ~JobContext();
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

    std::int32_t GameId() const { return m_key.gameId; }
    const JobKey& Key() const { return m_key; }

    // False once the job was stopped, or its registration replaced by a newer start.
    bool IsCurrent() const { return m_registry->IsCurrent(m_key); }
    bool IsRetryRequested() const { return m_registry->IsRetryRequested(m_key); }
    void ClearRetryFlag() { m_registry->ClearRetryFlag(m_key); }
    // Waits until earlier jobs of the same id have ended; false when this one was stopped.
    bool WaitForEarlierJobs() const { return m_registry->WaitForEarlierJobs(m_key); }
    // The pause before an automatic retry: three seconds, in steps of one (JobSleep); false as
    // soon as the job is no longer current.
    bool WaitBeforeRetry() const;
    // The end of the job: gives up its own registration (never a newer one) and lets a later
    // job of the same id go on. Once; later calls do nothing.
    void Finish(bool complete);

    tk_reporter::UdpReporter* Reporter() const { return m_reporter.get(); }  // may be null

    void RecordCreated(const CreatedPaths& paths) { m_created->Add(paths); }
    // True the first time this job asks about folder (stale transfer files are looked for
    // once per folder per job). Job thread only.
    bool FirstVisit(const std::string& folder) { return m_visited.insert(folder).second; }

private:
    std::shared_ptr<JobRegistry> m_registry;
    JobKey m_key;
    std::shared_ptr<CreatedPathRecord> m_created;
    std::shared_ptr<tk_reporter::UdpReporter> m_reporter;
    std::set<std::string> m_visited;
    bool m_finished = false;
};
