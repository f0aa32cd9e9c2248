// Strided n-dimensional element copy that never looks at element values.
//
// A copier is chosen once per element layout (item size W, alignment A): the pairs (1,1), (2,2),
// (4,4), (8,4), (8,8) and (16,8) get a typed driver moving one machine word (or a pair of words)
// per element; every other pair gets the byte-wise driver, which moves W bytes per element.  A
// driver walks the request with NdIterUnordered (dims of extent 1 dropped, ordered by the
// destination's strides, contiguous dims fused) and runs one inner loop per innermost run; the
// loop is picked once per request from the run's contiguity, source stride and alignment.
//
// A transposed request (the destination contiguous along the inner run, the source contiguous
// along an outer dim, both at least TILED_MIN_EXTENT long) is copied in square tiles instead of
// run by run: a run would read one element from each of its source cache lines and leave the
// rest to be fetched again for the next run, and the destination would be written a few bytes per
// line and page when the runs are short.  A tile reads and writes whole lines.
//
// Request contract (the caller's guarantee; nothing is bounds-tested here): one stride per dim
// on each side; every addressed position lies inside its region; distinct index tuples map to
// distinct destination positions; source and destination do not overlap.  A region's pointer is
// the position of its element with all indices 0, so with negative strides elements lie below it.
// Positions are computed with wrapping integer arithmetic and every access goes through memcpy
// (buffers may be misaligned).  Nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "alignment.hpp"
#include "error.hpp"

namespace vek {

struct NdCopyRequest {
    std::span<const std::byte> src;
    std::span<std::byte> dst;
    std::span<const uint64_t> shape;
    std::span<const int64_t> src_strides;  // bytes; 0 repeats the element, negative walks down
    std::span<const int64_t> dst_strides;
    std::size_t itemsize = 0;  // the element's item size; the byte-wise driver copies this many bytes
};

// Machine elements of the two-word typed copies (Complex<f32>, Complex<f64> and structs alike).
struct alignas(4) U32Pair {
    uint32_t w[2];
};
struct alignas(8) U64Pair {
    uint64_t w[2];
};

enum class NdCopyLoopKind : uint8_t {
    Element,             // one element, no loop (a request of exactly one element in one dim)
    General,             // typed, any strides
    Broadcast,           // typed, source stride 0
    ContiguousConstLen,  // typed, both sides contiguous, a power-of-two run of at most 512 bytes
    Untyped,             // byte-wise; src_contiguous/dst_contiguous both set for the block copy
    UntypedBroadcast,    // byte-wise doubling fill of a contiguous destination
    Tiled,               // transposed: square tiles over the inner dim and the source's contiguous dim
};

// Both dims of a transpose must be at least this long for the tiled copy.
inline constexpr uint64_t TILED_MIN_EXTENT = 8;

// The inner loop a request runs, as the copier selects it.
struct NdCopyLoop {
    NdCopyLoopKind kind = NdCopyLoopKind::General;
    bool aligned = false;  // typed loops: naturally aligned accesses allowed
    bool src_contiguous = false;
    bool dst_contiguous = false;
    uint32_t const_len = 0;  // ContiguousConstLen: the run length in elements
    friend constexpr bool operator==(const NdCopyLoop&, const NdCopyLoop&) = default;
};

class NdCopier {
public:
    using CopyFn = void (*)(const NdCopyRequest&);

    NdCopier(std::size_t itemsize, Alignment alignment);

    // Copies every element of the box; a box with an extent 0 writes nothing.  req.itemsize must
    // be this copier's item size.
    void copy(const NdCopyRequest& req) const {
        for (uint64_t e : req.shape)
            if (e == 0) return;
        if (req.itemsize != itemsize_) [[unlikely]]
            panic_assert("request.itemsize == copier.itemsize");
        fn_(req);
    }

    CopyFn copy_fn() const { return fn_; }
    std::size_t itemsize() const { return itemsize_; }
    Alignment alignment() const { return alignment_; }

    // The inner loop copy(req) would run (for a non-empty request); for tests and diagnostics.
    NdCopyLoop select_loop(const NdCopyRequest& req) const;

    // The typed driver, one instance per machine element T.
    template <class T>
    static void scalar_fn(const NdCopyRequest& req);
    // The byte-wise driver for every other item size and alignment.
    static void copy_untyped(const NdCopyRequest& req);

private:
    // One innermost run: source and destination positions, run length, byte strides, item size.
    using LoopFn = void (*)(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s, uint64_t d,
                            std::size_t w);

    template <class T, bool ALIGNED, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
    static void inner_loop(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s, uint64_t d,
                           std::size_t w);
    template <class T, bool ALIGNED, bool DST_CONTIGUOUS>
    static void inner_loop_broadcast(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s, uint64_t d,
                                     std::size_t w);
    // Keyed by byte count: the copy depends only on N x W, so one body serves every T (and both
    // alignments: unaligned word moves cost the same on the targets we build for).
    template <std::size_t BYTES>
    static void inner_loop_contiguous_const_len(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s,
                                                uint64_t d, std::size_t w);
    // One tile over the inner dim (destination stride w, `count` long) and the source's contiguous
    // dim (source stride w, `outer` long).
    template <class T, bool ALIGNED>
    static void tile_loop(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t outer, uint64_t s_inner,
                          uint64_t d_outer, std::size_t w);
    static void tile_loop_untyped(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t outer,
                                  uint64_t s_inner, uint64_t d_outer, std::size_t w);

    template <bool CONTIGUOUS>
    static void inner_loop_untyped(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s, uint64_t d,
                                   std::size_t w);
    static void inner_loop_untyped_broadcast(std::uintptr_t src, std::uintptr_t dst, uint64_t count, uint64_t s,
                                             uint64_t d, std::size_t w);

    template <class T>
    static LoopFn typed_loop(const NdCopyLoop& loop);
    static LoopFn untyped_loop(const NdCopyLoop& loop);

    CopyFn fn_;
    std::size_t itemsize_;
    Alignment alignment_;
};

extern template void NdCopier::scalar_fn<uint8_t>(const NdCopyRequest&);
extern template void NdCopier::scalar_fn<uint16_t>(const NdCopyRequest&);
extern template void NdCopier::scalar_fn<uint32_t>(const NdCopyRequest&);
extern template void NdCopier::scalar_fn<U32Pair>(const NdCopyRequest&);
extern template void NdCopier::scalar_fn<uint64_t>(const NdCopyRequest&);
extern template void NdCopier::scalar_fn<U64Pair>(const NdCopyRequest&);

namespace nd_copy {

// Writes `count` copies of the `itemsize` bytes at `element` to count x itemsize consecutive
// bytes at `dst`; the two must not overlap.
void fill_contiguous(const std::byte* element, std::byte* dst, std::size_t count, std::size_t itemsize);

}  // namespace nd_copy

}  // namespace vek
