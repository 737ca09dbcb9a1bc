/*
 * Keeps one WhatsApp session connected and reports its condition to the user. A session is a
 * cancellable context plus a generation number; a supervisor thread, and for an unpaired device a
 * QR reader, run under it. User calls, library events and these tasks share one stored state, QR
 * text and detail line, while State() asks the live client first. The mutex mu guards the session
 * and the store. To replace a session, cancel it, join its tasks with mu released (the supervisor
 * takes mu itself), then lock mu again to build the next one.
 */
#include "whatsapp/device_client.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;

// Also the starting backoff: for a paired device whose dials keep failing, the waits run 10, 20,
// 40, 80, 160 and then 300 seconds, where kBackoffMax caps the doubling.
constexpr Duration kSupervisorFirst = 10s;
constexpr Duration kBackoffMax = 300s;
// Fixed, not doubled: while a QR code is awaited the supervisor sets the backoff to this value at
// every round.
constexpr Duration kBackoffAwaitingQR = 2s;
constexpr Duration kLogoutDeadline = 3s;
constexpr Duration kPresenceDeadline = 10s;
// Used when a ban event carries a zero or negative duration, so that dialling still pauses.
constexpr Duration kDefaultBan = 1h;

std::string banDescription(int code) {
  switch (code) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103: return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
    default: return "you may have violated the terms of service (unknown error)";
  }
}

std::string banMeaning(int code) { return std::to_string(code) + ": " + banDescription(code); }

// Codes without advice of their own fall back to the described meaning: 103 gives "WhatsApp issued
// a temporary ban (103: you created too many groups ...). Sending is paused." The text goes to the
// detail line, the log and the ban callback.
std::string temporaryBanAdvice(int code) {
  switch (code) {
    case 101:
      return "WhatsApp: too many messages to too many people. Sending is paused; lower the daily volume "
             "or raise the Safety Level before resuming.";
    case 102:
      return "WhatsApp: too many recipients blocked or reported you. This is the most serious warning — "
             "only send to parties who expect your invoices.";
    case 104:
      return "WhatsApp: the same message text was sent too many times. Vary your templates (use spintax, "
             "e.g. {Hi|Hello|Dear}) before resuming.";
    default: return "WhatsApp issued a temporary ban (" + banMeaning(code) + "). Sending is paused.";
  }
}

// Case-insensitive substring search. The casts to unsigned char matter: tolower on a negative
// char, such as a byte of UTF-8 text, is undefined behaviour.
bool containsFold(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

// Fails for an empty directory name, a null library or a directory that cannot be created. A store
// or client that cannot be opened is not an error here; it ends up in the detail line and the
// object is still returned.
Result<std::unique_ptr<DeviceClient>> NewDeviceClient(std::string session_dir, Logger logger,
                                                      std::shared_ptr<Library> library,
                                                      DeviceClientOptions options) {
  if (session_dir.empty()) return Fail("whatsapp: SessionDir required");
  if (!library) return Fail("whatsapp: client library required");
  std::error_code ec;
  std::filesystem::create_directories(U8Path(session_dir), ec);
  if (ec) return Fail(Wrap(Error(ec.message()), "whatsapp: create session dir"));
  std::filesystem::permissions(U8Path(session_dir), std::filesystem::perms(0755), ec);  // best effort

  library->SetDeviceProps(DeviceProps{});
  std::unique_ptr<DeviceClient> dc(
      new DeviceClient(std::move(session_dir), std::move(logger), std::move(library), std::move(options)));

  // A library that cannot be reached now (the bridge's runtime missing or slow to boot) must not
  // keep the service from queueing: the session starts without a client object and the
  // supervisor keeps trying to build one.
  std::unique_lock lock(dc->mu);
  if (dc->openInBackground_) return dc;  // Start opens it
  if (auto st = dc->buildClientLocked(Context::Background()); !st) {
    dc->setDetail("WhatsApp could not start: " + st.error().message() + ". Retrying in the background.");
  }
  return dc;
}

// The caller holds mu. Opens the store if there is none, then wraps its first device, or a new
// one, in a client and installs it. A store opened here stays in dbContainer even if a later step
// fails, so the next try starts from FirstDevice. on_reconnect changes the error texts and moves
// the cause of a failed client creation into the log.
Status DeviceClient::buildClientLocked(const Context& ctx, bool on_reconnect) {
  if (!dbContainer) {
    // After a failed reset the store is gone; reopening it is what makes Reconnect a recovery.
    auto store = library_->OpenStore(ctx, dbPath, libLogger_.With("module", "WAStore"));
    if (!store) {
      return Fail(Wrap(store.error(), on_reconnect ? "whatsapp: get device on reconnect" : "whatsapp: open store"));
    }
    dbContainer = *store;
  }
  auto first = dbContainer->FirstDevice(ctx);
  if (!first) {
    return Fail(Wrap(first.error(), on_reconnect ? "whatsapp: get device on reconnect" : "whatsapp: get device"));
  }
  // No device (as after a logout): a new, unpaired one.
  std::shared_ptr<Device> dev = *first ? *first : dbContainer->NewDevice();
  auto client = library_->NewClient(ctx, *dbContainer, dev, libLogger_.With("module", "WAClient"));
  if (!client) {
    if (!on_reconnect) return Fail(Wrap(client.error(), "whatsapp: create client"));
    logger.Error("whatsapp: rebuild client failed", {{"err", client.error()}});
    return Fail("whatsapp: rebuild client failed");
  }
  installDevice(*client);
  return Ok();
}

// The initialisers read members, not the moved-from parameters: libLogger_ copies logger, and
// dbPath is built from sessionDir. The class must therefore declare logger before libLogger_ and
// sessionDir before dbPath.
DeviceClient::DeviceClient(std::string session_dir, Logger logger_in, std::shared_ptr<Library> library,
                           DeviceClientOptions options)
    : logger(std::move(logger_in)),
      libLogger_(logger),
      sessionDir(std::move(session_dir)),
      dbPath(PathText(U8Path(sessionDir) / "whatsapp.db")),
      library_(std::move(library)),
      clock_(options.clock ? std::move(options.clock) : SystemClock()),
      timer_(options.timer ? std::move(options.timer) : SystemTimer()),
      sleeper_(options.sleeper ? std::move(options.sleeper) : SystemTimer()),
      openInBackground_(options.open_in_background) {}

// Close joins the threads that use this object first; then the handler is removed, because it
// captures this and the client may be held by others for longer.
DeviceClient::~DeviceClient() {
  (void)Close();
  if (auto dev = device.load()) dev->SetEventHandler({});
}

// The handler is set before the client is published, so whoever reads device gets a client whose
// events already arrive here.
void DeviceClient::installDevice(std::shared_ptr<LibraryClient> client) {
  client->SetEventHandler([this](const Event& evt) { handleEvent(evt); });
  auto old = device.exchange(std::move(client));
  // The old object may still be read by a sender; it only must not change our state any more.
  if (old) old->SetEventHandler({});
}

// Paired means that the stored device has an identity; it says nothing about the connection. A
// missing client or device counts as unpaired.
bool DeviceClient::Paired(const std::shared_ptr<LibraryClient>& dev) {
  if (!dev) return false;
  auto d = dev->GetDevice();
  return d && d->Identity().has_value();
}

void DeviceClient::setQR(std::string text) {
  std::lock_guard lock(qrMu_);
  qr = std::move(text);
}

// Setting the same text again does nothing, so a repeated failure is logged once. An empty text
// clears the detail without a log line. Logging happens after qrMu_ is released.
void DeviceClient::setDetail(std::string text, LogLevel level) {
  {
    std::lock_guard lock(qrMu_);
    if (detail_ == text) return;
    detail_ = text;
  }
  if (!text.empty()) logger.Log(level, "whatsapp: " + text, {});
}

std::string DeviceClient::StateDetail() const {
  std::lock_guard lock(qrMu_);
  return detail_;
}

// Stops automatic dialling without ending the session: the supervisor keeps waking up but skips
// its work while halted_ is set. Reconnect and Reset clear the flag.
void DeviceClient::halt(std::string detail) {
  halted_ = true;
  setState(StoredState::kDisconnected);
  setDetail(std::move(detail), LogLevel::kError);
}

std::string DeviceClient::QR() const {
  std::lock_guard lock(qrMu_);
  return qr;
}

void DeviceClient::OnTemporaryBan(TemporaryBanCallback callback) {
  std::lock_guard lock(banMu_);
  onTemporaryBan_ = std::move(callback);
}

// ---- background tasks ----

void DeviceClient::spawnTask(uint64_t gen, std::function<void()> fn) {
  std::lock_guard lock(wgMu_);
  wg.push_back(Task{gen, std::jthread(std::move(fn))});
}

// Joins the tasks of generation gen and older and leaves newer ones running: with tasks of
// generations 1, 1 and 2, waitTasks(1) joins two and keeps the third. Cancel the session first, or
// the supervisor does not end. Do not call it with mu held, since the supervisor may be waiting
// for mu, nor from a session task, which would join itself.
void DeviceClient::waitTasks(uint64_t gen) {
  std::vector<Task> ending;
  {
    std::lock_guard lock(wgMu_);
    auto keep = std::stable_partition(wg.begin(), wg.end(), [gen](const Task& t) { return t.gen > gen; });
    std::move(keep, wg.end(), std::back_inserter(ending));
    wg.erase(keep, wg.end());
  }
  // Joined outside wgMu_, because a task that is still finishing may call spawnTask and need that
  // lock.
  for (Task& t : ending) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Runs work that must outlive a session, such as a Reconnect that joins the session's tasks.
// Finished threads are collected at the next call; done is set as the thread's last step, so that
// join is short. Once Close has set closing_, new work is dropped.
void DeviceClient::spawnAux(std::function<void()> fn) {
  std::lock_guard lock(auxMu_);
  if (closing_) return;
  std::erase_if(aux_, [](Aux& a) {
    if (!a.done->load()) return false;
    a.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  aux_.push_back(Aux{std::jthread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
}

// The caller holds mu. The returned generation goes to waitTasks after mu is released. Without a
// running session it cancels nothing and still returns the last generation.
uint64_t DeviceClient::cancelSessionLocked() {
  if (cancelFn) {
    cancelFn->Cancel();
    cancelFn.reset();
  }
  return sessionGen_;
}

// The caller holds mu and has ended the previous session. Sets the initial state from what exists
// (no client, paired, unpaired) and starts the supervisor, but does not dial; the caller does that
// with *session. On failure no supervisor has been started.
Status DeviceClient::startSessionLocked(const Context& parent, std::string_view qr_error_prefix,
                                        Context* session, bool* paired) {
  auto dev = device.load();
  cancelFn = std::make_unique<CancelSource>(parent);
  const uint64_t gen = ++sessionGen_;
  Context sctx = cancelFn->context();
  *paired = Paired(dev);
  // opening_ keeps a second open from starting beside a running one. With a store already present
  // the plain "no client" branch applies and the supervisor builds the client.
  if (!dev && openInBackground_ && !dbContainer && !opening_) {
    // First start: the store opens on a task, off the caller's path.
    setState(StoredState::kConnecting);
    opening_ = true;
    spawnTask(gen, [this, sctx, gen] { openInBackground(sctx, gen); });
  } else if (!dev) {
    // No client object yet: the supervisor builds one.
    setState(StoredState::kDisconnected);
  } else if (*paired) {
    setState(StoredState::kConnecting);
  } else {
    auto stream = dev->PairingEvents(sctx);
    if (!stream) {
      // Clearing cancelFn matters: Start takes a non-empty cancelFn to mean "already started" and
      // would refuse another try.
      cancelFn->Cancel();
      cancelFn.reset();
      return Fail(Wrap(stream.error(), qr_error_prefix));
    }
    setQR("");
    setState(StoredState::kAwaitingQR);
    spawnTask(gen, [this, s = std::move(*stream)] { consumeQRChannel(s); });
  }
  spawnTask(gen, [this, sctx, gen] { connectionSupervisor(sctx, gen); });
  *session = sctx;
  return Ok();
}

void DeviceClient::connectInitial(const Context& session, bool paired, std::string_view warning) {
  auto dev = device.load();
  if (!dev || halted_) return;
  if (dialAfter_.load() > clock_()) return;  // a ban: the supervisor dials once it has ended
  // Set before Connect, because a Disconnected event may arrive at once and reads this value to
  // tell the user when the next attempt is due.
  nextDialIn_ = kSupervisorFirst;
  auto st = dev->Connect(session);
  if (!st) {
    logger.Warn(warning, {{"err", st.error()}});
    noteUnreachable(st.error().message(), kSupervisorFirst);
    setState(paired ? StoredState::kDisconnected : StoredState::kAwaitingQR);
  }
}

// The session context derives from ctx, so cancelling ctx ends the supervisor too. Reconnect and
// Reset use a background context instead. A failed first dial is not returned as an error; the
// supervisor repeats it.
Status DeviceClient::Start(const Context& ctx) {
  std::unique_lock lock(mu);
  if (cancelFn) return Fail("whatsapp: already started");
  Context session;
  bool paired = false;
  RETURN_IF_ERROR(startSessionLocked(ctx, "whatsapp: get qr channel", &session, &paired));
  // Dialling happens without mu, so a slow connect does not block Stop or Reconnect.
  lock.unlock();
  connectInitial(session, paired, "whatsapp: initial connect failed (will retry in background)");
  return Ok();
}

// Waits first and then acts, since whoever started the session makes the first dial. Each round
// runs under mu, including Connect, so Stop and Reconnect wait for a dial in progress. It ends
// when the context is cancelled.
void DeviceClient::connectionSupervisor(Context ctx, uint64_t gen) {
  Duration backoff = kSupervisorFirst;
  Duration next = kSupervisorFirst;
  for (;;) {
    if (!timer_->Wait(ctx, next)) return;
    std::unique_lock lock(mu);
    // The session may have been cancelled between the end of the wait and getting mu; going on
    // would dial or spawn tasks for a session that is being taken down.
    if (!cancelFn || ctx.Done()) return;
    if (storedState() == StoredState::kLoggedOut || halted_) {
      // A device the account logged out must be paired again by the user, never reconnected; a
      // blocked account or a session taken by another client waits for the user as well.
      backoff = kSupervisorFirst;
      next = kSupervisorFirst;
      continue;
    }
    // During a temporary ban every dial counts against the account: not a moment before it ends.
    if (const TimePoint after = dialAfter_.load(), now = clock_(); after > now) {
      // Rounded up so that the wake-up does not come early: 1.2 s left becomes a 2 s wait. The ban
      // is then checked again, because a later event may have extended it.
      next = std::chrono::ceil<std::chrono::seconds>(after - now);
      continue;
    }
    auto dev = device.load();
    // openInBackground is still at work; building a client here as well would open the store
    // twice. The backoff does not grow, as nothing has failed.
    if (!dev && opening_) {
      next = kSupervisorFirst;
    } else if (!dev) {
      if (recoverLocked(ctx, gen)) {
        backoff = kSupervisorFirst;
      } else {
        backoff = std::min<Duration>(2 * backoff, kBackoffMax);
      }
    } else if (dev->IsConnected()) {
      backoff = kSupervisorFirst;
    } else {
      const bool awaiting = storedState() == StoredState::kAwaitingQR;
      if (awaiting) backoff = kBackoffAwaitingQR;
      logger.Debug("whatsapp supervisor: device disconnected, attempting connect...", {{"backoff", backoff}});
      if (!awaiting) setState(StoredState::kConnecting);
      // The wait that will really follow: backoff is doubled after the dial, so at a backoff of 10
      // s the next attempt is announced for 20 s later.
      nextDialIn_ = awaiting ? backoff : std::min<Duration>(2 * backoff, kBackoffMax);
      auto st = dev->Connect(ctx);
      if (st) {
        // Only the start of a connection; whether it came up is told by the events.
        logger.Debug("whatsapp supervisor: connect call initiated successfully");
      } else if (!containsFold(st.error().message(), "already connected")) {
        noteConnectProblem("whatsapp supervisor: connect attempt failed", st.error().message());
        noteUnreachable(st.error().message(), awaiting ? backoff : std::min<Duration>(2 * backoff, kBackoffMax));
        if (!awaiting) setState(StoredState::kDisconnected);
      }
      if (!awaiting) backoff = std::min<Duration>(2 * backoff, kBackoffMax);
    }
    next = backoff;
  }
}

// Session task that opens the store on the first start. OpenStore runs without mu so that other
// calls are not held up; everything it decided on may have changed by then, hence the checks after
// locking.
void DeviceClient::openInBackground(const Context& session, uint64_t gen) {
  // Clears opening_ on every return path. If it stayed set without a client, the supervisor would
  // go on waiting and not build one.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{opening_};
  auto store = library_->OpenStore(session, dbPath, libLogger_.With("module", "WAStore"));
  std::unique_lock lock(mu);
  if (!cancelFn || session.Done() || gen != sessionGen_ || dbContainer) {
    // Stopped, or another session took over meanwhile: this store is not wanted.
    if (store) (void)(*store)->Close();
    return;
  }
  if (!store) {
    setDetail("WhatsApp could not start: " + Wrap(store.error(), "whatsapp: open store").message() +
              ". Retrying in the background.");
    setState(StoredState::kDisconnected);
    return;
  }
  dbContainer = *store;
  // recoverLocked can also return false after it has installed a client; the state is then left as
  // it is.
  if (!recoverLocked(session, gen) && !device.load()) setState(StoredState::kDisconnected);
}

// The caller holds mu and runs as a task of session gen. Builds the client and dials at once,
// without waiting for the next supervisor round. A failed dial still returns true: the client
// exists, and the supervisor goes on dialling it.
bool DeviceClient::recoverLocked(const Context& session, uint64_t gen) {
  if (auto st = buildClientLocked(session); !st) {
    setDetail("WhatsApp could not start: " + st.error().message() + ". Retrying in the background.");
    return false;
  }
  setDetail("");
  logger.Info("whatsapp: session available again");
  auto dev = device.load();
  const bool paired = Paired(dev);
  if (paired) {
    setState(StoredState::kConnecting);
  } else {
    auto stream = dev->PairingEvents(session);
    if (!stream) {
      logger.Warn("whatsapp: get qr channel", {{"err", stream.error()}});
      return false;
    }
    // Drops a code from an earlier session, which State() would otherwise report as waiting for a
    // scan.
    setQR("");
    setState(StoredState::kAwaitingQR);
    spawnTask(gen, [this, st = std::move(*stream)] { consumeQRChannel(st); });
  }
  nextDialIn_ = kSupervisorFirst;
  if (auto st = dev->Connect(session); !st) {
    noteConnectProblem("whatsapp supervisor: connect attempt failed", st.error().message());
    noteUnreachable(st.error().message(), kSupervisorFirst);
    setState(paired ? StoredState::kDisconnected : StoredState::kAwaitingQR);
  }
  return true;
}

// Warns when the reason differs from the last one and logs at debug level otherwise. A successful
// connection clears lastConnectErr_, so the same failure warns again after it.
void DeviceClient::noteConnectProblem(std::string_view msg, std::string reason) {
  bool changed = false;
  {
    std::lock_guard lock(qrMu_);
    changed = reason != lastConnectErr_;
    lastConnectErr_ = reason;
  }
  // Offline, the same failure repeats at every attempt: say it once per change.
  logger.Log(changed ? LogLevel::kWarn : LogLevel::kDebug, msg, {{"err", reason}});
}

namespace {

std::string ClockText(TimePoint t) {
  const LocalTime l = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.hour, l.minute, l.second);
  return buf;
}

// Failures of the network below WhatsApp, as the client library and the bridge word them.
bool NetworkFailure(std::string_view err) {
  for (std::string_view word : {"dial tcp", "network is unreachable", "getaddrinfo", "ENOTFOUND", "EAI_AGAIN",
                                "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT", "ENETUNREACH", "no such host",
                                "timed out", "timeout"})
    if (containsFold(err, word)) return true;
  return false;
}

}  // namespace

// Example: "dial tcp: timeout" at 12:00:05 with next_in of 10 s gives "no internet connection?
// Last attempt 12:00:05, next 12:00:15." after the prefix. Other errors are shown as they are. As
// the times change with the attempts, setDetail rarely sees a duplicate, and the debug level keeps
// these lines from filling the log.
void DeviceClient::noteUnreachable(std::string_view err, Duration next_in) {
  // Where the user looks (the dashboard's WhatsApp card, parlevo-send qr): why no QR or link comes,
  // and when it is tried again. A ban or an unlinked device already says more; it stays.
  {
    std::lock_guard lock(qrMu_);
    if (!detail_.empty() && !detail_.starts_with(kUnreachablePrefix)) return;
  }
  const TimePoint now = clock_();
  std::string why = NetworkFailure(err) ? "no internet connection?" : std::string(err);
  setDetail(std::string(kUnreachablePrefix) + why + " Last attempt " + ClockText(now) + ", next " +
                ClockText(now + next_in) + ".",
            LogLevel::kDebug);
}

void DeviceClient::clearUnreachable() {
  std::lock_guard lock(qrMu_);
  if (detail_.starts_with(kUnreachablePrefix)) detail_.clear();
}

// Session task that blocks in Next until the stream ends. A code proves that WhatsApp was reached,
// so it removes an "unreachable" detail but leaves other details in place.
void DeviceClient::consumeQRChannel(std::shared_ptr<PairingStream> stream) {
  while (auto evt = stream->Next()) {
    switch (evt->Kind) {
      case PairingEventKind::kCode: {
        clearUnreachable();
        setQR(evt->Code);
        setState(StoredState::kAwaitingQR);
        bool first = false;
        {
          // Codes are renewed repeatedly, so the hint is logged for the first one; a successful
          // pairing resets the flag.
          std::lock_guard lock(qrMu_);
          first = !scanHintLogged_;
          scanHintLogged_ = true;
        }
        if (first) {
          logger.Info("whatsapp is not linked yet: scan the QR code (dashboard, or \"parlevo-send qr\") with "
                      "WhatsApp on the phone, under Linked devices");
        }
        break;
      }
      case PairingEventKind::kSuccess:
        setQR("");
        break;
      case PairingEventKind::kTimeout:
        logger.Warn("whatsapp pairing QR timed out; user did not scan in time — auto-reconnecting for fresh QR");
        // Reconnect waits for this task, so it must run on a thread of its own.
        spawnAux([this] {
          auto st = Reconnect(Context::Background());
          if (st) {
            logger.Info("whatsapp: auto-reconnect after QR timeout succeeded");
          } else {
            logger.Error("whatsapp: auto-reconnect after QR timeout failed", {{"err", st.error()}});
          }
        });
        break;
      case PairingEventKind::kClientOutdated:
        setQR("");
        logger.Error("whatsapp client component is outdated; WhatsApp refuses it until the service is updated");
        break;
      case PairingEventKind::kOther:
        logger.Warn("whatsapp qr event", {{"event", evt->Name}});
        break;
    }
  }
}

// ---- events ----

void DeviceClient::handleEvent(const Event& evt) {
  switch (evt.Kind) {
    case EventKind::kConnected: {
      // The event tells of the socket, not of the login. Without a completed login the state
      // becomes awaiting QR for an unpaired device and connecting for a paired one.
      if (Connected()) {
        setState(StoredState::kConnected);
        setQR("");
        setDetail("");
        dialAfter_ = kZeroTime;
        {
          std::lock_guard lock(qrMu_);
          lastConnectErr_.clear();
        }
        logger.Info("whatsapp connected", {{"phone", PhoneNumber()}});
        // Unavailable until a send: a companion that is available silences the owner's phone.
        if (auto dev = device.load()) {
          auto st = dev->SendPresence(Context::Background().WithTimeout(kPresenceDeadline), Presence::kUnavailable);
          if (!st) logger.Debug("whatsapp: send unavailable presence failed", {{"err", st.error()}});
        }
      } else if (!Paired(device.load())) {
        setState(StoredState::kAwaitingQR);
        logger.Warn("whatsapp socket connected but device is not paired yet");
      } else {
        setState(StoredState::kConnecting);
        logger.Warn("whatsapp socket connected before login completed");
      }
      break;
    }
    case EventKind::kPairSuccess:
      setState(StoredState::kConnecting);
      setQR("");
      {
        std::lock_guard lock(qrMu_);
        scanHintLogged_ = false;
      }
      logger.Info("whatsapp paired", {{"phone", evt.ID.User}});
      break;
    case EventKind::kLoggedOut:
      setState(StoredState::kLoggedOut);
      setQR("");
      logger.Warn("whatsapp logged out", {{"reason", evt.Code}});
      setDetail("WhatsApp unlinked this device. Press Reconnect and scan the new QR code to link it again.");
      break;
    case EventKind::kDisconnected: {
      // Other states stay: a logged-out, halted or QR-awaiting device must not appear to be
      // reconnecting because its socket closed.
      if (storedState() == StoredState::kConnected) setState(StoredState::kConnecting);
      std::string reason = evt.Detail.empty() ? "no reason given" : evt.Detail;
      if (evt.Code != 0) reason += " (" + std::to_string(evt.Code) + ")";
      // A client that dials in the background (the bridge) accepts the connect and tells of the
      // failure afterwards: an unreachable network is said where the user looks, as for a
      // connect that fails at once.
      if (NetworkFailure(evt.Detail)) noteUnreachable(evt.Detail, nextDialIn_.load());
      noteConnectProblem("whatsapp socket disconnected; auto-reconnect engaged", std::move(reason));
      break;
    }
    case EventKind::kTemporaryBan:
      handleTemporaryBan(evt.Code, evt.Expire);
      break;
    case EventKind::kStreamError:
    case EventKind::kConnectFailure:
    case EventKind::kClientOutdated:
      logger.Error("whatsapp stream error",
                   {{"evt", EventKindName(evt.Kind)}, {"code", evt.Code}, {"reason", evt.Detail}});
      // Dialling again would fight the other client, or knock on a blocked account's door.
      if (evt.Kind == EventKind::kStreamError && evt.Code == 440) {
        halt("WhatsApp is now open with this number in another program or browser, which took over the "
             "link. Close it there, then press Reconnect here.");
      } else if (evt.Kind == EventKind::kConnectFailure && evt.Code == 403) {
        halt("WhatsApp has blocked or locked this number (" + (evt.Detail.empty() ? "403" : evt.Detail) +
             "). Open WhatsApp on the phone and follow what it says, then press Reconnect here.");
      }
      break;
    case EventKind::kOther:
      break;
  }
}

// A ban of 24 h received at noon sets dialAfter_ to noon the next day. The supervisor and
// connectInitial both check that value, and a completed login, Reconnect or Reset clears it.
void DeviceClient::handleTemporaryBan(int code, Duration expire) {
  const TimePoint now = clock_();
  const TimePoint expiry = expire > Duration::zero() ? now + expire : now + kDefaultBan;
  const std::string advice = temporaryBanAdvice(code);
  dialAfter_ = expiry;
  setState(StoredState::kDisconnected);
  setDetail(advice + " WhatsApp is reconnected after the ban ends (" + FormatRFC3339Seconds(expiry) + ").",
            LogLevel::kDebug);
  logger.Error("whatsapp TEMPORARY BAN", {{"code", code},
                                          {"meaning", banMeaning(code)},
                                          {"expires", expiry},
                                          {"advice", advice}});
  // Copied under the lock and called after it is released, so the callback may itself call
  // OnTemporaryBan without a deadlock.
  TemporaryBanCallback cb;
  {
    std::lock_guard lock(banMu_);
    cb = onTemporaryBan_;
  }
  if (cb) cb(advice, expiry);
}

// ---- lifecycle ----

void DeviceClient::Stop() {
  std::unique_ptr<CancelSource> cancel;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu);
    cancel = std::move(cancelFn);
    gen = sessionGen_;
  }
  if (cancel) cancel->Cancel();
  if (auto dev = device.load(); dev && dev->IsConnected()) dev->Disconnect();
  waitTasks(gen);
  setState(StoredState::kDisconnected);
}

// The order matters: closing_ refuses new helper threads, then the running ones are joined, since
// a Reconnect among them may still start a session. Stop then ends that session, and the store is
// closed once no task uses it. A repeated call returns Ok.
Status DeviceClient::Close() {
  std::vector<Aux> aux;
  {
    std::lock_guard lock(auxMu_);
    closing_ = true;
    aux.swap(aux_);
  }
  for (Aux& a : aux) {
    if (a.thread.joinable()) a.thread.join();
  }
  Stop();
  std::unique_lock lock(mu);
  if (!dbContainer) return Ok();
  auto st = dbContainer->Close();
  dbContainer.reset();
  return st;
}

// Local state is cleared even if WhatsApp cannot be told, and the result is Ok either way;
// failures go to the log. The session is not cancelled: the supervisor idles in the logged-out
// state until Reconnect or Reset.
Status DeviceClient::Logout(const Context& ctx) {
  auto dev = device.load();
  if (!dev) return Ok();
  auto st = dev->Logout(ctx.WithTimeout(kLogoutDeadline));
  if (!st) {
    if (Is(st.error(), kErrClientNotLoggedIn)) {
      logger.Warn("whatsapp logout requested while already logged out; clearing local state");
    } else {
      logger.Warn("whatsapp remote logout failed; clearing local state", {{"err", st.error()}});
    }
  }
  dev->Disconnect();
  // The shared pointer is copied so that the store object stays alive if Close drops dbContainer
  // during the deletion.
  std::shared_ptr<SessionStore> store;
  {
    std::shared_lock lock(mu);
    store = dbContainer;
  }
  auto stored = dev->GetDevice();
  Status del = store && stored ? store->DeleteDevice(ctx, *stored) : Fail("store is closed");
  if (!del) logger.Warn("whatsapp: local store delete after logout failed", {{"err", del.error()}});
  setState(StoredState::kLoggedOut);
  setQR("");
  return Ok();
}

// Replaces the session but keeps the store, so an existing pairing survives. Call it from outside
// the session's tasks, because it joins them.
Status DeviceClient::Reconnect(const Context& ctx) {
  uint64_t gen = 0;
  // The user has acted on what stopped the supervisor, or chose to try now despite a ban.
  halted_ = false;
  dialAfter_ = kZeroTime;
  setDetail("");
  {
    std::unique_lock lock(mu);
    gen = cancelSessionLocked();
    if (auto dev = device.load(); dev && dev->IsConnected()) dev->Disconnect();
  }
  waitTasks(gen);

  std::unique_lock lock(mu);
  // On failure the old session is already gone and no supervisor is running; another Start,
  // Reconnect or Reset is needed to begin one.
  RETURN_IF_ERROR(buildClientLocked(ctx, /*on_reconnect=*/true));

  Context session;
  bool paired = false;
  RETURN_IF_ERROR(startSessionLocked(Context::Background(), "whatsapp: get qr channel on reconnect", &session,
                                     &paired));
  lock.unlock();
  connectInitial(session, paired, "whatsapp: connect on reconnect failed (will retry in background)");
  return Ok();
}

// Like Reconnect, but deletes the local pairing, so the user has to scan a new code.
Status DeviceClient::Reset(const Context& ctx) {
  (void)ctx;  // the new session must outlive the request that asked for it
  uint64_t gen = 0;
  halted_ = false;
  dialAfter_ = kZeroTime;  // a fresh link may be another account
  setDetail("");
  {
    std::unique_lock lock(mu);
    logger.Info("whatsapp: reset requested, wiping local session database...");
    gen = cancelSessionLocked();
    if (auto dev = device.load()) dev->Disconnect();
  }
  waitTasks(gen);

  std::unique_lock lock(mu);
  // The store is closed before its files are removed; some platforms refuse to delete open files.
  if (dbContainer) {
    auto st = dbContainer->Close();
    if (!st) logger.Warn("whatsapp reset: close db container failed", {{"err", st.error()}});
    dbContainer.reset();
  }

  std::error_code ec;
  for (std::filesystem::directory_iterator it(U8Path(sessionDir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    // Matching by prefix also catches companion files such as "whatsapp.db-wal", while other files
    // in the directory stay.
    if (!name.starts_with("whatsapp.db")) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
    if (rm) logger.Warn("whatsapp reset: failed to delete file", {{"file", PathText(it->path())}, {"err", rm.message()}});
  }

  auto store = library_->OpenStore(Context::Background(), dbPath, libLogger_.With("module", "WAStore"));
  if (!store) {
    setState(StoredState::kDisconnected);
    return Fail(Wrap(store.error(), "whatsapp reset: reopen store"));
  }
  dbContainer = *store;
  // Uses NewDevice, not FirstDevice, so the client starts unpaired even if a file could not be
  // deleted and the old device is still stored.
  auto client = library_->NewClient(Context::Background(), *dbContainer, dbContainer->NewDevice(),
                                    libLogger_.With("module", "WAClient"));
  if (!client) {
    setState(StoredState::kDisconnected);
    logger.Error("whatsapp reset: rebuild client failed", {{"err", client.error()}});
    return Fail("whatsapp reset: rebuild client failed");
  }
  installDevice(*client);

  Context session;
  bool paired = false;
  if (auto st = startSessionLocked(Context::Background(), "whatsapp reset: get qr channel", &session, &paired); !st) {
    setState(StoredState::kDisconnected);
    return st;
  }
  // Not an error for the caller: the supervisor is already running and tries again.
  if (auto st = (*client)->Connect(session); !st) {
    logger.Warn("whatsapp reset: connect failed (will retry in background)", {{"err", st.error()}});
  }
  return Ok();
}

// ---- accessors ----

bool DeviceClient::Connected() const {
  auto dev = device.load();
  return dev && dev->IsConnected() && dev->IsLoggedIn();
}

std::string DeviceClient::PhoneNumber() const {
  auto dev = device.load();
  if (!dev) return "";
  auto d = dev->GetDevice();
  if (!d) return "";
  auto id = d->Identity();
  return id ? id->User : "";
}

// The live client comes first, then a pending QR code of an unpaired device, and the stored state
// last. So a paired device that lost its socket before the event arrived (stored kConnected, not
// connected) is reported as connecting.
whatsapp::State DeviceClient::State() const {
  auto dev = device.load();
  const bool paired = Paired(dev);
  if (dev) {
    if (dev->IsConnected() && dev->IsLoggedIn()) return kStateConnected;
    if (!paired && !QR().empty()) return kStateAwaitingQR;
  }
  switch (storedState()) {
    case StoredState::kDisconnected: return kStateDisconnected;
    case StoredState::kConnecting: return kStateConnecting;
    case StoredState::kAwaitingQR: return kStateAwaitingQR;
    case StoredState::kLoggedOut: return kStateLoggedOut;
    case StoredState::kConnected: break;
  }
  // The stored value lags behind the socket; the socket decides.
  if (!dev || !paired) return QR().empty() ? kStateDisconnected : kStateAwaitingQR;
  return kStateConnecting;
}

}  // namespace parlevo::whatsapp
