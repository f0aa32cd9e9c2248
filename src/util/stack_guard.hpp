// How deep a read may still recurse on the calling thread.
//
// A read recurses once per node of a lazy chain, so a chain deep enough would overflow the
// thread's stack.  Every read that crosses a storage handle first compares the stack pointer
// with a floor: the thread's lowest stack address plus a reserve that covers one node's frames
// and the leaf work under the last check (decoding, kernels, allocation).  Below the floor the
// read stops with StackExhausted instead of going deeper; nothing is left half done, since the
// error unwinds like any other.
//
// The floor is measured once per thread from the thread's own stack bounds, so a thread with a
// small stack refuses sooner than the main thread.  A thread whose bounds cannot be read is never
// refused.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace vek {

namespace stack_guard_detail {
// UINTPTR_MAX until this thread's floor is measured (the first check measures it); 0 when the
// bounds are unknown.
extern thread_local constinit uintptr_t floor;
VEK_COLD Status check_slow(uintptr_t sp);
}  // namespace stack_guard_detail

// Ok while the calling thread has more than the reserve of stack left, else StackExhausted.
// One comparison per call once the thread's floor is known.
[[gnu::always_inline]] inline Status check_stack_depth() {
    // The frame address, not a local's: a sanitizer may keep locals on a heap-allocated stack.
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp < stack_guard_detail::floor) [[unlikely]]
        return stack_guard_detail::check_slow(sp);
    return {};
}

// StackExhausted "expression is nested too deeply to evaluate on this thread ...".
VEK_COLD Error stack_exhausted_fail();

}  // namespace vek
