#pragma once

#include <functional>
#include <thread>

// The one place the engine starts a thread of its own (the transfer's speed monitor). Starting
// a thread can fail (std::system_error); tests replace the function to make it fail on purpose.
using JobThreadStartFn = std::thread (*)(std::function<void()> body);

std::thread StartJobThread(std::function<void()> body);
// nullptr restores the real start.
void SetJobThreadStartFunction(JobThreadStartFn fn);
