/*
 * Checks, without raising a signal, that a second listener is refused while one exists and that
 * cancelling the parent ends the context.
 */
#include "platform/signals.hpp"

#include <gtest/gtest.h>

namespace parlevo::platform {
namespace {

TEST(SignalContextTest, OneListenerAtATime) {
  {
    auto sc = SignalContext::Listen();
    ASSERT_TRUE(sc) << sc.error().message();
    EXPECT_FALSE(SignalContext::Listen());
  }
  EXPECT_TRUE(SignalContext::Listen()) << "a new listener after the first is gone";
}

TEST(SignalContextTest, ParentCancellationReachesTheContext) {
  CancelSource parent;
  auto sc = SignalContext::Listen(parent.context());
  ASSERT_TRUE(sc);
  parent.Cancel();
  EXPECT_TRUE((*sc)->context().Canceled());
  // Zero tells a parent's cancellation apart from a signal.
  EXPECT_EQ((*sc)->Signal(), 0);
}

}  // namespace
}  // namespace parlevo::platform
