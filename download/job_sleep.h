#pragma once

// The one place the engine waits: retry waits, waits after Failed and the speed monitor period.
// Tests replace the function to run long retry paths quickly; production sleeps for real.
using JobSleepFn = void (*)(int milliseconds);

void JobSleep(int milliseconds);
// nullptr restores the real sleep. Set it before any job runs.
void SetJobSleepFunction(JobSleepFn fn);
