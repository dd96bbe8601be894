#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "report/report_data.h"

namespace tk_reporter {

// Queues events and sends each from one background thread, one payload per event, in order.
class Uploader {
public:
    Uploader() = default;
    // Stops the sender; queued events are discarded.
    virtual ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    virtual void StartUpload() { StartThread(); }
    virtual std::u16string Name() const = 0;
    virtual void PushBoth(const StringFields& strings, const NumberFields& numbers) = 0;
    virtual void PushNumbers(const NumberFields& numbers) = 0;
    virtual void PushStrings(const StringFields& strings) = 0;
    // Runs on the sender thread, without the queue lock.
    virtual void Upload(const std::string& payload) = 0;

    // False when a sender thread already exists: an uploader is started at most once.
    bool StartThread();
    // Ends the sender. With a drain limit, events already queued are sent first, for at most
    // that long; what is still queued then is discarded.
    void StopThread(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

    // Waits until every queued event has been handed to Upload; false on time-out.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    std::size_t QueuedCount() const;

protected:
    // One queued event; a part without fields is left empty.
    struct Event {
        std::optional<StringFields> strings;
        std::optional<NumberFields> numbers;
    };
    void Enqueue(Event event);

private:
    void RunSender();

    std::thread m_sender;  // started by StartThread, joined by StopThread
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::atomic<bool> m_stop{false};
    std::deque<Event> m_queue;  // guarded by m_lock
    bool m_busy = false;        // guarded by m_lock; the sender holds an event outside the queue
    mutable std::mutex m_lock;
};

class SimpleUploader : public Uploader {
public:
    class Helper {
    public:
        virtual ~Helper() = default;
        // The payload as UTF-8 bytes; runs on the sender thread.
        virtual void Send(const std::string& payload) = 0;
    };

    explicit SimpleUploader(Helper* helper) : m_helper(helper) {}
    // Stops the sender before this object's Upload goes away.
    ~SimpleUploader() override;

    std::u16string Name() const override { return u"simple_uploader_evt"; }
    void PushBoth(const StringFields& strings, const NumberFields& numbers) override;
    void PushNumbers(const NumberFields& numbers) override;
    void PushStrings(const StringFields& strings) override;
    void Upload(const std::string& payload) override;

private:
    Helper* m_helper;  // not owned; may be null
};

}  // namespace tk_reporter
