// Ctrl-C during long core calls.
//
// Python runs signal handlers on the main thread only, between bytecodes, so a core call that
// runs for minutes would act on Ctrl-C only when it returns.  The core polls a CancelHook between
// blocks; SignalPoll answers from a clock check and, at most every POLL_INTERVAL, attaches to the
// interpreter to run the pending handlers.  When a handler raises (KeyboardInterrupt), the hook
// keeps the exception and answers Cancelled from then on; the core unwinds, releasing what it
// holds, and the caller raises the kept exception once it holds the interpreter lock again.
//
// Made, raised and destroyed with the interpreter lock held; polled on the same thread.  Off the
// main thread it never attaches: no handler could run there.  A call cut off by interpreter exit
// (gil.hpp) is answered Cancelled on any thread.
#pragma once

#include "util/python.hpp"

#include <cstdint>

#include "codec/read_context.hpp"
#include "util/errors.hpp"
#include "util/pyref.hpp"

namespace vek::py {

class SignalPoll final : public CancelHook {
public:
    // `detached`: the polls come while the thread is detached from the interpreter (the call
    // releases the lock), so each check attaches first and detaches again after.
    explicit SignalPoll(bool detached) noexcept;
    SignalPoll(const SignalPoll&) = delete;
    SignalPoll& operator=(const SignalPoll&) = delete;

    // Runs the pending handlers when POLL_INTERVAL has passed since the last check.
    Status poll() override;
    // Runs them now: after a system call that a signal interrupted.
    Status poll_now();

    // With the lock: sets the exception a handler raised as the pending one and returns true, or
    // returns false when none did.
    bool raise_pending() noexcept;

private:
    PyThreadState* tstate_;
    bool can_handle_;
    bool detached_;
    int64_t next_ns_ = 0;
    PyRef raised_;
};

}  // namespace vek::py
