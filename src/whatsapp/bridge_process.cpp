#include "whatsapp/bridge_process.hpp"

#include "whatsapp/bridge_protocol.hpp"

namespace parlevo::whatsapp::internal {

using Clock = std::chrono::steady_clock;

Status BridgeProcess::Start(const Context& ctx, const std::string& node, const std::string& script,
                            const std::string& db_path, const std::vector<std::string>& env,
                            std::chrono::milliseconds timeout) {
  auto child = platform::Child::Start({.argv = {node, script, "--db", db_path}, .env = env});
  if (!child) return Fail("whatsapp bridge: " + child.error().message());
  child_ = std::move(*child);
  out_thread_ = std::thread([this] { ReadStdout(); });
  err_thread_ = std::thread([this] { ReadStderr(); });

  Context wait_ctx = ctx.WithTimeout(timeout);
  std::unique_lock lock(mu_);
  wait_ctx.Wait(cv_, lock, [&] { return ready_ || exited_ || !fatal_.empty(); });
  if (ready_) return Ok();
  std::string why = !fatal_.empty() ? fatal_ : exited_ ? "exited before it was ready" : "not ready in time";
  lock.unlock();
  Stop(std::chrono::milliseconds(1000));
  return Fail("whatsapp bridge: " + why);
}

void BridgeProcess::ReadStdout() {
  ReadLines([this](char* b, size_t n) { return child_->ReadOutput(b, n); }, 0, false,
            [this](std::string line) { HandleLine(std::move(line)); });
  platform::ChildExit end = child_->Wait();
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  cv_.notify_all();
  if (end.signal != 0) log_.Warn("whatsapp bridge stopped", {{"signal", end.signal}, {"pid", pid()}});
  else if (end.exit_code != 0) log_.Warn("whatsapp bridge stopped", {{"exit_code", end.exit_code}, {"pid", pid()}});
  if (on_exit_) on_exit_();
}

void BridgeProcess::ReadStderr() {
  ReadLines([this](char* b, size_t n) { return child_->ReadErrors(b, n); }, kMaxLogLine, true, [this](std::string line) {
    if (!line.empty()) ForwardLogLine(log_, line);
  });
}

void BridgeProcess::Stop(std::chrono::milliseconds step) {
  if (!child_) return;
  std::call_once(stop_once_, [&] {
    // A request still being written means the bridge has stopped reading: closing its input
    // would wait for that write, so go straight to ending it. Each step waits on the process
    // itself, with a deadline: its output may stay open after it has ended (a program that
    // inherited the pipe), and the end of the output is not what we wait for.
    bool ended = false;
    if (child_->CloseInput()) ended = child_->WaitFor(step);
    if (!ended) {
      child_->Terminate();
      ended = child_->WaitFor(step);
    }
    if (!ended) {
      child_->Kill();
      ended = child_->WaitFor(step);
      if (!ended) log_.Error("whatsapp bridge did not end after the kill", {{"pid", pid()}});
    }
    // The readers end with the output; when something else still holds it open, they are told
    // to give up so that the joins below cannot wait for ever.
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, Clock::now() + step, [&] { return exited_; })) {
        lock.unlock();
        log_.Warn("whatsapp bridge output still open after its end; abandoning it", {{"pid", pid()}});
        child_->AbandonOutput();
      }
    }
    child_->CloseInput();  // the stuck write has failed by now
    for (std::thread* t : {&out_thread_, &err_thread_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) t->detach();
      else t->join();
    }
  });
}

Result<Json> BridgeProcess::Call(const Context& ctx, std::string_view op, Json args,
                                 std::chrono::milliseconds dflt) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (exited_ || !child_) return Fail(NotConnected("whatsapp bridge stopped"));
    id = next_id_++;
    pending_[id];
  }
  args["id"] = id;
  args["op"] = std::string(op);
  std::string line = args.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  bool written = child_->Write(line);
  std::unique_lock lock(mu_);
  if (!written) {
    pending_.erase(id);
    return Fail(NotConnected("whatsapp bridge stopped"));
  }
  Context wait_ctx = ctx.deadline() ? ctx : ctx.WithTimeout(dflt);
  wait_ctx.Wait(cv_, lock, [&] { return pending_[id].done || exited_; });
  Pending p = std::move(pending_[id]);
  pending_.erase(id);
  if (!p.done) {
    if (exited_) return Fail(NotConnected("whatsapp bridge stopped"));
    if (ctx.Canceled()) return Fail(kCanceled);
    return Fail(kDeadlineExceeded);
  }
  lock.unlock();
  if (p.reply.value("ok", false)) return p.reply.contains("result") ? p.reply["result"] : Json::object();
  return Fail(ReplyError(GetString(p.reply, "code"), GetString(p.reply, "error")));
}


void BridgeProcess::HandleLine(const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    log_.Warn("whatsapp bridge: unreadable protocol line", {{"line", line.substr(0, 200)}});
    return;
  }
  Json& msg = *parsed;
  if (msg.contains("event")) {
    std::string ev = GetString(msg, "event");
    if (ev == "ready" || ev == "fatal") {
      {
        std::lock_guard lock(mu_);
        if (ev == "ready") ready_ = true;
        else fatal_ = GetString(msg, "error");
      }
      cv_.notify_all();
      return;
    }
    if (on_event_) on_event_(msg);
    return;
  }
  if (!msg.contains("id") || !msg["id"].is_number_integer()) {
    log_.Warn("whatsapp bridge: reply without a request", {{"err", GetString(msg, "error")}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(msg["id"].get<int64_t>());
    if (it == pending_.end()) return;  // its caller gave up waiting
    it->second.done = true;
    it->second.reply = std::move(msg);
  }
  cv_.notify_all();
}

}  // namespace parlevo::whatsapp::internal
