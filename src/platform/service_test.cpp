/*
 * Drives serviceHandler::Execute with scripted applications, a queue-fed control channel and a
 * recording event log, then compares the exact sequences of reports and events. Controls pushed
 * before Execute stay queued until its loop reads them, so the table cases need no timing between
 * threads. Execute runs the application on a thread of its own, so FakeApp signals its progress
 * through promises and takes its release the same way. The remaining tests cover a stop that
 * arrives in mid-run, the dispatcher's failure without a service manager, and the foreground path.
 */
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace parlevo::svc {
namespace {

using namespace std::chrono_literals;

// Records every event as "LEVEL msg".
class FakeEventLog : public platform::EventLog {
 public:
  Status Info(uint32_t id, std::string_view msg) override { return Add("INFO", id, msg); }
  Status Warning(uint32_t id, std::string_view msg) override { return Add("WARNING", id, msg); }
  Status Error(uint32_t id, std::string_view msg) override { return Add("ERROR", id, msg); }
  Status Close() override { return Ok(); }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  Status Add(const char* level, uint32_t id, std::string_view msg) {
    // All three levels pass through here, so this one check covers the ID of every recorded event.
    EXPECT_EQ(id, kEventID);
    std::lock_guard lock(mu_);
    events_.push_back(std::string(level) + " " + std::string(msg));
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Records reports; controls are pushed by the test before or during Execute.
class FakeChannel : public QueueControlChannel {
 public:
  void Report(const ServiceStatus& s) override { reports.push_back(s); }
  std::vector<ServiceStatus> reports;  // only the handler's thread writes, read after Execute
};

// An application whose behaviour the test chooses.
class FakeApp : public App {
 public:
  enum class Mode { kUntilCanceled, kReturnAtOnce, kIgnoreCancel };
  FakeApp(Mode mode, Status result) : mode_(mode), result_(std::move(result)) {}

  Status Run(const Context& ctx) override {
    // A promise can be set only once, so each FakeApp object can be run only once; a second Run
    // would throw.
    started_.set_value();
    switch (mode_) {
      case Mode::kReturnAtOnce: return result_;
      case Mode::kUntilCanceled: {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true, so only the end of ctx can finish this wait.
        ctx.Wait(cv, lock, [] { return false; });
        // A successful result_ is turned into a cancellation error, so the clean-stop rows also
        // prove that such an error is not logged. A failing result_ is returned as it is.
        if (result_) return Fail(Error(kCanceled));
        return result_;
      }
      case Mode::kIgnoreCancel: {
        // Nothing of this object is touched after the release: the test may destroy it then.
        Status r = result_;
        // The future keeps the promise's shared state alive, so the wait below needs neither
        // release_ nor this object. It is taken before parked_ is set, because the test may
        // release and destroy the object after that.
        std::future<void> release = release_.get_future();
        parked_.set_value();
        release.wait();
        return r;
      }
    }
    return result_;
  }
  // A promise hands out its future once, so this and Parked may each be called only once per
  // object.
  std::future<void> Started() { return started_.get_future(); }
  // Set once an application that ignores cancellation no longer touches itself.
  std::future<void> Parked() { return parked_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  Mode mode_;
  Status result_;
  std::promise<void> started_;
  std::promise<void> release_;
  std::promise<void> parked_;
};

// These are compared with the defaulted ==, so the fields left out count too: accepts must be 0 in
// every state but running, and the exit code 0 in every state but stopped.
const ServiceStatus kStartPending{.state = State::kStartPending};
const ServiceStatus kRunning{.state = State::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopPending{.state = State::kStopPending};
ServiceStatus Stopped(uint32_t code) { return {.state = State::kStopped, .win32_exit_code = code}; }

TEST(ServiceHandlerTest, ReportsStatesAndEventsForEachWayOut) {
  struct Case {
    const char* name;
    FakeApp::Mode mode;
    Status app_result;
    // With no controls, Receive can end only when the application finishes, which leads Execute to
    // its exit code of 1.
    std::vector<uint32_t> controls;
    // With 0ns the stop wait gives up at once, and an application that ignores cancellation cannot
    // have a result before Release, so the timeout branch is certain.
    std::chrono::nanoseconds stop_timeout;
    uint32_t want_exit;
    std::vector<ServiceStatus> want_reports;
    std::vector<std::string> want_events;
  };
  // In the row with controls 4, 99 and 1, the interrogate request adds a second running report, 99
  // adds only a warning, and 1 then brings stop-pending and stopped with code 0.
  const Case cases[] = {
      {"stop while running", FakeApp::Mode::kUntilCanceled, Ok(), {kControlStop}, kStopTimeout, 0,
       {kStartPending, kRunning, kStopPending, Stopped(0)},
       {"INFO Svc started", "INFO Svc stop requested (cmd=1)"}},
      {"shutdown with an app error", FakeApp::Mode::kUntilCanceled, Fail("db: closed"), {kControlShutdown},
       kStopTimeout, 0, {kStartPending, kRunning, kStopPending, Stopped(0)},
       {"INFO Svc started", "INFO Svc stop requested (cmd=5)", "ERROR Svc exited with error: db: closed"}},
      {"app ends by itself with an error", FakeApp::Mode::kReturnAtOnce, Fail("open outbox: locked"), {},
       kStopTimeout, 1, {kStartPending, kRunning, Stopped(1)},
       {"INFO Svc started", "ERROR Svc app exited unexpectedly: open outbox: locked"}},
      {"app ends by itself cleanly", FakeApp::Mode::kReturnAtOnce, Ok(), {}, kStopTimeout, 1,
       {kStartPending, kRunning, Stopped(1)}, {"INFO Svc started"}},
      {"app ends by itself canceled", FakeApp::Mode::kReturnAtOnce, Fail(Error(kCanceled)), {}, kStopTimeout, 1,
       {kStartPending, kRunning, Stopped(1)}, {"INFO Svc started"}},
      {"interrogate and unknown control, then stop", FakeApp::Mode::kUntilCanceled, Ok(),
       {kControlInterrogate, 99, kControlStop}, kStopTimeout, 0,
       {kStartPending, kRunning, kRunning, kStopPending, Stopped(0)},
       {"INFO Svc started", "WARNING Svc unexpected control 99", "INFO Svc stop requested (cmd=1)"}},
      {"app ignores cancellation", FakeApp::Mode::kIgnoreCancel, Ok(), {kControlStop}, 0ns, 0,
       {kStartPending, kRunning, kStopPending, Stopped(0)},
       {"INFO Svc started", "INFO Svc stop requested (cmd=1)", "WARNING Svc shutdown timed out after 0s, forcing stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app(c.mode, c.app_result);
    // Taken before Execute starts the worker, so the test does not reach into the object while Run
    // is using it.
    std::future<void> parked = app.Parked();
    FakeEventLog log;
    FakeChannel channel;
    for (uint32_t control : c.controls) channel.Push(control);
    serviceHandler h{.app = &app, .log = &log, .cfg = {.Name = "Svc"}, .stopTimeout = c.stop_timeout};
    EXPECT_EQ(h.Execute(channel), c.want_exit);
    EXPECT_EQ(channel.reports, c.want_reports);
    EXPECT_EQ(log.events(), c.want_events);
    // A timed-out application runs on; let it end before its objects go.
    if (c.mode == FakeApp::Mode::kIgnoreCancel) {
      // With a zero timeout, Execute can return before its detached worker has even entered Run.
      // Waiting for parked ensures the worker is past its last use of app's members before app is
      // destroyed at the end of this iteration.
      ASSERT_EQ(parked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "application never ran";
      app.Release();
    }
  }
}

TEST(ServiceHandlerTest, StopArrivingWhileAppRunsCancelsItsContext) {
  FakeApp app(FakeApp::Mode::kUntilCanceled, Ok());
  FakeEventLog log;
  FakeChannel channel;
  auto started = app.Started();
  serviceHandler h{.app = &app, .log = &log, .cfg = {.Name = "Svc"}};
  // Execute blocks until the service stops, so it needs its own thread; the async policy rules out
  // deferred execution, which would not start until get().
  auto exit = std::async(std::launch::async, [&] { return h.Execute(channel); });
  // Once this is set the application is inside Run, so the stop below arrives in mid-run, unlike
  // the controls queued beforehand in the table test.
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready) << "application never started";
  channel.Push(kControlStop);
  ASSERT_EQ(exit.wait_for(30s), std::future_status::ready) << "handler did not stop";
  EXPECT_EQ(exit.get(), 0u);
}

TEST(SvcTest, RunFailsWithoutServiceControlManager) {
  FakeApp app(FakeApp::Mode::kReturnAtOnce, Ok());
  Status s = svc::Run("ParlevoxConnector", app);
  ASSERT_FALSE(s);
  // The text shows the wrapping done by Run: the prefix, the quoted service name, then the
  // dispatcher's own message.
  EXPECT_EQ(s.error().message(),
            "svc: dispatch \"ParlevoxConnector\": The service process could not connect to the service controller.");
}

TEST(SvcTest, RunDebugLogsAroundTheAppAndReturnsItsError) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink);
  FakeApp failing(FakeApp::Mode::kReturnAtOnce, Fail("start loopback: busy"));
  Status s = RunDebug(Context(), failing, logger);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start loopback: busy");
  auto lines = sink->Lines();
  // Exactly two lines: the application's error appears as a field of the closing line, not as a
  // line of its own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("msg":"svc: running in debug mode")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("msg":"svc: debug run exited","err":"start loopback: busy")"), std::string::npos)
      << lines[1];

  FakeApp clean(FakeApp::Mode::kReturnAtOnce, Ok());
  EXPECT_TRUE(RunDebug(Context(), clean, logger));
  // The sink keeps the lines of both runs, so back() picks the closing line of the second; success
  // is logged as null, not left out.
  EXPECT_NE(sink->Lines().back().find(R"("err":null)"), std::string::npos) << sink->Lines().back();
}

}  // namespace
}  // namespace parlevo::svc
