#include "util/exit_revoke.hpp"

#include <algorithm>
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

}  // namespace

void Revocable::enlist() noexcept {
    owner_ = std::this_thread::get_id();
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

void forget_others_work_after_fork() noexcept {
    Registry& r = registry();
    if (r.mutex.try_lock()) {
        std::erase_if(r.works, [self = std::this_thread::get_id()](Revocable* w) {
            if (w->owner_ == self) return false;
            w->forget_in_forked_child();
            return true;
        });
        r.mutex.unlock();
        return;
    }
    // Held by a thread that did not come along, perhaps halfway through changing the list: start
    // an empty one.  Work of the forking thread (a path write whose signal handler forked) is then
    // no longer taken back at exit, and the other threads' descriptors stay open in the child.
    ::new (&r.mutex) std::mutex;
    ::new (&r.works) std::vector<Revocable*>;
}

}  // namespace vek::py
