// Work whose effects outlive the call, taken back by interpreter exit when the call outlasts it.
//
// Exit waits a bounded time for cut-off calls (gil.hpp) to stop between blocks and undo their own
// work.  A call still inside one long block when the wait ends would finish that block after exit
// has moved on: a path write would leave a torn file.  So such work makes each of its effects
// (creating, writing, cutting back, closing its file) through apply(), under a small lock of its
// own, and only while it is not revoked; exit, past its wait, revokes it under that lock and
// undoes it itself.  The lock is held only for one effect (a system call on a local file), never
// across a wait on something else, so revoking waits for no more than that.
//
// A process forked while such work is in progress, on any thread, shares its files with the
// parent, whose work it is: the child takes back nothing of it, and makes no effect of it either.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace vek::py {

class Revocable {
public:
    Revocable(const Revocable&) = delete;
    Revocable& operator=(const Revocable&) = delete;

    // Runs f() under the lock, unless exit has revoked the work or it is a parent's: then runs
    // nothing and returns false.  f must not wait on anything but the system call it makes.
    template <class F>
    bool apply(F&& f) {
        // Not under the lock: in a forked child, a thread that did not come along may hold it.
        if (left_to_parent()) return false;
        std::lock_guard lock(mutex_);
        if (revoked_) return false;
        std::forward<F>(f)();
        return true;
    }

    // True in a process forked since the work began: the work is its parent's.
    bool left_to_parent() const noexcept;

protected:
    Revocable() = default;
    ~Revocable() = default;

    // Exit may call undo_at_exit() from enlist() until withdraw() returns, so a derived class
    // enlists once it is whole and withdraws first thing in its destructor.  Work enlisted after
    // exit has revoked everything starts revoked: apply() refuses its first effect.
    void enlist() noexcept;
    void withdraw() noexcept;

    // Undoes the work's effects so far.  Called at most once, by the exiting thread, with the
    // lock held and the work already revoked, after the interpreter is gone: no Python API.
    virtual void undo_at_exit() noexcept = 0;

    // In a forked child, for work in progress at the fork: lets go of what the child holds of it
    // (a descriptor) without undoing anything, and without the lock, which a thread that did not
    // come along may have held.
    virtual void forget_in_forked_child() noexcept {}

private:
    friend void revoke_at_exit(std::chrono::steady_clock::time_point deadline) noexcept;
    friend void forget_parents_work_after_fork() noexcept;

    std::timed_mutex mutex_;
    bool revoked_ = false;
    uint64_t forks_ = 0;  // how many forks had made this process when the work began
};

// Revokes and undoes every enlisted work, and every work enlisted later.  A work whose lock is
// still held at `deadline` (a system call that hangs) is left as it is.
void revoke_at_exit(std::chrono::steady_clock::time_point deadline) noexcept;
// Lets work enlist unrevoked again: for an interpreter started anew in the same process.
void rearm_revocation() noexcept;
// In a forked child: every work in progress at the fork is its parent's, the forking thread's own
// included (a signal handler that forks inside a write).  The child's exit leaves it alone, its
// effects are refused from then on, and the child lets go of its descriptors.  Blocks on no lock
// a vanished thread may have held.
void forget_parents_work_after_fork() noexcept;
// How many forks have made this process (from the one that loaded the module): a call that sees
// it change was forked off its parent's.
uint64_t forks_seen() noexcept;

}  // namespace vek::py
