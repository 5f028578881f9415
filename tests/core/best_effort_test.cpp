#include "qel/core/best_effort.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/core/log.hpp"

namespace qel {
namespace {

// A failure is dropped with a line saying what was being done; an interrupt or an early exit goes
// on to the caller, or waits in `held` where nothing may leave.
TEST(BestEffort, DropsFailuresButNeverAnInterrupt) {
  log::Capture cap;
  EXPECT_TRUE(best_effort("qel.test.best", "tidying", [] {}));
  EXPECT_FALSE(best_effort("qel.test.best", "tidying", [] { throw std::runtime_error("disk full"); }));
  EXPECT_FALSE(best_effort("qel.test.best", "guessing", [] { throw 42; }));
  EXPECT_EQ(cap.texts("qel.test.best"),
            (std::vector<std::string>{"tidying failed, went on without it: disk full",
                                      "guessing failed, went on without it: an error of no known kind"}));

  try {
    best_effort("qel.test.best", "tidying", [] { throw Interrupted{SIGTERM}; });
    FAIL() << "the interrupt was swallowed";
  } catch (const Interrupted& e) {
    EXPECT_EQ(e.signal, SIGTERM);
  }
  EXPECT_THROW(best_effort("qel.test.best", "tidying", [] { throw ExitRequest{3}; }), ExitRequest);

  std::exception_ptr held;
  EXPECT_FALSE(best_effort(
      "qel.test.best", "closing", [] { throw Interrupted{SIGINT}; }, held));
  EXPECT_FALSE(best_effort(
      "qel.test.best", "closing", [] { throw ExitRequest{1}; }, held));
  EXPECT_FALSE(best_effort(
      "qel.test.best", "closing", [] { throw std::runtime_error("gone"); }, held));
  ASSERT_TRUE(held);
  EXPECT_THROW(std::rethrow_exception(held), Interrupted);  // the first one is kept
  EXPECT_EQ(cap.texts("qel.test.best").back(), "closing failed, went on without it: gone");
}

}  // namespace
}  // namespace qel
