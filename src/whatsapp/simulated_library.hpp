// An in-process WhatsApp for demos and end-to-end tests: a device that shows rotating pairing
// codes, pairs by itself after a while, connects, and "sends" by appending one JSON line per
// message to <data dir>/simulator/sent.jsonl. Tests steer it (numbers not on WhatsApp, bans,
// network loss, logout from the phone); nothing in the service branches on it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "whatsapp/library.hpp"
#include "whatsapp/timer.hpp"

namespace parlevo::whatsapp {

struct SimulatorOptions {
  std::string DataDir;                  // sent.jsonl lives in <DataDir>/simulator
  Duration PairAfter = std::chrono::seconds(5);   // from the first pairing code to the "scan"
  Duration CodeEvery = std::chrono::seconds(20);  // a new pairing code this often until then
  std::set<std::string> NotOnWhatsApp;  // numbers (digits) that WhatsApp does not know
  std::string Phone = "919000000001";   // the account that "scans" the code
  std::shared_ptr<Timer> timer;         // the pairing delay's clock; real time when empty
  // Each sent message is reported delivered this long after the send and read twice as long
  // after; zero: no receipts.
  Duration ReceiptsAfter = std::chrono::seconds(3);
  std::set<std::string> Restricted;  // numbers (digits) whose messages WhatsApp refuses late (463)
  bool Offline = false;              // the network starts down: every connect fails
};

// The options from the environment: PARLEVO_SIM_PAIR_SECONDS (whole seconds, default 5),
// PARLEVO_SIM_NOT_ON_WHATSAPP and PARLEVO_SIM_RESTRICTED (numbers separated by commas; only their
// digits count), PARLEVO_SIM_RECEIPTS (seconds until "delivered", default 3; "off": none) and
// PARLEVO_SIM_OFFLINE ("1": no network, as on a PC without internet).
SimulatorOptions SimulatorOptionsFromEnv(std::string data_dir);

class SimClient;

// THREAD-SAFETY: safe for concurrent use; the controls reach every live client object.
class SimulatedLibrary final : public Library, public std::enable_shared_from_this<SimulatedLibrary> {
 public:
  static std::shared_ptr<SimulatedLibrary> Create(SimulatorOptions options);

  ~SimulatedLibrary() override;
  void SetDeviceProps(const DeviceProps& props) override;
  void OnMessageStatus(MessageStatusHandler handler) override;
  Result<std::shared_ptr<SessionStore>> OpenStore(const Context& ctx, const std::string& path,
                                                  Logger logger) override;
  Result<std::shared_ptr<LibraryClient>> NewClient(const Context& ctx, SessionStore& store,
                                                   std::shared_ptr<Device> device, Logger logger) override;

  // Controls for tests and demos.
  void TemporaryBan(int code, Duration expire);  // WhatsApp bans the account for a while
  void LogOutFromPhone(int reason);              // the phone unlinks this device
  void SetNetwork(bool up);                      // down: sockets drop and connects fail

  std::string SentLogPath() const;
  const SimulatorOptions& Options() const { return options_; }
  DeviceProps Props() const;

  // Used by the simulated client objects.
  bool NetworkUp() const;
  // Appends one JSON line (the object's text) to sent.jsonl.
  Status AppendSent(const std::string& json_line);
  // Plays WhatsApp's answer to a sent message: receipts, or a late refusal for a restricted number.
  void ScheduleReceipts(const std::string& message_id, const JID& to);

 private:
  explicit SimulatedLibrary(SimulatorOptions options);
  std::vector<std::shared_ptr<SimClient>> liveClients();

  const SimulatorOptions options_;
  mutable std::mutex mu_;
  DeviceProps props_;                           // guarded by mu_
  bool network_up_ = true;                      // guarded by mu_
  std::vector<std::weak_ptr<SimClient>> clients_;  // guarded by mu_
  std::mutex sent_mu_;                          // serialises appends to sent.jsonl
  std::unique_ptr<struct SimReceipts> receipts_;
};

}  // namespace parlevo::whatsapp
