/*
 * Implements the created-path record, a mutex-guarded list shared by the jobs of one game id, and
 * the job context. The context ties one job's registry key to that record and ends its
 * registration exactly once, through Finish or the destructor.
 */
#include "download/job_context.h"

#include "download/job_sleep.h"
#include "report/udp_reporter.h"

void CreatedPathRecord::Add(const CreatedPaths& paths)
{
    if (paths.Empty())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_paths.Append(paths);
}

CreatedPaths CreatedPathRecord::Take()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A moved-from object's contents are unspecified, so the member is reset explicitly.
    CreatedPaths paths = std::move(m_paths);
    m_paths = CreatedPaths{};
    return paths;
}

void CreatedPathRecord::MarkComplete()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_complete = true;
}

void CreatedPathRecord::ResetIfComplete()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_complete)
        m_paths = CreatedPaths{};
    // Cleared either way, so the record of the new start begins unfinished.
    m_complete = false;
}

JobContext::JobContext(std::shared_ptr<JobRegistry> registry, JobKey key,
                       std::shared_ptr<CreatedPathRecord> created,
                       std::shared_ptr<tk_reporter::UdpReporter> reporter)
    : m_registry(std::move(registry)),
      m_key(key),
      m_created(std::move(created)),
      m_reporter(std::move(reporter))
{
}

JobContext::~JobContext() { Finish(false); }

bool JobContext::WaitBeforeRetry() const
{
    if (!IsCurrent())
        return false;
    for (int i = 0; i < 3; ++i) {
        JobSleep(1000);
        if (!IsCurrent())
            return false;
    }
    return true;
}

void JobContext::Finish(bool complete)
{
    if (m_finished)
        return;
    m_finished = true;
    if (complete)
        m_created->MarkComplete();
    // Release drops the registration only while it is still this generation. Ended then removes
    // the generation from the running set and wakes a later job waiting in WaitForEarlierJobs.
    m_registry->Release(m_key);
    m_registry->Ended(m_key);
}
