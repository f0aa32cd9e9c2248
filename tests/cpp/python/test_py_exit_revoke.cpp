// Work taken back by interpreter exit: effects made through apply() stop at the revocation, and
// exit undoes what was made, once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "embed.hpp"
#include "util/exit_revoke.hpp"

using namespace vek::py;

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

private:
    void undo_at_exit() noexcept override {
        ++undone;
        effects_when_undone = effects.size();
    }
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

}  // namespace
