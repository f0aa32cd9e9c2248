// What both shape fixtures (remap_fixture.hpp, shape_ops_fixture.hpp) walk and count with: boxes
// of indices in row-major order, element counts and positions, whole-array ranges and the
// pool-loan count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dimension.hpp"
#include "util/buf_pool.hpp"

namespace vek::test {

using U64s = std::vector<uint64_t>;
using Bytes = std::vector<std::byte>;

// Calls f(index) for every index of the box, row-major; the index converts to a span.
template <class F>
void for_each_index(std::span<const uint64_t> extents, F&& f) {
    for (uint64_t e : extents)
        if (e == 0) return;
    DimDyn idx;
    for (std::size_t d = 0; d < extents.size(); ++d) idx.push(0);
    for (;;) {
        f(std::as_const(idx));
        std::size_t d = extents.size();
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < extents[d]) break;
            idx[d] = 0;
        }
    }
}

inline uint64_t count_of(std::span<const uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t x : shape) n *= x;
    return n;
}

// The row-major position of `idx` in `shape`.
inline uint64_t flat_of(std::span<const uint64_t> shape, std::span<const uint64_t> idx) {
    uint64_t f = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) f = f * shape[d] + idx[d];
    return f;
}

inline Ranges whole(std::span<const uint64_t> shape) {
    Ranges r;
    for (uint64_t n : shape) r.push(Range{0, n});
    return r;
}

// Pool loans of the whole process; a read that returned and was dropped leaves none behind.
inline std::size_t loans_now() {
#if VEK_COUNT_LOANS
    return util::pool_loans_outstanding();
#else
    return 0;
#endif
}

}  // namespace vek::test
