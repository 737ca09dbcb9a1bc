// Where the loopback server's connections wait, without a thread of their own, until a request's
// whole header block has arrived. Only then does a server thread take the connection, so silent,
// idle or dribbling clients cost a socket until their time limit and never a thread, and cannot
// keep a request that has arrived waiting. Internal to the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback/connection.hpp"
#include "platform/socket.hpp"

namespace parlevo::loopback {

// One thread polls every waiting connection. A connection leaves the lobby ready (handed to
// `ready`), or closed: at its deadline (the header limit for a request under way, else the idle
// limit), at end of stream, with a header block over the limit, or when the lobby stops.
// THREAD-SAFETY: Add and Stop may be called from any thread; `ready` runs on the lobby's thread.
class Lobby {
 public:
  using Ready = std::function<void(std::shared_ptr<Conn>)>;
  Lobby(const ServerOptions& options, Ready ready);
  ~Lobby();  // stops and joins
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;

  void Start();
  // Takes the connection until it is ready or closed; c->deadline must be set. After Stop the
  // connection is closed at once.
  void Add(std::shared_ptr<Conn> c);
  // Closes every waiting connection and ends the thread; does not wait for it.
  void Stop();
  void Join();

 private:
  void Run();
  // Reads what arrived; false when the connection left the lobby (ready or closed).
  bool Receive(const std::shared_ptr<Conn>& c, SteadyClock::time_point now);

  const ServerOptions& options_;
  const Ready ready_;
  platform::PollWaker waker_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> inbox_;  // guarded by mu_
  bool stop_ = false;                         // guarded by mu_
};

}  // namespace parlevo::loopback
