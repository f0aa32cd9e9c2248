// The text form of vek.Array over lazy chains of any shape, built from stand-in nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <atomic>
#include <cstring>

#include "array_class.hpp"
#include "compact.hpp"
#include "embed.hpp"
#include "storage/plain.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// A node that only describes itself.
class Node final : public ArrayStorage {
public:
    // shape_ is declared before spec_, so it is built first and into_spec can read it. The
    // dereference assumes into_spec succeeds.
    Node(std::string_view name, std::vector<ArrayStorageAny> children)
        : name_(name), children_(std::move(children)), spec_(*ArrayParams{}.into_spec(shape_.span(), dtype(), 0)) {}

    // Every read fails, and ReadErrorsOfTheChainAreRuntimeErrors expects exactly this text.
    Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
        return make_error(ErrorKind::InvalidArgument, "not readable");
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return Dtype::scalar(ScalarKind::F32); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override {
        std::vector<const ArrayStorage*> c;
        for (const ArrayStorageAny& child : children_) c.push_back(&child);
        return ArrayStorageInfo(name_, std::move(c));
    }

private:
    // Only a view, so the name's characters must outlive the node. Every caller here passes a
    // string literal.
    std::string_view name_;
    std::vector<ArrayStorageAny> children_;
    // Each Node is 2×3 f32, which is why every expected text begins "shape=(2, 3,), dtype=f32".
    DimDyn shape_{2, 3};
    ArraySpecOwned spec_;
};

ArrayStorageAny node(std::string_view name, std::vector<ArrayStorageAny> children = {}) {
    return ArrayStorageAny::make(Node(name, std::move(children)));
}

// Wraps leaf in `length` nodes, each having the previous one as its only child; for example,
// chain("N", 2, node("Leaf")) prints N<N<Leaf>>.
ArrayStorageAny chain(std::string_view name, int length, ArrayStorageAny leaf) {
    for (int i = 0; i < length; ++i) leaf = node(name, {leaf});
    return leaf;
}

// Returns "" when creating the Array fails, a failure the EXPECT has already recorded.
std::string text_of(ArrayStorageAny storage) {
    auto obj = new_array(std::move(storage));
    EXPECT_TRUE(obj);
    return obj ? repr(obj->get()) : "";
}

TEST(ArrayText, ShowsTheChainWithTransparentWrappersAndAtMostEightNames) {
    const struct {
        ArrayStorageAny storage;
        const char* storage_text;
    } cases[] = {
        {node("Compact"), "Compact"},
        {node("Add", {node("Compact"), node("Scalar")}), "Add<Compact, Scalar>"},
        // Pass-through wrappers with one child are not shown and not counted.
        {node("IntoType", {node("View", {node("Plain")})}), "Plain"},
        {node("View", {node("A"), node("B")}), "View<A, B>"},
        // Eight names, then "..." for the children of the eighth.
        {chain("N", 10, node("Leaf")), "N<N<N<N<N<N<N<N<...>>>>>>>>"},
        {chain("N", 8, node("Leaf")), "N<N<N<N<N<N<N<N<...>>>>>>>>"},
        {chain("N", 7, node("Leaf")), "N<N<N<N<N<N<N<Leaf>>>>>>>"},
        {chain("IntoType", 20, chain("N", 2, node("Leaf"))), "N<N<Leaf>>"},
        // A list whose earlier children used up the names: ", ..." and the list closes.
        {node("R", {chain("A", 5, node("A")), node("B"), node("C")}), "R<A<A<A<A<A<A>>>>>, B, ...>"},
        {node("Concatenate", {node("P"), node("P"), node("P"), node("P"), node("P"), node("P"), node("P"),
                              node("P"), node("P")}),
         "Concatenate<P, P, P, P, P, P, P, ...>"},
    };
    // In the "R" case, R plus six A's plus B make eight names, so C becomes "...". Concatenate
    // plus seven P's likewise reach eight names before the last two P's.
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.storage), std::string("Array(shape=(2, 3,), dtype=f32, storage=") + c.storage_text + ")");
}

TEST(ArrayText, ReadErrorsOfTheChainAreRuntimeErrors) {
    auto obj = new_array(node("Broken"));
    ASSERT_TRUE(obj);
    // The node's read error comes back as a RuntimeError with the node's own message.
    auto r = array_numpy(obj->get(), nullptr, nullptr);
    ASSERT_FALSE(r);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "RuntimeError");
    EXPECT_EQ(e.message, "not readable");
}

// A node of f64 ones that records whether its reads ran with the interpreter lock held.
class Probe final : public ArrayStorage {
public:
    // At 8 bytes per f64, a 64-byte read size means 8 elements per piece. The flags go straight
    // into the spec, which decides whether the lock is kept.
    Probe(DimDyn shape, uint8_t flags) : shape_(shape) {
        ArrayParams p;
        p.set_read_size(64, 64);  // regions of more than 8 elements are read piecewise
        spec_ = *p.into_spec(shape_.span(), dtype(), flags);
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        VEK_TRY(check_get_range(shape_.span(), ranges));
        VEK_TRY(check_out_buf(out, shape_.size()));
        reads.fetch_add(1);
        // PyGILState_Check tells whether the calling thread holds the interpreter lock at the time
        // of the read.
        if (PyGILState_Check()) reads_with_lock.fetch_add(1);
        const DimDyn extents = ranges_extent(ranges);
        StridedBuf dst = materialize_out_buf(out, ctx, extents.span(), 8, Alignment::of(8), {});
        const double one = 1.0;
        // With every source stride zero, the single `one` is repeated into each element of the
        // requested extents.
        const int64_t zero_strides[NDIM_MAX] = {};
        dst.copy_from(std::as_bytes(std::span<const double>(&one, 1)), std::span<const int64_t>(zero_strides, shape_.size()),
                      extents.span(), dtype());
        return dst;
    }
    std::span<const uint64_t> shape() const override { return shape_.span(); }
    const Dtype& dtype() const override { return Dtype::scalar(ScalarKind::F64); }
    ArraySpec spec() const override { return spec_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Probe"); }

    // Static, so shared by all Probes and persisting across cases. Atomic because reads can run
    // while the lock is released.
    static inline std::atomic<int> reads{0};
    static inline std::atomic<int> reads_with_lock{0};

private:
    DimDyn shape_;
    ArraySpecOwned spec_;
};

struct LockCase {
    uint64_t elements;
    uint8_t flags;
    const char* index;  // Python index expression, or null
    bool lock_kept;
};

// 512 f64 elements take 4096 bytes and keep the lock, while 513 take 4104 and release it. The
// slice case reads 512 of 2000 elements and keeps the lock, so the size of the region read
// decides. Specs without CHEAP_READ release the lock at any size.
TEST(ArrayRead, KeepsTheLockOnlyForSmallReadsOfPlainMemory) {
    const LockCase cases[] = {
        {512, ArraySpec::CHEAP_READ, nullptr, true},    // 4096 bytes
        {513, ArraySpec::CHEAP_READ, nullptr, false},   // 4104 bytes
        {2000, ArraySpec::CHEAP_READ, "slice(0, 512)", true},
        {8, 0, nullptr, false},                          // computed or compressed data: always released
        {8, ArraySpec::COMPACT, nullptr, false},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.elements);
        auto obj = new_array(ArrayStorageAny::make(Probe(DimDyn{c.elements}, c.flags)));
        ASSERT_TRUE(obj);
        PyRef index = c.index ? eval(c.index) : PyRef();
        // The counters are static, so each case starts them again from zero.
        Probe::reads = 0;
        Probe::reads_with_lock = 0;
        auto r = array_numpy(obj->get(), index.get(), nullptr);
        ASSERT_TRUE(r) << take_error().message;
        EXPECT_GE(Probe::reads.load(), 1);
        // Either every read held the lock or none did.
        EXPECT_EQ(Probe::reads_with_lock.load(), c.lock_kept ? Probe::reads.load() : 0);
        bind("r", r->get());
        EXPECT_EQ(eval("bool((r == 1).all())").get(), Py_True);
    }
}

TEST(ArrayRead, LargeReadsOfComputedDataGoPiecewise) {
    // 40×30 = 1200 elements against an 8-element read size, with flags 0, so the data has to
    // arrive in several read_data calls.
    auto obj = new_array(ArrayStorageAny::make(Probe(DimDyn{40, 30}, 0)));
    ASSERT_TRUE(obj);
    Probe::reads = 0;
    auto r = array_numpy(obj->get(), nullptr, nullptr);
    ASSERT_TRUE(r) << take_error().message;
    EXPECT_GT(Probe::reads.load(), 1);
    bind("r", r->get());
    EXPECT_EQ(eval("r.shape == (40, 30) and bool((r == 1).all())").get(), Py_True);
}

TEST(ArrayCompact, RunsWithoutTheLock) {
    // CHEAP_READ data of 64×64 f64, or 32768 bytes, is read entirely with the lock released.
    auto obj = new_array(ArrayStorageAny::make(Probe(DimDyn{64, 64}, ArraySpec::CHEAP_READ)));
    ASSERT_TRUE(obj);
    Probe::reads = 0;
    Probe::reads_with_lock = 0;
    auto c = compact_impl(obj->get(), nullptr, nullptr);
    ASSERT_TRUE(c) << take_error().message;
    EXPECT_GE(Probe::reads.load(), 1);
    EXPECT_EQ(Probe::reads_with_lock.load(), 0);
    EXPECT_EQ(repr(c->get()), "Array(shape=(64, 64,), dtype=f64, storage=Compact)");
}

// Reads its NumPy-backed 1-d f64 input reversed, element by element, straight into `out`: if
// `out` is the input's memory, later elements read what earlier ones wrote.
class Reverse final : public ArrayStorage {
public:
    explicit Reverse(ArrayStorageAny input) : input_(std::move(input)) {}

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        VEK_TRY(check_get_range(shape(), ranges));
        VEK_TRY(check_out_buf(out, 1));
        // Throws std::bad_cast unless the input's storage is a Plain.
        const auto& plain = dynamic_cast<const Plain&>(input_.storage());
        const uint64_t n = shape()[0];
        StridedBuf dst = materialize_out_buf(out, ctx, ranges_extent(ranges).span(), 8, Alignment::of(8), {});
        std::byte* d = dst.data_mut().data();
        for (uint64_t i = ranges[0].start; i < ranges[0].end; ++i) {
            // Output element i reads input element n-1-i; with n = 8, i = 0 reads element 7.
            const std::byte* src = plain.data() + (n - 1 - i) * plain.strides()[0];
            std::memcpy(d + (i - ranges[0].start) * static_cast<uint64_t>(dst.strides()[0]), src, 8);
        }
        return dst;
    }
    std::span<const uint64_t> shape() const override { return input_.shape(); }
    const Dtype& dtype() const override { return input_.dtype(); }
    ArraySpec spec() const override { return input_.spec(); }
    ArrayStorageInfo info() const override { return ArrayStorageInfo("Reverse", input_); }

private:
    ArrayStorageAny input_;
};

TEST(ArrayRead, OutThatALeafOfTheChainReadsGetsTheOldValues) {
    // `wrapped` shares x's memory, so writing into x also changes what Reverse reads.
    exec("import vek\nx = np.arange(8.0)\nwrapped = vek.asarray(x)\nother = np.zeros(8)");
    PyRef wrapped = eval("wrapped");
    PyRef x = eval("x");
    PyRef other = eval("other");
    auto obj = new_array(ArrayStorageAny::make(Reverse(array_storage(wrapped.get()))));
    ASSERT_TRUE(obj);
    ASSERT_TRUE(array_numpy(obj->get(), nullptr, other.get())) << take_error().message;
    // Reading straight into x element by element would give [7, 6, 5, 4, 4, 5, 6, 7], since
    // elements 4 to 7 would read values already overwritten. The check expects the full reversal,
    // as in `other`.
    ASSERT_TRUE(array_numpy(obj->get(), nullptr, x.get())) << take_error().message;
    EXPECT_EQ(eval("x.tolist() == other.tolist() == [7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0, 0.0]").get(), Py_True);
}

}  // namespace
