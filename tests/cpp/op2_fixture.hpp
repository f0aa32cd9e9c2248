// Inputs, destinations and read helpers shared by the two-input node tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/into_type.hpp"
#include "ops/binary/op2.hpp"
#include "storage/any.hpp"
#include "storage/plain.hpp"
#include "storage/scalar.hpp"
#include "strided_fixture.hpp"
#include "test_support.hpp"

namespace vek::test {

// The typed arrays of the node tests under their own names.
template <class T>
using PlainArray = StridedArray<T>;

template <class T>
PlainArray<T> plain_array(const U64s& shape, const I64s& elem_strides, const std::function<T(uint64_t)>& value,
                          std::size_t byte_offset = 0) {
    return strided_array<T>(shape, elem_strides, value, byte_offset);
}

// Row-major contiguous.
template <class T>
PlainArray<T> dense_array(const U64s& shape, const std::vector<T>& values) {
    I64s es(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) es[d - 1] = es[d] * static_cast<int64_t>(shape[d]);
    return plain_array<T>(shape, es, [&](uint64_t k) { return values.at(k); });
}

// Reads the whole of `s` (or `ranges`) and returns its elements in row-major order.
template <class T>
std::vector<T> read_values(const ArrayStorage& s, ReadContext& ctx, std::span<const Range> ranges,
                           StridedBuf* out = nullptr) {
    auto r = s.read_data(ranges, ctx, out);
    if (!r.has_value()) throw std::runtime_error(r.error().message());
    U64s ext;
    for (const Range& rg : ranges) ext.push_back(rg.end - rg.start);
    std::vector<T> v;
    for_each_index(ext, [&](const U64s& idx) { v.push_back(elem<T>(*r, idx)); });
    return v;
}
template <class T>
std::vector<T> read_values(const ArrayStorage& s, ReadContext& ctx) {
    const Ranges r = full_ranges(s.shape());
    return read_values<T>(s, ctx, r.span());
}

// Builds Node over two dense 1-d arrays and reads it whole.
template <class Node, class TA, class TB>
std::vector<typename Node::Output> eval_node(const std::vector<TA>& a, const std::vector<TB>& b) {
    auto x = dense_array<TA>({a.size()}, a);
    auto y = dense_array<TB>({b.size()}, b);
    auto node = Node::make(x.view(), y.view());
    if (!node.has_value()) throw std::runtime_error(node.error().message());
    ReadContext ctx;
    return read_values<typename Node::Output>(*node, ctx);
}

// ---- direct calls of one element loop ----

// One call of K's loop variant <IC, OC> over a[i], b[i] laid out at element steps a_step and
// b_step (0 repeats element 0, negative walks down), writing at element step out_step; returns
// the outputs in index order.  Steps must be 1 on a dense side.
template <class K, class TA, class TB, bool IC, bool OC>
std::vector<Op2Output<K, TA, TB>> run_loop(const K& k, const std::vector<TA>& a, int64_t a_step,
                                           const std::vector<TB>& b, int64_t b_step, int64_t out_step) {
    using Out = Op2Output<K, TA, TB>;
    const std::size_t n = a.size();
    EXPECT_EQ(b.size(), n);
    if (IC) {
        EXPECT_TRUE(a_step == 1 && b_step == 1);
    }
    if (OC) {
        EXPECT_EQ(out_step, 1);
    }
    // Lays v out at `step` inside its own memory; returns the memory and element 0's byte offset.
    auto lay_out = [n]<class T>(const std::vector<T>& v, int64_t step, std::vector<std::byte>& mem) {
        const uint64_t mag = static_cast<uint64_t>(step < 0 ? -step : step);
        mem.assign((n == 0 ? 1 : (n - 1) * mag + 1) * sizeof(T) + 16, std::byte{0});
        const int64_t base = step < 0 ? static_cast<int64_t>((n - 1) * mag * sizeof(T)) : 0;
        for (std::size_t i = n; i-- > 0;)  // element 0 last, so a step of 0 holds it
            store<T>(mem.data() + base + static_cast<int64_t>(i) * step * static_cast<int64_t>(sizeof(T)), v[i]);
        return base;
    };
    std::vector<std::byte> am, bm, om;
    const int64_t abase = lay_out(a, a_step, am);
    const int64_t bbase = lay_out(b, b_step, bm);
    const int64_t obase = lay_out(std::vector<Out>(n, Out{}), out_step, om);
    Operand oa = Operand::new_input(StridedBuf::view(am, ByteStrides{0}), static_dtype<TA>());
    Operand ob = Operand::new_input(StridedBuf::view(bm, ByteStrides{0}), static_dtype<TB>());
    oa.chunk_ptr = am.data() + abase;
    oa.chunk_stride = a_step * static_cast<int64_t>(sizeof(TA));
    ob.chunk_ptr = bm.data() + bbase;
    ob.chunk_stride = b_step * static_cast<int64_t>(sizeof(TB));
    const int64_t os = out_step * static_cast<int64_t>(sizeof(Out));
    std::byte* optr = om.data() + obase;
    const uint64_t span = n == 0 ? 0 : static_cast<uint64_t>((n - 1) * (os < 0 ? -os : os)) + sizeof(Out);
    K::template inner_loop<IC, OC, TA, TB>(k, oa, ob, PtrMutNoalias{optr, span}, os, n);
    std::vector<Out> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = load<Out>(optr + static_cast<int64_t>(i) * os);
    return r;
}

template <class T>
bool same_bits(const T& x, const T& y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}
template <class T>
std::string bits_hex(const T& x) {
    std::string s = "0x";
    unsigned char b[sizeof(T)];
    std::memcpy(b, &x, sizeof(T));
    for (std::size_t i = sizeof(T); i-- > 0;) s += fmt::format("{:02x}", b[i]);
    return s;
}

// Every variant of K's loop gives `expect(a[i], b[i])` bit for bit (or by `same`), over dense
// and strided layouts; inputs longer than one 128-byte block exercise blocks and tails.  With
// `constant_b`, b is also given as one element at step 0 (all b[i] must then be equal).
template <class K, class TA, class TB, class Expect,
          class Same = bool (*)(const Op2Output<K, TA, TB>&, const Op2Output<K, TA, TB>&)>
void check_all_variants(const std::vector<TA>& a, const std::vector<TB>& b, Expect expect,
                        Same same = &same_bits<Op2Output<K, TA, TB>>, const K& k = K{}) {
    using Out = Op2Output<K, TA, TB>;
    std::vector<Out> want(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) want[i] = expect(a[i], b[i]);
    auto compare = [&](const std::vector<Out>& got, const char* variant) {
        for (std::size_t i = 0; i < want.size(); ++i)
            if (!same(got[i], want[i])) {
                ADD_FAILURE() << variant << " element " << i << ": got " << bits_hex(got[i]) << ", want "
                              << bits_hex(want[i]) << " (a " << bits_hex(a[i]) << ", b " << bits_hex(b[i]) << ")";
                return;
            }
    };
    compare(run_loop<K, TA, TB, true, true>(k, a, 1, b, 1, 1), "dense");
    compare(run_loop<K, TA, TB, false, true>(k, a, 2, b, -1, 1), "strided inputs, dense output");
    compare(run_loop<K, TA, TB, true, false>(k, a, 1, b, 1, 3), "dense inputs, strided output");
    compare(run_loop<K, TA, TB, false, false>(k, a, -3, b, 2, -2), "strided");
    bool b_constant = true;
    for (const TB& x : b) b_constant = b_constant && same_bits(x, b[0]);
    if (b_constant && !b.empty()) {
        compare(run_loop<K, TA, TB, false, true>(k, a, 1, b, 0, 1), "b at stride 0, dense output");
        compare(run_loop<K, TA, TB, false, false>(k, a, 1, b, 0, 2), "b at stride 0, strided output");
    }
}

using testing_support::loans;
using testing_support::panic_text;

}  // namespace vek::test
