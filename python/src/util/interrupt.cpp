/*
 * Answers the core's cancel polls for one call: most polls cost one coarse clock read, and only on
 * the main thread, once the interval has passed, does a poll attach and run the pending signal
 * handlers. An exception a handler raises is kept, so every later poll answers Cancelled until
 * raise_pending sets it back as the pending Python exception.
 */
#include "util/interrupt.hpp"

#include <time.h>

#include "util/gil.hpp"

namespace vek::py {

namespace {

// Ctrl-C is acted on within about this long plus one block's work; checking costs one clock read
// per block in between.
constexpr int64_t POLL_INTERVAL_NS = 20'000'000;

int64_t coarse_now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

VEK_COLD Error cancelled() { return Error(ErrorKind::Cancelled, "interrupted by a signal handler's exception"); }

}  // namespace

SignalPoll::SignalPoll(bool detached) noexcept
    : tstate_(PyThreadState_Get()),
      can_handle_(_PyOS_IsMainThread() != 0),
      detached_(detached),
      next_ns_(coarse_now_ns() + POLL_INTERVAL_NS) {}

Status SignalPoll::poll() {
    // Checked before the clock, so a kept exception or an exit cut-off answers Cancelled on every
    // poll, not just at the next interval.
    if (raised_ || cut_off_by_exit()) return std::unexpected(cancelled());
    if (!can_handle_ || coarse_now_ns() < next_ns_) return {};
    return poll_now();
}

Status SignalPoll::poll_now() {
    if (raised_ || cut_off_by_exit()) return std::unexpected(cancelled());
    if (!can_handle_) return {};
    if (detached_) attach_thread(tstate_);
    if (PyErr_CheckSignals() < 0) raised_ = fetch_exception();
    if (detached_) PyEval_SaveThread();
    // Counted from after the handlers ran, so slow handlers do not bring on back-to-back checks.
    next_ns_ = coarse_now_ns() + POLL_INTERVAL_NS;
    if (raised_) return std::unexpected(cancelled());
    return {};
}

bool SignalPoll::raise_pending() noexcept {
    if (!raised_) return false;
    restore_exception(std::move(raised_));
    return true;
}

}  // namespace vek::py
