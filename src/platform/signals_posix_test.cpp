// POSIX stop signals and the process-start file-creation mask.
#include "platform/signals.hpp"
#include "platform/process_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace parlevo::platform {
namespace {

// Waits (bounded) for ctx to be cancelled.
bool WaitCanceled(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate is never true, so the wait ends only through
  // cancellation or this 30-second limit.
  Context bounded = ctx.WithTimeout(std::chrono::seconds(30));
  bounded.Wait(cv, lock, [] { return false; });
  // Asks ctx and not bounded, because bounded also ends by its own timeout, which must count as a
  // failure.
  return ctx.Canceled();
}

TEST(SignalContextPosixTest, EachStopSignalCancelsTheContext) {
  struct Case {
    const char* name;
    int sig;
    bool use_kill;
  };
  const Case cases[] = {{"raise SIGTERM", SIGTERM, false}, {"kill SIGINT", SIGINT, true}, {"raise SIGHUP", SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The listener is destroyed at the end of each pass, which lets the next pass listen again.
    auto sc = SignalContext::Listen();
    ASSERT_TRUE(sc) << sc.error().message();
    EXPECT_FALSE((*sc)->context().Canceled());
    // kill addresses the whole process, so any thread that does not block the signal may receive
    // it, while raise targets the calling thread.
    if (c.use_kill) ::kill(::getpid(), c.sig);
    else ::raise(c.sig);
    EXPECT_TRUE(WaitCanceled((*sc)->context())) << "signal did not cancel the context";
    EXPECT_EQ((*sc)->Signal(), c.sig);
  }
}

TEST(SignalContextPosixTest, RestoresPreviousHandlersAndAllowsOneListenerAtATime) {
  struct sigaction before = {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    auto sc = SignalContext::Listen();
    ASSERT_TRUE(sc);
    auto second = SignalContext::Listen();
    EXPECT_FALSE(second);
    struct sigaction during = {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after = {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(SignalContext::Listen()) << "a new listener after the first is gone";
}

TEST(ProcessStartPosixTest, NewFilesAreNotWritableByOthersWhateverTheInheritedMask) {
  struct Case {
    mode_t inherited;
    mode_t want;
  };
  // Each wanted mask is the inherited one with the bits of 0022 added: 0002 becomes 0022, while
  // 0077 and 0027 already contain them and stay as they are.
  const Case cases[] = {{0000, 0022}, {0002, 0022}, {0077, 0077}, {0027, 0027}};
  const mode_t saved = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inherited);
    ::umask(c.inherited);
    RestrictNewFileModes();
    // umask returns the old mask only by setting a new one, so this reads the result and clears it
    // together.
    EXPECT_EQ(::umask(0), c.want);
  }
  ::umask(saved);
}

}  // namespace
}  // namespace parlevo::platform
