/*
 * Every engine wait goes through this atomically read function pointer, so a test can swap it;
 * setting null restores a real thread sleep.
 */
#include "download/job_sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void RealSleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::atomic<JobSleepFn> g_sleep{&RealSleep};

}  // namespace

void JobSleep(int milliseconds) { g_sleep.load()(milliseconds); }

void SetJobSleepFunction(JobSleepFn fn) { g_sleep.store(fn ? fn : &RealSleep); }
