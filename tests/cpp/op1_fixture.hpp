// Shared checks of the unary kernels' tests.
//
//   check_stage_loops   calls the four element loops of one stage type directly, with chosen
//                       counts and input strides (1, 3, -2 and 0 elements) and output strides
//                       (1 and 2), and compares every output bit for bit; bytes between strided
//                       outputs must keep their marker
//   check_node_reads    reads a node built over one input array in the layouts that reach the
//                       four loops through the pipeline: contiguous, strided input, a strided
//                       caller destination, both strided, and a broadcast input staged into a
//                       contiguous destination
// Expected values come from the caller, one per input element, compared bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/unary/op1.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"

namespace vek::op1test {

template <class T>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(std::byte* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Hex bytes (most significant first) of an element, for failure messages.
template <class T>
std::string hex(const T& v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof b);
    std::ostringstream os;
    os << "0x" << std::hex;
    for (std::size_t i = sizeof b; i-- > 0;) os << (b[i] < 16 ? "0" : "") << int(b[i]);
    return os.str();
}

inline constexpr std::byte MARK{0xCD};

struct SameBits {
    template <class T>
    bool operator()(const T& got, const T& want) const {
        return same_bits(got, want);
    }
};

// `make(operand)` builds the stage P around an input operand of P::Leaf elements; eq(got, want)
// compares one output.
template <class P, class Make, class Eq = SameBits>
void check_stage_loops(Make make, const std::vector<typename P::Leaf>& in, const std::vector<typename P::Output>& want,
                       const std::vector<uint64_t>& counts, Eq eq = {}) {
    using In = typename P::Leaf;
    using Out = typename P::Output;
    ASSERT_EQ(in.size(), want.size());
    auto run = [&]<bool IC, bool OC>(uint64_t count, int64_t in_step, int64_t out_step) {
        SCOPED_TRACE(testing::Message() << "IC=" << IC << " OC=" << OC << " count=" << count
                                        << " in_step=" << in_step << " out_step=" << out_step);
        ASSERT_LE(count, in.size());
        const uint64_t reach = count == 0 ? 1 : (count - 1) * static_cast<uint64_t>(std::abs(in_step)) + 1;
        std::vector<std::byte> in_mem(reach * sizeof(In) + 16, std::byte{0x5A});
        std::byte* in0 = in_mem.data() + 8 + (in_step < 0 ? (reach - 1) * sizeof(In) : 0);
        const int64_t in_stride = in_step * static_cast<int64_t>(sizeof(In));
        for (uint64_t k = 0; k < count; ++k) store(in0 + static_cast<int64_t>(k) * in_stride, in[in_step == 0 ? 0 : k]);

        const uint64_t out_reach = count == 0 ? 0 : (count - 1) * static_cast<uint64_t>(out_step) + 1;
        std::vector<std::byte> out_mem(out_reach * sizeof(Out) + 16, MARK);
        std::byte* out0 = out_mem.data() + 8;
        const int64_t out_stride = out_step * static_cast<int64_t>(sizeof(Out));

        P p = make(OperandTyped<In>(Operand::new_input(StridedBuf::view({}, {}), static_dtype<In>())));
        Operand& op = *p.input_operands()[0];
        op.chunk_ptr = in0;
        op.chunk_stride = IC ? 0x7777 : in_stride;  // a contiguous loop must not read the stride
        const uint64_t span = count == 0 ? 0 : out_reach * sizeof(Out);
        P::template inner_loop<IC, OC>(p, PtrMutNoalias{out0, span}, OC ? 0x7777 : out_stride, count);

        std::vector<bool> written(out_mem.size(), false);
        for (uint64_t k = 0; k < count; ++k) {
            std::byte* o = out0 + static_cast<int64_t>(k) * out_stride;
            const Out got = load<Out>(o);
            const Out& w = want[in_step == 0 ? 0 : k];
            ASSERT_TRUE(eq(got, w)) << "element " << k << ": got " << hex(got) << ", want " << hex(w);
            for (std::size_t b = 0; b < sizeof(Out); ++b) written[static_cast<std::size_t>(o - out_mem.data()) + b] = true;
        }
        for (std::size_t b = 0; b < out_mem.size(); ++b)
            ASSERT_TRUE(written[b] || out_mem[b] == MARK) << "stray write at byte " << b;
    };
    for (uint64_t c : counts) {
        run.template operator()<true, true>(c, 1, 1);
        for (int64_t s : {1, 3, -2, 0}) {
            run.template operator()<false, true>(c, s, 1);
            run.template operator()<false, false>(c, s, 2);
        }
        run.template operator()<true, false>(c, 1, 2);
        run.template operator()<false, false>(c, 1, 1);
        run.template operator()<true, false>(c, 1, 1);
    }
}

// The stage of a one-input kind over a typed operand.
template <class P>
auto plain_stage() {
    return [](OperandTyped<typename P::Leaf> op) {
        static const typename P::Kernel kernel{};
        return P{std::move(op), kernel};
    };
}

// ---- reads through the pipeline ----

// A Plain array over memory holding values[i] at element offset i * place.
template <class T>
ArrayStorageAny plain_handle(const std::vector<T>& values, uint64_t place, std::vector<uint64_t> shape,
                             std::vector<uint64_t> elem_strides) {
    auto mem = std::make_shared<std::vector<std::byte>>(std::max<std::size_t>(values.size() * place, 1) * sizeof(T),
                                                        std::byte{0});
    for (std::size_t i = 0; i < values.size(); ++i) store(mem->data() + i * place * sizeof(T), values[i]);
    std::vector<uint64_t> strides;
    for (uint64_t s : elem_strides) strides.push_back(s * sizeof(T));
    auto p = Plain::make(KeepAlive(mem), mem->data(), shape, strides, static_dtype<T>(), {});
    EXPECT_TRUE(p.has_value());
    return ArrayStorageAny::make(std::move(*p));
}

template <class T>
T at(const StridedBuf& b, std::initializer_list<uint64_t> idx) {
    int64_t off = 0;
    std::size_t d = 0;
    for (uint64_t i : idx) off += static_cast<int64_t>(i) * b.strides()[d++];
    return load<T>(b.data().data() + off);
}

// `build(view)` makes the node (any storage with Type) over a typed view of In elements.
template <class In, class Out, class Build>
void check_node_reads(Build build, const std::vector<In>& in, const std::vector<Out>& want) {
    ASSERT_EQ(in.size(), want.size());
    const uint64_t n = in.size();
    ReadContext ctx;
    auto node_over = [&](ArrayStorageAny h) { return *build(*IntoType<In>::make(std::move(h))); };
    auto check_1d = [&](const char* what, const StridedBuf& b) {
        SCOPED_TRACE(what);
        for (uint64_t k = 0; k < n; ++k) {
            const Out got = at<Out>(b, {k});
            ASSERT_TRUE(same_bits(got, want[k])) << "element " << k << ": got " << hex(got) << ", want " << hex(want[k]);
        }
    };
    Ranges r1;
    r1.push(Range{0, n});
    const auto contiguous = node_over(plain_handle(in, 1, {n}, {1}));
    const auto strided = node_over(plain_handle(in, 2, {n}, {2}));
    check_1d("contiguous", *contiguous.read_data(r1, ctx, nullptr));
    check_1d("strided input", *strided.read_data(r1, ctx, nullptr));
    for (auto* node : {&contiguous, &strided}) {
        std::vector<std::byte> mem(3 * n * sizeof(Out), MARK);
        ByteStrides s;
        s.push(3 * static_cast<int64_t>(sizeof(Out)));
        StridedBuf dest = StridedBuf::slice(mem, s);
        check_1d(node == &contiguous ? "strided destination" : "both strided", *node->read_data(r1, ctx, &dest));
        for (std::size_t b = 0; b < mem.size(); ++b)
            if (b % (3 * sizeof(Out)) >= sizeof(Out)) {
                ASSERT_EQ(mem[b], MARK) << "gap byte " << b;
            }
    }
    // Every element broadcast along a run of 70 (stride 0), staged into a dense destination.
    const auto broadcast = node_over(plain_handle(in, 1, {n, 70}, {1, 0}));
    std::vector<std::byte> mem(n * 70 * sizeof(Out), MARK);
    ByteStrides s;
    s.push(70 * static_cast<int64_t>(sizeof(Out)));
    s.push(static_cast<int64_t>(sizeof(Out)));
    StridedBuf dest = StridedBuf::slice(mem, s);
    Ranges r2;
    r2.push(Range{0, n});
    r2.push(Range{0, 70});
    const StridedBuf b = *broadcast.read_data(r2, ctx, &dest);
    for (uint64_t k = 0; k < n; ++k)
        for (uint64_t j : {0ul, 1ul, 63ul, 69ul})
            ASSERT_TRUE(same_bits(at<Out>(b, {k, j}), want[k])) << "broadcast element " << k << ", " << j;
    // Without a destination the broadcast dim stays broadcast: each result once.
    const StridedBuf once = *broadcast.read_data(r2, ctx, nullptr);
    EXPECT_EQ(once.strides()[1], 0);
    for (uint64_t k = 0; k < n; ++k) ASSERT_TRUE(same_bits(at<Out>(once, {k, 5}), want[k]));
}

}  // namespace vek::op1test
