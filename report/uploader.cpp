/*
 * Producers call Enqueue under m_lock and wake the single sender thread. The sender pops events in
 * order, builds each payload outside the lock and hands it to Upload. m_busy marks the event held
 * outside the queue, so WaitUntilIdle can tell when the last one has been handed over. StopThread
 * sets m_stop, wakes the sender and joins it.
 */
#include "report/uploader.h"

#include <cstdio>
#include <exception>

#include "report/payload.h"

namespace tk_reporter {

Uploader::~Uploader() { StopThread(); }

bool Uploader::StartThread()
{
    // Assigning over a joinable std::thread would terminate the program, so a second start returns
    // false instead.
    if (m_sender.joinable())
        return false;
    m_stop = false;
    try {
        // Thread creation reports failure by throwing std::system_error, which becomes false here.
        m_sender = std::thread(&Uploader::RunSender, this);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void Uploader::StopThread(std::chrono::milliseconds drain)
{
    if (drain.count() > 0 && m_sender.joinable())
        WaitUntilIdle(drain);
    {
        // m_stop is set under the lock so the sender cannot miss the wake between checking its
        // predicate and starting to wait.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop.exchange(true);
    }
    m_wake.notify_all();
    if (m_sender.joinable())
        m_sender.join();
    m_idle.notify_all();
}

bool Uploader::WaitUntilIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Enqueue does not notify m_idle, so only the sender's idle notification or the timeout ends
    // this wait.
    return m_idle.wait_for(guard, timeout, [this] { return m_queue.empty() && !m_busy; });
}

std::size_t Uploader::QueuedCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

void Uploader::Enqueue(Event event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.push_back(std::move(event));
    m_wake.notify_one();
}

void Uploader::RunSender()
{
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
            // Stop wins over queued events, and whatever is still queued is discarded.
            if (m_stop)
                return;
            event = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
        }
        if (!m_stop) {
            try {
                Upload(BuildPayload(event.strings ? &*event.strings : nullptr,
                                    event.numbers ? &*event.numbers : nullptr));
            } catch (const std::exception&) {
                // The event is lost; the sender goes on with the next one.
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_busy = false;
        }
        m_idle.notify_all();
    }
}

SimpleUploader::~SimpleUploader() { StopThread(); }

void SimpleUploader::PushBoth(const StringFields& strings, const NumberFields& numbers)
{
    Enqueue(Event{strings, numbers});
}

void SimpleUploader::PushNumbers(const NumberFields& numbers)
{
    Enqueue(Event{std::nullopt, numbers});
}

void SimpleUploader::PushStrings(const StringFields& strings)
{
    Enqueue(Event{strings, std::nullopt});
}

void SimpleUploader::Upload(const std::string& payload)
{
    if (m_helper)
        m_helper->Send(payload);
}

}  // namespace tk_reporter
