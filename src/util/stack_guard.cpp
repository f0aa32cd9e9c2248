#include "util/stack_guard.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace vek {

namespace {

// Sanitizers widen every frame by their red zones.
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t FRAME_SCALE = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr uintptr_t FRAME_SCALE = 4;
#else
constexpr uintptr_t FRAME_SCALE = 1;
#endif
#else
constexpr uintptr_t FRAME_SCALE = 1;
#endif

// One node read takes about 2 KiB of frames, the leaf work under the last check (decoding,
// kernels, malloc, unwinding a stop, the dynamic linker's first call of a function) a few KiB
// more; the reserve is several times both.  A small stack keeps most of its room for the chain.
constexpr uintptr_t RESERVE_MIN = 16 * 1024 * FRAME_SCALE;
constexpr uintptr_t RESERVE_MAX = 64 * 1024 * FRAME_SCALE;

// The calling thread's lowest stack address; 0 when it cannot be read.
thread_local constinit uintptr_t t_low = 0;

uintptr_t measure_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || addr == nullptr || size == 0) return 0;
    t_low = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t reserve = std::min({RESERVE_MAX, std::max<uintptr_t>(RESERVE_MIN, size / 16), size / 4});
    return t_low + reserve;
}

}  // namespace

namespace stack_guard_detail {

thread_local constinit uintptr_t floor = UINTPTR_MAX;

Status check_slow(uintptr_t sp) {
    if (floor == UINTPTR_MAX) floor = measure_floor();
    // Below the thread's stack altogether (a fiber, a signal stack): its size is unknown here.
    if (sp < floor && sp >= t_low) return std::unexpected(stack_exhausted_fail());
    return {};
}

}  // namespace stack_guard_detail

Error stack_exhausted_fail() {
    return Error(ErrorKind::StackExhausted,
                 "expression is nested too deeply to evaluate on this thread: compact an intermediate result, "
                 "or evaluate it on a thread with a larger stack");
}

}  // namespace vek
