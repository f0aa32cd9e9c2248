// Work whose effects outlive the call, taken back by interpreter exit when the call outlasts it.
//
// Exit waits a bounded time for cut-off calls (gil.hpp) to stop between blocks and undo their own
// work.  A call still inside one long block when the wait ends would finish that block after exit
// has moved on: a path write would leave a torn file.  So such work makes each of its effects
// (creating, writing, cutting back, closing its file) through apply(), under a small lock of its
// own, and only while it is not revoked; exit, past its wait, revokes it under that lock and
// undoes it itself.  The lock is held only for one effect (a system call on a local file), never
// across a wait on something else, so revoking waits for no more than that.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace vek::py {

class Revocable {
public:
    Revocable(const Revocable&) = delete;
    Revocable& operator=(const Revocable&) = delete;

    // Runs f() under the lock, unless exit has revoked the work: then runs nothing and returns
    // false.  f must not wait on anything but the system call it makes.
    template <class F>
    bool apply(F&& f) {
        std::lock_guard lock(mutex_);
        if (revoked_) return false;
        std::forward<F>(f)();
        return true;
    }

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

    // In a forked child, for the work of a thread that did not come along: lets go of what the
    // child holds of it (a descriptor) without undoing anything, and without the lock, which
    // that thread may have held.
    virtual void forget_in_forked_child() noexcept {}

private:
    friend void revoke_at_exit(std::chrono::steady_clock::time_point deadline) noexcept;
    friend void forget_others_work_after_fork() noexcept;

    std::timed_mutex mutex_;
    bool revoked_ = false;
    std::thread::id owner_;  // the thread that enlisted it, which does the work
};

// Revokes and undoes every enlisted work, and every work enlisted later.  A work whose lock is
// still held at `deadline` (a system call that hangs) is left as it is.
void revoke_at_exit(std::chrono::steady_clock::time_point deadline) noexcept;
// Lets work enlist unrevoked again: for an interpreter started anew in the same process.
void rearm_revocation() noexcept;
// In a forked child, where only the forking thread lives on: the work of every other thread is
// its parent's, which the child's exit must leave alone and whose descriptors the child lets go
// of.  Blocks on no lock a vanished thread may have held.
void forget_others_work_after_fork() noexcept;

}  // namespace vek::py
