// Exceptions at the boundary, the release pool, detaching from the interpreter and one-time
// initialisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <span>
#include <stdexcept>
#include <thread>

#include "archive/common.hpp"
#include "archive/stream.hpp"
#include "array_class.hpp"
#include "codec/zstd_contexts.hpp"
#include "embed.hpp"
#include "storage/block.hpp"
#include "util/byte_vec.hpp"
#include "util/errors.hpp"
#include "util/gil.hpp"
#include "util/numpy.hpp"
#include "util/once.hpp"
#include "util/release_pool.hpp"
#include "util/types.hpp"

using namespace vek;
using namespace vek::py;
using namespace vek::py::testing;

// While set, malloc and realloc refuse every request of this thread, as a platform out of memory
// does; operator new and zstd allocate through them.  While t_hold_alloc is set, this thread's
// next malloc waits until g_alloc_go is set, so a test can stop a thread inside a lock.
// AddressSanitizer owns these symbols, so its builds refuse and hold nothing.
namespace {
thread_local bool t_refuse_alloc = false;
thread_local bool t_hold_alloc = false;
std::atomic<bool> g_alloc_held{false}, g_alloc_go{false};
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CAN_REFUSE_ALLOC = false;
#else
constexpr bool CAN_REFUSE_ALLOC = true;
#endif
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t n) noexcept {
    if (t_hold_alloc) {
        t_hold_alloc = false;
        g_alloc_held.store(true);
        while (!g_alloc_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!t_refuse_alloc) return __libc_malloc(n);
    errno = ENOMEM;
    return nullptr;
}
extern "C" void* realloc(void* p, std::size_t n) noexcept {
    if (!t_refuse_alloc) return __libc_realloc(p, n);
    errno = ENOMEM;
    return nullptr;
}
#endif

namespace {

// Runs f with this thread's allocations refused; the exception it ends with is made in the C++
// runtime's emergency pool.
template <class F>
void refusing(F&& f) {
    struct Refusal {
        Refusal() { t_refuse_alloc = true; }
        ~Refusal() { t_refuse_alloc = false; }
    } refusal;
    std::forward<F>(f)();
}

TEST(Boundary, CppFailuresBecomePythonExceptions) {
    struct Case {
        const char* name;
        std::function<PyObject*()> body;
        const char* type;
        const char* message;
    };
    const Case cases[] = {
        {"panic", [] () -> PyObject* { panic("attempt to divide by zero"); }, "Panic", "attempt to divide by zero"},
        {"assertion", [] () -> PyObject* { VEK_ASSERT(1 + 1 == 3); return nullptr; }, "Panic",
         "assertion failed: 1 + 1 == 3"},
        {"std exception", [] () -> PyObject* { throw std::runtime_error("broken"); }, "Panic", "broken"},
        {"allocation", [] () -> PyObject* { throw std::bad_alloc(); }, "MemoryError", "Unable to allocate memory"},
        {"sized allocation", [] () -> PyObject* { alloc_failure(std::size_t{3} << 30); }, "MemoryError",
         "Unable to allocate 3.00 GiB"},
        {"sized allocation for something", [] () -> PyObject* { alloc_failure(1536, "the block locations"); },
         "MemoryError", "Unable to allocate 1.50 KiB for the block locations"},
        {"allocation of an untold size",
         [] () -> PyObject* { alloc_failure(AllocFailure::SIZE_UNKNOWN, "a zstd compression context"); },
         "MemoryError", "Unable to allocate memory for a zstd compression context"},
        {"core error", [] () -> PyObject* {
             raise_error(Error(ErrorKind::InvalidIndex, "Index range 2..9 out of bounds"));
             return nullptr;
         }, "RuntimeError", "Index range 2..9 out of bounds"},
        {"formatted", [] () -> PyObject* {
             raise(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}", -6, 0, 5u);
             return nullptr;
         }, "IndexError", "index -6 is out of bounds for dim 0 with size 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guard(c.body), nullptr);
        PendingError e = take_error();
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(guard([]() -> int { panic("x"); }), -1);
    EXPECT_EQ(take_error().type, "Panic");
    EXPECT_EQ(guard([]() -> Py_ssize_t { return 7; }), 7);
}

// A failing call, what it was doing when it failed, and the MemoryError message that results.
struct MemoryCase {
    const char* name;
    std::function<void()> fail;
    std::function<std::string()> describe;
    std::string message;
};

void expect_memory_errors(std::span<const MemoryCase> cases) {
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            ADD_FAILURE() << "nothing was refused";
            continue;
        } catch (const std::bad_alloc& e) {
            raise_no_memory_while(e, c.describe);
        }
        PendingError e = take_error();
        EXPECT_EQ(e.type, "MemoryError");
        EXPECT_EQ(e.message, c.message);
    }
}

// What a call was doing follows what the allocation was for; a plain std::bad_alloc has neither
// size nor purpose, and a description that fails to be made is left out.
TEST(Boundary, MemoryErrorsNameTheCall) {
    const MemoryCase cases[] = {
        {"sized, for something", [] { alloc_failure(std::size_t{1} << 20, "the compressed blocks"); },
         [] { return std::string("compacting an array with shape (3,) and data type int8"); },
         "Unable to allocate 1.00 MiB for the compressed blocks while compacting an array with shape (3,) and data "
         "type int8"},
        {"sized", [] { alloc_failure(1000); }, [] { return std::string("reading an archive from 'a.vek'"); },
         "Unable to allocate 1000 bytes while reading an archive from 'a.vek'"},
        {"plain", [] { throw std::bad_alloc(); }, [] { return std::string("reading an archive from 'a.vek'"); },
         "Unable to allocate memory while reading an archive from 'a.vek'"},
        {"undescribed", [] { alloc_failure(2048, "a scratch buffer"); },
         []() -> std::string { throw std::bad_alloc(); }, "Unable to allocate 2.00 KiB for a scratch buffer"},
    };
    expect_memory_errors(cases);
}

// Allocations refused where they happen are named by the bytes asked for (a table: its entries'
// bytes, not their count; a list: its new room, not the old), or by no size where zstd does not
// tell one; an array is named as NumPy names it.
TEST(Boundary, RefusedAllocationsAreNamedByTheBytesAsked) {
    if (!CAN_REFUSE_ALLOC) GTEST_SKIP() << "malloc is the sanitizer's and cannot be made to refuse";
    exec("import vek\nfrom numpy._core._exceptions import _ArrayMemoryError");
    // NumPy's own words for an array of that shape and data type.
    const auto numpy_phrase = [](const char* array) {
        PyRef text = eval(fmt::format("str(_ArrayMemoryError(({0}).shape, ({0}).dtype)).split(' for ', 1)[1]", array));
        const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        return std::string(t != nullptr ? t : "?");
    };
    const auto compacting = [](const char* array) {
        return [made = eval(fmt::format("vek.asarray({})", array))] { return "compacting " + array_phrase(made.get()); };
    };
    const auto megabyte_of_blocks = [] { alloc_failure(std::size_t{1} << 20, "the compressed blocks"); };
    const std::string blocks_while = "Unable to allocate 1.00 MiB for the compressed blocks while compacting ";
    // An archive's magic, then room for 1000 table entries.
    std::vector<uint8_t> file(archive::MAGIC.begin(), archive::MAGIC.end());
    file.resize(file.size() + 1000 * sizeof(BlockLocation2));

    const auto none = [] { return std::string(); };
    const MemoryCase cases[] = {
        {"an empty byte list growing below the mapping size",
         [] {
             static_assert((std::size_t{3} << 20) < ByteVec::MAP_MIN, "a malloc block, grown by realloc");
             ByteVec v;
             refusing([&] { v.resize_for_overwrite(std::size_t{3} << 20); });
         },
         none, "Unable to allocate 3.00 MiB"},
        {"zeroed block locations", [] { refusing([] { (void)zeroed_block_locations(1000); }); }, none,
         "Unable to allocate 23.4 KiB for the block locations"},
        {"block locations read from an archive",
         [&] {
             archive::MemoryReader source{std::span<const uint8_t>(file)};
             archive::BufReader buf(source);
             auto reader = archive::ArchiveReader::open(buf, file.size(), file.size());
             ASSERT_TRUE(reader.has_value()) << reader.error().message();
             std::vector<BlockLocation2> locations;
             refusing([&] { (void)reader->read_into(locations, 1000 * sizeof(BlockLocation2)); });
         },
         none, "Unable to allocate 23.4 KiB"},
        {"a zstd compression context",
         [] {
             // The thread's cache lends what it holds before zstd makes one.
             std::vector<zstd_contexts::CCtxLease> held;
             while (zstd_contexts::cached_cctx_count() != 0) held.push_back(zstd_contexts::borrow_cctx());
             refusing([] { (void)zstd_contexts::borrow_cctx(); });
         },
         none, "Unable to allocate memory for a zstd compression context"},
        {"a zstd decompression context",
         [] {
             std::vector<zstd_contexts::DCtxLease> held;
             while (zstd_contexts::cached_dctx_count() != 0) held.push_back(zstd_contexts::borrow_dctx());
             refusing([] { (void)zstd_contexts::borrow_dctx(); });
         },
         none, "Unable to allocate memory for a zstd decompression context"},
        {"a 0-d array", megabyte_of_blocks, compacting("np.zeros((), np.float64)"),
         blocks_while + numpy_phrase("np.zeros((), np.float64)")},
        {"a 1-d array", megabyte_of_blocks, compacting("np.zeros(3, np.int8)"),
         blocks_while + numpy_phrase("np.zeros(3, np.int8)")},
        {"a 2-d array", megabyte_of_blocks, compacting("np.zeros((2, 3), np.uint16)"),
         blocks_while + numpy_phrase("np.zeros((2, 3), np.uint16)")},
    };
    expect_memory_errors(cases);
}

// Sizes read as NumPy writes them in its own MemoryError.
TEST(Boundary, MemorySizesAreWrittenAsNumPyWritesThem) {
    const uint64_t sizes[] = {0,
                              1,
                              1023,
                              1024,
                              1536,
                              uint64_t{1000} << 10,
                              (uint64_t{1} << 20) - 1,       // rounds to 1024 KiB: the next unit
                              (uint64_t{1} << 20) - 600,     // just below: still KiB
                              uint64_t{1} << 30,
                              1'095'216'660'480,             // 1020 GiB: all the digits
                              uint64_t{8} << 40,
                              999'999,
                              1'023'487,                     // just below 999.5 KiB: three digits
                              1'023'488,                     // 999.5 KiB: the tie rounds to 1000
                              1'023'999,                     // 999.999 KiB
                              1'048'051'712,                 // 999.5 MiB
                              uint64_t{3999} << 48,          // 999.75 PiB
                              uint64_t{1} << 62,
                              UINT64_MAX};
    exec("from numpy._core._exceptions import _ArrayMemoryError");
    for (uint64_t n : sizes) {
        SCOPED_TRACE(n);
        PyRef want = eval(fmt::format("_ArrayMemoryError._size_to_string({})", n));
        EXPECT_EQ(fmt::format("'{}'", size_text(n)), repr(want.get()));
    }
}

TEST(Boundary, PanicIsABaseExceptionOutsideException) {
    PyObject* type = panic_type();
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type, panic_type());
    EXPECT_TRUE(PyObject_IsSubclass(type, PyExc_BaseException));
    EXPECT_FALSE(PyObject_IsSubclass(type, PyExc_Exception));
    bind("Panic", type);
    EXPECT_EQ(repr(eval("(Panic.__module__, Panic.__qualname__, str(Panic('m')))").get()), "('vek', 'Panic', 'm')");
}

TEST(Boundary, NotesAndTypeNames) {
    add_note("nothing pending");  // no exception: nothing happens
    EXPECT_FALSE(PyErr_Occurred());
    raise(PyExc_ValueError, "v");
    add_note("first");
    add_note("second");
    PendingError e = take_error();
    EXPECT_EQ(e.notes, (std::vector<std::string>{"first", "second"}));

    exec("class Outer:\n    class Inner: pass\n");
    PyRef inner = eval("Outer.Inner()");
    EXPECT_EQ(type_name(inner.get()), "Inner");
    EXPECT_EQ(type_qualname(inner.get()), "Outer.Inner");
}

TEST(Boundary, CoreResultsConvert) {
    auto ok = or_raise(Result<int>(5));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    auto bad = or_raise(Result<int>(make_error(ErrorKind::Io, "IO error: gone")));
    ASSERT_FALSE(bad);
    PendingError e = take_error();
    EXPECT_EQ(e.type, "RuntimeError");
    EXPECT_EQ(e.message, "IO error: gone");
    EXPECT_TRUE(or_raise(Status()));
}

// A fresh object and its reference count as the tests see it.
PyRef fresh_object() { return eval("object()"); }

TEST(ReleasePool, ThreadsWithoutTheLockQueueTheirReleases) {
    PyRef obj = fresh_object();
    const Py_ssize_t base = Py_REFCNT(obj.get());

    Py_INCREF(obj.get());
    release_anywhere(obj.get());  // this thread holds the lock: released at once
    EXPECT_EQ(Py_REFCNT(obj.get()), base);

    Py_INCREF(obj.get());
    Py_INCREF(obj.get());
    std::shared_ptr<void> alive = keep_alive(obj.get());
    EXPECT_EQ(Py_REFCNT(obj.get()), base + 3);
    std::thread([&] {
        release_anywhere(obj.get());
        release_anywhere(obj.get());
        alive.reset();
        release_anywhere(nullptr);
    }).join();
    EXPECT_EQ(Py_REFCNT(obj.get()), base + 3);  // nothing touched without the lock

    drain_pending_releases();
    EXPECT_EQ(Py_REFCNT(obj.get()), base);
    drain_pending_releases();
    EXPECT_EQ(Py_REFCNT(obj.get()), base);
}

TEST(ReleasePool, EntryPointsDrainTheQueue) {
    PyRef obj = fresh_object();
    const Py_ssize_t base = Py_REFCNT(obj.get());
    Py_INCREF(obj.get());
    std::thread([&] { release_anywhere(obj.get()); }).join();
    EXPECT_EQ(Py_REFCNT(obj.get()), base + 1);
    guard([]() -> int { return 0; });
    EXPECT_EQ(Py_REFCNT(obj.get()), base);
}

TEST(ReleasePool, DetachedThreadsQueueToo) {
    PyRef obj = fresh_object();
    const Py_ssize_t base = Py_REFCNT(obj.get());
    Py_INCREF(obj.get());
    without_gil([&] { release_anywhere(obj.get()); });
    EXPECT_EQ(Py_REFCNT(obj.get()), base + 1);
    drain_pending_releases();
    EXPECT_EQ(Py_REFCNT(obj.get()), base);
}

// A child forked through the handler the module registers queues a release made without the
// interpreter lock and applies it, whether the queue was free at the fork or held by a thread that
// did not come along (whose queued release the child then never applies).  0, or why not.
std::string release_in_a_forked_child(bool queue_held) {
    exec("import vek");
    PyRef obj = fresh_object();
    // An empty queue with no storage: the next queued release allocates.
    Py_INCREF(obj.get());
    without_gil([&] { release_anywhere(obj.get()); });
    drain_pending_releases();
    std::thread holder;
    if (queue_held) {
        Py_INCREF(obj.get());
        g_alloc_held.store(false);
        g_alloc_go.store(false);
        holder = std::thread([&] {
            t_hold_alloc = true;
            release_anywhere(obj.get());  // stops in the queue's growth, holding its lock
        });
        while (!g_alloc_held.load()) std::this_thread::yield();
    }
    const Py_ssize_t base = Py_REFCNT(obj.get());
    const pid_t pid = ::fork();
    if (pid == 0) {
        Py_INCREF(obj.get());
        without_gil([&] { release_anywhere(obj.get()); });
        const bool queued = Py_REFCNT(obj.get()) == base + 1;
        drain_pending_releases();
        ::_exit(queued && Py_REFCNT(obj.get()) == base ? 0 : 1);
    }
    const int status = wait_child(pid, std::chrono::seconds(10));
    if (queue_held) {
        g_alloc_go.store(true);
        holder.join();
        drain_pending_releases();
    }
    if (status == -1) return "the child hung";
    if (status != 0) return "the child's release was not queued and applied";
    return Py_REFCNT(obj.get()) == base - (queue_held ? 1 : 0) ? "0" : "the parent's count changed";
}

TEST(ReleasePool, AForkedChildReleasesWithTheQueueFreeAtTheFork) {
    EXPECT_EQ(release_in_a_forked_child(false), "0");
}

TEST(ReleasePool, AForkedChildReleasesWithTheQueueHeldAtTheFork) {
    if (!CAN_REFUSE_ALLOC) GTEST_SKIP() << "malloc is the sanitizer's and cannot be made to wait";
    EXPECT_EQ(release_in_a_forked_child(true), "0");
}

TEST(ReleaseGil, OtherThreadsRunPythonMeanwhile) {
    exec("ran = []");
    without_gil([] {
        EXPECT_FALSE(PyGILState_Check());
        // Would deadlock if the lock were still held.
        std::thread([] {
            PyGILState_STATE s = PyGILState_Ensure();
            PyRef ran = PyRef::steal(PyObject_CallMethod(eval("ran").get(), "append", "i", 1));
            EXPECT_TRUE(ran);
            PyGILState_Release(s);
        }).join();
    });
    EXPECT_TRUE(PyGILState_Check());
    EXPECT_EQ(repr(eval("ran").get()), "[1]");

    // A failure inside the detached scope re-attaches before it reaches the boundary.
    EXPECT_EQ(guard([]() -> PyObject* { return without_gil([]() -> PyObject* { panic("detached"); }); }), nullptr);
    EXPECT_TRUE(PyGILState_Check());
    EXPECT_EQ(take_error().message, "detached");
}

TEST(OnceCell, FailedBuildsLeaveTheCellEmpty) {
    static OnceCell<int> cell;
    int calls = 0;
    auto failing = [&]() -> PyResult<int> {
        ++calls;
        return raise(PyExc_ValueError, "not yet");
    };
    EXPECT_FALSE(cell.get_or_init(failing));
    EXPECT_EQ(take_error().message, "not yet");
    EXPECT_EQ(cell.get(), nullptr);
    auto r = cell.get_or_init([&]() -> PyResult<int> { ++calls; return 42; });
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 42);
    EXPECT_EQ(*cell.get_or_init(failing), *r);
    EXPECT_EQ(calls, 2);
}

TEST(OnceCell, ReentryStopsInsteadOfDeadlocking) {
    static OnceCell<int> cell;
    auto outer = cell.get_or_init([&]() -> PyResult<int> {
        EXPECT_THROW((void)cell.get_or_init([]() -> PyResult<int> { return 1; }), Panic);
        return 2;
    });
    ASSERT_TRUE(outer);
    EXPECT_EQ(**outer, 2);
}

TEST(OnceCell, AThreadFindingTheBuildUnderwayWaitsDetached) {
    static OnceCell<int> cell;
    std::atomic<int> builds{0};
    std::atomic<bool> other_started{false};
    std::atomic<const int*> seen{nullptr};
    std::thread other;
    auto r = cell.get_or_init([&]() -> PyResult<int> {
        ++builds;
        other = std::thread([&] {
            PyGILState_STATE s = PyGILState_Ensure();
            other_started = true;
            auto v = cell.get_or_init([&]() -> PyResult<int> { ++builds; return 2; });
            seen = v ? *v : nullptr;
            PyGILState_Release(s);
        });
        // Let the other thread take the lock and block on the cell; the builder keeps going.
        without_gil([&] {
            while (!other_started) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        return 1;
    });
    without_gil([&] { other.join(); });
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 1);
    EXPECT_EQ(seen.load(), *r);
    EXPECT_EQ(builds, 1);
}

TEST(NumpyApi, ImportsOnFirstUse) {
    ASSERT_TRUE(ensure_numpy());
    ASSERT_TRUE(ensure_numpy());
    npy_intp dims[] = {2, 3};
    PyRef a = PyRef::steal(PyArray_ZEROS(2, dims, NPY_FLOAT32, 0));
    ASSERT_TRUE(a);
    bind("zeros", a.get());
    EXPECT_EQ(repr(eval("(zeros.shape, str(zeros.dtype))").get()), "((2, 3), 'float32')");
}

TEST(FrozenType, ClassAttributesCannotBeSet) {
    static PyType_Slot slots[] = {{0, nullptr}};
    static PyType_Spec spec = {"vek.Probe", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               slots};
    auto type = new_frozen_type(spec);
    ASSERT_TRUE(type);
    bind("Probe", type->get());
    exec(
        "try:\n    Probe.x = 1\n    outcome = 'set'\nexcept TypeError:\n    outcome = 'refused'\n"
        "try:\n    Probe()\n    made = 'made'\nexcept TypeError:\n    made = 'refused'\n"
        "try:\n    class Sub(Probe): pass\n    sub = 'made'\nexcept TypeError:\n    sub = 'refused'\n");
    EXPECT_EQ(repr(eval("(outcome, made, sub)").get()), "('refused', 'refused', 'refused')");
}

}  // namespace
