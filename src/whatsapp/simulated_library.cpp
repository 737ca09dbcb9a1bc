/*
 * Plays the WhatsApp library inside the process: number checks, sends and pairing are answered
 * locally, and each accepted send or revoke is appended as a JSON line to a log. The library
 * object opens stores and makes clients, which it holds weakly so that it can push bans, logouts
 * and network drops to the live ones. Each client queues its events for a thread of its own. To
 * pair, a caller takes PairingEvents before Connect; Connect then starts a second thread that
 * shows codes and finally saves the identity in the core shared with the store. Sends also
 * schedule receipts.
 */
#include "whatsapp/simulated_library.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "whatsapp/client.hpp"
#include "whatsapp/sim_receipts.hpp"

namespace parlevo::whatsapp {
namespace {

namespace fs = std::filesystem;

// Returned by FirstDevice, DeleteDevice and Save once Close has run.
constexpr Sentinel kErrStoreClosed{"simulator: session store is closed"};

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string newMessageID() {
  auto hex = random::CryptoHex(8);
  // If the random source fails, a random decimal number takes the place of the hex, so a send
  // still gets an id.
  return "3EB0" + upper(hex ? *hex : std::to_string(random::UniformInt(0, 1'000'000'000)));
}

std::string newPairingCode() {
  auto a = random::CryptoHex(12);
  auto b = random::CryptoHex(16);
  // A part whose random source fails is left empty; the prefix and the comma stay.
  return "2@SIM" + (a ? *a : std::string()) + "," + (b ? *b : std::string());
}

// The file's SHA-256 in hex, read in pieces as the real library streams its uploads.
Result<std::string> sha256OfFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  if (!in) return Fail("read file " + path + ": cannot open");
  // The unique_ptr frees the digest context on each early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: init failed");
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream, yet gcount still tells how many
    // bytes arrived, so they are hashed before the loop ends. A file of 70,000 bytes is hashed as
    // 65,536 and then 4,464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets the eof and fail bits but not bad, so a normal end of file passes this
  // test.
  if (in.bad()) return Fail("read file " + path + ": read error");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Fail("sha256: final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3A gives "3a".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::string_view className(MediaClass c) {
  switch (c) {
    case MediaClass::kDocument: return "document";
    case MediaClass::kImage: return "image";
    case MediaClass::kVideo: return "video";
    case MediaClass::kAudio: return "audio";
  }
  // A value matching none of the cases above is logged as a document.
  return "document";
}

using SimDevice = MutableDevice;

// The paired identity is kept in a small JSON file beside where the real store's database would
// be, named so that a reset (which removes "whatsapp.db*") forgets it too. Client objects share
// this core, so they stay valid whatever happens to the store object.
class SimStoreCore {
 public:
  // A store path ending in "whatsapp.db" gives "whatsapp.db-simulator.json", which the reset's
  // pattern covers.
  explicit SimStoreCore(std::string path) : file_(std::move(path) + "-simulator.json") {}

  // Success with a null pointer means that nobody has paired yet. The file is read until a device
  // is found; from then on the same object is returned, so clients made from it share one identity
  // and all see it change.
  Result<std::shared_ptr<Device>> FirstDevice() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrStoreClosed);
    if (stored_) return std::shared_ptr<Device>(stored_);
    std::error_code ec;
    if (!fs::exists(U8Path(file_), ec)) return std::shared_ptr<Device>();
    auto text = ReadFile(file_);
    if (!text) return Fail(text.error());
    auto doc = json::Parse(*text);
    if (!doc) return Fail(Wrap(doc.error(), "simulator: read session"));
    std::string phone;
    RETURN_IF_ERROR(json::GetString(*doc, "phone", &phone));
    // Save writes an empty phone for a device without an identity, so an empty one reads back as
    // not paired.
    if (phone.empty()) return std::shared_ptr<Device>();
    stored_ = std::make_shared<SimDevice>(JID{.User = phone, .Server = std::string(kDefaultUserServer)});
    return std::shared_ptr<Device>(stored_);
  }
  Status DeleteDevice(Device& device) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrStoreClosed);
    // The identity is cleared before the file is removed, so holders of this device see it
    // unpaired even if the removal fails.
    if (auto* d = dynamic_cast<SimDevice*>(&device)) d->SetIdentity(std::nullopt);
    stored_.reset();
    std::error_code ec;
    // Removing a file that does not exist is not an error, so a session that was never saved can
    // be deleted too.
    fs::remove(U8Path(file_), ec);
    if (ec) return Fail("simulator: delete session: " + ec.message());
    return Ok();
  }
  Status Close() {
    std::lock_guard lock(mu_);
    // There is no open file to release. The flag matters because clients keep the core after the
    // store is gone: their later Save or DeleteDevice fails instead of touching the file.
    closed_ = true;
    return Ok();
  }
  // Called when the "phone" scans the code.
  Status Save(const std::shared_ptr<SimDevice>& device) {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrStoreClosed);
    auto id = device->Identity();
    json::Ordered doc;
    doc["phone"] = id ? id->User : "";
    // The file is written before stored_ changes, so after a failed write FirstDevice still
    // answers as it did before. Mode 0600 keeps the session readable by its owner alone.
    RETURN_IF_ERROR(WriteFileAtomic(file_, json::EncodeIndent(doc), 0600));
    stored_ = device;
    return Ok();
  }

 private:
  const std::string file_;
  std::mutex mu_;
  bool closed_ = false;                // guarded by mu_
  std::shared_ptr<SimDevice> stored_;  // guarded by mu_
};

// Fits the shared core to the SessionStore interface; destroying the store leaves the core alive
// for as long as a client holds it.
class SimStore final : public SessionStore {
 public:
  explicit SimStore(std::string path) : core_(std::make_shared<SimStoreCore>(std::move(path))) {}
  Result<std::shared_ptr<Device>> FirstDevice(const Context&) override { return core_->FirstDevice(); }
  // The core does not know the new device until pairing hands it to Save.
  std::shared_ptr<Device> NewDevice() override { return std::make_shared<SimDevice>(); }
  Status DeleteDevice(const Context&, Device& device) override { return core_->DeleteDevice(device); }
  Status Close() override { return core_->Close(); }
  const std::shared_ptr<SimStoreCore>& core() const { return core_; }

 private:
  const std::shared_ptr<SimStoreCore> core_;
};

// Queue between the pairing thread, which pushes, and a reader that blocks in Next. Events queued
// before End are still handed out afterwards; Next returns nullopt when its wait is over and
// nothing is queued.
class SimStream final : public PairingStream {
 public:
  explicit SimStream(Context ctx) : ctx_(std::move(ctx)) {}
  std::optional<PairingEvent> Next() override {
    std::unique_lock lock(mu_);
    ctx_.Wait(cv_, lock, [&] { return !events_.empty() || ended_; });
    if (events_.empty()) return std::nullopt;
    PairingEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  void Push(PairingEvent e) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  const Context& context() const { return ctx_; }

 private:
  const Context ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<PairingEvent> events_;  // guarded by mu_
  bool ended_ = false;               // guarded by mu_
};

// Hands events to the handler one at a time on a thread of its own, as a real connection would,
// so the handler may call back into the client.
class EventPump {
 public:
  // Takes one event under mu_ and releases that lock before calling the handler, so Push does not
  // wait for a slow handler.
  void Run(std::stop_token st) {
    for (;;) {
      Event e;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [&] { return !events_.empty(); });
        // A stop wins over queued events: whatever is still waiting at shutdown is not delivered.
        if (st.stop_requested()) return;
        e = std::move(events_.front());
        events_.pop_front();
      }
      // Held through the call, which is how SetHandler waits for a running handler. A handler must
      // therefore not replace the handler of its own client: the mutex is not recursive, and the
      // thread would wait for itself.
      std::lock_guard lock(handler_mu_);
      if (handler_) handler_(e);
    }
  }
  void Push(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // Returns once no handler call is running; later events go to the new handler.
  void SetHandler(EventHandler h) {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(h);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;  // guarded by mu_
  std::mutex handler_mu_;
  EventHandler handler_;  // guarded by handler_mu_
};

}  // namespace

// One simulated socket.
class SimClient final : public LibraryClient {
 public:
  SimClient(std::shared_ptr<SimulatedLibrary> lib, std::shared_ptr<SimStoreCore> store, std::shared_ptr<SimDevice> dev)
      : lib_(std::move(lib)), store_(std::move(store)), dev_(std::move(dev)), pump_(std::make_shared<EventPump>()) {
    // The thread holds the pump and not the client, which is what lets the destructor detach it.
    events_thread_ = std::jthread([pump = pump_](std::stop_token st) { pump->Run(st); });
  }
  ~SimClient() override {
    // The pairing thread uses this object, so it must be joined before any member goes away.
    stopPairing();
    events_thread_.request_stop();
    pump_->Wake();
    // The last reference may be dropped by the handler itself, on the events thread; the pump
    // it runs on outlives this object, so letting it finish on its own is safe.
    if (events_thread_.get_id() == std::this_thread::get_id()) {
      events_thread_.detach();
    } else {
      events_thread_.join();
    }
  }

  void SetEventHandler(EventHandler handler) override { pump_->SetHandler(std::move(handler)); }
  std::shared_ptr<Device> GetDevice() const override { return dev_; }

  // Valid only before Connect and on a device without an identity. It just records the stream;
  // codes start when Connect finds it. A second call before Connect replaces the first stream.
  Result<std::shared_ptr<PairingStream>> PairingEvents(const Context& ctx) override {
    if (dev_->Identity()) return Fail(kErrPairingDevicePaired);
    std::lock_guard lock(mu_);
    if (connected_) return Fail(kErrPairingAfterConnect);
    stream_ = std::make_shared<SimStream>(ctx);
    return std::shared_ptr<PairingStream>(stream_);
  }

  // A device with an identity is logged in at once. Without one the socket is connected but not
  // logged in until pair() finishes, and no codes are made unless PairingEvents was called first.
  Status Connect(const Context&) override {
    if (!lib_->NetworkUp()) return Fail("dial tcp: connect: network is unreachable");
    std::shared_ptr<SimStream> stream;
    {
      std::lock_guard lock(mu_);
      if (connected_) return Fail(kErrAlreadyConnected);
      connected_ = true;
      logged_in_ = dev_->Identity().has_value();
      stream = stream_;
    }
    emit({.Kind = EventKind::kConnected});
    if (!dev_->Identity() && stream) startPairing(stream);
    return Ok();
  }

  // A disconnect asked for by the caller emits no kDisconnected event, unlike dropSocket.
  void Disconnect() override {
    // Joined before mu_ is taken, because pair() locks mu_ near its end and a join under that lock
    // could wait forever.
    stopPairing();
    std::lock_guard lock(mu_);
    connected_ = false;
    logged_in_ = false;
  }
  bool IsConnected() const override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  bool IsLoggedIn() const override {
    std::lock_guard lock(mu_);
    return logged_in_;
  }

  // Ends the login on this socket only: the identity and the saved session stay until DeleteDevice
  // is called, and no event is emitted.
  Status Logout(const Context& ctx) override {
    if (!IsLoggedIn()) return Fail(kErrClientNotLoggedIn);
    (void)ctx;
    // Taken only now because IsLoggedIn locks mu_ itself.
    std::lock_guard lock(mu_);
    connected_ = false;
    logged_in_ = false;
    return Ok();
  }

  Status SendPresence(const Context&, Presence) override { return requireSocket(); }
  Status SendChatPresence(const Context&, const JID&, ChatPresence) override { return requireSocket(); }

  // Needs a socket but no login. Answers keep the order of the input, and a number counts as
  // registered unless the options list it.
  Result<std::vector<NumberInfo>> IsOnWhatsApp(const Context&, const std::vector<std::string>& numbers) override {
    RETURN_IF_ERROR(requireSocket());
    std::vector<NumberInfo> out;
    for (const std::string& n : numbers) {
      std::string digits;
      // The lookup uses digits alone while Query keeps the caller's text: "+1 (555) 01-00" is
      // looked up as "15550100".
      std::copy_if(n.begin(), n.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
      out.push_back({.Query = n,
                     .Address = {.User = digits, .Server = std::string(kDefaultUserServer)},
                     .OnWhatsApp = !lib_->Options().NotOnWhatsApp.contains(digits)});
    }
    return out;
  }

  Result<std::string> SendText(const Context&, const JID& to, std::string_view text) override {
    RETURN_IF_ERROR(requireLogin());
    RETURN_IF_ERROR(refuseUnknown(to));
    const std::string id = newMessageID();
    json::Ordered line;
    line["at"] = FormatRFC3339(SystemNow(), true);
    line["to"] = to.String();
    line["kind"] = "text";
    line["text"] = std::string(text);
    line["id"] = id;
    // Receipts are scheduled only after the line is in the log, so a send that fails here is not
    // reported as delivered later.
    RETURN_IF_ERROR(lib_->AppendSent(json::Encode(line)));
    lib_->ScheduleReceipts(id, to);
    return id;
  }

  Result<std::string> SendMedia(const Context&, const JID& to, const MediaMessage& msg) override {
    RETURN_IF_ERROR(requireLogin());
    RETURN_IF_ERROR(refuseUnknown(to));
    const std::string id = newMessageID();
    json::Ordered line;
    line["at"] = FormatRFC3339(SystemNow(), true);
    line["to"] = to.String();
    line["kind"] = std::string(className(msg.Class));
    line["caption"] = msg.Caption;
    line["file_name"] = msg.FileName;
    line["mime_type"] = msg.MimeType;
    // The size is the one the message states, whereas the digest below comes from the bytes at
    // msg.Path.
    line["size"] = msg.FileLength;
    // Hashing precedes the append, so an unreadable file fails the send with no log line and no
    // receipts.
    ASSIGN_OR_RETURN(std::string digest, sha256OfFile(msg.Path));
    line["sha256"] = digest;
    line["id"] = id;
    RETURN_IF_ERROR(lib_->AppendSent(json::Encode(line)));
    lib_->ScheduleReceipts(id, to);
    return id;
  }

  // The "phone" takes any code; pairing then finishes on the usual delay.
  Result<std::string> PairPhone(const Context&, std::string_view) override {
    RETURN_IF_ERROR(requireSocket());
    if (dev_->Identity()) return Fail(kErrAlreadyLinked);
    // The code is returned without being kept: the pairing thread runs on its timer and compares
    // nothing with it.
    auto hex = random::CryptoHex(4);
    return upper(hex ? *hex : std::string("5IM0C0DE"));
  }

  // Adds a line of its own carrying the id of the revoked message; the line of the original send
  // stays, and no receipts follow.
  Status Revoke(const Context&, const JID& to, std::string_view message_id) override {
    RETURN_IF_ERROR(requireLogin());
    json::Ordered line;
    line["at"] = FormatRFC3339(SystemNow(), true);
    line["to"] = to.String();
    line["kind"] = "revoke";
    line["id"] = std::string(message_id);
    return lib_->AppendSent(json::Encode(line));
  }

  // Controls from the library.
  void emit(Event e) { pump_->Push(std::move(e)); }
  // The device keeps its identity, so the next Connect logs in again without pairing.
  void dropSocket() {
    bool was = false;
    {
      std::lock_guard lock(mu_);
      // Read and cleared under one lock, so two drops in a row emit a single kDisconnected.
      was = connected_;
      connected_ = false;
      logged_in_ = false;
    }
    if (was) emit({.Kind = EventKind::kDisconnected});
  }
  void loggedOutByPhone(int reason) {
    // Stopped first, or a pairing about to finish could save its identity again after the deletion
    // below.
    stopPairing();
    {
      std::lock_guard lock(mu_);
      connected_ = false;
      logged_in_ = false;
    }
    (void)store_->DeleteDevice(*dev_);
    // Queued after DeleteDevice has returned, so the handler does not run while the session is
    // still being removed.
    emit({.Kind = EventKind::kLoggedOut, .Code = reason});
  }

 private:
  Status requireSocket() const {
    if (!IsConnected()) return Fail(kErrClientNotConnected);
    return Ok();
  }
  Status requireLogin() const {
    // The socket is checked first, so a disconnected client reports kErrClientNotConnected and not
    // a missing login.
    RETURN_IF_ERROR(requireSocket());
    if (!IsLoggedIn()) return Fail(kErrClientNotLoggedIn);
    return Ok();
  }
  // WhatsApp refuses to deliver to numbers it does not know.
  Status refuseUnknown(const JID& to) const {
    // Only addresses on the default user server are looked up; those on other servers pass.
    if (to.Server == kDefaultUserServer && lib_->Options().NotOnWhatsApp.contains(to.User)) {
      return Fail("not on whatsapp: " + to.User);
    }
    return Ok();
  }

  void startPairing(std::shared_ptr<SimStream> stream) {
    // Ends an earlier pairing, and runs before the lock below because stopPairing takes pair_mu_
    // itself.
    stopPairing();
    std::lock_guard lock(pair_mu_);
    // Built on the stream's context but owned here, so stopPairing can cut short the wait in
    // pair().
    pair_cancel_ = std::make_unique<CancelSource>(stream->context());
    pair_thread_ = std::jthread([this, stream, ctx = pair_cancel_->context()] { pair(stream, ctx); });
  }
  // Does nothing when no pairing runs. Callers must not hold mu_, which the thread being joined
  // may need.
  void stopPairing() {
    std::jthread t;
    {
      std::lock_guard lock(pair_mu_);
      if (pair_cancel_) pair_cancel_->Cancel();
      // Moved out so that the join happens without pair_mu_ held.
      t = std::move(pair_thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard lock(pair_mu_);
    pair_cancel_.reset();
  }

  // Shows codes until the "phone" scans one, then pairs the way a real device does: success,
  // a saved identity, and a login on the same socket.
  void pair(const std::shared_ptr<SimStream>& stream, const Context& ctx) {
    const SimulatorOptions& opt = lib_->Options();
    // A timer given in the options replaces the system one, so a caller can control how pairing
    // time passes.
    auto timer = opt.timer ? opt.timer : SystemTimer();
    Duration waited{};
    for (;;) {
      stream->Push({.Kind = PairingEventKind::kCode, .Code = newPairingCode()});
      // The last step is cut to what remains: with a code every 20 seconds and pairing after 45,
      // the waits are 20, 20 and 5 and three codes are shown. With PairAfter at zero, one code is
      // still shown before pairing.
      const Duration step = std::min(opt.CodeEvery, opt.PairAfter - waited);
      // A wait cut short ends the thread before the identity is touched.
      if (!timer->Wait(ctx, std::max(step, Duration::zero()))) return;
      waited += step;
      if (waited >= opt.PairAfter) break;
    }
    const JID id{.User = opt.Phone, .Server = std::string(kDefaultUserServer)};
    // Must come before Save, which writes whatever identity the device has at that moment.
    dev_->SetIdentity(id);
    if (auto st = store_->Save(dev_); !st) return;
    // Pushed before End, since the stream drops anything that arrives after it.
    stream->Push({.Kind = PairingEventKind::kSuccess});
    stream->End();
    emit({.Kind = EventKind::kPairSuccess, .ID = id});
    {
      std::lock_guard lock(mu_);
      // The socket may have gone while the identity was being saved. No login is claimed then; the
      // next Connect finds the identity and logs in.
      if (!connected_) return;
      logged_in_ = true;
    }
    // The second kConnected on this socket: the one from Connect came without a login, while here
    // logged_in_ is already set when the handler runs.
    emit({.Kind = EventKind::kConnected});
  }

  // A strong reference, so the library outlives its clients; the library's own references are
  // weak, which avoids a cycle.
  const std::shared_ptr<SimulatedLibrary> lib_;
  const std::shared_ptr<SimStoreCore> store_;
  const std::shared_ptr<SimDevice> dev_;

  mutable std::mutex mu_;
  bool connected_ = false;             // guarded by mu_
  bool logged_in_ = false;             // guarded by mu_
  std::shared_ptr<SimStream> stream_;  // guarded by mu_

  const std::shared_ptr<EventPump> pump_;
  std::jthread events_thread_;

  std::mutex pair_mu_;
  std::unique_ptr<CancelSource> pair_cancel_;  // guarded by pair_mu_
  std::jthread pair_thread_;                   // guarded by pair_mu_
};

// Unset or empty variables leave the defaults in place, and so do numbers that do not parse.
SimulatorOptions SimulatorOptionsFromEnv(std::string data_dir) {
  SimulatorOptions opt;
  opt.DataDir = std::move(data_dir);
  if (const char* s = std::getenv("PARLEVO_SIM_PAIR_SECONDS"); s && *s) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // The whole text must be a number that is not negative: "5" is taken, "5s" and "-1" are
    // ignored.
    if (end && *end == '\0' && v >= 0) opt.PairAfter = std::chrono::seconds(v);
  }
  for (auto [name, set] : {std::pair{"PARLEVO_SIM_NOT_ON_WHATSAPP", &opt.NotOnWhatsApp},
                           std::pair{"PARLEVO_SIM_RESTRICTED", &opt.Restricted}}) {
    const char* s = std::getenv(name);
    if (!s || !*s) continue;
    std::set<std::string>& out = *set;
    std::string_view rest(s);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view part = rest.substr(0, comma);
      std::string digits;
      // Only digits are kept, and parts without any are skipped: "12-3, ,45" gives "123" and "45".
      std::copy_if(part.begin(), part.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits.empty()) out.insert(digits);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* s = std::getenv("PARLEVO_SIM_OFFLINE"); s && std::string_view(s) == "1") opt.Offline = true;
  if (const char* s = std::getenv("PARLEVO_SIM_RECEIPTS"); s && *s) {
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    // "off" and "0" both give zero, which ScheduleReceipts takes as no receipts. Fractions work,
    // so "0.5" is half a second.
    if (std::string_view(s) == "off") opt.ReceiptsAfter = Duration::zero();
    else if (end && *end == '\0' && v >= 0) opt.ReceiptsAfter = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(v));
  }
  return opt;
}

// NewClient calls shared_from_this, which needs the object to be owned by a shared_ptr from the
// start.
std::shared_ptr<SimulatedLibrary> SimulatedLibrary::Create(SimulatorOptions options) {
  return std::shared_ptr<SimulatedLibrary>(new SimulatedLibrary(std::move(options)));
}

SimulatedLibrary::SimulatedLibrary(SimulatorOptions options)
    : options_(std::move(options)), receipts_(std::make_unique<SimReceipts>()) {
  network_up_ = !options_.Offline;
}

// Destroying the receipts object stops and joins its thread; receipts not yet due are dropped.
SimulatedLibrary::~SimulatedLibrary() = default;

void SimulatedLibrary::SetDeviceProps(const DeviceProps& props) {
  std::lock_guard lock(mu_);
  props_ = props;
}

DeviceProps SimulatedLibrary::Props() const {
  std::lock_guard lock(mu_);
  return props_;
}

// Creates the folder but does not read the session, so a damaged session file shows up only in
// FirstDevice.
Result<std::shared_ptr<SessionStore>> SimulatedLibrary::OpenStore(const Context&, const std::string& path, Logger) {
  std::error_code ec;
  fs::create_directories(U8Path(path).parent_path(), ec);
  if (ec) return Fail("simulator: open store: " + ec.message());
  return std::shared_ptr<SessionStore>(std::make_shared<SimStore>(path));
}

Result<std::shared_ptr<LibraryClient>> SimulatedLibrary::NewClient(const Context&, SessionStore& store,
                                                                   std::shared_ptr<Device> device, Logger) {
  auto* sim_store = dynamic_cast<SimStore*>(&store);
  auto sim_device = std::dynamic_pointer_cast<SimDevice>(device);
  // A null device fails the cast and is refused here as well.
  if (!sim_store || !sim_device) return Fail("simulator: store or device of another library");
  auto client = std::make_shared<SimClient>(shared_from_this(), sim_store->core(), std::move(sim_device));
  std::lock_guard lock(mu_);
  // Dropping dead entries on each call keeps the list from growing with every reconnect.
  std::erase_if(clients_, [](const std::weak_ptr<SimClient>& w) { return w.expired(); });
  clients_.push_back(client);
  return std::shared_ptr<LibraryClient>(client);
}

// Returns strong references so that callers can act on the clients after mu_ is released; Connect
// on a client takes that lock through NetworkUp.
std::vector<std::shared_ptr<SimClient>> SimulatedLibrary::liveClients() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<SimClient>> out;
  for (auto& w : clients_) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void SimulatedLibrary::TemporaryBan(int code, Duration expire) {
  for (auto& c : liveClients()) c->emit({.Kind = EventKind::kTemporaryBan, .Code = code, .Expire = expire});
}

void SimulatedLibrary::LogOutFromPhone(int reason) {
  for (auto& c : liveClients()) c->loggedOutByPhone(reason);
}

// Raising the network again emits nothing; clients have to call Connect themselves.
void SimulatedLibrary::SetNetwork(bool up) {
  {
    std::lock_guard lock(mu_);
    // Set before the sockets drop, so a handler that reconnects at once on kDisconnected is
    // refused.
    network_up_ = up;
  }
  if (!up) {
    for (auto& c : liveClients()) c->dropSocket();
  }
}

bool SimulatedLibrary::NetworkUp() const {
  std::lock_guard lock(mu_);
  return network_up_;
}

void SimulatedLibrary::OnMessageStatus(MessageStatusHandler handler) { receipts_->SetHandler(std::move(handler)); }

void SimulatedLibrary::ScheduleReceipts(const std::string& message_id, const JID& to) {
  const Duration after = options_.ReceiptsAfter;
  // Zero or less turns off all receipts, including the refusal for restricted numbers.
  if (after <= Duration::zero()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto later = std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
  // A restricted number gets this one failure and none of the receipts below, although the send
  // itself has succeeded.
  if (options_.Restricted.contains(to.User)) {
    receipts_->At(now + later, {.ID = message_id, .Status = "failed", .Code = 463, .Permanent = true});
    return;
  }
  // With a delay of 8 seconds, the acknowledgement comes after 2, delivery after 8 and the read
  // receipt after 16.
  receipts_->At(now + later / 4, {.ID = message_id, .Status = "server_ack"});
  receipts_->At(now + later, {.ID = message_id, .Status = "delivered"});
  receipts_->At(now + 2 * later, {.ID = message_id, .Status = "read"});
}

std::string SimulatedLibrary::SentLogPath() const {
  return PathText(U8Path(options_.DataDir) / "simulator" / "sent.jsonl");
}

Status SimulatedLibrary::AppendSent(const std::string& json_line) {
  // One writer at a time, so lines from different clients do not mix.
  std::lock_guard lock(sent_mu_);
  const fs::path path = U8Path(SentLogPath());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail("simulator: create " + path.parent_path().string() + ": " + ec.message());
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << json_line << '\n';
  out.flush();
  // Tested after the flush, so a write that fails only when the buffer is emptied is reported; a
  // file that could not be opened ends here too.
  if (!out) return Fail("simulator: write " + path.string());
  return Ok();
}

}  // namespace parlevo::whatsapp
