// Work taken back by interpreter exit: effects made through apply() stop at the revocation, and
// exit undoes what was made, once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "embed.hpp"
#include "util/exit_revoke.hpp"
#include "util/gil.hpp"

extern "C" PyObject* PyInit_vek(void);

using namespace vek::py;
using namespace vek::py::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Effects are numbers appended to a list; undoing records how many there were.
class Work final : public Revocable {
public:
    Work() { enlist(); }
    ~Work() { withdraw(); }

    bool add(int v) {
        return apply([&] { effects.push_back(v); });
    }

    std::vector<int> effects;
    int undone = 0;
    std::size_t effects_when_undone = 0;
    int forgotten = 0;
    std::atomic<bool>* on_undo = nullptr;  // set when undone

private:
    void undo_at_exit() noexcept override {
        ++undone;
        effects_when_undone = effects.size();
        if (on_undo) on_undo->store(true);
    }
    void forget_in_forked_child() noexcept override { ++forgotten; }
};

// Exit is final for the process: let the next test enlist unrevoked again.
struct Rearm {
    ~Rearm() { rearm_revocation(); }
};

TEST(ExitRevoke, RevokedWorkIsUndoneOnceAndMakesNoFurtherEffect) {
    Rearm rearm;
    Work running, finished;
    auto withdrawn = std::make_unique<Work>();
    EXPECT_TRUE(running.add(1));
    EXPECT_TRUE(running.add(2));
    EXPECT_TRUE(withdrawn->add(1));
    withdrawn.reset();

    revoke_at_exit(Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(running.undone, 1);
    EXPECT_EQ(running.effects_when_undone, 2u);
    EXPECT_FALSE(running.add(3));
    EXPECT_EQ(running.effects, (std::vector<int>{1, 2}));

    // Work begun after exit revoked everything makes no effect at all, so has nothing to undo.
    Work late;
    EXPECT_FALSE(late.add(1));
    EXPECT_TRUE(late.effects.empty());

    revoke_at_exit(Clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(running.undone, 1);
    EXPECT_EQ(late.undone, 0);
}

TEST(ExitRevoke, NoEffectLandsAfterTheRevocationReturns) {
    Rearm rearm;
    Work work;
    std::atomic<bool> started{false};
    std::thread writer([&] {
        for (int i = 0; work.add(i); ++i) started.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    revoke_at_exit(Clock::now() + std::chrono::seconds(1));
    writer.join();
    EXPECT_EQ(work.undone, 1);
    EXPECT_EQ(work.effects.size(), work.effects_when_undone);
}

TEST(ExitRevoke, AnEffectThatOutlastsTheDeadlineIsLeftAlone) {
    Rearm rearm;
    Work stuck, idle;
    std::atomic<bool> holding{false};
    std::thread hangs([&] {
        stuck.apply([&] {
            holding.store(true);
            // A system call that hangs.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        });
    });
    while (!holding.load()) std::this_thread::yield();
    const auto begun = Clock::now();
    revoke_at_exit(begun + std::chrono::milliseconds(50));
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(800));
    hangs.join();
    EXPECT_EQ(stuck.undone, 0);
    EXPECT_EQ(idle.undone, 1);
}

// Exit's own step: an effect in progress when the wait for calls ends (a slow write of a block)
// is waited for, then taken back with the rest of its work.
TEST(ExitRevoke, ExitWaitsForAnEffectInProgressAndThenTakesItBack) {
    Rearm rearm;
    Work slow;
    std::atomic<bool> holding{false};
    std::thread writer([&] {
        slow.apply([&] {
            holding.store(true);
            std::this_thread::sleep_for(300ms);
            slow.effects.push_back(1);
        });
    });
    while (!holding.load()) std::this_thread::yield();
    wait_for_detached();
    writer.join();
    EXPECT_EQ(slow.undone, 1);
    EXPECT_EQ(slow.effects_when_undone, 1u);
    EXPECT_FALSE(slow.add(2));
}

// Every work in progress at a fork is the parent's, the forking thread's own included (a signal
// handler that forks inside a write): the child's exit neither waits for it (another thread's lock
// stays held for good) nor undoes it, and refuses its effects.  Work the child starts is its own,
// until the child forks in turn (a fork-started pool worker that forks): then it is the child's.
TEST(ExitRevoke, AForkedChildForgetsEveryWorkInProgressAtTheFork) {
    Rearm rearm;
    Work own;
    ASSERT_TRUE(own.add(1));
    std::unique_ptr<Work> others;
    std::atomic<bool> holding{false}, done{false};
    std::thread busy([&] {
        others = std::make_unique<Work>();
        others->apply([&] {
            holding.store(true);
            while (!done.load()) std::this_thread::sleep_for(1ms);
        });
    });
    while (!holding.load()) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) {
        forget_parents_work_after_fork();
        Work mine;
        const bool refused = !own.add(2) && own.left_to_parent() && mine.add(1) && !mine.left_to_parent();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            forget_parents_work_after_fork();
            const bool left = !mine.add(2) && mine.left_to_parent() && own.left_to_parent() && mine.forgotten == 1;
            revoke_at_exit(Clock::now() + 2s);
            ::_exit(left && mine.undone == 0 ? 0 : 1);
        }
        const bool grandchild_left_it = wait_child(grandchild, 5s) == 0;
        const auto begun = Clock::now();
        revoke_at_exit(begun + 2s);
        const bool ok = refused && grandchild_left_it && own.undone == 0 && others->undone == 0 &&
                        mine.undone == 1 && Clock::now() - begun < 500ms && own.forgotten == 1 &&
                        others->forgotten == 1 && mine.forgotten == 0;
        ::_exit(ok ? 0 : 1);
    }
    const int status = wait_child(pid, 10s);
    done.store(true);
    busy.join();
    EXPECT_EQ(status, 0) << (status == -1 ? "the child hung"
                                          : "the child, or its own child, undid or went on with its parent's work");
    EXPECT_EQ(own.undone, 0);
    EXPECT_EQ(others->undone, 0);
    EXPECT_TRUE(own.add(2));
    EXPECT_FALSE(own.left_to_parent());
}

// A fork while another thread sits in exit's revocation, which holds the list's lock while it
// waits for a work's lock: the child, run through the handler the module registers, starts a new
// list.  It forks, enlists and exits without waiting on the vanished threads' locks, refuses their
// work's effects and its exit undoes none of it.
TEST(ExitRevoke, AChildForkedWhileAnotherThreadRevokesStartsANewList) {
    Rearm rearm;
    exec("import vek");
    std::unique_ptr<Work> first, held, idle;
    std::atomic<bool> holding{false}, done{false}, revoking{false};
    std::thread busy([&] {
        first = std::make_unique<Work>();
        first->on_undo = &revoking;
        held = std::make_unique<Work>();
        idle = std::make_unique<Work>();
        held->apply([&] {
            holding.store(true);
            while (!done.load()) std::this_thread::sleep_for(1ms);
        });
    });
    while (!holding.load()) std::this_thread::yield();
    // Undoing `first` shows the revocation under way: it holds the list's lock and goes on to wait
    // for `held`.
    std::thread exiting([] { revoke_at_exit(Clock::now() + 60s); });
    while (!revoking.load()) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto begun = Clock::now();
        { Work mine; }
        const bool refused = !idle->add(1) && idle->effects.empty() && held->left_to_parent();
        revoke_at_exit(begun + 2s);
        const bool ok = refused && held->undone == 0 && idle->undone == 0 && Clock::now() - begun < 500ms;
        ::_exit(ok ? 0 : 1);
    }
    const int status = wait_child(pid, 10s);
    done.store(true);
    busy.join();
    exiting.join();
    EXPECT_EQ(status, 0) << (status == -1 ? "the child hung"
                                          : "the child waited on, went on with or undid its parent's work");
    EXPECT_EQ(held->undone, 1);
    EXPECT_EQ(idle->undone, 1);
}

namespace {

off_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string str_of(PyObject* obj) {
    const char* s = obj ? PyUnicode_AsUTF8(obj) : nullptr;
    return s ? s : "";
}

}  // namespace

// Once revoked, a path write changes its file no more: each of its writes goes through the
// revocation, not only those that race it.  An append revoked between two of its blocks stays
// cut back to where it began while the call goes on.
TEST(ExitRevoke, APathWriteRevokedBetweenBlocksWritesNothingMore) {
    Rearm rearm;
    exec(R"(
import os, tempfile, threading, vek
_dir = tempfile.mkdtemp()
_path = os.path.join(_dir, "a.vek")
vek.write_array(np.arange(10.0), _path)
_start = os.path.getsize(_path)
_x = np.random.default_rng(0).standard_normal(4_000_000)
_outcome = []
def _append():
    try:
        vek.write_array(_x, _path, append=True, params={"compression_level": 19, "block_shape": [16384]})
        _outcome.append("finished")
    except BaseException as e:
        _outcome.append(type(e).__name__)
_t = threading.Thread(target=_append)
_t.start()
)");
    const std::string path = str_of(eval("_path").get());
    const off_t start = PyLong_AsLong(eval("_start").get());
    ASSERT_GT(start, 0);
    off_t revoked_at = 0, later = 0;
    Py_BEGIN_ALLOW_THREADS;
    while (file_size(path) <= start) std::this_thread::sleep_for(1ms);
    revoke_at_exit(Clock::now() + 1s);
    revoked_at = file_size(path);
    std::this_thread::sleep_for(300ms);  // several blocks' time
    later = file_size(path);
    Py_END_ALLOW_THREADS;
    exec("_t.join()");
    EXPECT_EQ(revoked_at, start);
    EXPECT_EQ(later, start);
    EXPECT_EQ(file_size(path), start);
    EXPECT_NE(repr(eval("_outcome").get()), "['finished']");
    exec("import shutil; shutil.rmtree(_dir)");
}

// The first interpreter's exit revokes every work for good; an interpreter started again in the
// same process writes to paths as usual.
TEST(ExitRevoke, AnInterpreterStartedAgainWritesToPaths) {
    exec(R"(
import os, tempfile, vek
_dir = tempfile.mkdtemp()
vek.write_array(np.arange(10.0), os.path.join(_dir, "first.vek"))
)");
    const std::string dir = str_of(eval("_dir").get());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (Py_FinalizeEx() < 0) ::_exit(2);
        if (PyImport_AppendInittab("vek", PyInit_vek) < 0) ::_exit(3);
        Py_InitializeEx(0);
        const std::string code = "import os, vek\n"
                                 "d = '" + dir + "'\n"
                                 "a = vek.read_array(os.path.join(d, 'first.vek'))\n"
                                 "vek.write_array(a, os.path.join(d, 'second.vek'))\n"
                                 "vek.write_array(a, os.path.join(d, 'second.vek'), append=True)\n";
        ::_exit(PyRun_SimpleString(code.c_str()) == 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_child(pid, 60s), 0);
    exec(R"(
_second = vek.read_array(os.path.join(_dir, "second.vek"))
assert np.array_equal(_second.numpy(), np.arange(10.0))
assert os.path.getsize(os.path.join(_dir, "second.vek")) > os.path.getsize(os.path.join(_dir, "first.vek"))
import shutil; shutil.rmtree(_dir)
)");
}

}  // namespace
