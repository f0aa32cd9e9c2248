/*
 * Tests the element-wise pipeline engine: how `to_buf` drives a stage over a region, and the
 * helpers it relies on for loop dispatch, element loops, output layout and staging. Small test
 * stages (`Stage1`, `Stage2`) hold typed operands read from storage handles plus a reference to a
 * kernel. Each kernel can log every inner-loop call into a `CallLog`, so the tests can check chunk
 * sizes, the contiguity flags and staging pointers as well as the values. The later tests check
 * loan accounting after success, error and panic. A seeded random test compares the engine with a
 * naive per-element reference and then checks that the random cases reached every loop variant, a
 * full chunk and a staged input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <type_traits>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/elementwise_pipeline.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "storage_probe.hpp"
#include "strided_fixture.hpp"
#include "test_support.hpp"

using vek::testing_support::loans;
using vek::testing_support::panic_text;

using namespace vek;
using test::Probe;
using test::ProbeCounters;

namespace {

using test::Dest;
using test::I64s;
using test::U64s;
using test::elem;
using test::for_each_index;
using test::full_ranges;
using test::load;
using test::offset_of;
using test::scalar_handle;
using test::store;
using test::strided_array;

// Copies a span of strides into an owned `I64s`, so `EXPECT_EQ` can compare it with the expected
// vectors in the tables.
I64s vec(std::span<const int64_t> s) { return I64s(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// Test stages: the record layout of the one- and two-input nodes (inputs first, then a reference
// to the kernel), with element loops built from the shared loop shapes.  A kernel with a call
// log records every element-loop call.

struct LoopCall {
    // The `IC` and `OC` template flags the logged loop was instantiated with: the contiguous-input
    // and contiguous-output variants.
    bool ic = false;
    bool oc = false;
    // Number of elements this call processed; `counts` collects these to compare against expected
    // chunk splits.
    uint64_t count = 0;
    int64_t out_stride = 0;
    // The span carried by the `PtrMutNoalias` destination, recorded as passed.
    uint64_t span = 0;
    std::byte* out_ptr = nullptr;
    // Chunk pointer of each input at call time; the second entry stays null for one-input stages.
    // A broadcast input that was staged shows up here as a pointer outside its own bytes.
    std::array<const std::byte*, 2> in_ptr{};
    // Byte stride of each input for this chunk: 0 for an unstaged broadcast, the item size once
    // staged.
    std::array<int64_t, 2> in_stride{};
    // Address of the stage object the loop received, so tests can check that the engine passes the
    // caller's stage and not a copy.
    const void* record = nullptr;
};
using CallLog = std::vector<LoopCall>;

// Shared by every test kernel so the stages can read `kernel.log`; a null log turns logging off.
struct KernelBase {
    CallLog* log = nullptr;
};

// Declared ahead so `Slot` can be specialized for a nested `Stage1` before the stage itself is
// defined.
template <class In, class K>
struct Stage1;

// What a stage's input slot delivers: an operand's element, or a nested stage's result.
template <class S>
struct Slot;
// Leaf case: the slot is the operand itself, its element type is both the loaded type and the
// delivered value, and `apply` passes the element through unchanged.
template <Element T>
struct Slot<OperandTyped<T>> {
    using Leaf = T;
    using Value = T;
    static Operand& operand(OperandTyped<T>& s) { return s; }
    static const Operand& operand(const OperandTyped<T>& s) { return s; }
    static T apply(const OperandTyped<T>&, T x) { return x; }
};
// Nested case: `operand` recurses down to the innermost operand, so a chain of stages still
// exposes exactly one `Operand`. `apply` runs the inner chain first and then this stage's kernel.
// For `Stage1<Stage1<Op<int32>,NegI32>,ScaleI32>` with factor -7, apply(3) = scale(neg(3)) = 21.
template <class In, class K>
struct Slot<Stage1<In, K>> {
    using Leaf = typename Slot<In>::Leaf;
    using Value = typename Stage1<In, K>::Output;
    static Operand& operand(Stage1<In, K>& s) { return Slot<In>::operand(s.input); }
    static const Operand& operand(const Stage1<In, K>& s) { return Slot<In>::operand(s.input); }
    static Value apply(const Stage1<In, K>& s, Leaf x) { return s.kernel(Slot<In>::apply(s.input, x)); }
};

// One-input stage. `Output` is whatever the kernel returns for the value its slot delivers, so a
// widening kernel changes the element type of the output.
template <class In, class K>
struct Stage1 {
    using Leaf = typename Slot<In>::Leaf;
    using Output = std::invoke_result_t<const K&, typename Slot<In>::Value>;

    // Owns the operand, or the nested stage that owns it. Tests 823 and 540 show an input's loan
    // is returned when the stage is dropped.
    In input;
    // Held by reference, so the kernel must outlive the stage; each test declares the kernel
    // before the stage.
    const K& kernel;

    // Gives the engine the one leaf operand, whose `chunk_ptr` and `chunk_stride` it sets per
    // chunk. For nested stages this is the innermost operand (checked at 757).
    std::array<Operand*, 1> input_operands() { return {&Slot<In>::operand(input)}; }

    // Called by the engine once per chunk, with the flags it chose. The call is logged before the
    // loop runs, so a kernel that panics still leaves its entry in the log (test at 846).
    template <bool IC, bool OC>
    static void inner_loop(const Stage1& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        // The engine has already pointed this operand at the current chunk; the log records those
        // values as they stand.
        const Operand& in = Slot<In>::operand(p.input);
        if (p.kernel.log != nullptr)
            p.kernel.log->push_back(
                {IC, OC, count, out_stride, out.span, out.ptr, {in.chunk_ptr, nullptr}, {in.chunk_stride, 0}, &p});
        // The lambda composes every nested kernel per element, so a chain of stages runs in one
        // loop with no intermediate buffer.
        elementwise::unary_loop<IC, OC, Output, Leaf>(in, out, out_stride, count,
                                                      [&p](Leaf x) { return Slot<Stage1>::apply(p, x); });
    }
};

// Two-input stage whose kernel takes (TA, TB). Its output type follows the kernel's return type.
template <class TA, class TB, class K>
struct Stage2 {
    using Output = std::invoke_result_t<const K&, TA, TB>;

    OperandTyped<TA> a;
    OperandTyped<TB> b;
    const K& kernel;

    // Order matters: index 0 is `a` and index 1 is `b`, matching the `in_ptr` and `in_stride`
    // slots of the log.
    std::array<Operand*, 2> input_operands() { return {&a, &b}; }

    template <bool IC, bool OC>
    static void inner_loop(const Stage2& p, PtrMutNoalias out, int64_t out_stride, uint64_t count) {
        if (p.kernel.log != nullptr)
            p.kernel.log->push_back({IC, OC, count, out_stride, out.span, out.ptr, {p.a.chunk_ptr, p.b.chunk_ptr},
                                     {p.a.chunk_stride, p.b.chunk_stride}, &p});
        // The kernel is passed as the element function directly, since it already takes both input
        // values.
        elementwise::binary_loop<IC, OC, Output, TA, TB>(p.a, p.b, out, out_stride, count, p.kernel);
    }
};

struct NegI32 : KernelBase {
    // Negates through `uint32_t` so that negating INT32_MIN wraps instead of overflowing a signed
    // value: 0u - 0x80000000 gives 0x80000000, which converts back to INT32_MIN.
    int32_t operator()(int32_t x) const { return static_cast<int32_t>(0u - static_cast<uint32_t>(x)); }
};
struct AddI32 : KernelBase {
    int32_t operator()(int32_t x, int32_t y) const {
        // Modular addition for the same reason, so random inputs near the limits give a defined
        // reference result.
        return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
    }
};
struct WidenU8F32 : KernelBase {
    f32 operator()(uint8_t x) const { return static_cast<f32>(x); }
};
struct ScaleI32 : KernelBase {
    // Defaults to 1; tests set it before use (-7 in the random test).
    int32_t factor = 1;
    int32_t operator()(int32_t x) const {
        return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(factor));
    }
};
struct NegF64 : KernelBase {
    f64 operator()(f64 x) const { return -x; }
};
struct ScaleF64 : KernelBase {
    f64 factor = 1;
    f64 operator()(f64 x) const { return x * factor; }
};
struct AddF64 : KernelBase {
    f64 operator()(f64 x, f64 y) const { return x + y; }
};
// Panics on a zero divisor and on INT32_MIN / -1 before dividing. The stop test uses this to abort
// a loop midway.
struct DivI32 : KernelBase {
    int32_t operator()(int32_t x, int32_t y) const {
        if (y == 0) panic("attempt to divide by zero");
        if (x == INT32_MIN && y == -1) panic("attempt to divide with overflow");
        return x / y;
    }
};

// Checks at compile time that the single, nested and two-input stage shapes all satisfy
// `ElementwisePipelineImpl`.
static_assert(ElementwisePipelineImpl<Stage1<OperandTyped<int32_t>, NegI32>>);
static_assert(ElementwisePipelineImpl<Stage1<Stage1<OperandTyped<int32_t>, NegI32>, ScaleI32>>);
static_assert(ElementwisePipelineImpl<Stage2<int32_t, int32_t, AddI32>>);

// ---------------------------------------------------------------------------------------------
// Inputs

template <class T>
OperandTyped<T> operand(const ArrayStorageAny& h, std::span<const Range> ranges, ReadContext& ctx) {
    // Reads the handle's region as a typed pipeline operand. A failed read becomes an exception,
    // so tests can build stages inline in braced initializers.
    auto r = h.read_as_elementwise_pipeline<T>(ranges, ctx);
    if (!r.has_value()) throw std::runtime_error(r.error().message());
    return std::move(*r);
}

// Element counts of the logged calls, in call order, to compare with expected chunk splits.
std::vector<uint64_t> counts(const CallLog& log) {
    std::vector<uint64_t> c;
    for (const LoopCall& l : log) c.push_back(l.count);
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch: the flags alone pick the loop, and everything else passes unchanged.

namespace {

// A stage with no real inputs that only records how it was called. The dispatch test drives it
// directly through the type-erased reference.
struct FlagRecord {
    using Output = int32_t;
    struct Seen {
        bool ic, oc;
        const FlagRecord* record;
        std::byte* ptr;
        uint64_t span;
        int64_t stride;
        uint64_t count;
    };
    // Mutable because `inner_loop` receives the record by const reference.
    mutable std::vector<Seen> seen;
    std::array<Operand*, 1> input_operands() { return {nullptr}; }
    template <bool IC, bool OC>
    static void inner_loop(const FlagRecord& p, PtrMutNoalias out, int64_t stride, uint64_t count) {
        p.seen.push_back({IC, OC, &p, out.ptr, out.span, stride, count});
    }
};
static_assert(ElementwisePipelineImpl<FlagRecord>);

}  // namespace

// Each of the four flag pairs gets its own pointer, span, stride and count derived from `step`, so
// a swapped or stale argument shows. For example, step 3 (ic true, oc false) passes mem+3, span
// 103, stride -36 and count 21.
TEST(PipelineDispatch, FlagsPickTheLoopAndArgumentsPassUnchanged) {
    FlagRecord rec;
    // The call goes through the erased `PipelineDispatchRef`, so the test covers both the wrapper
    // and its type erasure.
    const PipelineDispatch<FlagRecord> d(rec);
    const PipelineDispatchRef erased(d);
    std::byte mem[64];
    int step = 0;
    for (bool ic : {false, true})
        for (bool oc : {false, true}) {
            ++step;
            // The last argument is the `InnerLoopFlags` pair that picks which `inner_loop<IC, OC>`
            // instantiation runs.
            erased(PtrMutNoalias{mem + step, uint64_t(100 + step)}, -12 * step, uint64_t(7 * step), {ic, oc});
            ASSERT_EQ(rec.seen.size(), std::size_t(step));
            const auto& s = rec.seen.back();
            EXPECT_EQ(s.ic, ic);
            EXPECT_EQ(s.oc, oc);
            // The record seen must be `rec` itself, so the dispatch holds a reference rather than
            // a copy.
            EXPECT_EQ(s.record, &rec);
            EXPECT_EQ(s.ptr, mem + step);
            EXPECT_EQ(s.span, uint64_t(100 + step));
            EXPECT_EQ(s.stride, -12 * step);
            EXPECT_EQ(s.count, uint64_t(7 * step));
        }
}

// ---------------------------------------------------------------------------------------------
// Loop shapes: every variant writes exactly count outputs at the right places, honours zero and
// negative strides, and never touches bytes between or around its elements.

namespace {

// An operand over an empty view with the item dtype only. The loop tests then set `chunk_ptr` and
// `chunk_stride` by hand, testing the element loops without the engine.
Operand loose_operand(const Dtype& dtype) {
    return Operand::new_input(StridedBuf::view({}, {}), dtype);
}

struct LoopCase {
    uint64_t count;
    // A step of 0 reads the same item for every element, and negative steps walk downward.
    int64_t in_step;   // in items; ignored by the contiguous-input variants
    int64_t out_step;  // in items; ignored by the contiguous-output variants
};

// Runs one variant of a unary loop over `c` and checks it against f element by element.
template <bool IC, bool OC, class TOut, class TIn, class F>
void check_unary_variant(const LoopCase& c, F f) {
    SCOPED_TRACE(testing::Message() << "IC=" << IC << " OC=" << OC << " count=" << c.count << " in_step="
                                    << c.in_step << " out_step=" << c.out_step);
    // The contiguous variants always use step 1, whatever the case says.
    const int64_t is = IC ? 1 : c.in_step;
    const int64_t os = OC ? 1 : c.out_step;
    // Room, in items, on each side of the base: (count+2)*(|step|+1). With count 5 and step -3
    // that is 7*4 = 28 items, so the buffer holds 56 and the base sits at item 28; the lowest item
    // touched is 28-12 = 16.
    const std::size_t reach_in = (c.count + 2) * static_cast<std::size_t>(std::abs(is) + 1);
    const std::size_t reach_out = (c.count + 2) * static_cast<std::size_t>(std::abs(os) + 1);
    std::vector<std::byte> in_mem(2 * reach_in * sizeof(TIn));
    std::vector<std::byte> out_mem(2 * reach_out * sizeof(TOut), Dest::MARK);
    // The seed is derived from count and step, so each case gets different but reproducible input
    // bytes.
    std::mt19937 rng(static_cast<unsigned>(c.count * 31 + static_cast<uint64_t>(is + 7)));
    for (auto& b : in_mem) b = std::byte(rng());
    std::byte* in0 = in_mem.data() + reach_in * sizeof(TIn);
    std::byte* out0 = out_mem.data() + reach_out * sizeof(TOut);

    Operand in = loose_operand(static_dtype<TIn>());
    in.chunk_ptr = in0;
    in.chunk_stride = is * static_cast<int64_t>(sizeof(TIn));
    const int64_t out_stride = os * static_cast<int64_t>(sizeof(TOut));
    elementwise::unary_loop<IC, OC, TOut, TIn>(in, PtrMutNoalias{out0, 0}, out_stride, c.count, f);

    // Marks the bytes of each expected output element; every other byte must still hold
    // `Dest::MARK` afterwards.
    std::vector<bool> written(out_mem.size(), false);
    for (uint64_t k = 0; k < c.count; ++k) {
        const std::byte* ip = in0 + static_cast<int64_t>(k) * is * static_cast<int64_t>(sizeof(TIn));
        std::byte* op = out0 + static_cast<int64_t>(k) * out_stride;
        const TOut want = f(load<TIn>(ip));
        const TOut got = load<TOut>(op);
        // Compares bytes, not values, because random input bytes can form NaN complex parts, which
        // would not compare equal to themselves.
        ASSERT_EQ(std::memcmp(&want, &got, sizeof(TOut)), 0) << "element " << k;
        for (std::size_t i = 0; i < sizeof(TOut); ++i) written[static_cast<std::size_t>(op - out_mem.data()) + i] = true;
    }
    for (std::size_t i = 0; i < out_mem.size(); ++i)
        ASSERT_TRUE(written[i] || out_mem[i] == Dest::MARK) << "stray write at byte " << i;
}

// Every case runs through all four `IC`/`OC` instantiations with the same element function.
template <class TOut, class TIn, class F>
void check_unary_all_variants(const std::vector<LoopCase>& cases, F f) {
    for (const LoopCase& c : cases) {
        check_unary_variant<false, false, TOut, TIn>(c, f);
        check_unary_variant<false, true, TOut, TIn>(c, f);
        check_unary_variant<true, false, TOut, TIn>(c, f);
        check_unary_variant<true, true, TOut, TIn>(c, f);
    }
}

// The two-input version. `IC` forces both inputs to step 1, and `b` gets its own step so a
// broadcast `b` can be paired with a strided `a`.
template <bool IC, bool OC, class TOut, class TA, class TB, class F>
void check_binary_variant(const LoopCase& c, int64_t b_step, F f) {
    SCOPED_TRACE(testing::Message() << "IC=" << IC << " OC=" << OC << " count=" << c.count << " a_step="
                                    << c.in_step << " b_step=" << b_step << " out_step=" << c.out_step);
    const int64_t as = IC ? 1 : c.in_step;
    const int64_t bs = IC ? 1 : b_step;
    const int64_t os = OC ? 1 : c.out_step;
    // Same guard-room formula as the unary check, applied per buffer to its own step.
    auto reach = [&](int64_t s) { return (c.count + 2) * static_cast<std::size_t>(std::abs(s) + 1); };
    std::vector<std::byte> a_mem(2 * reach(as) * sizeof(TA)), b_mem(2 * reach(bs) * sizeof(TB));
    std::vector<std::byte> out_mem(2 * reach(os) * sizeof(TOut), Dest::MARK);
    std::mt19937 rng(static_cast<unsigned>(c.count * 17 + 3));
    for (auto& x : a_mem) x = std::byte(rng());
    for (auto& x : b_mem) x = std::byte(rng());
    std::byte* a0 = a_mem.data() + reach(as) * sizeof(TA);
    std::byte* b0 = b_mem.data() + reach(bs) * sizeof(TB);
    std::byte* out0 = out_mem.data() + reach(os) * sizeof(TOut);

    Operand a = loose_operand(static_dtype<TA>());
    Operand b = loose_operand(static_dtype<TB>());
    a.chunk_ptr = a0;
    a.chunk_stride = as * static_cast<int64_t>(sizeof(TA));
    b.chunk_ptr = b0;
    b.chunk_stride = bs * static_cast<int64_t>(sizeof(TB));
    const int64_t out_stride = os * static_cast<int64_t>(sizeof(TOut));
    elementwise::binary_loop<IC, OC, TOut, TA, TB>(a, b, PtrMutNoalias{out0, 0}, out_stride, c.count, f);

    std::vector<bool> written(out_mem.size(), false);
    for (uint64_t k = 0; k < c.count; ++k) {
        const auto ik = static_cast<int64_t>(k);
        // The reference reloads each input at k times that operand's byte stride, using the
        // strides that were actually handed to the loop.
        const TOut want = f(load<TA>(a0 + ik * a.chunk_stride), load<TB>(b0 + ik * b.chunk_stride));
        std::byte* op = out0 + ik * out_stride;
        const TOut got = load<TOut>(op);
        ASSERT_EQ(std::memcmp(&want, &got, sizeof(TOut)), 0) << "element " << k;
        for (std::size_t i = 0; i < sizeof(TOut); ++i) written[static_cast<std::size_t>(op - out_mem.data()) + i] = true;
    }
    for (std::size_t i = 0; i < out_mem.size(); ++i)
        ASSERT_TRUE(written[i] || out_mem[i] == Dest::MARK) << "stray write at byte " << i;
}

}  // namespace

TEST(ElementLoops, UnaryVariantsWriteExactlyCountElements) {
    // Counts around the groups of four and the 128-byte blocks (32 f32 outputs, 128 u8 items).
    std::vector<LoopCase> cases;
    // 10 counts times 6 step pairs give 60 cases. Each runs in four variants for three type pairs,
    // covering widening (u8 to f32), same width (u8) and a 16-byte item (Complex<f64>).
    for (uint64_t n : {1, 3, 4, 5, 31, 32, 33, 127, 128, 129})
        for (auto [is, os] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {0, 1}, {-1, 2}, {3, -1}, {-2, -3}, {0, -2}})
            cases.push_back({n, is, os});
    check_unary_all_variants<f32, uint8_t>(cases, [](uint8_t x) { return static_cast<f32>(x); });
    // Bitwise NOT keeps the output the same width as the input.
    check_unary_all_variants<uint8_t, uint8_t>(cases, [](uint8_t x) { return static_cast<uint8_t>(~x); });
    // Multiplies by i (imag becomes real, and -imag becomes the new real part), so any swap of the
    // two words of a complex item would show.
    check_unary_all_variants<Complex<f64>, Complex<f64>>(cases, [](Complex<f64> x) { return Complex<f64>(-x.imag(), x.real()); });
}

TEST(ElementLoops, BinaryVariantsWriteExactlyCountElements) {
    auto add = [](f32 x, f32 y) { return x + y; };
    // 8191 is one below the 8192 chunk length used elsewhere. The step triples include a broadcast
    // `b`, two broadcasts together, and negative strides on input and output.
    for (uint64_t n : {1, 3, 4, 5, 31, 32, 33, 8191})
        for (auto [as, bs, os] :
             std::vector<std::tuple<int64_t, int64_t, int64_t>>{{1, 1, 1}, {1, 0, 1}, {0, 0, 2}, {-1, 2, -1}, {2, -3, 1}}) {
            const LoopCase c{n, as, os};
            check_binary_variant<false, false, f32, f32, f32>(c, bs, add);
            check_binary_variant<false, true, f32, f32, f32>(c, bs, add);
            check_binary_variant<true, false, f32, f32, f32>(c, bs, add);
            check_binary_variant<true, true, f32, f32, f32>(c, bs, add);
        }
    // Mixed widths: u8 and u32 in, u16 out.
    auto mix = [](uint8_t x, uint32_t y) { return static_cast<uint16_t>(x * 3u + y); };
    // Mixed item widths: a strided `a`, a broadcast `b` and a reversed output in the fully strided
    // variant, then the fully contiguous variant.
    for (uint64_t n : {1, 5, 31, 33}) {
        check_binary_variant<false, false, uint16_t, uint8_t, uint32_t>({n, 2, -1}, 0, mix);
        check_binary_variant<true, true, uint16_t, uint8_t, uint32_t>({n, 1, 1}, 1, mix);
    }
}

// ---------------------------------------------------------------------------------------------
// Output layout

namespace {

// An operand with byte strides but no data. `pick_output_layout` is tested on strides alone, and
// every case uses f32 items of 4 bytes.
Operand strides_only(const I64s& strides) {
    return Operand::new_input(StridedBuf::view({}, ByteStrides::from_range(strides)), static_dtype<f32>());
}

}  // namespace

TEST(PickOutputLayout, FollowsTheInputsOnlyWhenLargeAndAgreed) {
    struct Case {
        const char* name;
        U64s extents;
        std::vector<I64s> inputs;  // byte strides, f32 items
        I64s strides;
        std::vector<bool> varying;
    };
    // Cases around the 4096-byte size: 32x32 f32 is exactly 4096 and stays row-major, while 33x32
    // (4224 bytes) follows its column-major input. Large inputs that disagree, or a scalar next to
    // a column-major input, give row-major. A dim where every input has stride 0 gets stride 0 and
    // is marked not varying, except an extent-1 dim, which keeps the item stride as in "constant
    // with extent-1 dim".
    const Case cases[] = {
        {"0-d", {}, {{}}, {}, {}},
        {"small column-major stays row-major", {3, 4}, {{4, 12}}, {16, 4}, {true, true}},
        {"4096 bytes exactly: row-major", {32, 32}, {{4, 128}}, {128, 4}, {true, true}},
        {"4224 bytes column-major input: column-major", {33, 32}, {{4, 132}}, {4, 132}, {true, true}},
        {"large, two inputs disagree: row-major", {40, 40}, {{160, 4}, {4, 160}}, {160, 4}, {true, true}},
        {"large, column-major first, then row-major", {40, 40}, {{4, 160}, {160, 4}}, {160, 4}, {true, true}},
        {"large column-major, then a scalar", {40, 40}, {{4, 160}, {0, 0}}, {160, 4}, {true, true}},
        {"large, two inputs agree", {40, 40}, {{4, 160}, {4, 160}}, {4, 160}, {true, true}},
        {"constant input: one item", {3, 4}, {{0, 0}}, {0, 0}, {false, false}},
        {"constant with extent-1 dim", {3, 1, 4}, {{0, 0, 0}}, {0, 4, 0}, {false, true, false}},
        {"row broadcast: stride 0 along the repeated dim", {5, 7}, {{0, 4}}, {0, 4}, {false, true}},
        {"column broadcast plus a full input", {5, 7}, {{4, 0}, {28, 4}}, {28, 4}, {true, true}},
        {"empty extent", {3, 0, 4}, {{64, 16, 4}}, {0, 16, 4}, {true, true, true}},
        // A scalar's order is the identity, so with a large column-major input they disagree.
        {"scalar plus large column-major input", {40, 40}, {{0, 0}, {4, 160}}, {160, 4}, {true, true}},
        // Large and permuted in 3 dims: the input's order is (2, 0, 1).
        {"permuted 3-d", {20, 10, 30}, {{40, 4, 800}}, {40, 4, 800}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Operand> ops;
        for (const I64s& s : c.inputs) ops.push_back(strides_only(s));
        std::vector<const Operand*> ptrs;
        for (const Operand& o : ops) ptrs.push_back(&o);
        // The final argument is the output item size in bytes, so expected strides are multiples
        // of 4.
        const OutputLayout l = pick_output_layout(ptrs, c.extents, 4);
        EXPECT_EQ(vec(l.strides.span()), c.strides);
        ASSERT_EQ(l.varying.len(), c.extents.size());
        // `varying` must have one entry per dim, even for the 0-d case where both are empty.
        for (std::size_t d = 0; d < c.extents.size(); ++d) EXPECT_EQ(l.varying.get(d), c.varying[d]) << "dim " << d;
    }
}

// ---------------------------------------------------------------------------------------------
// Staging rules

TEST(ComputeNeedStaging, MarksBroadcastInputsOnlyWhenTheDenseLoopCanRun) {
    struct Case {
        const char* name;
        I64s strides;  // output first
        std::vector<bool> contiguous;
        uint64_t extent;
        std::vector<bool> need;
    };
    // Index 0 of each case is the output. Judging by these cases, a stride-0 input is marked only
    // when the output and every non-broadcast input are contiguous and the run is at least 64
    // elements. A strided input is marked only when at least 4 inputs, and at least half of them,
    // are contiguous.
    const Case cases[] = {
        {"scalar + dense, run 64", {4, 4, 0}, {true, true, false}, 64, {false, false, true}},
        {"scalar + dense, run 63", {4, 4, 0}, {true, true, false}, 63, {false, false, false}},
        {"strided output", {8, 4, 0}, {false, true, false}, 1000, {false, false, false}},
        {"other input strided", {4, 8, 0}, {true, false, false}, 1000, {false, false, false}},
        {"two broadcast inputs", {4, 0, 0}, {true, false, false}, 64, {false, true, true}},
        {"unary over a broadcast", {4, 0}, {true, false}, 8192, {false, true}},
        {"nothing broadcast", {4, 4, 4}, {true, true, true}, 8192, {false, false, false}},
        // Copy-in staging needs at least 4 contiguous inputs, and half of them.
        {"4 of 5 contiguous: the strided one is staged", {4, 4, 4, 4, 4, 12}, {true, true, true, true, true, false}, 10,
         {false, false, false, false, false, true}},
        {"3 of 5 contiguous: nothing", {4, 4, 4, 4, 12, 12}, {true, true, true, true, false, false}, 10,
         {false, false, false, false, false, false}},
        {"copy-in then broadcast", {4, 4, 4, 4, 4, 12, 0}, {true, true, true, true, true, false, false}, 64,
         {false, false, false, false, false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t m = c.strides.size();
        // Starts all true, so the test checks that the function clears entries as well as sets
        // them; 8 slots cover the longest case (7 operands).
        std::array<bool, 8> n;
        n.fill(true);
        std::array<bool, 8> cont{};
        for (std::size_t i = 0; i < m; ++i) cont[i] = c.contiguous[i];
        compute_need_staging(std::span<bool>(n.data(), m), c.strides, std::span<const bool>(cont.data(), m), c.extent);
        for (std::size_t i = 0; i < m; ++i) EXPECT_EQ(n[i], c.need[i]) << "operand " << i;
    }
}

TEST(Staging, BroadcastFillIsMadeOnceAndReusedForTheSameSource) {
    ReadContext ctx;
    {
        // Room for 100 int32 items, so the staging buffer holds at least 400 bytes.
        Staging s = Staging::make(ctx.pool, static_dtype<int32_t>(), 100);
        EXPECT_GE(s.buffer().capacity(), 400u);
        int32_t src[2] = {7, 9};
        auto* p = reinterpret_cast<const std::byte*>(&src[0]);
        // Stride 0 is a broadcast fill: 100 copies of src[0].
        const std::byte* buf = s.stage(p, 100, 0);
        for (int k = 0; k < 100; ++k) EXPECT_EQ(load<int32_t>(buf + 4 * k), 7);
        // The source changes behind its back: a repeat of the same element is not copied again.
        src[0] = 8;
        // Same source pointer with a shorter run: the buffer is reused without recopying, so the
        // stale 7 remains after src[0] changed to 8.
        buf = s.stage(p, 40, 0);
        EXPECT_EQ(load<int32_t>(buf), 7);
        // Another source element is.
        buf = s.stage(reinterpret_cast<const std::byte*>(&src[1]), 3, 0);
        EXPECT_EQ(load<int32_t>(buf + 8), 9);
        // One pool loan while the staging object lives; it goes back when `s` is destroyed (477).
        EXPECT_LOANS(ctx, 1u);
    }
    EXPECT_EQ(loans(ctx), 0u);
}

// Covers items of 16 bytes (Complex<f64>), 3 bytes (a u8 dtype shaped {3}) and 2 bytes (int16),
// each copied from every third item.
TEST(Staging, StridedRunsAreCopiedByTheElementLayoutsCopy) {
    ReadContext ctx;
    // Complex<f64> takes the pair-of-words copy; a 3-byte item the byte-wise one.
    Dtype three = Dtype::scalar(ScalarKind::U8);
    // Gives the u8 dtype a subarray shape of 3, making an item size that matches neither of the
    // two word-based copies.
    ASSERT_TRUE(three.set_shape({3}).has_value());
    for (const Dtype* dt : std::vector<const Dtype*>{&static_dtype<Complex<f64>>(), &three, &static_dtype<int16_t>()}) {
        SCOPED_TRACE(dt->display());
        const std::size_t w = dt->itemsize();
        std::vector<std::byte> src(w * 64);
        // Distinct byte values per position, so a copy from the wrong offset shows in `memcmp`.
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::byte(i * 7 + 1);
        Staging s = Staging::make(ctx.pool, *dt, 10);
        const int64_t stride = static_cast<int64_t>(3 * w);
        const std::byte* buf = s.stage(src.data(), 10, stride);
        for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(std::memcmp(buf + k * w, src.data() + k * 3 * w, w), 0);
        // Same run, fewer elements: kept.  A longer run or another stride: copied again.
        src[0] = std::byte{0xEE};
        // Same base and stride with fewer elements keeps the earlier copy, so the byte overwritten
        // with 0xEE is not seen. A different stride (497) forces a fresh copy that picks it up.
        EXPECT_NE(s.stage(src.data(), 5, stride)[0], std::byte{0xEE});
        EXPECT_EQ(s.stage(src.data(), 5, static_cast<int64_t>(2 * w))[0], std::byte{0xEE});
        // A negative stride walks down from the base.
        const std::byte* top = src.data() + 9 * 3 * w;
        // Base is the highest element and the stride is negative: staged item k comes from top -
        // k*3*w.
        buf = s.stage(top, 10, -stride);
        for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(std::memcmp(buf + k * w, top - k * 3 * w, w), 0);
    }
    EXPECT_EQ(loans(ctx), 0u);
}

// ---------------------------------------------------------------------------------------------
// Chunks, variants and staging as the engine runs them

TEST(ElementwisePipeline, InnerRunsAreCutIntoChunksOfAtMost8192) {
    struct Case {
        U64s shape;
        I64s strides;  // elements
        std::vector<uint64_t> chunks;
    };
    // Expected chunk lists in call order. {3,8193} rows are contiguous and fuse into 24579 =
    // 3*8192 + 3 elements. {2,8193} rows have a stride of 8200, so each row is its own run of 8192
    // + 1.
    const Case cases[] = {
        {{100}, {1}, {100}},
        {{8192}, {1}, {8192}},
        {{8193}, {1}, {8192, 1}},
        {{2 * 8192 + 1}, {1}, {8192, 8192, 1}},
        // Contiguous rows fuse into one run; padded rows are runs of their own.
        {{3, 8193}, {8193, 1}, {8192, 8192, 8192, 3}},
        {{2, 8193}, {8200, 1}, {8192, 1, 8192, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        ReadContext ctx;
        // Strides are in elements, and element i of the logical row-major order holds i.
        auto x = strided_array<int32_t>(c.shape, c.strides, [](uint64_t i) { return static_cast<int32_t>(i); });
        CallLog log;
        NegI32 k;
        k.log = &log;
        const Ranges r = full_ranges(c.shape);
        {
            // The stage lives in an inner scope so its input and the output loans are back before
            // the check at 540.
            Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, r, ctx), k};
            StridedBuf out = to_buf(p, r, ctx, nullptr);
            EXPECT_EQ(counts(log), c.chunks);
            for (const LoopCall& l : log) EXPECT_TRUE(l.ic && l.oc);
            // Every call must receive the caller's stage object.
            for (const LoopCall& l : log) EXPECT_EQ(l.record, &p);
            for_each_index(c.shape, [&](const U64s& idx) { ASSERT_EQ(elem<int32_t>(out, idx), -x.at(idx)); });
        }
        EXPECT_EQ(loans(ctx), 0u);
    }
}

TEST(ElementwisePipeline, EmptyRegionCallsNoLoop) {
    ReadContext ctx;
    // A zero extent in the middle dim makes an empty region; the strides passed describe the
    // layout regardless.
    auto x = strided_array<int32_t>({3, 0, 4}, {16, 4, 1}, [](uint64_t) { return 1; });
    CallLog log;
    NegI32 k;
    k.log = &log;
    const Ranges r = full_ranges({3, 0, 4});
    // Runs once into a fresh output and once into a caller destination; the shared log must stay
    // empty across both.
    for (bool caller : {false, true}) {
        Dest d({3, 0, 4}, {4, 4, 1}, 4);
        StridedBuf db = d.buf();
        Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, r, ctx), k};
        StridedBuf out = to_buf(p, r, ctx, caller ? &db : nullptr);
        EXPECT_TRUE(log.empty());
        if (!caller) {
            EXPECT_EQ(out.data().size(), 0u);
            // A fresh empty output has no bytes, with row-major strides {0,16,4} for extents
            // {3,0,4}.
            EXPECT_EQ(vec(out.strides().span()), (I64s{0, 16, 4}));
        } else {
            EXPECT_EQ(vec(out.strides().span()), d.strides);
            // A caller destination keeps its strides, and no byte around the region is written.
            EXPECT_TRUE(d.untouched_outside());
        }
    }
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ElementwisePipeline, ZeroDimRegionIsOneCallOfOne) {
    ReadContext ctx;
    auto x = strided_array<int32_t>({}, {}, [](uint64_t) { return 41; });
    CallLog log;
    NegI32 k;
    k.log = &log;
    {
        // Zero dims: empty ranges, one element, one loop call of count 1 and a 4-byte output.
        Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, {}, ctx), k};
        StridedBuf out = to_buf(p, {}, ctx, nullptr);
        EXPECT_EQ(out.ndim(), 0u);
        EXPECT_EQ(out.data().size(), 4u);
        EXPECT_EQ(elem<int32_t>(out, {}), -41);
        EXPECT_EQ(counts(log), (std::vector<uint64_t>{1}));
    }
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ElementwisePipeline, ConstantInputGivesOneItemAndOneCall) {
    ReadContext ctx;
    const U64s shape{3, 1, 4};
    // A scalar handle is constant over the whole shape, so the output is a single item with stride
    // 0 along the non-unit dims ({0,4,0}, as in the layout test).
    const ArrayStorageAny s = scalar_handle<int32_t>(shape, 5);
    CallLog log;
    NegI32 k;
    k.log = &log;
    const Ranges r = full_ranges(shape);
    {
        Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(s, r, ctx), k};
        StridedBuf out = to_buf(p, r, ctx, nullptr);
        EXPECT_EQ(vec(out.strides().span()), (I64s{0, 4, 0}));
        EXPECT_EQ(out.data().size(), 4u);
        EXPECT_EQ(counts(log), (std::vector<uint64_t>{1}));
        for_each_index(shape, [&](const U64s& idx) { EXPECT_EQ(elem<int32_t>(out, idx), -5); });
        // Only the output is on loan; the comment notes that the scalar is read as a view.
        EXPECT_LOANS(ctx, 1u);  // the output only: a scalar is read as a view
    }
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ElementwisePipeline, BroadcastScalarIsStagedForRunsOfAtLeast64) {
    struct Case {
        const char* name;
        uint64_t run;
        bool caller_dest;
        int64_t out_inner_step;  // elements of the caller's destination along the run
        InnerLoopFlags flags;
        bool staged;
    };
    // Judging by these cases, the scalar `b` is staged only when the run reaches 64 and the output
    // is contiguous. Staging makes both inputs contiguous, so the flags become {true, true};
    // otherwise the stride-0 `b` gives ic false, and a strided destination also gives oc false.
    const Case cases[] = {
        {"run 64, fresh destination", 64, false, 1, {true, true}, true},
        {"run 64, caller's contiguous destination", 64, true, 1, {true, true}, true},
        {"run 63, fresh destination", 63, false, 1, {false, true}, false},
        {"run 64, caller's strided destination", 64, true, 2, {false, false}, false},
        {"long run 9000", 9000, false, 1, {true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadContext ctx;
        // Four padded rows, so the walk has four runs of `run` elements.
        const U64s shape{4, c.run};
        // The row stride is run+5, so rows never fuse and the walk has four separate runs.
        auto a = strided_array<int32_t>(shape, {int64_t(c.run + 5), 1}, [](uint64_t i) { return int32_t(i); });
        const ArrayStorageAny b = scalar_handle<int32_t>(shape, 1000);
        const Ranges r = full_ranges(shape);
        CallLog log;
        AddI32 k;
        k.log = &log;
        Dest d(shape, {int64_t(c.run) * c.out_inner_step, c.out_inner_step}, 4);
        StridedBuf db = d.buf();
        {
            Stage2<int32_t, int32_t, AddI32> p{operand<int32_t>(a.handle, r, ctx), operand<int32_t>(b, r, ctx), k};
            // Address of the scalar's own bytes. Unstaged calls must point there with stride 0,
            // and staged calls somewhere else with stride 4.
            const std::byte* scalar_value = p.b.source().data().data();
            StridedBuf out = to_buf(p, r, ctx, c.caller_dest ? &db : nullptr);
            ASSERT_FALSE(log.empty());
            const std::byte* first_b = log[0].in_ptr[1];
            for (const LoopCall& l : log) {
                EXPECT_EQ((InnerLoopFlags{l.ic, l.oc}), c.flags);
                EXPECT_LE(l.count, PIPELINE_CHUNK_LEN);
                if (c.staged) {
                    // The same staging pointer for every chunk and run shows that the buffer is
                    // filled once and reused.
                    EXPECT_EQ(l.in_ptr[1], first_b);  // one staging buffer for every chunk and run
                    EXPECT_NE(l.in_ptr[1], scalar_value);
                    EXPECT_EQ(l.in_stride[1], 4);
                } else {
                    EXPECT_EQ(l.in_ptr[1], scalar_value);
                    EXPECT_EQ(l.in_stride[1], 0);
                }
            }
            // Every output element must be the matching `a` element plus 1000.
            for_each_index(shape, [&](const U64s& idx) { ASSERT_EQ(elem<int32_t>(out, idx), a.at(idx) + 1000); });
            if (c.caller_dest) {
                EXPECT_TRUE(d.untouched_outside());
            }
        }
        EXPECT_EQ(loans(ctx), 0u);
    }
}

TEST(ElementwisePipeline, CallerDestinationKeepsItsStrides) {
    struct Case {
        const char* name;
        I64s out_steps;  // elements
        InnerLoopFlags flags;
    };
    // A contiguous (6, 8) input; the destination's own strides decide the walk order.
    const Case cases[] = {
        {"row-major", {8, 1}, {true, true}},
        {"column-major", {1, 6}, {false, true}},
        {"padded rows", {10, 1}, {true, true}},
        {"every other element", {16, 2}, {true, false}},
    };
    // A contiguous 6x8 input with the destination's strides varied. Column-major walks columns
    // innermost, so the input is strided there (ic false). Every other element leaves the input
    // contiguous but the output at step 2 (oc false).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadContext ctx;
        const U64s shape{6, 8};
        auto x = strided_array<int32_t>(shape, {8, 1}, [](uint64_t i) { return int32_t(i * 3); });
        const Ranges r = full_ranges(shape);
        CallLog log;
        NegI32 k;
        k.log = &log;
        Dest d(shape, c.out_steps, 4);
        StridedBuf db = d.buf();
        {
            Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, r, ctx), k};
            StridedBuf out = to_buf(p, r, ctx, &db);
            // The result is a slice over the caller's memory starting at the destination offset,
            // not a fresh buffer.
            EXPECT_EQ(out.form(), StridedBuf::Form::Slice);
            EXPECT_EQ(out.data().data(), d.mem.data() + d.offset);
            EXPECT_EQ(vec(out.strides().span()), d.strides);
            for (const LoopCall& l : log) EXPECT_EQ((InnerLoopFlags{l.ic, l.oc}), c.flags);
            for_each_index(shape, [&](const U64s& idx) { ASSERT_EQ(elem<int32_t>(out, idx), -x.at(idx)); });
            EXPECT_TRUE(d.untouched_outside());
        }
        EXPECT_EQ(loans(ctx), 0u);
    }
}

TEST(ElementwisePipeline, FreshDestinationFollowsALargeInputsMemoryOrder) {
    struct Case {
        const char* name;
        U64s shape;
        I64s a_steps;
        I64s b_steps;  // empty: unary
        I64s out_strides;
    };
    // Fresh-output strides in bytes: only a column-major input above 4096 bytes, or two that
    // agree, give a column-major output; disagreeing inputs give row-major.
    const Case cases[] = {
        {"column-major above 4096 bytes", {33, 32}, {1, 33}, {}, {4, 132}},
        {"column-major at exactly 4096 bytes", {32, 32}, {1, 32}, {}, {128, 4}},
        {"two inputs in different orders", {40, 40}, {40, 1}, {1, 40}, {160, 4}},
        {"column-major first, then row-major", {40, 40}, {1, 40}, {40, 1}, {160, 4}},
        {"two column-major inputs", {40, 40}, {1, 40}, {1, 40}, {4, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadContext ctx;
        auto a = strided_array<int32_t>(c.shape, c.a_steps, [](uint64_t i) { return int32_t(i); });
        const Ranges r = full_ranges(c.shape);
        {
            // Builds the stage inside a lambda, so the kernel and stage are gone before the values
            // and loans are checked.
            StridedBuf out = [&] {
                if (c.b_steps.empty()) {
                    NegI32 k;
                    Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(a.handle, r, ctx), k};
                    return to_buf(p, r, ctx, nullptr);
                }
                auto b = strided_array<int32_t>(c.shape, c.b_steps, [](uint64_t i) { return int32_t(2 * i); });
                AddI32 k;
                Stage2<int32_t, int32_t, AddI32> p{operand<int32_t>(a.handle, r, ctx), operand<int32_t>(b.handle, r, ctx), k};
                return to_buf(p, r, ctx, nullptr);
            }();
            EXPECT_EQ(vec(out.strides().span()), c.out_strides);
            // Input values are the logical row-major index i, so unary gives -i and a + b gives i
            // + 2i = 3i.
            const int32_t scale = c.b_steps.empty() ? -1 : 3;
            for_each_index(c.shape, [&](const U64s& idx) {
                ASSERT_EQ(elem<int32_t>(out, idx), scale * static_cast<int32_t>(idx[0] * c.shape[1] + idx[1]));
            });
        }
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Nested stages run in one element loop

TEST(ElementwisePipeline, NestedStageRunsInTheSameElementLoop) {
    ReadContext ctx;
    auto c = std::make_shared<ProbeCounters>();
    // A probe storage of shape 5x3000 seen as f64. The expected values at 762 show that each
    // element equals its flat index.
    const auto view = *IntoType<f64>::make(ArrayStorageAny::make(Probe(c, dim_dyn(U64s{5, 3000}))));
    // Rows 1 to 3 of the probe, all 3000 columns: 9000 elements.
    const Ranges r{Range{1, 4}, Range{0, 3000}};
    NegF64 inner;
    ScaleF64 outer;
    outer.factor = 0.5;
    CallLog log;
    // Only the outer kernel logs. Its single set of calls covering all 9000 elements shows the
    // inner negation ran inside the same loop.
    outer.log = &log;
    {
        using Inner = Stage1<OperandTyped<f64>, NegF64>;
        Stage1<Inner, ScaleF64> p{Inner{*view.read_as_elementwise_pipeline(r, ctx), inner}, outer};
        // The outer stage exposes the innermost operand as its only input.
        EXPECT_EQ(p.input_operands()[0], static_cast<Operand*>(&p.input.input));
        StridedBuf out = to_buf(p, r, ctx, nullptr);
        EXPECT_LOANS(ctx, 2u);  // the probe's buffer and the output: nothing between the stages
        // Three contiguous rows fuse into one run of 9000 = 8192 + 808.
        EXPECT_EQ(counts(log), (std::vector<uint64_t>{8192, 808}));  // 3 x 3000 fused
        for_each_index({3, 3000}, [&](const U64s& idx) {
            ASSERT_EQ(elem<f64>(out, idx), -0.5 * static_cast<f64>((idx[0] + 1) * 3000 + idx[1]));
        });
    }
    EXPECT_EQ(loans(ctx), 0u);
    // The probe was read once for the whole nested read.
    EXPECT_EQ(c->reads.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// A node's read around the engine: errors pass, and nothing stays on loan

namespace {

// Mirrors a two-input node's read. The destination is checked before either input is read, and
// each failure returns early through `VEK_TRY`. The inputs are moved into the stage so their loans
// end with it.
template <class K>
Result<StridedBuf> read_binary(const IntoType<f64>& a, const IntoType<f64>& b, std::span<const Range> ranges,
                               ReadContext& ctx, StridedBuf* out, const K& kernel) {
    // Done first, so a bad destination costs no input read (checked by the unchanged read count at
    // 812).
    VEK_TRY(check_out_buf(out, a.shape().size()));
    OperandTyped<f64> oa = VEK_TRY(a.read_as_elementwise_pipeline(ranges, ctx));
    OperandTyped<f64> ob = VEK_TRY(b.read_as_elementwise_pipeline(ranges, ctx));
    Stage2<f64, f64, K> p{std::move(oa), std::move(ob), kernel};
    return to_buf(p, ranges, ctx, out);
}

}  // namespace

TEST(ElementwisePipeline, NodeReadErrorsLeaveNothingOnLoan) {
    auto c = std::make_shared<ProbeCounters>();
    const U64s shape{4, 6};
    // `good` and `bad` share one counter object; `bad` is a probe set to the `FailAfterDraw` mode.
    const auto good = *IntoType<f64>::make(ArrayStorageAny::make(Probe(c, dim_dyn(shape))));
    const auto bad = *IntoType<f64>::make(
        ArrayStorageAny::make(Probe(c, dim_dyn(shape), Dtype::scalar(ScalarKind::F64), Probe::Mode::FailAfterDraw)));
    const Ranges r = full_ranges(shape);
    AddF64 k;
    ReadContext ctx;
#if VEK_COUNT_LOANS
    // Counts loans across all pools, compiled only when `VEK_COUNT_LOANS` is set, so the final
    // comparison catches a loan kept anywhere.
    const std::size_t before = util::pool_loans_outstanding();
#endif
    {
        // `a` reads successfully, then `b` fails; the loan held by `a`'s operand must still come
        // back.
        auto res = read_binary(good, bad, r, ctx, nullptr, k);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
        EXPECT_EQ(res.error().message(), "probe read failed");
        EXPECT_EQ(loans(ctx), 0u);
    }
    {
        std::vector<std::byte> mem(24 * 8);
        // `view` gives a read-only buffer, which is rejected before any input is read.
        StridedBuf ro = StridedBuf::view(mem, ByteStrides{48, 8});
        const int reads = c->reads.load();
        auto res = read_binary(good, good, r, ctx, &ro, k);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().message(), "out buffer must be a writable destination, not a read-only view");
        EXPECT_EQ(c->reads.load(), reads);
    }
    {
        // Dim 1 asks for columns 0 to 7 of a size-6 dim, so the read reports the range error.
        auto res = read_binary(good, good, Ranges{Range{0, 4}, Range{0, 7}}, ctx, nullptr, k);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().message(), "Index range 0..7 out of bounds for shape dimension 1 with size 6");
    }
    {
        auto res = read_binary(good, good, r, ctx, nullptr, k);
        ASSERT_TRUE(res.has_value());
        // Both inputs are the same probe, whose element at {3,5} is its flat index 3*6+5 = 23, so
        // the sum is 46.
        EXPECT_EQ(elem<f64>(*res, {3, 5}), 46.0);
        EXPECT_LOANS(ctx, 1u);  // the result; both inputs went back when the stage was dropped
    }
    EXPECT_EQ(loans(ctx), 0u);
#if VEK_COUNT_LOANS
    EXPECT_EQ(util::pool_loans_outstanding(), before);
#endif
}

TEST(ElementwisePipeline, StopInsideALoopReleasesStagingAndOutput) {
    // A zero divisor broadcast over long runs: the divisor is staged, then the loop stops.
    ReadContext ctx;
    const U64s shape{3, 100};
    auto a = strided_array<int32_t>(shape, {100, 1}, [](uint64_t i) { return int32_t(i); });
    const ArrayStorageAny zero = scalar_handle<int32_t>(shape, 0);
    const Ranges r = full_ranges(shape);
    DivI32 k;
    CallLog log;
    k.log = &log;
    // `panic_text` catches the panic so the test can inspect the log and pool afterwards; the
    // stage is destroyed during the unwind.
    const std::string msg = panic_text([&] {
        Stage2<int32_t, int32_t, DivI32> p{operand<int32_t>(a.handle, r, ctx), operand<int32_t>(zero, r, ctx), k};
        (void)to_buf(p, r, ctx, nullptr);
    });
    EXPECT_EQ(msg, "attempt to divide by zero");
    // Runs of 100 reach the staging threshold of 64, and the first staged call panics on its first
    // element.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ic && log[0].oc);  // the staged path ran
    EXPECT_EQ(loans(ctx), 0u);
    // The pool now holds the two 4-byte-aligned buffers that were on loan: the output and the
    // staging buffer.
    EXPECT_EQ(ctx.pool.kept(Alignment::of(4)), 2u);  // the output and the staging buffer, both back
}

TEST(ElementwisePipeline, BrokenInvariantsStopBeforeWriting) {
    ReadContext ctx;
    auto x = strided_array<int32_t>({4, 5}, {5, 1}, [](uint64_t i) { return int32_t(i); });
    const Ranges r = full_ranges({4, 5});
    NegI32 k;
    {
        Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, r, ctx), k};
        Ranges nine;
        // Eight unit ranges are built first and a ninth is appended in a vector, so the region has
        // nine dims and trips the `NDIM_MAX` assertion.
        for (int i = 0; i < 8; ++i) nine.push(Range{0, 1});
        std::vector<Range> more(nine.begin(), nine.end());
        more.push_back(Range{0, 1});
        EXPECT_EQ(panic_text([&] { (void)to_buf(p, more, ctx, nullptr); }), "assertion failed: ndim <= NDIM_MAX");

        std::vector<std::byte> mem(80);
        // A read-only view used as the destination panics when the engine asks for writable bytes.
        StridedBuf ro = StridedBuf::view(mem, ByteStrides{20, 4});
        EXPECT_EQ(panic_text([&] { (void)to_buf(p, r, ctx, &ro); }), "data_mut on a read-only StridedBuf view");

        // One byte short of the last element.
        std::vector<std::byte> shorter(79, Dest::MARK);
        StridedBuf sb = StridedBuf::slice(shorter, ByteStrides{20, 4});
        EXPECT_EQ(panic_text([&] { (void)to_buf(p, r, ctx, &sb); }),
                  "element-wise stage: the destination bytes do not hold every element of the region");
        EXPECT_TRUE(std::all_of(shorter.begin(), shorter.end(), [](std::byte b) { return b == Dest::MARK; }));

        // A one-dim destination for a two-dim region fails the dimension-count assertion.
        StridedBuf wrong_ndim = StridedBuf::slice(shorter, ByteStrides{4});
        EXPECT_EQ(panic_text([&] { (void)to_buf(p, r, ctx, &wrong_ndim); }),
                  "assertion failed: operand.ndim() == ranges.len()");
    }
    EXPECT_EQ(loans(ctx), 0u);
}

TEST(ElementwisePipeline, DestinationSharingBytesWithAnInputGetsTheRightValues) {
    // x holds 0..19 as i32; the destination is x itself, shifted by `shift` elements.  A
    // transposed destination reads elements after writing others, which a direct walk would
    // corrupt.
    struct Case {
        const char* name;
        int64_t shift;
        I64s out_steps;
    };
    const Case cases[] = {{"same bytes, same layout", 0, {5, 1}},
                          {"shifted by one", 1, {5, 1}},
                          {"transposed onto itself", 0, {1, 4}},
                          {"shifted back", -3, {5, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadContext ctx;
        // A (5, 5) array read as its first 4 rows leaves room for the shifted destinations.
        auto x = strided_array<int32_t>({5, 5}, {5, 1}, [](uint64_t i) { return int32_t(i); }, 16);
        const Ranges r{Range{0, 4}, Range{0, 5}};
        // Snapshot of the original bytes; the expected values come from it, since the call
        // overwrites x.
        const std::vector<std::byte> before = *x.mem;
        NegI32 k;
        ByteStrides os;
        for (int64_t s : c.out_steps) os.push(4 * s);
        // The destination starts at item `shift` relative to x's data. The 4-row region uses 20 of
        // the 25 items, so a shift of 1 still fits.
        auto window = std::span(*x.mem).subspan(static_cast<std::size_t>(16 + 4 * c.shift));
        StridedBuf db = StridedBuf::slice(window, os);
        {
            Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(x.handle, r, ctx), k};
            StridedBuf out = to_buf(p, r, ctx, &db);
            for_each_index({4, 5}, [&](const U64s& idx) {
                // Each output must be the negation of the original element at that index, whatever
                // order the engine wrote in.
                const int32_t orig = load<int32_t>(before.data() + 16 + offset_of(idx, x.strides));
                ASSERT_EQ(elem<int32_t>(out, idx), -orig);
            });
        }
        EXPECT_EQ(loans(ctx), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Random shapes, layouts and destinations against a naive per-element reference

namespace {

template <class T>
struct RandInput {
    // Holds no array when the input is a scalar; `at` then returns `scalar` for every index.
    std::optional<test::StridedArray<T>> arr;  // none for a scalar
    std::optional<ArrayStorageAny> handle;
    T scalar{};

    T at(const U64s& full_idx) const { return arr ? arr->at(full_idx) : scalar; }
};

template <class T>
T random_value(std::mt19937_64& rng) {
    // u8 takes the low byte of the draw; other types convert from the low 32 bits (int32 wraps,
    // f32 converts).
    if constexpr (std::is_same_v<T, uint8_t>) return static_cast<uint8_t>(rng());
    else return static_cast<T>(static_cast<uint32_t>(rng()));
}

template <class T>
RandInput<T> random_input(std::mt19937_64& rng, const U64s& full, unsigned scalar_one_in = 8) {
    const std::size_t n = full.size();
    if (rng() % scalar_one_in == 0) {
        const T v = random_value<T>(rng);
        return RandInput<T>{std::nullopt, scalar_handle<T>(full, v), v};
    }
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    if (rng() % 2) std::shuffle(perm.begin(), perm.end(), rng);
    I64s steps(n, 0);
    int64_t next = 1;
    // Assigns steps from the last dim in `perm` outward, so that dim gets step 1. With full {3,4},
    // identity order and no broadcast or padding, steps are {4,1}.
    for (std::size_t k = n; k-- > 0;) {
        const std::size_t d = perm[k];
        if (rng() % 5 == 0) continue;  // broadcast along d
        steps[d] = next;
        // `max` with 1 keeps later steps nonzero past an extent-0 dim; sometimes 1 extra item pads
        // the dim.
        next *= static_cast<int64_t>(std::max<uint64_t>(full[d], 1) + (rng() % 4 == 0 ? 1 : 0));
    }
    const std::size_t misalign = rng() % 3 == 0 ? rng() % sizeof(T) + 1 : 0;
    auto arr = strided_array<T>(full, steps, [&](uint64_t) { return random_value<T>(rng); }, misalign);
    ArrayStorageAny h = arr.handle;
    return RandInput<T>{std::move(arr), std::move(h), T{}};
}

U64s random_extents(std::mt19937_64& rng) {
    for (;;) {
        // 0 to 8 dims of extent 1 to 4, with a 1-in-40 chance of 0. A quarter of the time one dim
        // takes a length around 64 or just past 8192, and draws are repeated until the total is at
        // most 40000 elements.
        const std::size_t n = rng() % 9;
        U64s e(n);
        for (auto& x : e) x = rng() % 40 == 0 ? 0 : 1 + rng() % 4;
        if (n > 0 && rng() % 4 == 0) {
            static constexpr uint64_t LONG[] = {63, 64, 65, 300, 8193};
            e[rng() % n] = LONG[rng() % 5];
        }
        uint64_t total = 1;
        for (uint64_t x : e) total *= x;
        if (total <= 40000) return e;
    }
}

// No `dest` means the engine makes a fresh output. `buf` is only used when `dest` is set.
struct RandDest {
    std::unique_ptr<Dest> dest;
    StridedBuf buf = StridedBuf::slice({}, {});
};

RandDest random_dest(std::mt19937_64& rng, const U64s& e, std::size_t itemsize) {
    RandDest r;
    // Half the cases write into a fresh output.
    if (rng() % 2 == 0) return r;
    const std::size_t n = e.size();
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    if (rng() % 2) std::shuffle(perm.begin(), perm.end(), rng);
    I64s steps(n);
    // The innermost step is sometimes 2, giving a strided destination.
    int64_t next = 1 + (rng() % 4 == 0 ? 1 : 0);  // sometimes every other item along the inner dim
    for (std::size_t k = n; k-- > 0;) {
        steps[perm[k]] = next;
        next *= static_cast<int64_t>(std::max<uint64_t>(e[perm[k]], 1) + (rng() % 4 == 0 ? 1 : 0));
    }
    r.dest = std::make_unique<Dest>(e, steps, itemsize, 3 + rng() % 5, 3);
    r.buf = r.dest->buf();
    return r;
}

// One random stage; `expect` computes an output element from the input elements at full_idx.
template <class TOut, class Make, class Expect>
void run_random_case(std::mt19937_64& rng, ReadContext& ctx, Make make_and_run, Expect expect) {
    // Each case picks its extents, places the region inside a slightly larger full array, draws a
    // destination, and then compares every element byte-wise with `expect` at the full index.
    const U64s e = random_extents(rng);
    U64s full(e.size()), start(e.size());
    Ranges r;
    // The region sits inside a somewhat larger array, kept small enough to fill quickly.
    uint64_t full_total = 1;
    for (std::size_t d = 0; d < e.size(); ++d) {
        // Offsets and padding are only added while the full array stays under 120000 items. Past
        // that, later dims keep start 0 and full equal to the region.
        const uint64_t grow = full_total * (e[d] + 3) <= 120000 ? 1 : 0;
        start[d] = grow * (rng() % 3);
        full[d] = start[d] + e[d] + grow * (rng() % 2);
        full_total *= std::max<uint64_t>(full[d], 1);
        r.push(Range{start[d], start[d] + e[d]});
    }
    SCOPED_TRACE(::testing::PrintToString(e));
    RandDest d = random_dest(rng, e, sizeof(TOut));
    {
        // The callback draws the inputs from `full` after the extents, so each case's random
        // stream stays in one fixed order.
        StridedBuf out = make_and_run(rng, full, r, d.dest ? &d.buf : nullptr);
        ASSERT_EQ(out.ndim(), e.size());
        if (d.dest) {
            EXPECT_EQ(vec(out.strides().span()), d.dest->strides);
            EXPECT_TRUE(d.dest->untouched_outside());
        }
        for_each_index(e, [&](const U64s& idx) {
            U64s fi(idx.size());
            // `expect` reads the full-size inputs, so region indices are shifted by `start`.
            for (std::size_t k = 0; k < idx.size(); ++k) fi[k] = start[k] + idx[k];
            const TOut want = expect(fi);
            const TOut got = elem<TOut>(out, idx);
            ASSERT_EQ(std::memcmp(&want, &got, sizeof(TOut)), 0);
        });
    }
    // Every case must return all its loans, including the inputs held by the stage built in the
    // callback.
    ASSERT_EQ(loans(ctx), 0u);
}

}  // namespace

TEST(ElementwisePipelineRandom, MatchesANaivePerElementReference) {
    // A fixed seed makes the 400 cases reproducible; they cycle through add, negate, widen and a
    // nested scale of a negation.
    std::mt19937_64 rng(20240601);
    ReadContext ctx;
    CallLog log;  // every loop call of every case, to show what the cases reached
    int staged_calls = 0;
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        switch (i % 4) {
            case 0: {  // two i32 inputs
                // Declared outside the callbacks, so the reference lambda sees the inputs the run
                // callback drew.
                RandInput<int32_t> a, b;
                AddI32 k;
                k.log = &log;
                run_random_case<int32_t>(
                    rng, ctx,
                    [&](std::mt19937_64& g, const U64s& full, const Ranges& r, StridedBuf* out) {
                        a = random_input<int32_t>(g, full);
                        // `b` is a scalar one time in 3, so staged broadcasts come up often.
                        b = random_input<int32_t>(g, full, 3);
                        Stage2<int32_t, int32_t, AddI32> p{operand<int32_t>(*a.handle, r, ctx),
                                                           operand<int32_t>(*b.handle, r, ctx), k};
                        const std::size_t first = log.size();
                        StridedBuf res = to_buf(p, r, ctx, out);
                        // A chunk pointer outside b's own bytes is a staging buffer.
                        const auto src = p.b.source().data();
                        for (std::size_t j = first; j < log.size(); ++j)
                            staged_calls += log[j].in_ptr[1] < src.data() || log[j].in_ptr[1] >= src.data() + src.size();
                        return res;
                    },
                    [&](const U64s& fi) { return k(a.at(fi), b.at(fi)); });
                break;
            }
            case 1: {  // negate
                RandInput<int32_t> a;
                NegI32 k;
                k.log = &log;
                run_random_case<int32_t>(
                    rng, ctx,
                    [&](std::mt19937_64& g, const U64s& full, const Ranges& r, StridedBuf* out) {
                        a = random_input<int32_t>(g, full);
                        Stage1<OperandTyped<int32_t>, NegI32> p{operand<int32_t>(*a.handle, r, ctx), k};
                        return to_buf(p, r, ctx, out);
                    },
                    [&](const U64s& fi) { return k(a.at(fi)); });
                break;
            }
            case 2: {  // u8 -> f32
                RandInput<uint8_t> a;
                WidenU8F32 k;
                k.log = &log;
                run_random_case<f32>(
                    rng, ctx,
                    [&](std::mt19937_64& g, const U64s& full, const Ranges& r, StridedBuf* out) {
                        a = random_input<uint8_t>(g, full);
                        Stage1<OperandTyped<uint8_t>, WidenU8F32> p{operand<uint8_t>(*a.handle, r, ctx), k};
                        return to_buf(p, r, ctx, out);
                    },
                    [&](const U64s& fi) { return k(a.at(fi)); });
                break;
            }
            case 3: {  // nested: scale(negate(x))
                RandInput<int32_t> a;
                NegI32 inner;
                ScaleI32 outer;
                outer.factor = -7;
                outer.log = &log;
                using Inner = Stage1<OperandTyped<int32_t>, NegI32>;
                run_random_case<int32_t>(
                    rng, ctx,
                    [&](std::mt19937_64& g, const U64s& full, const Ranges& r, StridedBuf* out) {
                        a = random_input<int32_t>(g, full);
                        Stage1<Inner, ScaleI32> p{Inner{operand<int32_t>(*a.handle, r, ctx), inner}, outer};
                        return to_buf(p, r, ctx, out);
                    },
                    [&](const U64s& fi) { return outer(inner(a.at(fi))); });
                break;
            }
        }
        // Stops at the first fatal failure, so one broken case does not flood the output with 400
        // traces.
        if (HasFatalFailure()) return;
    }
    // Checks coverage over all logged calls: each of the four flag pairs, at least one full-length
    // chunk and at least one staged call.
    bool seen[2][2] = {};
    bool full_chunk = false;
    for (const LoopCall& l : log) {
        seen[l.ic][l.oc] = true;
        full_chunk |= l.count == PIPELINE_CHUNK_LEN;
    }
    EXPECT_TRUE(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]);
    EXPECT_TRUE(full_chunk);
    EXPECT_GT(staged_calls, 0);
}
