/*
 * Runs real programs such as sh, sleep and head and checks what RunProcess and StartProcess report
 * about them. RunProcess waits for the program, so its tests read the exit code, the output or the
 * error straight from the result. StartProcess gives no such result, so its test watches for a
 * file that the started program makes.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

TEST(RunProcessTest, PassesArgumentsVerbatimAndCapturesBothStreams) {
  // Shell metacharacters in an argument stay text: nothing runs them.
  auto r = RunProcess(Context(), {"sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(id)", ";rm -rf /"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  // The "sh" after the script becomes $0, so "$@" holds the three arguments after it; printf
  // repeats its format for each, which gives three pieces ending in |.
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf /|");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->ok());
}

TEST(RunProcessTest, FeedsInputAndHonoursTheWorkingFolder) {
  testing::TempEnv env;
  auto r = RunProcess(Context(), {"sh", "-c", "pwd; cat"}, {.dir = env.dir(), .input = std::string("hello\n")});
  ASSERT_TRUE(r) << r.error().message();
  // The shell inherits a PWD that names another folder, so pwd prints the real path, with links
  // resolved. cat ends because the input is closed after "hello".
  EXPECT_EQ(r->out, std::filesystem::canonical(env.dir()).string() + "\nhello\n");
  EXPECT_TRUE(r->ok());
}

TEST(RunProcessTest, MissingProgramIsNotFound) {
  auto r = RunProcess(Context(), {"parlevo-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound)) << r.error().message();
}

TEST(RunProcessTest, CancellationAndDeadlineKillTheProgram) {
  // The program would run far longer than any test; the context ends it.
  CancelSource cancel;
  // The context has already ended when RunProcess is called.
  cancel.Cancel();
  auto canceled = RunProcess(cancel.context(), {"sleep", "1000"});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), kCanceled));

  auto expired = RunProcess(Context().WithTimeout(std::chrono::milliseconds(50)), {"sleep", "1000"});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), kDeadlineExceeded)) << expired.error().message();

  CancelSource later;
  // This cancel may land before, during or after the start of sleep, and each order must give
  // kCanceled. The jthread is joined before `later` is destroyed.
  std::jthread canceller([&] { later.Cancel(); });
  auto mid_run = RunProcess(later.context(), {"sleep", "1000"});
  ASSERT_FALSE(mid_run);
  EXPECT_TRUE(Is(mid_run.error(), kCanceled));
}

TEST(RunProcessTest, OutputBeyondTheLimitIsDropped) {
  auto r = RunProcess(Context(), {"head", "-c", "100000", "/dev/zero"}, {.max_output = 1000});
  ASSERT_TRUE(r);
  // The other 99000 bytes are still read, so head is not stuck on a full pipe and exits with 0.
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->ok());
}

TEST(StartProcessTest, StartsWithoutWaiting) {
  testing::TempEnv env;
  const std::string marker = env.dir() + "/started";
  ASSERT_TRUE(StartProcess({"touch", marker}));
  // Bounded wait for the program's visible effect.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not moving time
  EXPECT_TRUE(std::filesystem::exists(marker));
  // A missing program is reported by the call itself, although nothing waits for the program to
  // end.
  EXPECT_TRUE(Is(StartProcess({"parlevo-no-such-program"}).error(), ErrNotFound));
}

}  // namespace
}  // namespace parlevo::platform
