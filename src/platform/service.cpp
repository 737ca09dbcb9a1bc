/*
 * Runs an application on a worker thread while the calling thread answers control requests, and
 * turns a stop request into cancellation of the application's context. Execute reports
 * start-pending and running, then loops on Receive, whose wait ends with a queued control or when
 * the worker cancels `finished`. The two threads share one RunState, held by shared_ptr so that it
 * lasts until the later of them lets go. Run puts this behind the host's dispatcher with an event
 * log, while RunDebug calls the application directly on the caller's thread.
 */
#include "platform/service.hpp"

#include <memory>
#include <thread>

#include "base/quote.hpp"
#include "base/time.hpp"
#include "platform/service_dispatch.hpp"

namespace parlevo::svc {
namespace {

// Decides only whether an error is logged; neither the reported states nor the exit code depend on
// it.
bool IsRealError(const Status& s) { return !s.has_value() && !Is(s.error(), kCanceled); }

// State shared with the application's thread, which may outlive Execute after a timed-out stop.
struct RunState {
  CancelSource run;       // the application's context; cancelled on every way out
  CancelSource finished;  // cancelled when the application's Run has returned
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> result;  // guarded by mu
};

}  // namespace

void QueueControlChannel::Push(uint32_t control) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(control);
  }
  cv_.notify_all();
}

std::optional<uint32_t> QueueControlChannel::Receive(const Context& ctx) {
  std::unique_lock lock(mu_);
  // A false result means ctx has ended; Execute reads the empty return as the application having
  // finished.
  if (!ctx.Wait(cv_, lock, [&] { return !queue_.empty(); })) return std::nullopt;
  uint32_t c = queue_.front();
  queue_.pop_front();
  return c;
}

uint32_t serviceHandler::Execute(ControlChannel& changes) const {
  const std::string& name = cfg.Name;
  changes.Report({.state = State::kStartPending});

  auto st = std::make_shared<RunState>();
  // The lambda copies the shared pointer and the app pointer but not `this`, so a detached worker
  // touches neither the handler nor the channel after Execute has returned.
  std::thread worker([st, app = app] {
    Status s = app->Run(st->run.context());
    {
      std::lock_guard lock(st->mu);
      st->result = std::move(s);
    }
    // The result is stored before either wake-up, because both ways out of Execute dereference it.
    st->cv.notify_all();
    st->finished.Cancel();
  });

  const ServiceStatus running{.state = State::kRunning, .accepts = kAcceptStop | kAcceptShutdown};
  changes.Report(running);
  (void)log->Info(kEventID, name + " started");

  const Context finished = st->finished.context();
  for (;;) {
    std::optional<uint32_t> control = changes.Receive(finished);
    if (!control) {
      // The application ended without being asked to.
      st->run.Cancel();
      worker.join();
      // No lock is needed here: join has returned, so the worker's write is visible and nothing
      // else touches the result.
      if (IsRealError(*st->result))
        (void)log->Error(kEventID, name + " app exited unexpectedly: " + st->result->error().message());
      // A clean return also gives exit code 1, since no stop was requested.
      changes.Report({.state = State::kStopped, .win32_exit_code = 1});
      return 1;
    }
    switch (*control) {
      case kControlInterrogate:
        changes.Report(running);
        break;
      case kControlStop:
      case kControlShutdown: {
        (void)log->Info(kEventID, name + " stop requested (cmd=" + std::to_string(*control) + ")");
        changes.Report({.state = State::kStopPending});
        st->run.Cancel();
        std::unique_lock lock(st->mu);
        // The predicate is tested before waiting, so a result that is already stored counts as
        // done even with a zero timeout.
        bool done = st->cv.wait_for(lock, stopTimeout, [&] { return st->result.has_value(); });
        if (done) {
          Status result = *st->result;
          lock.unlock();
          worker.join();
          if (IsRealError(result)) (void)log->Error(kEventID, name + " exited with error: " + result.error().message());
        } else {
          lock.unlock();
          // The process ends right after the stopped report; the application may not finish.
          worker.detach();
          (void)log->Warning(kEventID, name + " shutdown timed out after " + FormatDuration(stopTimeout) +
                                           ", forcing stop");
        }
        // A requested stop exits with 0 even after an application error or a timeout; those show
        // only in the event log.
        changes.Report({.state = State::kStopped, .win32_exit_code = 0});
        return 0;
      }
      default:
        (void)log->Warning(kEventID, name + " unexpected control " + std::to_string(*control));
        break;
    }
  }
}

Status Run(std::string_view name, App& app) {
  std::unique_ptr<platform::EventLog> elog;
  if (auto opened = platform::OpenEventLog(name)) elog = std::move(*opened);
  else elog = platform::NewStderrEventLog(std::string(name));

  Status s = internal::Dispatch(name, app, *elog);
  (void)elog->Close();
  if (!s) return Fail(Wrap(s.error(), "svc: dispatch " + Quote(name)));
  return Ok();
}

void ReportStoppedBeforeExit(uint32_t win32_exit_code) { internal::ReportStopped(win32_exit_code); }

Status RunDebug(const Context& ctx, App& app, const Logger& logger) {
  logger.Info("svc: running in debug mode");
  Status s = app.Run(ctx);
  logger.Info("svc: debug run exited", {{"err", s}});
  return s;
}

}  // namespace parlevo::svc
