#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <vector>

#include "util/aligned_vec.hpp"
#include "util/buf_pool.hpp"
#include "util/byte_vec.hpp"
#include "test_support.hpp"

using vek::testing_support::fill_noise;
using vek::testing_support::holds_noise;
using vek::testing_support::mapping_of;
using vek::testing_support::panic_text;

using namespace vek;

namespace {

constexpr std::size_t TWO_63 = std::size_t{1} << 63;

// While set, operator new refuses every request on this thread, as a platform out of memory
// does.  ASan replaces the operators itself, so its builds have no refusals.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CAN_REFUSE_NEW = false;
#else
constexpr bool CAN_REFUSE_NEW = true;
#endif
thread_local bool t_refuse_new = false;

struct RefuseNew {
    RefuseNew() { t_refuse_new = true; }
    ~RefuseNew() { t_refuse_new = false; }
};

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

Alignment al(uint16_t a) { return Alignment::of(a); }

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
    void* p = t_refuse_new ? nullptr : std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return t_refuse_new ? nullptr : std::malloc(n != 0 ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    const auto align = static_cast<std::size_t>(a);
    const std::size_t len = (std::max<std::size_t>(n, 1) + align - 1) / align * align;  // as aligned_alloc asks
    return t_refuse_new ? nullptr : std::aligned_alloc(align, len);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

TEST(RuntimeAlign, RefusesWhatIsNotAPowerOfTwo) {
    for (std::size_t bad : {std::size_t{0}, std::size_t{3}, std::size_t{96}, SIZE_MAX})
        EXPECT_EQ(panic_text([&] { RuntimeAlign a(bad); }),
                  fmt::format("alignment ({}) is not a power of two.", bad));
    EXPECT_EQ(RuntimeAlign(1).value(), 1u);
    EXPECT_EQ(RuntimeAlign(TWO_63).value(), TWO_63);
}

TEST(RawAlignedBytes, EmptyOwnsNothingAndPointsAtItsAlignment) {
    RawAlignedBytes r(RuntimeAlign(256));
    EXPECT_EQ(r.capacity(), 0u);
    EXPECT_EQ(addr(r.data()), 256u);
    RawAlignedBytes z = RawAlignedBytes::allocate(0, RuntimeAlign(64));
    EXPECT_EQ(addr(z.data()), 64u);
}

struct GrowCase {
    std::size_t cap, len, additional, expected;
};

TEST(RawAlignedBytes, GrowAmortized) {
    const GrowCase cases[] = {
        {0, 0, 3, 8},         // smallest growth is 8 bytes
        {0, 0, 0, 8},         //
        {0, 0, 20, 20},       //
        {8, 8, 1, 16},        // doubles
        {100, 100, 900, 1000},  // or jumps straight to what is required
        {8, 0, 1, 16},        // always reallocates, even when it would fit
        {3, 3, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("cap {} len {} additional {}", c.cap, c.len, c.additional));
        RawAlignedBytes r = RawAlignedBytes::allocate(c.cap, RuntimeAlign(512));
        for (std::size_t i = 0; i < c.cap; ++i) r.data()[i] = std::byte(i * 7 + 1);
        r.grow_amortized(c.len, c.additional);
        EXPECT_EQ(r.capacity(), c.expected);
        EXPECT_EQ(addr(r.data()) % 512, 0u);
        for (std::size_t i = 0; i < c.cap; ++i) ASSERT_EQ(r.data()[i], std::byte(i * 7 + 1)) << "byte " << i;
        std::memset(r.data(), 0xAB, r.capacity());  // the whole capacity is ours (ASan checks)
    }
}

TEST(RawAlignedBytes, UnrepresentableCapacityStopsBeforeAllocating) {
    RawAlignedBytes empty(RuntimeAlign(128));
    EXPECT_EQ(panic_text([&] { empty.grow_amortized(0, TWO_63 - 128 + 1); }), "capacity overflow");
    EXPECT_EQ(empty.capacity(), 0u);

    RawAlignedBytes r = RawAlignedBytes::allocate(16, RuntimeAlign(128));
    EXPECT_EQ(panic_text([&] { r.grow_amortized(16, SIZE_MAX); }), "capacity overflow");  // len + additional wraps
    EXPECT_EQ(panic_text([&] { r.grow_amortized(16, TWO_63); }), "capacity overflow");
    EXPECT_EQ(r.capacity(), 16u);

    // With the largest alignment no byte can be allocated at all.
    RawAlignedBytes huge{RuntimeAlign(TWO_63)};
    EXPECT_EQ(panic_text([&] { huge.grow_amortized(0, 1); }), "capacity overflow");
    EXPECT_EQ(panic_text([&] { RawAlignedBytes::allocate(TWO_63 - 64 + 1, RuntimeAlign(64)); }), "capacity overflow");
}

TEST(RawAlignedBytes, ReserveGrowsOnlyWhenShort) {
    RawAlignedBytes r(RuntimeAlign(128));
    r.reserve(0, 10);
    EXPECT_EQ(r.capacity(), 10u);
    const std::byte* p = r.data();
    r.reserve(4, 6);
    EXPECT_EQ(r.data(), p);
    r.reserve(4, 7);
    EXPECT_EQ(r.capacity(), 20u);
    EXPECT_EQ(panic_text([&] { r.reserve(4, SIZE_MAX); }), "capacity overflow");
}

TEST(AlignedVec, ResizeForOverwrite) {
    AlignedVec v(std::size_t{256});
    v.resize_for_overwrite(0);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(addr(v.data()), 256u);

    struct Step {
        std::size_t n, cap;
        bool same_memory;
    };
    const Step steps[] = {{3, 8, false}, {5, 8, true}, {9, 16, false}, {100, 100, false}, {0, 100, true}, {100, 100, true}};
    const std::byte* prev = v.data();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.n);
        v.resize_for_overwrite(s.n);
        EXPECT_EQ(v.size(), s.n);
        EXPECT_EQ(v.span().size(), s.n);
        EXPECT_EQ(v.capacity(), s.cap);
        EXPECT_EQ(v.data() == prev, s.same_memory);
        EXPECT_EQ(addr(v.data()) % 256, 0u);
        std::memset(v.data(), 1, v.size());
        prev = v.data();
    }
    // A refused size leaves no stale length claiming bytes that do not exist.
    EXPECT_EQ(panic_text([&] { v.resize_for_overwrite(SIZE_MAX); }), "capacity overflow");
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 100u);
    EXPECT_EQ(panic_text([] { AlignedVec bad(std::size_t{48}); }), "alignment (48) is not a power of two.");
}

TEST(ByteVec, AppendsKeepEveryByteAcrossGrowthAndMoves) {
    // Well past the sizes an allocator serves from its heap, so large-block growth is covered.
    const std::size_t steps[] = {0, 1, 7, 63, 64, 65, 4096, 70000, std::size_t{1} << 20};
    std::mt19937 rng(5);
    ByteVec v;
    std::vector<std::byte> want;
    std::size_t grown = 0, cap = v.capacity();
    for (std::size_t i = 0; want.size() < (std::size_t{12} << 20); ++i) {
        std::vector<std::byte> chunk(steps[i % std::size(steps)]);
        for (std::byte& b : chunk) b = std::byte(static_cast<uint8_t>(rng()));
        v.append(chunk);
        want.insert(want.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(v.size(), want.size());
        ASSERT_GE(v.capacity(), v.size());
        if (v.capacity() != cap) ++grown, cap = v.capacity();
    }
    EXPECT_TRUE(std::equal(want.begin(), want.end(), v.span().begin(), v.span().end()));
    EXPECT_LE(grown, 24u);  // doubling, not one step per append

    // Moves hand the memory over and leave the source empty.
    const std::byte* p = v.data();
    ByteVec moved(std::move(v));
    EXPECT_EQ(moved.data(), p);
    EXPECT_EQ(moved.size(), want.size());
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    ByteVec other(want);  // replaced, and freed, by the assignment
    other = std::move(moved);
    EXPECT_EQ(other.data(), p);
    EXPECT_EQ(moved.data(), nullptr);
    ByteVec& alias = other;
    other = std::move(alias);
    EXPECT_EQ(other.data(), p);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), other.span().begin(), other.span().end()));
}

TEST(ByteVec, ResizeReserveShrinkAndRefusals) {
    std::vector<std::byte> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(static_cast<uint8_t>(i * 3));
    const auto prefix = [&](const ByteVec& v, std::size_t n) {
        return v.size() >= n && std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), v.data());
    };

    ByteVec v = bytes;  // a copy, exactly as long
    EXPECT_EQ(v.size(), 100u);
    EXPECT_EQ(v.capacity(), 100u);
    EXPECT_TRUE(prefix(v, 100));

    v.resize_for_overwrite(1000);
    EXPECT_EQ(v.size(), 1000u);
    EXPECT_TRUE(prefix(v, 100));
    v.resize_for_overwrite(40);
    EXPECT_EQ(v.capacity(), 1000u);
    v.reserve(500);
    EXPECT_EQ(v.capacity(), 1000u);
    v.shrink_to_fit();
    EXPECT_EQ(v.capacity(), 40u);
    EXPECT_TRUE(prefix(v, 40));
    v.reserve(5000);
    EXPECT_EQ(v.capacity(), 5000u);
    EXPECT_TRUE(prefix(v, 40));

    // Refused sizes leave length, room and bytes as they were.
    const std::size_t too_big = static_cast<std::size_t>(PTRDIFF_MAX) + 1;
    EXPECT_EQ(panic_text([&] { v.resize_for_overwrite(SIZE_MAX); }), "capacity overflow");
    EXPECT_EQ(panic_text([&] { v.resize_for_overwrite(too_big); }), "capacity overflow");
    EXPECT_EQ(panic_text([&] { v.reserve(too_big); }), "capacity overflow");
    EXPECT_EQ(v.size(), 40u);
    EXPECT_EQ(v.capacity(), 5000u);
    EXPECT_TRUE(prefix(v, 40));

    v.clear();
    v.shrink_to_fit();
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.capacity(), 0u);
    v.append({});
    EXPECT_EQ(v.data(), nullptr);
    v.append(std::span<const std::byte>(bytes).first(3));
    EXPECT_TRUE(prefix(v, 3));
}

// ---- lists past ByteVec::MAP_MIN: mappings of their own, grown by remapping ----

namespace {

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Whether one mapping holds all of the list's room.
bool one_mapping_holds_room(const ByteVec& v) {
    const auto m = mapping_of(v.data());
    return m && m->begin <= addr(v.data()) && addr(v.data()) + v.capacity() <= m->end;
}

}  // namespace

// Reserved, advised and written as the block builder does (room lent, filled, committed) in
// steps of many sizes, the list grows several times past its reservation; a growth then faults
// in no page: the bytes are moved, not copied.
TEST(ByteVec, GrowsPastItsReservationKeepingEveryByteWithoutCopying) {
    const std::size_t steps[] = {1, 4093, 70000, std::size_t{1} << 20, (std::size_t{3} << 20) + 5};
    ByteVec v;
    v.reserve(ByteVec::MAP_MIN + 12345);
    v.advise_huge_pages();
    std::size_t growths = 0;
    long growth_faults = 0;
    for (std::size_t i = 0; v.size() < 4 * ByteVec::MAP_MIN; ++i) {
        const std::size_t n = steps[i % std::size(steps)];
        const std::size_t cap = v.capacity();
        const long before = minor_faults();
        const std::span<std::byte> room = v.spare(n);
        if (v.capacity() != cap) ++growths, growth_faults += minor_faults() - before;
        fill_noise(room, v.size());
        v.commit(n);
    }
    ASSERT_TRUE(holds_noise(v.span()));
    EXPECT_GE(growths, 2u);
    // A copy writes every page anew: the first growth alone faults in 16 pages even at 2 MiB.
    EXPECT_LT(growth_faults, 8) << "a growth copied the bytes";
    EXPECT_TRUE(one_mapping_holds_room(v));

    // The mapping passes to the list moved into, and from there to its end.
    const std::byte* p = v.data();
    ByteVec moved(std::move(v));
    EXPECT_EQ(moved.data(), p);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.capacity(), 0u);
    ByteVec other;
    other.append(std::span<const std::byte>(moved.data(), 100));
    other = std::move(moved);
    EXPECT_EQ(other.data(), p);
    EXPECT_TRUE(holds_noise(other.span()));
}

// Huge pages asked for once cover all the room the list grows into: the mapping a malloc block
// moves into, and every remapped size after it.
TEST(ByteVec, HugePageAdviceCoversTheRoomTheListGrowsInto) {
    {
        void* probe = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        const bool refused = madvise(probe, page_size(), MADV_HUGEPAGE) != 0 || !mapping_of(probe) ||
                             !mapping_of(probe)->has_flag("hg");
        munmap(probe, page_size());
        if (refused) GTEST_SKIP() << "this platform takes no huge-page advice";
    }
    for (std::size_t start : {std::size_t{1} << 20, ByteVec::MAP_MIN}) {
        SCOPED_TRACE(start);
        ByteVec v;
        v.reserve(start);
        v.advise_huge_pages();
        std::size_t len = 0;
        for (std::size_t want : {ByteVec::MAP_MIN + 1, 3 * ByteVec::MAP_MIN, 7 * ByteVec::MAP_MIN}) {
            v.resize_for_overwrite(want);
            fill_noise(v.span().subspan(len), len);
            len = want;
            ASSERT_TRUE(one_mapping_holds_room(v));
            EXPECT_TRUE(mapping_of(v.data())->has_flag("hg")) << "at " << want << " bytes";
        }
        EXPECT_TRUE(holds_noise(v.span()));
    }
}

// shrink_to_fit cuts a mapping back where it lies, to the page that holds the last byte, and
// the list goes on growing from there in its mapping, also while its room stays below MAP_MIN.
// Emptied, it gives the mapping back and starts over as a malloc block.
TEST(ByteVec, ShrinkCutsAMappingBackInPlace) {
    for (std::size_t more : {std::size_t{1} << 20, ByteVec::MAP_MIN}) {
        SCOPED_TRACE(more);
        ByteVec v;
        v.resize_for_overwrite(2 * ByteVec::MAP_MIN);
        fill_noise(v.span(), 0);
        const std::size_t len = (std::size_t{5} << 20) + 3;
        v.resize_for_overwrite(len);
        const std::byte* p = v.data();
        v.shrink_to_fit();
        EXPECT_EQ(v.data(), p);
        EXPECT_EQ(v.capacity(), (len + page_size() - 1) / page_size() * page_size());
        EXPECT_TRUE(holds_noise(v.span()));
        const auto m = mapping_of(v.data());
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->end, addr(v.data()) + v.capacity()) << "the room past the last page is still mapped";

        fill_noise(v.spare(more), len);
        v.commit(more);
        EXPECT_TRUE(holds_noise(v.span()));
        EXPECT_TRUE(one_mapping_holds_room(v));
        EXPECT_EQ(more < ByteVec::MAP_MIN, v.capacity() < ByteVec::MAP_MIN);

        const std::byte* last = v.data();
        v.clear();
        v.shrink_to_fit();
        EXPECT_EQ(v.data(), nullptr);
        EXPECT_EQ(v.capacity(), 0u);
        EXPECT_FALSE(mapping_of(last).has_value()) << "an emptied list kept its mapping";

        fill_noise(v.spare(100), 0);
        v.commit(100);
        EXPECT_LT(v.capacity(), page_size()) << "a small list took a mapping";
        fill_noise(v.spare(ByteVec::MAP_MIN), 100);
        v.commit(ByteVec::MAP_MIN);
        EXPECT_TRUE(holds_noise(v.span()));
        EXPECT_TRUE(one_mapping_holds_room(v));
    }
}

namespace {

// Bytes the C allocator has handed out and not taken back.  Under AddressSanitizer the C
// allocator is not the one in use (and its leak checker catches what this would).
std::optional<std::size_t> malloc_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return std::nullopt;
#else
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace

// The malloc block a list grows out of is freed once its bytes are in the mapping.
TEST(ByteVec, GrowingIntoAMappingFreesTheMallocBlock) {
    ByteVec v;
    const std::size_t len = ByteVec::MAP_MIN / 2;
    v.resize_for_overwrite(len);
    fill_noise(v.span(), 0);
    const auto before = malloc_in_use();
    v.resize_for_overwrite(ByteVec::MAP_MIN + 1);
    const auto after = malloc_in_use();
    EXPECT_GE(v.capacity(), ByteVec::MAP_MIN);
    fill_noise(v.span().subspan(len), len);
    EXPECT_TRUE(holds_noise(v.span()));
    EXPECT_TRUE(one_mapping_holds_room(v));
    if (before && after) { EXPECT_LE(*after + len, *before) << "the malloc block outlived the move"; }
}

// Room the platform cannot give is refused with an AllocFailure carrying the bytes asked of it
// (the mapping: whole pages), and the list is as it was, whether it was a malloc block (refused a
// new mapping) or a mapping (refused a larger one).
TEST(ByteVec, RefusedRoomLeavesTheListAsItWas) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t len : {std::size_t{1000}, 2 * ByteVec::MAP_MIN}) {
        SCOPED_TRACE(len);
        ByteVec v;
        v.resize_for_overwrite(len);
        fill_noise(v.span(), 0);
        const std::byte* p = v.data();
        const std::size_t cap = v.capacity();
        const std::size_t huge = static_cast<std::size_t>(PTRDIFF_MAX);
        const std::function<void()> asks[] = {
            [&] { v.reserve(huge); },
            [&] { v.resize_for_overwrite(huge); },
            [&] { (void)v.spare(huge - len); },
        };
        for (const auto& ask : asks) {
            try {
                ask();
                ADD_FAILURE() << "room for " << huge << " bytes was given";
            } catch (const AllocFailure& e) {
                EXPECT_GE(e.bytes(), huge);
                EXPECT_LT(e.bytes() - huge, page);
            }
        }
        EXPECT_EQ(v.data(), p);
        EXPECT_EQ(v.size(), len);
        EXPECT_EQ(v.capacity(), cap);
        EXPECT_TRUE(holds_noise(v.span()));
        fill_noise(v.spare(cap), len);  // still grows
        v.commit(cap);
        EXPECT_TRUE(holds_noise(v.span()));
    }
}

TEST(BufferPool, SmallAlignmentsShareTheDefaultClassAt128) {
    BufferPool pool;
    {
        std::vector<PoolBuf> bufs;
        for (uint16_t a : {1, 16, 64, 128}) {
            bufs.push_back(pool.get(40, al(a)));
            EXPECT_EQ(bufs.back().alignment(), al(128));
            EXPECT_EQ(addr(bufs.back().data()) % 128, 0u);
            EXPECT_EQ(bufs.back().size(), 40u);
        }
    }
    EXPECT_EQ(pool.kept(al(1)), 4u);
    EXPECT_EQ(pool.kept(al(128)), 4u);
    EXPECT_TRUE(pool.class_alignments().empty());
}

TEST(BufferPool, LargerAlignmentsGetSortedClassesOfTheirOwn) {
    BufferPool pool;
    for (uint16_t a : {1024, 256, 512, 256, 32768}) {
        PoolBuf b = pool.get(10, al(a));
        EXPECT_EQ(b.alignment(), al(a));
        EXPECT_EQ(addr(b.data()) % a, 0u);
    }
    EXPECT_EQ(pool.class_alignments(), (std::vector<uint16_t>{256, 512, 1024, 32768}));
    EXPECT_EQ(pool.kept(al(256)), 1u);  // the second 256 request reused the first buffer
    EXPECT_EQ(pool.kept(al(128)), 0u);
    EXPECT_EQ(pool.kept(al(2048)), 0u);
    EXPECT_EQ(pool.class_alignments().size(), 4u);  // asking did not make a class
}

TEST(BufferPool, ZeroLengthAllocatesNothing) {
    BufferPool pool;
    for (uint16_t a : {8, 4096}) {
        SCOPED_TRACE(a);
        const uint16_t cls = std::max<uint16_t>(a, 128);
        {
            PoolBuf z = pool.get(0, al(a));
            EXPECT_EQ(z.size(), 0u);
            EXPECT_EQ(addr(z.data()), cls);
            EXPECT_TRUE(z.span().empty());
        }
        EXPECT_EQ(pool.kept(al(a)), 1u);  // the empty buffer is kept like any other
        {
            PoolBuf z = pool.get(0, al(a));  // the kept empty buffer comes back
            EXPECT_EQ(addr(z.data()), cls);
        }
        {
            PoolBuf b = pool.get(64, al(a));  // discards the empty one, frees nothing
            EXPECT_EQ(b.size(), 64u);
            EXPECT_EQ(pool.kept(al(a)), 0u);
        }
        PoolBuf z = pool.get(0, al(a));  // a non-empty top is lent whatever its capacity
        EXPECT_EQ(z.size(), 64u);
    }
}

TEST(BufferPool, LendsOnlyTheTopAndOnlyWhenItFits) {
    BufferPool pool;
    std::byte *big_ptr, *small_ptr;
    {
        PoolBuf big = pool.get(4096, al(16));
        PoolBuf small = pool.get(100, al(16));
        big_ptr = big.data();
        small_ptr = small.data();
        // released small first, then big: big is on top
    }
    {
        PoolBuf b = pool.get(10, al(16));
        EXPECT_EQ(b.data(), big_ptr);
        EXPECT_EQ(b.size(), 4096u);  // lent whole
    }
    // Stack is now [small, big]; swap so small is on top.
    {
        PoolBuf big = pool.get(4096, al(16));
        PoolBuf small = pool.get(100, al(16));
        ASSERT_EQ(big.data(), big_ptr);
        ASSERT_EQ(small.data(), small_ptr);
        PoolBuf keep_order = std::move(small);
        big = PoolBuf();  // big released first
    }
    EXPECT_EQ(pool.kept(al(16)), 2u);
    {
        // The small top is too short: a new buffer of exactly 200 bytes, the top is freed and the
        // big buffer underneath is not looked at.
        PoolBuf b = pool.get(200, al(16));
        EXPECT_EQ(b.size(), 200u);
        EXPECT_NE(b.data(), big_ptr);
        EXPECT_EQ(pool.kept(al(16)), 1u);
        std::memset(b.data(), 0, b.size());
    }
    {
        PoolBuf b = pool.get(150, al(16));
        EXPECT_EQ(b.size(), 200u);
    }
}

TEST(BufferPool, LastReleasedIsLentFirst) {
    BufferPool pool;
    PoolBuf a = pool.get(64, al(1024));
    PoolBuf b = pool.get(64, al(1024));
    std::byte* pa = a.data();
    std::byte* pb = b.data();
    a = PoolBuf();
    b = PoolBuf();
    PoolBuf first = pool.get(64, al(1024));
    PoolBuf second = pool.get(64, al(1024));
    EXPECT_EQ(first.data(), pb);
    EXPECT_EQ(second.data(), pa);
}

TEST(BufferPool, UnrepresentableLengthStopsAndLeavesThePoolAsItWas) {
    BufferPool pool;
    { PoolBuf keep = pool.get(100, al(1)); }
    { PoolBuf keep = pool.get(100, al(256)); }
    const std::pair<uint16_t, std::size_t> cases[] = {
        {1, TWO_63 - 128 + 1}, {128, SIZE_MAX}, {256, TWO_63 - 256 + 1}, {32768, TWO_63 - 32768 + 1}};
    for (auto [a, len] : cases) {
        SCOPED_TRACE(fmt::format("align {} len {}", a, len));
        EXPECT_EQ(panic_text([&] { pool.get(len, al(a)); }), "capacity overflow");
    }
    EXPECT_EQ(pool.kept(al(1)), 1u);
    EXPECT_EQ(pool.kept(al(256)), 1u);
#if VEK_COUNT_LOANS
    EXPECT_EQ(pool.loans(), 0u);
#endif
}

// A buffer the platform refuses is an AllocFailure for a scratch buffer of the length asked; the
// pool keeps what it had and lends again.
TEST(BufferPool, RefusedBufferSaysWhatForAndLeavesThePoolAsItWas) {
    if (!CAN_REFUSE_NEW) GTEST_SKIP() << "operator new is the sanitizer's";
    BufferPool pool;
    { PoolBuf keep = pool.get(100, al(1)); }
    { PoolBuf keep = pool.get(100, al(4096)); }
    for (uint16_t a : {uint16_t{64}, uint16_t{4096}}) {
        SCOPED_TRACE(a);
        try {
            const PoolBuf got = [&] {
                RefuseNew refuse;
                return pool.get(5000, al(a));
            }();
            ADD_FAILURE() << "the buffer was lent";
        } catch (const AllocFailure& e) {
            EXPECT_EQ(e.bytes(), 5000u);
            EXPECT_STREQ(e.what_for(), "a scratch buffer");
        }
        EXPECT_EQ(pool.kept(al(a)), 1u);
        EXPECT_GE(pool.get(5000, al(a)).size(), 5000u);
    }
}

// A buffer that comes back when its class cannot grow to keep it (as while an allocation failure
// unwinds) is freed instead; nothing stops, and the pool lends as before.
TEST(BufferPool, ABufferComingBackWithoutRoomToKeepItIsFreed) {
    if (!CAN_REFUSE_NEW) GTEST_SKIP() << "operator new is the sanitizer's";
    BufferPool pool;
    PoolBuf a = pool.get(64, al(1));
    PoolBuf b = pool.get(64, al(1));
    {
        RefuseNew refuse;
        a = PoolBuf();  // the class's list has no room yet
    }
    EXPECT_EQ(pool.kept(al(1)), 0u);
#if VEK_COUNT_LOANS
    EXPECT_EQ(pool.loans(), 1u);
#endif
    b = PoolBuf();
    EXPECT_EQ(pool.kept(al(1)), 1u);
    EXPECT_GE(pool.get(64, al(1)).size(), 64u);
}

// Random workloads: every buffer is big enough (its whole capacity is written, so ASan sees a
// short one), aligned, and a class never keeps more buffers than were on loan at once.
TEST(BufferPool, RandomWorkloadKeepsTheInvariants) {
    std::mt19937_64 rng(42);
    BufferPool pool;
    const uint16_t aligns[] = {1, 128, 512, 4096};
    std::size_t peak[4] = {}, live[4] = {};
    std::vector<std::pair<int, PoolBuf>> out;
    for (int round = 0; round < 2000; ++round) {
        if (out.empty() || rng() % 3 != 0) {
            int k = static_cast<int>(rng() % 4);
            std::size_t len = rng() % 5 == 0 ? 0 : rng() % 3000;
            PoolBuf b = pool.get(len, al(aligns[k]));
            ASSERT_GE(b.size(), len);
            ASSERT_EQ(addr(b.data()) % std::max<uint16_t>(aligns[k], 128), 0u);
            std::memset(b.data(), round & 0xFF, b.size());
            // The default class serves 1 and 128 alike.
            int cls = k <= 1 ? 0 : k;
            peak[cls] = std::max(peak[cls], ++live[cls]);
            out.emplace_back(cls, std::move(b));
        } else {
            std::size_t i = rng() % out.size();
            --live[out[i].first];
            std::swap(out[i], out.back());
            out.pop_back();
        }
        for (int k : {0, 2, 3}) ASSERT_LE(pool.kept(al(aligns[k])) + live[k], peak[k]);
    }
}

TEST(PoolBuf, MovesHandOverTheLoan) {
    BufferPool pool;
    PoolBuf a = pool.get(32, al(8));
    std::byte* p = a.data();
    PoolBuf b = std::move(a);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(a.size(), 0u);
    a = PoolBuf();  // releasing a moved-from buffer gives nothing back
    EXPECT_EQ(pool.kept(al(8)), 0u);
    PoolBuf c = pool.get(16, al(8));
    b = std::move(c);  // the overwritten loan goes back
    EXPECT_EQ(pool.kept(al(8)), 1u);
    const PoolBuf& cb = b;
    EXPECT_EQ(cb.span().size(), 16u);
    EXPECT_EQ(cb.span().data(), cb.data());
}

TEST(BufferPool, MovingThePoolKeepsLoansValid) {
    BufferPool pool;
    PoolBuf b = pool.get(64, al(2048));
    BufferPool moved = std::move(pool);
    b = PoolBuf();
    EXPECT_EQ(moved.kept(al(2048)), 1u);
    EXPECT_EQ(pool.kept(al(2048)), 0u);
    PoolBuf again = pool.get(8, al(1));  // a moved-from pool starts afresh
    EXPECT_EQ(again.size(), 8u);
}

#if VEK_COUNT_LOANS
TEST(LoanCounting, CountsEveryLoanUntilItReturns) {
    const std::size_t base = util::pool_loans_outstanding();
    BufferPool p1, p2;
    {
        PoolBuf a = p1.get(10, al(1));
        PoolBuf b = p1.get(0, al(512));
        PoolBuf c = p2.get(10, al(1));
        EXPECT_EQ(p1.loans(), 2u);
        EXPECT_EQ(p2.loans(), 1u);
        EXPECT_EQ(util::pool_loans_outstanding(), base + 3);
        PoolBuf moved = std::move(a);
        PoolBuf empty;
        EXPECT_EQ(p1.loans(), 2u);
        b = std::move(moved);
        EXPECT_EQ(p1.loans(), 1u);
        EXPECT_EQ(util::pool_loans_outstanding(), base + 2);
    }
    EXPECT_EQ(p1.loans(), 0u);
    EXPECT_EQ(p2.loans(), 0u);
    EXPECT_EQ(util::pool_loans_outstanding(), base);
    // A refused request lends nothing.
    EXPECT_EQ(panic_text([&] { p1.get(SIZE_MAX, al(1)); }), "capacity overflow");
    EXPECT_EQ(util::pool_loans_outstanding(), base);
}

TEST(LoanCountingDeathTest, PoolDyingWithLoansAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* pool = new BufferPool;
            PoolBuf b = pool->get(10, al(1));
            delete pool;
        },
        "BufferPool destroyed while 1 buffer\\(s\\) are on loan");
    EXPECT_DEATH(
        {
            BufferPool pool;
            PoolBuf b = pool.get(10, al(1));
            pool = BufferPool();
        },
        "BufferPool destroyed while 1 buffer\\(s\\) are on loan");
}
#endif
