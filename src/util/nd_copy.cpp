/*
 * Copies an n-dimensional strided region of fixed-width elements from a source buffer to a
 * destination buffer, and can report which inner loop such a copy would use without copying. The
 * NdCopier constructor picks a driver: a typed scalar_fn<T> for six width and alignment pairs, or
 * copy_untyped for the rest. Each driver tries, in order, a single element, a one-dimensional run
 * and a dense row-major layout fused into one run. Otherwise it builds a two-array walk and either
 * copies transpose tiles or calls one selected loop per run. Loop choice goes from InnerRun to
 * NdCopyLoop (choose_typed, choose_untyped) and then to a function pointer (typed_loop,
 * untyped_loop); select_loop repeats the same decisions to describe them.
 */
#include "util/nd_copy.hpp"

#include <algorithm>
#include <cstring>

#include "util/nd_iter_unordered.hpp"

namespace vek {

namespace {

using Addr = std::uintptr_t;

// Addresses are kept as integers so that byte strides, including negative ones converted to
// uint64_t, can be added with wrapping unsigned arithmetic and then turned back into pointers
// here.
inline const void* cptr(Addr a) { return reinterpret_cast<const void*>(a); }
inline void* mptr(Addr a) { return reinterpret_cast<void*>(a); }

// The W bytes of one element held as a single value.
struct Bytes16 {
    // Two 64-bit halves give 16-byte elements a single value type, so load and store can move them
    // with one fixed-size memcpy like the narrower widths.
    uint64_t lo, hi;
};
template <std::size_t W>
struct Word;
template <>
struct Word<1> {
    using type = uint8_t;
};
template <>
struct Word<2> {
    using type = uint16_t;
};
template <>
struct Word<4> {
    using type = uint32_t;
};
template <>
struct Word<8> {
    using type = uint64_t;
};
template <>
struct Word<16> {
    using type = Bytes16;
};

// Going through memcpy allows any alignment. When ALIGNED is set, the pointer is promised to be
// A-aligned so the compiler may emit aligned accesses, and callers must only set it when the
// address really is.
template <std::size_t W, std::size_t A, bool ALIGNED>
inline typename Word<W>::type load(Addr p) {
    typename Word<W>::type v;
    const void* src = cptr(p);
    if constexpr (ALIGNED) src = __builtin_assume_aligned(src, A);
    std::memcpy(&v, src, W);
    return v;
}

template <std::size_t W, std::size_t A, bool ALIGNED>
inline void store(Addr p, const typename Word<W>::type& v) {
    void* dst = mptr(p);
    if constexpr (ALIGNED) dst = __builtin_assume_aligned(dst, A);
    std::memcpy(dst, &v, W);
}

// count copies of v to consecutive elements at dst.  The fixed-size memcpy stores compile to
// plain (vectorised) stores at any alignment.
template <std::size_t W>
inline void fill_words(Addr dst, typename Word<W>::type v, uint64_t count) {
    // One-byte words can use memset directly because v is a single uint8_t.
    if constexpr (W == 1) {
        std::memset(mptr(dst), v, count);
    } else {
        for (uint64_t i = 0; i < count; ++i) std::memcpy(mptr(dst + i * W), &v, W);
    }
}

// Writes `count` copies of the w bytes at dst to follow them: each block copy doubles what is
// filled, so the number of copies grows with log(count).
inline void doubling_fill(Addr src, Addr dst, uint64_t count, std::size_t w) {
    // The memcpy source [0, k) never overlaps the destination [filled, filled + k) because k <=
    // filled, and filled stays a multiple of w. Example: w = 3, count = 5, total 15; filled goes
    // 3, 6, 12, 15 after copies of 3, 6 and 3 bytes.
    if (count == 0) return;
    std::memcpy(mptr(dst), cptr(src), w);
    const uint64_t total = count * w;
    uint64_t filled = w;
    while (filled < total) {
        const uint64_t k = std::min(filled, total - filled);
        std::memcpy(mptr(dst + filled), cptr(dst), k);
        filled += k;
    }
}

// The innermost run of one request, as the loop selection sees it.
struct InnerRun {
    // n is the element count of the run. The contiguous flags mean a side steps by exactly one
    // element width.
    uint64_t n;
    uint64_t s;  // source byte stride along the run
    uint64_t d;  // destination byte stride along the run
    bool aligned;
    bool src_contiguous;
    bool dst_contiguous;
};

// This is a mask test, so a must be a power of two. With a = 1, as the untyped paths pass, every
// value counts as a multiple.
inline bool multiple_of(uint64_t x, uint64_t a) { return (x & (a - 1)) == 0; }

// Panics unless both stride lists have one entry per dimension of shape.
void check_request(const NdCopyRequest& req) {
    if (req.src_strides.size() != req.shape.size() || req.dst_strides.size() != req.shape.size()) [[unlikely]]
        panic_assert("src_strides.len() == shape.len() && dst_strides.len() == shape.len()");
}

inline Addr src_addr(const NdCopyRequest& req) { return reinterpret_cast<Addr>(req.src.data()); }
inline Addr dst_addr(const NdCopyRequest& req) { return reinterpret_cast<Addr>(req.dst.data()); }

// Strides become unsigned, so a stride of -w is large and not contiguous. Aligned requires both
// base addresses and both strides to be multiples of a.
InnerRun one_dim_run(const NdCopyRequest& req, uint64_t w, uint64_t a) {
    const auto s = static_cast<uint64_t>(req.src_strides[0]);
    const auto d = static_cast<uint64_t>(req.dst_strides[0]);
    const bool aligned =
        multiple_of(src_addr(req), a) && multiple_of(dst_addr(req), a) && multiple_of(s, a) && multiple_of(d, a);
    return {req.shape[0], s, d, aligned, s == w, d == w};
}

// Both sides dense row-major, dims of extent 1 aside: the walk would fuse such a request into one
// run over every element with both strides w (and report it aligned exactly when the pointers
// are), so the run is built here without the walk.  Sets `count`; false for any other layout.
bool dense_row_major(const NdCopyRequest& req, uint64_t w, uint64_t& count) {
    // Scans from the last dimension outward. Example with w = 4 and shape {2, 1, 3}: dim 2 needs
    // strides 4, so stride becomes 12 and n becomes 3; dim 1 is skipped whatever its strides; dim
    // 0 needs strides 12, so n becomes 6. A zero-dimensional shape yields n = 1, one element. Any
    // overflow rejects the layout and leaves it to the walk.
    uint64_t stride = w, n = 1;
    for (std::size_t k = req.shape.size(); k-- > 0;) {
        const uint64_t e = req.shape[k];
        if (e == 1) continue;
        if (static_cast<uint64_t>(req.src_strides[k]) != stride || static_cast<uint64_t>(req.dst_strides[k]) != stride)
            return false;
        if (__builtin_mul_overflow(stride, e, &stride) || __builtin_mul_overflow(n, e, &n)) return false;
    }
    count = n;
    return true;
}

// Both strides equal w here, so only the base pointers decide alignment.
InnerRun dense_run(const NdCopyRequest& req, uint64_t n, uint64_t w, uint64_t a) {
    const bool aligned = multiple_of(src_addr(req), a) && multiple_of(dst_addr(req), a);
    return {n, w, w, aligned, true, true};
}

// Array 0 of the walk is the destination, array 1 the source.
NdIterUnordered<2> copy_walk(const NdCopyRequest& req, uint64_t w, uint64_t a) {
    return NdIterUnordered<2>::new_with(req.shape, {req.dst_strides, req.src_strides},
                                        {ItemLayout{w, a}, ItemLayout{w, a}}, {true, true});
}

// The destination and source strides come from opposite walk arrays. Alignment also needs the
// walk's own per-array verdicts.
InnerRun walk_run(const NdIterUnordered<2>& walk, const NdCopyRequest& req, uint64_t a) {
    const auto inner = walk.inner_strides();
    const bool aligned = multiple_of(src_addr(req), a) && multiple_of(dst_addr(req), a) && walk.aligned(0) &&
                         walk.aligned(1);
    return {walk.inner_len(), inner[1], inner[0], aligned, walk.inner_contiguous(1), walk.inner_contiguous(0)};
}

// Both sides contiguous with n a power of two up to 64 and n * w <= 512 gets a fixed-size copy.
// Example: w = 4, n = 16 gives const_len 16, a 64-byte copy; w = 16, n = 64 is 1024 bytes and
// takes General. A source stride of 0 that is not contiguous selects Broadcast.
NdCopyLoop choose_typed(const InnerRun& r, uint64_t w) {
    NdCopyLoop l;
    l.aligned = r.aligned;
    if (r.src_contiguous && r.dst_contiguous) {
        l.src_contiguous = l.dst_contiguous = true;
        if (r.n != 0 && (r.n & (r.n - 1)) == 0 && r.n <= 64 && r.n * w <= 512) {  // no popcnt in baseline x86-64
            l.kind = NdCopyLoopKind::ContiguousConstLen;
            l.const_len = static_cast<uint32_t>(r.n);
        } else {
            l.kind = NdCopyLoopKind::General;
        }
    } else if (r.src_contiguous) {
        l.kind = NdCopyLoopKind::General;
        l.src_contiguous = true;
    } else if (r.s == 0) {
        l.kind = NdCopyLoopKind::Broadcast;
        l.dst_contiguous = r.dst_contiguous;
    } else {
        l.kind = NdCopyLoopKind::General;
        l.dst_contiguous = r.dst_contiguous;
    }
    return l;
}

// Compares raw strides with w and never sets aligned. Broadcast needs a contiguous destination; a
// zero source stride with a strided destination takes the plain Untyped loop, which rereads the
// same element each step.
NdCopyLoop choose_untyped(const InnerRun& r, uint64_t w) {
    NdCopyLoop l;
    if (r.d == w && r.s == w) {
        l.kind = NdCopyLoopKind::Untyped;
        l.src_contiguous = l.dst_contiguous = true;
    } else if (r.d == w && r.s == 0) {
        l.kind = NdCopyLoopKind::UntypedBroadcast;
        l.dst_contiguous = true;
    } else {
        l.kind = NdCopyLoopKind::Untyped;
    }
    return l;
}

// Describes the single-element case, which the drivers copy with one memcpy instead of any loop.
NdCopyLoop element_loop() { return NdCopyLoop{NdCopyLoopKind::Element, true, true, true, 0}; }

using LoopFnPtr = void (*)(Addr, Addr, uint64_t, uint64_t, uint64_t, std::size_t);

// A request that is a single run.  The block copy of two contiguous sides is made here directly:
// it is the most common loop and the one whose call overhead shows on small regions.
template <class Resolve>
inline void run_once(const NdCopyLoop& l, Resolve resolve, Addr src, Addr dst, const InnerRun& r, std::size_t w) {
    // Only General and Untyped with both sides contiguous are done inline as one n * w byte copy.
    // ContiguousConstLen still goes through resolve to its fixed-size copy.
    if (l.src_contiguous && l.dst_contiguous &&
        (l.kind == NdCopyLoopKind::General || l.kind == NdCopyLoopKind::Untyped)) {
        std::memcpy(mptr(dst), cptr(src), r.n * w);
        return;
    }
    resolve(l)(src, dst, r.n, r.s, r.d, w);
}

// One shared walk for every element type: the loop comes in as a pointer chosen per request.
void run_walk(const NdIterUnordered<2>& walk, LoopFnPtr fn, Addr src, Addr dst, std::size_t w) {
    // A one-dimensional walk is a single run, so the loop gets its full strides at once. Otherwise
    // each run's offsets are added to the base addresses, source from index 1 and destination from
    // index 0.
    if (walk.ndim() == 1) {
        fn(src, dst, walk.inner_len(), walk.strides(1)[0], walk.strides(0)[0], w);
        return;
    }
    walk.for_each_run([&](const NdOffsets<2>& off, uint64_t len, const NdOffsets<2>& inner) {
        fn(src + off[1], dst + off[0], len, inner[1], inner[0], w);
    });
}

// ---- transposed layouts ----

using TileFnPtr = void (*)(Addr, Addr, uint64_t, uint64_t, uint64_t, uint64_t, std::size_t);

// The outer dim of a walk along which the source is contiguous while the destination is contiguous
// along the inner run (a transpose), when both are long enough to tile; npos otherwise.
constexpr std::size_t NO_TILE = ~std::size_t{0};
// Example: a 2-D copy with source strides {w, R*w} and destination strides {C*w, w} has a
// contiguous destination inner run and a source stride R*w. Dim 0 has source stride w, so it is
// returned when R and the inner extent both reach TILED_MIN_EXTENT.
std::size_t transpose_dim(const NdIterUnordered<2>& walk, uint64_t w) {
    const std::size_t n = walk.ndim();
    if (n < 2 || walk.inner_len() < TILED_MIN_EXTENT) return NO_TILE;
    const std::span<const uint64_t> dst = walk.strides(0), src = walk.strides(1);
    if (dst[n - 1] != w || src[n - 1] == w || src[n - 1] == 0) return NO_TILE;
    // The innermost candidate: its source lines are the ones a run reads one element of.
    for (std::size_t k = n - 1; k-- > 0;)
        if (src[k] == w && walk.shape()[k] >= TILED_MIN_EXTENT) return k;
    return NO_TILE;
}

// Tile side in elements: a tile row covers at least one cache line of either side.
uint64_t tile_len(std::size_t w) { return std::max<uint64_t>(64 / std::max<std::size_t>(w, 1), 8); }
// A band covers t * TILE_BAND indices of dim k, 256 for w = 4.
constexpr uint64_t TILE_BAND = 16;

// Every tile of the transposed dims (the inner run and dim k), for every index of the other outer
// dims in row-major order.
void run_tiled(const NdIterUnordered<2>& walk, std::size_t k, TileFnPtr tile, Addr src, Addr dst, std::size_t w) {
    // ext, s_step and d_step collect the outer dims other than k, in order, and idx is an odometer
    // over them. The fixed NDIM_MAX arrays bound the walk's dimension count.
    const std::size_t n = walk.ndim();
    const std::span<const uint64_t> shape = walk.shape(), ds = walk.strides(0), ss = walk.strides(1);
    const uint64_t t = tile_len(w);
    const uint64_t ni = shape[n - 1], nk = shape[k];
    const uint64_t s_inner = ss[n - 1], d_outer = ds[k];

    uint64_t ext[NDIM_MAX], s_step[NDIM_MAX], d_step[NDIM_MAX], idx[NDIM_MAX] = {};
    std::size_t m = 0;
    for (std::size_t d = 0; d + 1 < n; ++d) {
        if (d == k) continue;
        ext[m] = shape[d];
        s_step[m] = ss[d];
        d_step[m] = ds[d];
        ++m;
    }
    // Tiles go in bands of TILE_BAND along dim k, each band swept along the inner dim: the pages
    // a band touches on both sides stay few enough for the TLB when neither side has huge pages.
    const uint64_t band = t * TILE_BAND;
    Addr so = 0, dof = 0;
    for (;;) {
        for (uint64_t b0 = 0; b0 < nk; b0 += band) {
            const uint64_t b1 = std::min(nk, b0 + band);
            // The source is contiguous along dim k, so k0 steps by w there, and the destination is
            // contiguous along the inner dim. Edge tiles are clipped: with t = 16 and ni = 40, the
            // counts are 16, 16 and 8.
            for (uint64_t i0 = 0; i0 < ni; i0 += t)
                for (uint64_t k0 = b0; k0 < b1; k0 += t)
                    tile(src + so + k0 * w + i0 * s_inner, dst + dof + k0 * d_outer + i0 * w, std::min(t, ni - i0),
                         std::min(t, b1 - k0), s_inner, d_outer, w);
        }
        // Advances the odometer from its last dim. A dim that wraps has (ext - 1) steps taken back
        // off the running offsets and carries outward; the copy ends after all dims wrap, or after
        // one pass when m is 0.
        std::size_t d = m;
        for (;;) {
            if (d == 0) return;
            --d;
            if (++idx[d] < ext[d]) {
                so += s_step[d];
                dof += d_step[d];
                break;
            }
            so -= (ext[d] - 1) * s_step[d];
            dof -= (ext[d] - 1) * d_step[d];
            idx[d] = 0;
        }
    }
}

// Any other layout: build the walk and run the selected loop once per run, or the tiles of a
// transpose.  Out of line so the one-dim and dense paths above run in a small frame.
[[gnu::noinline]] void walk_copy(const NdCopyRequest& req, uint64_t w, uint64_t a,
                                 NdCopyLoop (*choose)(const InnerRun&, uint64_t),
                                 LoopFnPtr (*resolve)(const NdCopyLoop&), TileFnPtr (*tiles)(bool aligned)) {
    // An empty inner run returns before any tile or loop runs. The tiled path, when it applies,
    // replaces the selected per-run loop.
    const NdIterUnordered<2> walk = copy_walk(req, w, a);
    const InnerRun r = walk_run(walk, req, a);
    if (r.n == 0) return;
    if (const std::size_t k = transpose_dim(walk, w); k != NO_TILE) {
        run_tiled(walk, k, tiles(r.aligned), src_addr(req), dst_addr(req), w);
        return;
    }
    run_walk(walk, resolve(choose(r, w)), src_addr(req), dst_addr(req), w);
}

}  // namespace

// ---- inner loops ----

template <class T, bool ALIGNED, bool SRC_CONTIGUOUS, bool DST_CONTIGUOUS>
void NdCopier::inner_loop(Addr src, Addr dst, uint64_t count, uint64_t s, uint64_t d, std::size_t) {
    // A contiguous side's stride becomes the constant W, so the compiler sees a fixed step instead
    // of the passed stride.
    constexpr std::size_t W = sizeof(T), A = alignof(T);
    if constexpr (SRC_CONTIGUOUS && DST_CONTIGUOUS) {
        if (count != 0) std::memcpy(mptr(dst), cptr(src), count * W);
    } else {
        const uint64_t ss = SRC_CONTIGUOUS ? W : s;
        const uint64_t dd = DST_CONTIGUOUS ? W : d;
        for (uint64_t i = 0; i < count; ++i) {
            store<W, A, ALIGNED>(dst, load<W, A, ALIGNED>(src));
            src += ss;
            dst += dd;
        }
    }
}

template <class T, bool ALIGNED, bool DST_CONTIGUOUS>
void NdCopier::inner_loop_broadcast(Addr src, Addr dst, uint64_t count, uint64_t, uint64_t d, std::size_t) {
    constexpr std::size_t W = sizeof(T), A = alignof(T);
    const auto v = load<W, A, ALIGNED>(src);
    if constexpr (DST_CONTIGUOUS) {
        fill_words<W>(dst, v, count);
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            store<W, A, ALIGNED>(dst, v);
            dst += d;
        }
    }
}

template <std::size_t BYTES>
void NdCopier::inner_loop_contiguous_const_len(Addr src, Addr dst, uint64_t, uint64_t, uint64_t, std::size_t) {
    std::memcpy(mptr(dst), cptr(src), BYTES);
}

template <class T, bool ALIGNED>
void NdCopier::tile_loop(Addr src, Addr dst, uint64_t count, uint64_t outer, uint64_t s_inner, uint64_t d_outer,
                         std::size_t) {
    constexpr std::size_t W = sizeof(T), A = alignof(T);
    for (uint64_t o = 0; o < outer; ++o) {
        Addr s = src + o * W;
        const Addr d = dst + o * d_outer;
        for (uint64_t i = 0; i < count; ++i, s += s_inner) store<W, A, ALIGNED>(d + i * W, load<W, A, ALIGNED>(s));
    }
}

// Same tile order as tile_loop, with each element moved by a w-byte memcpy.
void NdCopier::tile_loop_untyped(Addr src, Addr dst, uint64_t count, uint64_t outer, uint64_t s_inner,
                                 uint64_t d_outer, std::size_t w) {
    for (uint64_t o = 0; o < outer; ++o) {
        Addr s = src + o * w;
        const Addr d = dst + o * d_outer;
        for (uint64_t i = 0; i < count; ++i, s += s_inner) std::memcpy(mptr(d + i * w), cptr(s), w);
    }
}

template <bool CONTIGUOUS>
void NdCopier::inner_loop_untyped(Addr src, Addr dst, uint64_t count, uint64_t s, uint64_t d, std::size_t w) {
    if constexpr (CONTIGUOUS) {
        if (count != 0) std::memcpy(mptr(dst), cptr(src), count * w);
    } else {
        for (uint64_t i = 0; i < count; ++i) {
            std::memcpy(mptr(dst), cptr(src), w);
            src += s;
            dst += d;
        }
    }
}

void NdCopier::inner_loop_untyped_broadcast(Addr src, Addr dst, uint64_t count, uint64_t, uint64_t, std::size_t w) {
    // The destination must be contiguous, which choose_untyped guarantees by requiring d == w.
    doubling_fill(src, dst, count, w);
}

// ---- selection ----

template <class T>
NdCopier::LoopFn NdCopier::typed_loop(const NdCopyLoop& l) {
    // Kinds with no case, such as the untyped or tiled ones, fall through to the panic.
    constexpr std::size_t W = sizeof(T);
    switch (l.kind) {
        case NdCopyLoopKind::ContiguousConstLen:
            // Element counts map to byte sizes. 64 elements are allowed only while 64 * W <= 512,
            // the same bound choose_typed applies.
            switch (l.const_len) {
                case 1: return &inner_loop_contiguous_const_len<W>;
                case 2: return &inner_loop_contiguous_const_len<2 * W>;
                case 4: return &inner_loop_contiguous_const_len<4 * W>;
                case 8: return &inner_loop_contiguous_const_len<8 * W>;
                case 16: return &inner_loop_contiguous_const_len<16 * W>;
                case 32: return &inner_loop_contiguous_const_len<32 * W>;
                case 64:
                    if constexpr (64 * W <= 512) return &inner_loop_contiguous_const_len<64 * W>;
                    break;
            }
            break;
        case NdCopyLoopKind::Broadcast:
            if (l.aligned)
                return l.dst_contiguous ? &inner_loop_broadcast<T, true, true> : &inner_loop_broadcast<T, true, false>;
            return l.dst_contiguous ? &inner_loop_broadcast<T, false, true> : &inner_loop_broadcast<T, false, false>;
        case NdCopyLoopKind::General: {
            // Bits are 4 for aligned, 2 for source contiguous and 1 for destination contiguous.
            // Example: aligned with only the source contiguous gives 6, inner_loop<T, true, true,
            // false>.
            const int v = (l.aligned ? 4 : 0) | (l.src_contiguous ? 2 : 0) | (l.dst_contiguous ? 1 : 0);
            switch (v) {
                case 0: return &inner_loop<T, false, false, false>;
                case 1: return &inner_loop<T, false, false, true>;
                case 2: return &inner_loop<T, false, true, false>;
                case 3: return &inner_loop<T, false, true, true>;
                case 4: return &inner_loop<T, true, false, false>;
                case 5: return &inner_loop<T, true, false, true>;
                case 6: return &inner_loop<T, true, true, false>;
                default: return &inner_loop<T, true, true, true>;
            }
        }
        default: break;
    }
    panic_assert("typed copy loop selection");
}

NdCopier::LoopFn NdCopier::untyped_loop(const NdCopyLoop& l) {
    // choose_untyped sets both contiguous flags together for Untyped, so the source flag alone
    // picks the variant.
    if (l.kind == NdCopyLoopKind::UntypedBroadcast) return &inner_loop_untyped_broadcast;
    return l.src_contiguous ? &inner_loop_untyped<true> : &inner_loop_untyped<false>;
}

// ---- drivers ----

template <class T>
void NdCopier::scalar_fn(const NdCopyRequest& req) {
    // Tries, in order, one element, a one-dimensional run, a dense layout and the general walk.
    // The captureless lambda converts to a TileFnPtr choosing the aligned or unaligned tile.
    constexpr std::size_t W = sizeof(T), A = alignof(T);
    check_request(req);
    const Addr src = src_addr(req), dst = dst_addr(req);
    if (req.shape.size() == 1) {
        if (req.shape[0] == 1) {
            std::memcpy(mptr(dst), cptr(src), W);
            return;
        }
        const InnerRun r = one_dim_run(req, W, A);
        if (r.n == 0) return;
        run_once(choose_typed(r, W), &typed_loop<T>, src, dst, r, W);
        return;
    }
    if (uint64_t n; dense_row_major(req, W, n)) {
        if (n == 0) return;
        const InnerRun r = dense_run(req, n, W, A);
        run_once(choose_typed(r, W), &typed_loop<T>, src, dst, r, W);
        return;
    }
    walk_copy(req, W, A, &choose_typed, &typed_loop<T>,
              [](bool aligned) -> TileFnPtr { return aligned ? &tile_loop<T, true> : &tile_loop<T, false>; });
}

// Takes the element width from the request and passes alignment 1 everywhere, so no aligned access
// is ever promised.
void NdCopier::copy_untyped(const NdCopyRequest& req) {
    const std::size_t w = req.itemsize;
    check_request(req);
    const Addr src = src_addr(req), dst = dst_addr(req);
    if (req.shape.size() == 1) {
        if (req.shape[0] == 1) {
            std::memcpy(mptr(dst), cptr(src), w);
            return;
        }
        const InnerRun r = one_dim_run(req, w, 1);
        if (r.n == 0) return;
        run_once(choose_untyped(r, w), &untyped_loop, src, dst, r, w);
        return;
    }
    if (uint64_t n; dense_row_major(req, w, n)) {
        if (n == 0) return;
        const InnerRun r = dense_run(req, n, w, 1);
        run_once(choose_untyped(r, w), &untyped_loop, src, dst, r, w);
        return;
    }
    walk_copy(req, w, 1, &choose_untyped, &untyped_loop, [](bool) -> TileFnPtr { return &tile_loop_untyped; });
}

// Instantiates the six drivers the constructor can select.
template void NdCopier::scalar_fn<uint8_t>(const NdCopyRequest&);
template void NdCopier::scalar_fn<uint16_t>(const NdCopyRequest&);
template void NdCopier::scalar_fn<uint32_t>(const NdCopyRequest&);
template void NdCopier::scalar_fn<U32Pair>(const NdCopyRequest&);
template void NdCopier::scalar_fn<uint64_t>(const NdCopyRequest&);
template void NdCopier::scalar_fn<U64Pair>(const NdCopyRequest&);

// Starts from copy_untyped and switches only for exact width and alignment pairs. Example:
// itemsize 8 with alignment 2, or 16 with alignment 16, stays untyped.
NdCopier::NdCopier(std::size_t itemsize, Alignment alignment)
    : fn_(&copy_untyped), itemsize_(itemsize), alignment_(alignment) {
    const uint16_t a = alignment.value();
    if (itemsize == 1 && a == 1)
        fn_ = &scalar_fn<uint8_t>;
    else if (itemsize == 2 && a == 2)
        fn_ = &scalar_fn<uint16_t>;
    else if (itemsize == 4 && a == 4)
        fn_ = &scalar_fn<uint32_t>;
    else if (itemsize == 8 && a == 4)
        fn_ = &scalar_fn<U32Pair>;
    else if (itemsize == 8 && a == 8)
        fn_ = &scalar_fn<uint64_t>;
    else if (itemsize == 16 && a == 8)
        fn_ = &scalar_fn<U64Pair>;
}

// Repeats the drivers' decisions without copying. It uses the copier's itemsize_ and alignment_,
// treats the copier as typed when fn_ is not copy_untyped, and reports a loop even for empty
// requests.
NdCopyLoop NdCopier::select_loop(const NdCopyRequest& req) const {
    check_request(req);
    const bool typed = fn_ != &copy_untyped;
    const uint64_t w = itemsize_;
    const uint64_t a = typed ? alignment_.value() : 1;
    if (req.shape.size() == 1 && req.shape[0] == 1) return element_loop();
    uint64_t n = 0;
    if (req.shape.size() != 1 && !dense_row_major(req, w, n)) {
        const NdIterUnordered<2> walk = copy_walk(req, w, a);
        const InnerRun r = walk_run(walk, req, a);
        if (r.n != 0 && transpose_dim(walk, w) != NO_TILE)
            return NdCopyLoop{NdCopyLoopKind::Tiled, typed && r.aligned, false, true, 0};
        return typed ? choose_typed(r, w) : choose_untyped(r, w);
    }
    const InnerRun r = req.shape.size() == 1 ? one_dim_run(req, w, a) : dense_run(req, n, w, a);
    return typed ? choose_typed(r, w) : choose_untyped(r, w);
}

namespace nd_copy {

// Fills count consecutive slots with one element. Widths 1, 2, 4, 8 and 16 load it as an unaligned
// word and store word by word; any other width uses doubling_fill.
void fill_contiguous(const std::byte* element, std::byte* dst, std::size_t count, std::size_t itemsize) {
    if (count == 0) return;
    const auto src = reinterpret_cast<Addr>(element);
    const auto out = reinterpret_cast<Addr>(dst);
    switch (itemsize) {
        case 1: fill_words<1>(out, load<1, 1, false>(src), count); return;
        case 2: fill_words<2>(out, load<2, 1, false>(src), count); return;
        case 4: fill_words<4>(out, load<4, 1, false>(src), count); return;
        case 8: fill_words<8>(out, load<8, 1, false>(src), count); return;
        case 16: fill_words<16>(out, load<16, 1, false>(src), count); return;
        default: doubling_fill(src, out, count, itemsize); return;
    }
}

}  // namespace nd_copy

}  // namespace vek
