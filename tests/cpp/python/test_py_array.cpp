// The text form of vek.Array over lazy chains of any shape, built from stand-in nodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "array.hpp"
#include "embed.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

namespace {

// A node that only describes itself.
class Node final : public ArrayStorage {
public:
    Node(std::string_view name, std::vector<ArrayStorageAny> children)
        : name_(name), children_(std::move(children)), spec_(*ArrayParams{}.into_spec(shape_.span(), dtype(), 0)) {}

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
    std::string_view name_;
    std::vector<ArrayStorageAny> children_;
    DimDyn shape_{2, 3};
    ArraySpecOwned spec_;
};

ArrayStorageAny node(std::string_view name, std::vector<ArrayStorageAny> children = {}) {
    return ArrayStorageAny::make(Node(name, std::move(children)));
}

ArrayStorageAny chain(std::string_view name, int length, ArrayStorageAny leaf) {
    for (int i = 0; i < length; ++i) leaf = node(name, {leaf});
    return leaf;
}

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
    for (const auto& c : cases)
        EXPECT_EQ(text_of(c.storage), std::string("Array(shape=(2, 3,), dtype=f32, storage=") + c.storage_text + ")");
}

TEST(ArrayText, ReadErrorsOfTheChainAreRuntimeErrors) {
    auto obj = new_array(node("Broken"));
    ASSERT_TRUE(obj);
    auto r = array_numpy(obj->get(), nullptr, nullptr);
    ASSERT_FALSE(r);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "RuntimeError");
    EXPECT_EQ(e.message, "not readable");
}

}  // namespace
