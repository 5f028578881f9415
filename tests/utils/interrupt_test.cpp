#include "qel/utils/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "qel/core/errors.hpp"
#include "qel/core/paths.hpp"

namespace interrupt = qel::utils::interrupt;

TEST(Interrupt, DrainMarkStaysOnceBegun) {
  interrupt::detail::reset();
  EXPECT_FALSE(interrupt::draining());
  interrupt::begin_drain();
  interrupt::begin_drain();
  EXPECT_TRUE(interrupt::draining());
  interrupt::detail::reset();
  EXPECT_FALSE(interrupt::draining());
}

TEST(Interrupt, ProjectDirDefaultsToTheWorkingFolderAndIsMadeAbsolute) {
  interrupt::detail::reset();
  EXPECT_EQ(interrupt::project_dir(), qel::paths::abspath("."));
  interrupt::set_project_dir("/tmp/some/../proj");
  EXPECT_EQ(interrupt::project_dir(), "/tmp/proj");
  interrupt::set_project_dir("");
  EXPECT_EQ(interrupt::project_dir(), qel::paths::abspath("."));
  interrupt::detail::reset();
}

TEST(Interrupt, TheNewestSigintClaimTakesTheSignalAndDroppingItHandsItBack) {
  EXPECT_FALSE(interrupt::deliver_sigint());
  std::string seen;
  {
    interrupt::SigintClaim outer([&] { seen += "outer "; });
    EXPECT_TRUE(interrupt::deliver_sigint());
    {
      interrupt::SigintClaim inner([&] { seen += "inner "; });
      EXPECT_TRUE(interrupt::deliver_sigint());
    }
    EXPECT_TRUE(interrupt::deliver_sigint());
    interrupt::SigintClaim failing([] { throw std::runtime_error("callback failed"); });
    EXPECT_TRUE(interrupt::deliver_sigint());  // it still took the signal
  }
  EXPECT_FALSE(interrupt::deliver_sigint());
  EXPECT_EQ(seen, "outer inner outer ");
}

// The drain waits for a change under way and its records, up to its bound; once it is under way a
// change that would start is refused, while recording what already happened is not.
TEST(Interrupt, TheDrainWaitsForAChangeUnderWayAndNoneStartsAfterIt) {
  interrupt::detail::reset();
  EXPECT_TRUE(interrupt::wait_settled(std::chrono::milliseconds(0)));
  std::optional<interrupt::Settling> drop;
  drop.emplace();
  EXPECT_FALSE(interrupt::wait_settled(std::chrono::milliseconds(1))) << "the bound ends the wait";
  // The change's own steps may still start a tool during the drain; no other thread's may.
  EXPECT_TRUE(interrupt::change_under_way());
  std::atomic<bool> settled{false};
  std::atomic<bool> elsewhere{true};
  std::thread drain([&] {
    elsewhere = interrupt::change_under_way();
    interrupt::begin_drain(SIGTERM);
    settled = interrupt::wait_settled(std::chrono::seconds(60));
  });
  while (!interrupt::draining()) std::this_thread::yield();
  try {
    interrupt::Settling next;
    ADD_FAILURE() << "a change started during the drain";
  } catch (const qel::Interrupted& e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }
  drop.reset();
  {
    const interrupt::Settling record(false);
    EXPECT_FALSE(interrupt::change_under_way()) << "recording what happened starts no change";
  }
  drain.join();
  EXPECT_TRUE(settled);
  EXPECT_FALSE(elsewhere);
  interrupt::detail::reset();
}

// A load under way holds the drain's first wait for nothing (the children are stopped after it),
// but its records, once it ended well, are waited for and may start their own steps.
TEST(Interrupt, TheDrainWaitsForTheRecordsOfALoadThatEndedWell) {
  interrupt::detail::reset();
  std::optional<interrupt::AwaitedOutcome> load;
  load.emplace();
  EXPECT_TRUE(interrupt::wait_settled(std::chrono::milliseconds(0))) << "no change to wait for before the stop";
  EXPECT_FALSE(interrupt::wait_outcomes(std::chrono::milliseconds(1)));
  EXPECT_FALSE(interrupt::change_under_way());
  load->ended_well();
  EXPECT_TRUE(interrupt::change_under_way()) << "its records' steps run during the drain";
  std::atomic<bool> recorded{false};
  std::thread drain([&] {
    interrupt::begin_drain(SIGINT);
    recorded = interrupt::wait_outcomes(std::chrono::seconds(60));
  });
  while (!interrupt::draining()) std::this_thread::yield();
  load.reset();
  drain.join();
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(interrupt::change_under_way());
  interrupt::detail::reset();
}
