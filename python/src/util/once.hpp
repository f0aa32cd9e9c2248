// OnceCell: a value built at most once per process, on first use, by a thread attached to the
// interpreter.  A thread that finds another one building it waits detached, so the builder can
// call into Python meanwhile.  A failed build leaves the cell empty for a later call.  The value is
// never destroyed: cells hold Python objects that must not be released after the interpreter
// has gone.
#pragma once

#include "util/python.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "error.hpp"
#include "util/errors.hpp"
#include "util/gil.hpp"

namespace vek::py {

template <class T>
class OnceCell {
public:
    constexpr OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, or null while the cell is empty.
    const T* get() const noexcept { return ready_.load(std::memory_order_acquire); }

    // The value, built by init() (returning PyResult<T>) if the cell is empty.
    template <class F>
    PyResult<const T*> get_or_init(F&& init) {
        if (const T* v = get()) return v;
        if (builder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) [[unlikely]]
            panic("one-time initialisation re-entered by the thread running it");
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            ReleaseGil detached;
            lock.lock();
        }
        if (const T* v = get()) return v;
        builder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        struct ClearBuilder {
            std::atomic<std::thread::id>& b;
            ~ClearBuilder() { b.store(std::thread::id(), std::memory_order_relaxed); }
        } clear{builder_};
        PyResult<T> built = std::forward<F>(init)();
        if (!built) return raised();
        const T* v = ::new (static_cast<void*>(storage_)) T(std::move(*built));
        ready_.store(v, std::memory_order_release);
        return v;
    }

private:
    std::atomic<const T*> ready_{nullptr};
    std::atomic<std::thread::id> builder_{};
    std::mutex mutex_;
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vek::py
