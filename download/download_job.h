#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download/download_types.h"
#include "download/job_context.h"

// The body of one download job, run on a job pool thread: attempts, their outcomes, and one
// end (end event, handler release, registration release) that every path goes through.
void RunDownloadJob(EDownloadType type, const std::shared_ptr<JobContext>& job,
                    std::u16string installPath, GameDownloadProgressCallback progress,
                    GameDownloadSpeedCallback speed, void* user);
