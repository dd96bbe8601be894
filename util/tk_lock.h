#pragma once

#include <mutex>

// Re-entrant lock: the owning thread may enter again (a callback made under the lock may call
// back into its owner).
class CTKCriticalSection {
public:
    CTKCriticalSection() = default;
    virtual ~CTKCriticalSection() = default;
    CTKCriticalSection(const CTKCriticalSection&) = delete;
    CTKCriticalSection& operator=(const CTKCriticalSection&) = delete;

    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// Enters in the constructor, leaves in the destructor.
class CTKAutoLock {
public:
    explicit CTKAutoLock(CTKCriticalSection& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CTKAutoLock() { m_lock.Leave(); }
    CTKAutoLock(const CTKAutoLock&) = delete;
    CTKAutoLock& operator=(const CTKAutoLock&) = delete;

private:
    CTKCriticalSection& m_lock;
};
