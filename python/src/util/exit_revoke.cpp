#include "util/exit_revoke.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

namespace vek::py {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Revocable*> works;
    bool revoked_all = false;
};

// Never destroyed: daemon threads may still withdraw while the process runs its exit handlers.
Registry& registry() noexcept {
    static Registry* const r = new Registry;
    return *r;
}

// Changed only in a forked child before it runs anything else, when it has a single thread.
std::atomic<uint64_t> g_forks{0};

}  // namespace

bool Revocable::left_to_parent() const noexcept { return forks_ != forks_seen(); }

uint64_t forks_seen() noexcept { return g_forks.load(std::memory_order_relaxed); }

void Revocable::enlist() noexcept {
    forks_ = g_forks.load(std::memory_order_relaxed);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.revoked_all) {
        revoked_ = true;
        return;
    }
    try {
        r.works.push_back(this);
    } catch (...) {
        // Without room to enlist, the work could not be undone at exit: it starts revoked and
        // fails as one cut off by exit would.
        revoked_ = true;
    }
}

void Revocable::withdraw() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find(r.works.begin(), r.works.end(), this);
    if (it != r.works.end()) r.works.erase(it);
}

void revoke_at_exit(std::chrono::steady_clock::time_point deadline) noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.revoked_all = true;
    for (Revocable* work : r.works) {
        if (!work->mutex_.try_lock_until(deadline)) continue;
        if (!work->revoked_) {
            work->revoked_ = true;
            work->undo_at_exit();
        }
        work->mutex_.unlock();
    }
    r.works.clear();
}

void rearm_revocation() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.revoked_all = false;
}

void forget_parents_work_after_fork() noexcept {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    Registry& r = registry();
    if (r.mutex.try_lock()) {
        for (Revocable* w : r.works) w->forget_in_forked_child();
        r.works.clear();
        r.mutex.unlock();
        return;
    }
    // Held by a thread that did not come along, perhaps halfway through changing the list: start
    // an empty one.  The parent's work is refused all the same; only the descriptors of other
    // threads' writes stay open in the child (the forking thread's own call closes its copy).
    ::new (&r.mutex) std::mutex;
    ::new (&r.works) std::vector<Revocable*>;
}

}  // namespace vek::py
