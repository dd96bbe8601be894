/*
 * Engine threads start through this atomically read function pointer, so tests can swap it;
 * setting null restores plain std::thread construction.
 */
#include "download/job_threads.h"

#include <atomic>

namespace {

std::thread RealStart(std::function<void()> body) { return std::thread(std::move(body)); }

std::atomic<JobThreadStartFn> g_start{&RealStart};

}  // namespace

std::thread StartJobThread(std::function<void()> body) { return g_start.load()(std::move(body)); }

void SetJobThreadStartFunction(JobThreadStartFn fn) { g_start.store(fn ? fn : &RealStart); }
