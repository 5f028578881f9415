#include "qel/utils/interrupt.hpp"

#include <gtest/gtest.h>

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
