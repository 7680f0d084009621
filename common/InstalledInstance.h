// The instance a composition root installed behind a static accessor the
// system's documents name (Reports::getInstance, ARPCache::getInstance, ...).
// The root owns the object; the accessor only forwards to it. A Scope
// installs an instance for its own life and puts back what was there before,
// so a test builds its own instance instead of resetting a process-wide one.
//
// The root installs before it starts any consumer and uninstalls only after
// it has stopped them all: a consumer never sees the object go.
#pragma once

#include <atomic>
#include <new>

namespace tov_shared {

template <typename T>
class InstalledInstance {
public:
    InstalledInstance() = delete;

    // The installed instance, null when none is.
    static T* get() { return slot().load(std::memory_order_acquire); }

    // The installed instance, else the process's default one, for programs
    // and tests that install none. The default is built in place on first
    // use and never destroyed: threads not yet owned by anyone may use it
    // while the process exits.
    static T& installedOrDefault() {
        if (T* installed = get()) return *installed;
        alignas(T) static unsigned char storage[sizeof(T)];
        static T* const fallback = ::new (static_cast<void*>(storage)) T();
        return *fallback;
    }

    class Scope {
    public:
        explicit Scope(T& instance) : previous(slot().exchange(&instance, std::memory_order_acq_rel)) {}
        ~Scope() { slot().store(previous, std::memory_order_release); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        T* previous;
    };

private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> installed{nullptr};  // trivially destroyed
        return installed;
    }
};

}  // namespace tov_shared
