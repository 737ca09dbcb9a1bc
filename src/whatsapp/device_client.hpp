// The linked-device session of the business's WhatsApp account: pairing, a supervisor that keeps
// the connection up, the user's lifecycle controls, and delivery of texts and files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/jid.hpp"
#include "whatsapp/library.hpp"
#include "whatsapp/timer.hpp"

namespace parlevo::whatsapp {

// Called with (advice text, expiry) when WhatsApp bans the account for a while.
using TemporaryBanCallback = std::function<void(const std::string& advice, TimePoint expiry)>;

struct DeviceClientOptions {
  Clock clock;                     // "now" for ban expiries; the system clock when empty
  std::shared_ptr<Timer> timer;    // the supervisor's waits; real time when empty
  std::shared_ptr<Timer> sleeper;  // typing imitation and pauses between files; real time when empty
  // Open the store and build the client on a task of Start's rather than in NewDeviceClient: the
  // service's API then answers while a slow library (the bridge's runtime booting) gets ready,
  // and the state reads "connecting" meanwhile.
  bool open_in_background = false;
};

// DeviceClient owns the session directory and its store, the library's client object for the
// current device, the state shown to the user, the current pairing code and the session's
// background tasks (the supervisor, and the pairing-code consumer while unpaired).
//
// THREAD-SAFETY: every public operation may be called from any thread, except that Stop, Close and
// the destructor must not be called from the session's own tasks or event handler (they wait for
// them). mu serialises Start, the hand-over in Stop, Reconnect, Reset and each supervisor pass;
// state, qr and device are published atomically and read without mu.
class DeviceClient final : public LifecycleClient,
                           public IDTrackingClient,
                           public NumberValidator,
                           public FilesClient,
                           public PhonePairing,
                           public StateReporter {
 public:
  ~DeviceClient() override;
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // Starts the session under ctx (the service's run context). Connect failures are logged and
  // left to the supervisor; only a second Start and a failed pairing stream are errors.
  Status Start(const Context& ctx);
  // Ends the session and waits for its tasks. Safe when not started.
  void Stop();
  // Stop, then close the store. The client is finished afterwards.
  Status Close();

  // Callback for temporary bans; the service pauses the outbox with it.
  void OnTemporaryBan(TemporaryBanCallback callback);

  // LifecycleClient.
  bool Connected() const override;
  std::string PhoneNumber() const override;
  std::string QR() const override;
  whatsapp::State State() const override;
  // Why WhatsApp is down when the user must know or act (the bridge cannot start, a ban, the
  // account blocked, the session taken by another client); empty otherwise.
  std::string StateDetail() const override;
  Status Logout(const Context& ctx) override;
  Status Reconnect(const Context& ctx) override;
  Status Reset(const Context& ctx) override;

  // Delivery.
  Status SendText(const Context& ctx, std::string_view recipient, std::string_view text) override;
  Result<std::string> SendTextWithID(const Context& ctx, std::string_view recipient,
                                     std::string_view text) override;
  Status SendFile(const Context& ctx, std::string_view recipient, std::string_view path,
                  std::string_view caption) override;
  Status SendFileWithIDs(const Context& ctx, std::string_view recipient, std::string_view path,
                         std::string_view caption, std::vector<std::string>* ids) override;
  Status SendFiles(const Context& ctx, std::string_view recipient, const std::vector<FileToSend>& files,
                   std::string_view caption, std::vector<SentFile>* sent) override;
  Status RevokeMessage(const Context& ctx, std::string_view recipient, std::string_view message_id) override;
  Result<bool> IsOnWhatsApp(const Context& ctx, std::string_view recipient) override;
  Result<std::string> PairPhone(const Context& ctx, std::string_view phone) override;

  const std::string& SessionDir() const { return sessionDir; }

 private:
  enum class StoredState : uint8_t { kDisconnected, kConnecting, kAwaitingQR, kConnected, kLoggedOut };

  friend Result<std::unique_ptr<DeviceClient>> NewDeviceClient(std::string, Logger,
                                                               std::shared_ptr<Library>,
                                                               DeviceClientOptions);
  DeviceClient(std::string session_dir, Logger logger, std::shared_ptr<Library> library,
               DeviceClientOptions options);

  // Session start shared by Start, Reconnect and Reset; mu held for writing.
  // Makes a new session context from parent and starts its tasks; on success *session is the
  // session context and *paired tells whether the device is paired.
  Status startSessionLocked(const Context& parent, std::string_view qr_error_prefix, Context* session,
                            bool* paired);
  void connectInitial(const Context& session, bool paired, std::string_view warning);
  // Cancels the running session (if any) and returns the generation whose tasks must end; mu held.
  uint64_t cancelSessionLocked();
  // Waits for the background tasks of every session up to generation gen.
  void waitTasks(uint64_t gen);
  void spawnTask(uint64_t gen, std::function<void()> fn);
  void spawnAux(std::function<void()> fn);

  void connectionSupervisor(Context ctx, uint64_t gen);
  // Logs a failed connect or a lost socket at warning level when the reason changed, else at
  // debug level.
  void noteConnectProblem(std::string_view msg, std::string reason);
  // Keeps "cannot reach WhatsApp: …" with the last and next attempt as the state's detail.
  void noteUnreachable(std::string_view err, Duration next_in);
  void clearUnreachable();
  static constexpr std::string_view kUnreachablePrefix = "cannot reach WhatsApp: ";
  void consumeQRChannel(std::shared_ptr<PairingStream> stream);
  void handleEvent(const Event& evt);
  void handleTemporaryBan(int code, Duration expire);
  void installDevice(std::shared_ptr<LibraryClient> client);
  // Opens the store when it is closed and builds the client object for the stored (or a new)
  // device; mu held. Used when the library could not be reached at construction.
  Status buildClientLocked(const Context& ctx, bool on_reconnect = false);
  // The supervisor's pass when there is no client object yet: build one and start its session.
  bool recoverLocked(const Context& session, uint64_t gen);
  // The first open of the store with open_in_background; mu not held while the library starts.
  void openInBackground(const Context& session, uint64_t gen);
  // Sets (or clears, with an empty text) the detail shown to the user; logs a change once.
  void setDetail(std::string text, LogLevel level = LogLevel::kWarn);
  // The supervisor stops dialling until the user reconnects (account blocked, session taken).
  void halt(std::string detail);
  void simulateHumanTyping(const Context& ctx, std::string_view text, bool with_attachment,
                           const JID& address);

  void setState(StoredState s) { state.store(s); }
  StoredState storedState() const { return state.load(); }
  void setQR(std::string text);
  static bool Paired(const std::shared_ptr<LibraryClient>& device);

  Logger logger;
  Logger libLogger_;
  const std::string sessionDir;
  const std::string dbPath;
  const std::shared_ptr<Library> library_;
  const Clock clock_;
  const std::shared_ptr<Timer> timer_;
  const std::shared_ptr<Timer> sleeper_;

  mutable std::shared_mutex mu;
  std::shared_ptr<SessionStore> dbContainer;  // guarded by mu; absent after a failed reset
  std::unique_ptr<CancelSource> cancelFn;     // guarded by mu; present = started
  uint64_t sessionGen_ = 0;                   // guarded by mu; counts sessions started

  std::atomic<std::shared_ptr<LibraryClient>> device;  // replaced under mu, read without it
  std::atomic<StoredState> state{StoredState::kDisconnected};
  mutable std::mutex qrMu_;
  std::string qr;  // guarded by qrMu_
  std::string detail_;         // guarded by qrMu_: StateDetail
  std::string lastConnectErr_;  // guarded by qrMu_: the last connect failure logged
  bool scanHintLogged_ = false;  // guarded by qrMu_

  // Set by events, read by the supervisor: WhatsApp said not to dial before this time (a ban), or
  // not at all until the user acts.
  std::atomic<TimePoint> dialAfter_{kZeroTime};
  // Until the supervisor's next dial, as it planned at its last one: a connect that fails later,
  // told by an event, names it.
  std::atomic<Duration> nextDialIn_{Duration::zero()};
  std::atomic<bool> halted_{false};
  const bool openInBackground_;
  std::atomic<bool> opening_{false};  // the background open runs: the supervisor leaves it be

  std::mutex banMu_;
  TemporaryBanCallback onTemporaryBan_;  // guarded by banMu_

  // The session tasks (wg): joined by Stop, Reconnect and Reset.
  struct Task {
    uint64_t gen;
    std::jthread thread;
  };
  std::mutex wgMu_;
  std::vector<Task> wg;  // guarded by wgMu_

  // Short-lived tasks outside any session (the reconnect after a pairing time-out); joined by
  // Close and the destructor.
  struct Aux {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex auxMu_;
  std::vector<Aux> aux_;  // guarded by auxMu_
  bool closing_ = false;  // guarded by auxMu_
};

// Creates the session directory, opens the store on <session_dir>/whatsapp.db and builds the
// client object for the stored device (or a fresh one). Connects nothing yet.
Result<std::unique_ptr<DeviceClient>> NewDeviceClient(std::string session_dir, Logger logger,
                                                      std::shared_ptr<Library> library,
                                                      DeviceClientOptions options = {});

}  // namespace parlevo::whatsapp
