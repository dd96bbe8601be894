#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

// One process-wide instance of T, created on first use and destroyed on request.
// The slot holds 0 (absent), 1 (under construction) or the instance's address.
template <class T>
class CTKSingleton {
public:
    virtual ~CTKSingleton() = default;

    // release false: the instance, created on first use (null when allocation failed; an
    // exception from T's constructor reaches the caller and leaves the slot empty).
    // release true: destroys the instance, if any, and returns null.
    static T* GetInstance(bool release = false)
    {
        if (release) {
            const std::uintptr_t old = s_slot.exchange(0, std::memory_order_acq_rel);
            if (old > kBusy)
                delete reinterpret_cast<T*>(old);
            return nullptr;
        }
        for (;;) {
            std::uintptr_t expected = 0;
            if (s_slot.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
                T* instance = nullptr;
                try {
                    instance = new (std::nothrow) T;
                } catch (...) {
                    // A constructor that throws leaves the slot empty; the next call tries again.
                    s_slot.store(0, std::memory_order_release);
                    throw;
                }
                s_slot.store(reinterpret_cast<std::uintptr_t>(instance), std::memory_order_release);
                return instance;
            }
            if (expected != kBusy)
                return reinterpret_cast<T*>(expected);
            std::this_thread::yield();
        }
    }

protected:
    CTKSingleton() = default;

private:
    static constexpr std::uintptr_t kBusy = 1;
    static inline std::atomic<std::uintptr_t> s_slot{0};
};
