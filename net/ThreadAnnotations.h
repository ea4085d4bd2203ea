// What each mutex guards, said where the guarded members are declared and checked by clang's
// -Wthread-safety (the ThreadSanitizer build compiles with it and fails on any finding). Under
// GCC the annotations expand to nothing.
//
// The standard library's std::mutex carries no annotations, so a mutex that guards annotated
// members is a varek::Mutex, taken by a varek::MutexLock for a scope. A condition variable waits on
// the std::mutex inside (native()), and the waiting function then tells the analysis that it holds
// the lock (assertHeld()), as the wait gives it back held.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VAREK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VAREK_THREAD_ANNOTATION(x)
#endif

#define VAREK_CAPABILITY(x) VAREK_THREAD_ANNOTATION(capability(x))
#define VAREK_SCOPED_CAPABILITY VAREK_THREAD_ANNOTATION(scoped_lockable)
#define VAREK_GUARDED_BY(x) VAREK_THREAD_ANNOTATION(guarded_by(x))
#define VAREK_PT_GUARDED_BY(x) VAREK_THREAD_ANNOTATION(pt_guarded_by(x))
#define VAREK_REQUIRES(...) VAREK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VAREK_EXCLUDES(...) VAREK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VAREK_ACQUIRE(...) VAREK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VAREK_RELEASE(...) VAREK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VAREK_ASSERT_CAPABILITY(x) VAREK_THREAD_ANNOTATION(assert_capability(x))
#define VAREK_RETURN_CAPABILITY(x) VAREK_THREAD_ANNOTATION(lock_returned(x))

namespace varek {

// A std::mutex that the analysis knows as a lock.
class VAREK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VAREK_ACQUIRE() { m_mutex.lock(); }
    void unlock() VAREK_RELEASE() { m_mutex.unlock(); }
    // For a condition variable's wait, which takes a std::unique_lock<std::mutex>.
    std::mutex& native() VAREK_RETURN_CAPABILITY(this) { return m_mutex; }
    // Tells the analysis that the caller holds the lock, taken through native().
    void assertHeld() const VAREK_ASSERT_CAPABILITY(this) {}

private:
    std::mutex m_mutex;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class VAREK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VAREK_ACQUIRE(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock();
    }
    ~MutexLock() VAREK_RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

}  // namespace varek
