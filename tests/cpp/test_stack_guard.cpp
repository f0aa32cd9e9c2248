// Deep lazy chains on threads of a given stack size: reads stop with StackExhausted where the
// stack runs short (never overflow it), and dropping a chain takes constant stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "codec/read_context.hpp"
#include "ops/binary/op2.hpp"
#include "ops/into_type.hpp"
#include "storage/any.hpp"
#include "storage/scalar.hpp"
#include "util/stack_guard.hpp"

using namespace vek;

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// Runs f on a new thread whose stack holds `stack_bytes`.
void on_thread_with_stack(std::size_t stack_bytes, std::function<void()> f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t t;
    auto body = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// ((1 + 1) + 1) ... + 1 over a (3, 4) constant: `depth` Add nodes, each a handle over the last.
ArrayStorageAny add_chain(std::size_t depth) {
    const DimDyn shape{3, 4};
    auto one = [&] { return ArrayStorageAny::make(*Scalar<double>::make(shape.span(), {}, 1.0)); };
    ArrayStorageAny e = one();
    for (std::size_t i = 0; i < depth; ++i)
        e = ArrayStorageAny::make(*Add<double>::make(*IntoType<double>::make(e), *IntoType<double>::make(one())));
    return e;
}

// The chain read whole: its first element, or the error.
Result<double> first_element(const ArrayStorageAny& e) {
    ReadContext ctx;
    const Ranges whole{Range{0, 3}, Range{0, 4}};
    StridedBuf got = VEK_TRY(e.read_data(whole.span(), ctx, nullptr));
    double v;
    std::memcpy(&v, got.data().data(), sizeof v);
    return v;
}

}  // namespace

TEST(StackGuard, ADeepChainStopsWhereTheThreadsStackRunsShort) {
    const ArrayStorageAny deep = add_chain(2000);
    const ArrayStorageAny shallow = add_chain(10);
    std::optional<Result<double>> deep_small, shallow_small, deep_large;
    on_thread_with_stack(256 * KIB, [&] {
        deep_small.emplace(first_element(deep));
        shallow_small.emplace(first_element(shallow));
    });
    on_thread_with_stack(256 * MIB, [&] { deep_large.emplace(first_element(deep)); });

    ASSERT_FALSE(deep_small->has_value());
    EXPECT_EQ(deep_small->error().kind(), ErrorKind::StackExhausted);
    EXPECT_EQ(deep_small->error().message(), stack_exhausted_fail().message());
    ASSERT_TRUE(shallow_small->has_value()) << shallow_small->error().message();
    EXPECT_EQ(**shallow_small, 11.0);
    // The same chain, unchanged by the refusal, on a thread with room for it.
    ASSERT_TRUE(deep_large->has_value()) << deep_large->error().message();
    EXPECT_EQ(**deep_large, 2001.0);
}

TEST(StackGuard, RecursionStopsWithRoomToSpare) {
    // A recursion that checks once per level, as reads do, ends in an error on any stack size.
    for (std::size_t stack : {64 * KIB, 256 * KIB, 2 * MIB}) {
        SCOPED_TRACE(stack);
        std::size_t levels = 0;
        std::optional<Status> end;
        on_thread_with_stack(stack, [&] {
            std::function<Status()> dive = [&]() -> Status {
                VEK_TRY(check_stack_depth());
                volatile char frame[512];
                frame[0] = static_cast<char>(++levels);
                Status s = dive();
                frame[1] = frame[0];
                return s;
            };
            end.emplace(dive());
        });
        ASSERT_FALSE(end->has_value());
        EXPECT_EQ(end->error().kind(), ErrorKind::StackExhausted);
        EXPECT_GT(levels, 10u);
    }
}

TEST(StackGuard, DroppingADeepChainTakesConstantStack) {
    // Released node by node, the chain would need far more than 256 KiB.
    std::optional<ArrayStorageAny> chain = add_chain(100'000);
    on_thread_with_stack(256 * KIB, [&] { chain.reset(); });
    EXPECT_FALSE(chain.has_value());

    // A chain shared with another handle loses one reference and stays readable.
    std::optional<ArrayStorageAny> a = add_chain(3);
    ArrayStorageAny b = *a;
    a.reset();
    EXPECT_EQ(*first_element(b), 4.0);
}
