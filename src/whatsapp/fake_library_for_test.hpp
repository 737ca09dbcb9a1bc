// Test doubles: a client library whose socket, pairing stream and answers the test controls, and
// a timer that only moves when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "outbox/sender.hpp"
#include "whatsapp/library.hpp"
#include "whatsapp/timer.hpp"

namespace parlevo::whatsapp::testing {

using namespace std::chrono_literals;

// Every wait of a test ends after this long with a failure message.
inline constexpr auto kTestBound = std::chrono::seconds(10);

class FakeDevice : public Device {
 public:
  std::optional<JID> Identity() const override {
    std::lock_guard lock(mu);
    return id;
  }
  void Pair(std::string phone) {
    std::lock_guard lock(mu);
    id = JID{.User = std::move(phone), .Server = std::string(kDefaultUserServer)};
  }
  mutable std::mutex mu;
  std::optional<JID> id;
};

class FakeStream : public PairingStream {
 public:
  explicit FakeStream(Context ctx) : ctx_(std::move(ctx)) {}
  std::optional<PairingEvent> Next() override {
    std::unique_lock lock(mu_);
    ctx_.Wait(cv_, lock, [&] { return !events_.empty() || ended_; });
    if (events_.empty()) return std::nullopt;
    PairingEvent e = events_.front();
    events_.pop_front();
    return e;
  }
  void Push(PairingEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PairingEvent> events_;
  bool ended_ = false;
};

// The world as the fake library sees it, shared by its store and client objects.
struct FakeWorld {
  std::mutex mu;
  // Store.
  std::shared_ptr<FakeDevice> stored;  // the stored device; nullptr = none
  std::optional<Error> open_error, first_device_error;
  int opens = 0, closes = 0, deletes = 0;
  // Socket behaviour.
  bool network_up = true;     // Connect succeeds and the socket comes up
  bool login_on_connect = true;  // a paired device logs in when the socket comes up
  std::optional<Error> logout_error;
  int connect_calls = 0, logout_calls = 0, number_queries = 0;
  // Sends.
  std::optional<Error> send_error;  // the next sends fail with it
  int media_ok_left = -1;            // >= 0: that many more media sends succeed, then uploads fail
  std::vector<std::string> texts;
  std::vector<MediaMessage> media;
  std::vector<std::string> media_bytes;  // what the library read from each file
  std::vector<std::string> revoked;
  std::vector<std::string> presences;
  std::map<std::string, bool> registered;  // number digits -> on WhatsApp; absent = left out of the answer
  std::optional<Error> number_error;
  int next_id = 1;
  std::vector<std::shared_ptr<FakeStream>> streams;
};

class FakeClient : public LibraryClient {
 public:
  FakeClient(std::shared_ptr<FakeWorld> world, std::shared_ptr<FakeDevice> dev)
      : world_(std::move(world)), dev_(std::move(dev)) {}

  void SetEventHandler(EventHandler handler) override {
    std::lock_guard lock(hmu_);
    handler_ = std::move(handler);
  }
  std::shared_ptr<Device> GetDevice() const override { return dev_; }
  Result<std::shared_ptr<PairingStream>> PairingEvents(const Context& ctx) override {
    if (dev_->Identity()) return Fail(kErrPairingDevicePaired);
    auto s = std::make_shared<FakeStream>(ctx);
    std::lock_guard lock(world_->mu);
    world_->streams.push_back(s);
    return std::shared_ptr<PairingStream>(s);
  }
  Status Connect(const Context&) override {
    std::lock_guard lock(world_->mu);
    ++world_->connect_calls;
    if (connected_) return Fail(kErrAlreadyConnected);
    if (!world_->network_up) return Fail("dial tcp: connection refused");
    connected_ = true;
    logged_in_ = dev_->Identity().has_value() && world_->login_on_connect;
    return Ok();
  }
  void Disconnect() override {
    connected_ = false;
    logged_in_ = false;
  }
  bool IsConnected() const override { return connected_; }
  bool IsLoggedIn() const override { return logged_in_; }
  Status Logout(const Context&) override {
    std::lock_guard lock(world_->mu);
    ++world_->logout_calls;
    if (world_->logout_error) return Fail(*world_->logout_error);
    if (!logged_in_) return Fail(kErrClientNotLoggedIn);
    return Ok();
  }
  Status SendPresence(const Context&, Presence p) override {
    std::lock_guard lock(world_->mu);
    world_->presences.push_back(p == Presence::kAvailable ? "available" : "unavailable");
    return Ok();
  }
  Status SendChatPresence(const Context&, const JID& chat, ChatPresence p) override {
    std::lock_guard lock(world_->mu);
    world_->presences.push_back((p == ChatPresence::kComposing ? "composing " : "paused ") + chat.String());
    return Ok();
  }
  Result<std::vector<NumberInfo>> IsOnWhatsApp(const Context&, const std::vector<std::string>& numbers) override {
    std::lock_guard lock(world_->mu);
    ++world_->number_queries;
    if (world_->number_error) return Fail(*world_->number_error);
    std::vector<NumberInfo> out;
    for (const auto& n : numbers) {
      const std::string digits = n.substr(1);
      auto it = world_->registered.find(digits);
      if (it == world_->registered.end()) continue;
      out.push_back({.Query = n, .Address = {.User = digits, .Server = std::string(kDefaultUserServer)},
                     .OnWhatsApp = it->second});
    }
    return out;
  }
  Result<std::string> SendText(const Context&, const JID& to, std::string_view text) override {
    std::lock_guard lock(world_->mu);
    if (world_->send_error) return Fail(*world_->send_error);
    world_->texts.push_back(to.String() + " " + std::string(text));
    return "ID" + std::to_string(world_->next_id++);
  }
  Result<std::string> SendMedia(const Context&, const JID&, const MediaMessage& msg) override {
    std::lock_guard lock(world_->mu);
    if (world_->send_error) return Fail(*world_->send_error);
    if (world_->media_ok_left == 0) return Fail("upload: connection reset by peer");
    if (world_->media_ok_left > 0) --world_->media_ok_left;
    auto bytes = ReadFile(msg.Path);
    if (!bytes) return Fail(bytes.error());
    world_->media.push_back(msg);
    world_->media_bytes.push_back(std::move(*bytes));
    return "ID" + std::to_string(world_->next_id++);
  }
  Status Revoke(const Context&, const JID& to, std::string_view id) override {
    std::lock_guard lock(world_->mu);
    world_->revoked.push_back(to.String() + " " + std::string(id));
    return Ok();
  }

  // Test controls.
  void Emit(const Event& e) {
    std::lock_guard lock(hmu_);
    if (handler_) handler_(e);
  }
  void SetSocket(bool connected, bool logged_in) {
    connected_ = connected;
    logged_in_ = logged_in;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
  std::shared_ptr<FakeDevice> dev_;
  std::atomic<bool> connected_{false}, logged_in_{false};
  std::mutex hmu_;
  EventHandler handler_;
};

class FakeStore : public SessionStore {
 public:
  explicit FakeStore(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {}
  Result<std::shared_ptr<Device>> FirstDevice(const Context&) override {
    std::lock_guard lock(world_->mu);
    if (world_->first_device_error) return Fail(*world_->first_device_error);
    return std::shared_ptr<Device>(world_->stored);
  }
  std::shared_ptr<Device> NewDevice() override { return std::make_shared<FakeDevice>(); }
  Status DeleteDevice(const Context&, Device&) override {
    std::lock_guard lock(world_->mu);
    ++world_->deletes;
    world_->stored.reset();
    return Ok();
  }
  Status Close() override {
    std::lock_guard lock(world_->mu);
    ++world_->closes;
    return Ok();
  }

 private:
  std::shared_ptr<FakeWorld> world_;
};

class FakeLibrary : public Library {
 public:
  FakeLibrary() : world(std::make_shared<FakeWorld>()) {}
  void SetDeviceProps(const DeviceProps& p) override { props = p; }
  Result<std::shared_ptr<SessionStore>> OpenStore(const Context& ctx, const std::string& path, Logger) override {
    if (open_gate) open_gate(ctx);
    std::lock_guard lock(world->mu);
    ++world->opens;
    opened_path = path;
    if (world->open_error) return Fail(*world->open_error);
    return std::shared_ptr<SessionStore>(std::make_shared<FakeStore>(world));
  }
  Result<std::shared_ptr<LibraryClient>> NewClient(const Context&, SessionStore&, std::shared_ptr<Device> dev,
                                                   Logger) override {
    auto fd = std::dynamic_pointer_cast<FakeDevice>(dev);
    auto c = std::make_shared<FakeClient>(world, fd);
    std::lock_guard lock(mu_);
    clients.push_back(c);
    return std::shared_ptr<LibraryClient>(c);
  }
  std::shared_ptr<FakeClient> Current() {
    std::lock_guard lock(mu_);
    return clients.empty() ? nullptr : clients.back();
  }
  size_t ClientCount() {
    std::lock_guard lock(mu_);
    return clients.size();
  }
  std::shared_ptr<FakeStream> LastStream() {
    std::lock_guard lock(world->mu);
    return world->streams.empty() ? nullptr : world->streams.back();
  }
  size_t StreamCount() {
    std::lock_guard lock(world->mu);
    return world->streams.size();
  }

  std::shared_ptr<FakeWorld> world;
  DeviceProps props;
  std::string opened_path;
  // Runs at the start of every OpenStore: a library that is slow to get ready.
  std::function<void(const Context&)> open_gate;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeClient>> clients;
};

// A timer whose waits end only when the test fires them; it records every requested duration.
class ManualTimer : public Timer {
 public:
  bool Wait(const Context& ctx, Duration d) override {
    std::unique_lock lock(mu_);
    requested_.push_back(d);
    const uint64_t my = ++waits_;
    cv_.notify_all();
    ctx.Wait(cv_, lock, [&] { return fired_ >= my; });
    return fired_ >= my && !ctx.Done();
  }
  // Waits until the n-th wait (1-based) has been requested; false after kTestBound.
  bool AwaitWaits(uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kTestBound, [&] { return waits_ >= n; });
  }
  // Ends the current wait.
  void Fire() {
    std::lock_guard lock(mu_);
    fired_ = waits_;
    cv_.notify_all();
  }
  std::vector<Duration> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Duration> requested_;
  uint64_t waits_ = 0, fired_ = 0;
};

// A timer that returns at once and remembers what it was asked for.
class InstantTimer : public Timer {
 public:
  bool Wait(const Context& ctx, Duration d) override {
    std::lock_guard lock(mu_);
    requested_.push_back(d);
    return !ctx.Done();
  }
  std::vector<Duration> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  std::mutex mu_;
  std::vector<Duration> requested_;
};

// The outbox's verdict cache, in memory.
class MemoryVerdicts : public outbox::VerdictCache {
 public:
  outbox::NumberVerdict LookupNumberVerdict(const std::string& recipient, bool* found) override {
    std::lock_guard lock(mu);
    auto it = verdicts.find(recipient);
    *found = it != verdicts.end();
    return *found ? it->second : outbox::NumberVerdict{};
  }
  void StoreNumberVerdict(const std::string& recipient, bool on_whatsapp) override {
    std::lock_guard lock(mu);
    verdicts[recipient] = {.OnWhatsApp = on_whatsapp, .CheckedAt = SystemNow()};
    ++stores;
  }
  std::mutex mu;
  std::map<std::string, outbox::NumberVerdict> verdicts;
  int stores = 0;
};

// Polls pred until it holds; false after kTestBound. For state that other threads change.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kTestBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace parlevo::whatsapp::testing
