/*
 * Calls SharedGets::Do from several threads and checks which call answered whom. A Gate numbers
 * its calls and holds each until the test releases that number, so the body of an answer tells
 * which call it came from. WaitUntil lets a test go on only once the other threads have reached
 * the needed point.
 */
#include "tray/shared_gets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace parlevo::tray {
namespace {

// Waits, within a bound, until pred holds; false when the bound passed.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A call that answers with its own number, once the test lets it.
struct Gate {
  std::atomic<int> calls{0};
  // Call n ends once this reaches n: at 1 the first call returns and the second is still held.
  std::atomic<int> released{0};
  SharedGets::Call For(int* started = nullptr) {
    return [this, started] {
      const int n = ++calls;
      if (started) *started = n;
      while (released.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Result<WebReply>(WebReply{.status = 200, .body = std::to_string(n)});
    };
  }
};

TEST(SharedGetsTest, CallersDuringACallShareTheNextOneNeverTheOneUnderWay) {
  SharedGets shared;
  Gate gate;
  std::string first;
  std::thread leader([&] { first = shared.Do("/api/status", gate.For())->body; });
  // The first call must be under way before the late callers start, or one of them could become
  // its leader.
  ASSERT_TRUE(WaitUntil([&] { return gate.calls == 1; }));

  constexpr int kLate = 5;
  std::vector<std::string> late(kLate);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLate; ++i)
    threads.emplace_back([&, i] { late[static_cast<size_t>(i)] = shared.Do("/api/status", gate.For())->body; });
  // Queued also counts the caller that will lead the next call, so all five show.
  ASSERT_TRUE(WaitUntil([&] { return shared.Queued("/api/status") == kLate; })) << "callers did not queue";
  EXPECT_EQ(gate.calls, 1) << "a second call started while the first was under way";

  // Ends call 1 only; one of the five then runs call 2 on behalf of them all.
  gate.released = 1;
  leader.join();
  ASSERT_TRUE(WaitUntil([&] { return gate.calls == 2; }));
  gate.released = 2;
  for (auto& t : threads) t.join();
  EXPECT_EQ(first, "1");
  for (const std::string& got : late) EXPECT_EQ(got, "2");  // answered after they asked
  EXPECT_EQ(gate.calls, 2);
}

TEST(SharedGetsTest, OtherKeysAndLaterCallersGetCallsOfTheirOwn) {
  SharedGets shared;
  Gate gate;
  // Far above the calls made here, so none is held.
  gate.released = 1000;
  EXPECT_EQ(shared.Do("/api/status", gate.For())->body, "1");
  EXPECT_EQ(shared.Do("/api/status", gate.For())->body, "2");

  // A call under way for one key holds no caller of another.
  gate.released = 2;
  // Two calls have ended, so this is call 3, held while released is 2.
  std::thread held([&] { EXPECT_EQ(shared.Do("/api/queue/list", gate.For())->body, "3"); });
  ASSERT_TRUE(WaitUntil([&] { return gate.calls == 3; }));
  gate.released = 1000;
  EXPECT_EQ(shared.Do("/api/status", gate.For())->body, "4");
  held.join();
  EXPECT_EQ(shared.Queued("/api/status"), 0u);
}

TEST(SharedGetsTest, AFailedCallIsSharedAndTheKeyRecovers) {
  SharedGets shared;
  auto failed = shared.Do("/api/status", [] { return Result<WebReply>(Fail("connection refused")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection refused");
  // Do catches the exception and returns a failure. If the batch did not end, the next call for
  // this key would wait for ever.
  auto thrown = shared.Do("/api/status", []() -> Result<WebReply> { throw std::bad_alloc(); });
  EXPECT_FALSE(thrown);
  auto ok = shared.Do("/api/status", [] { return Result<WebReply>(WebReply{.status = 200, .body = "{}"}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "{}");
}

}  // namespace
}  // namespace parlevo::tray
