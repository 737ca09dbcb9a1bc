// The WhatsApp multi-device client library as the service sees it: a session store, the device
// records in it, and one client object per device that pairs, connects, sends and reports events.
//
// Implementations: BridgeLibrary (the Node child process), SimulatedLibrary (demos and end-to-end
// tests) and fakes in unit tests. DeviceClient and the delivery code know nothing else of them.
//
// Error conventions shared by every operation below:
// - an operation that needs the socket and finds it down fails with an error whose text contains
//   "not connected" (kErrClientNotConnected), which the delivery code treats as retryable;
// - an operation that needs a paired, logged-in device fails with kErrClientNotLoggedIn;
// - a Context bounds the call itself; cancelling it abandons the wait, not work the library has
//   already handed to WhatsApp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "whatsapp/jid.hpp"

namespace parlevo::whatsapp {

inline constexpr Sentinel kErrClientNotConnected{"websocket not connected"};
inline constexpr Sentinel kErrClientNotLoggedIn{"not logged in"};
// Connect on a socket that is already up. DeviceClient recognises it by its text, which must
// contain "already connected" (any case), so wrapping is fine.
inline constexpr Sentinel kErrAlreadyConnected{"already connected"};
// A pairing stream was asked for a device that already has an account identity.
inline constexpr Sentinel kErrPairingDevicePaired{"pairing stream requested for a paired device"};
// A pairing stream was asked for after Connect: it must be obtained before connecting.
inline constexpr Sentinel kErrPairingAfterConnect{"pairing stream requested after connect"};

// What the companion announces about itself when it pairs.
struct DeviceProps {
  std::string OS = "Windows";
  int PlatformType = 1;  // the protocol's CHROME platform value
};

// A device record of the session store. Its identity appears when pairing succeeds (the library
// updates the same object), and stays until the device is deleted.
// THREAD-SAFETY: Identity may be called from any thread.
class Device {
 public:
  virtual ~Device() = default;
  // The account identity (user part = the phone's digits); nullopt for a fresh, unpaired device.
  virtual std::optional<JID> Identity() const = 0;
};

// A device whose identity is set when pairing succeeds (libraries keep theirs this way).
// THREAD-SAFETY: safe for concurrent use.
class MutableDevice final : public Device {
 public:
  explicit MutableDevice(std::optional<JID> id = std::nullopt) : id_(std::move(id)) {}
  std::optional<JID> Identity() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  void SetIdentity(std::optional<JID> id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<JID> id_;  // guarded by mu_
};

// The session store on one SQLite file (foreign keys on, WAL journal). Owned by DeviceClient;
// devices and client objects made from it must not outlive Close.
// THREAD-SAFETY: safe for concurrent use.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The first stored device, or nullptr when none is stored (not an error); errors are real
  // store failures.
  virtual Result<std::shared_ptr<Device>> FirstDevice(const Context& ctx) = 0;
  // A new, unpaired device record; it is written to the store only once it pairs.
  virtual std::shared_ptr<Device> NewDevice() = 0;
  // Removes every key and session row of the device; deleting an unsaved device is no error.
  virtual Status DeleteDevice(const Context& ctx, Device& device) = 0;
  // Closes the database; later calls of the store fail. Calling it twice is no error.
  virtual Status Close() = 0;
};

enum class PairingEventKind {
  kCode,            // a new pairing code to show as QR (Code holds its text)
  kSuccess,         // the phone scanned the code; the device is now paired
  kTimeout,         // the codes ran out before anyone scanned ("QR refs attempts ended")
  kClientOutdated,  // WhatsApp refuses this client version
  kOther,           // anything else; Name says what
};

struct PairingEvent {
  PairingEventKind Kind = PairingEventKind::kOther;
  std::string Code;  // kCode only
  std::string Name;  // kOther: the library's name for the event; otherwise may be empty
};

// A live sequence of pairing events for one unpaired device. It is bound to the Context given
// when it was obtained: cancelling that context ends it. It also ends after kSuccess, kTimeout or
// kClientOutdated, and when the client object is destroyed.
// THREAD-SAFETY: one consumer thread calls Next.
class PairingStream {
 public:
  virtual ~PairingStream() = default;
  // Blocks until the next event; nullopt once the stream has ended (and on every later call).
  virtual std::optional<PairingEvent> Next() = 0;
};

enum class EventKind {
  kConnected,       // socket up (logged in or not: ask IsLoggedIn)
  kDisconnected,    // socket lost; the supervisor reconnects
  kLoggedOut,       // the account removed this device (Code = reason)
  kPairSuccess,     // pairing finished (ID = the paired identity)
  kTemporaryBan,    // Code = ban code (101, 102, 103, 104, 106 ...), Expire = ban length
  kStreamError,     // the server ended the stream (for example another client took the session)
  kConnectFailure,  // the server refused the connection (Code = failure code)
  kClientOutdated,  // WhatsApp refuses this client version
  kOther,
};

// The name of a kind as logs show it ("connected", "stream_error", ...).
std::string_view EventKindName(EventKind kind);

struct Event {
  EventKind Kind = EventKind::kOther;
  int Code = 0;
  Duration Expire{};   // kTemporaryBan; zero or negative when WhatsApp gave no length
  JID ID;              // kPairSuccess
  std::string Detail;  // library text for logs; never relied on
};

// Receives every event of one client object, on the library's event thread, one at a time.
// It may call any operation of the client object except SetEventHandler.
using EventHandler = std::function<void(const Event&)>;

enum class ChatPresence { kComposing, kPaused };
// The account's presence. Available only while typing: a companion that stays available keeps
// the owner's phone from showing notifications.
enum class Presence { kAvailable, kUnavailable };

// One answer of a number query.
struct NumberInfo {
  std::string Query;  // the queried text, "+" and digits
  JID Address;        // the resolved address (user part = the number's digits)
  bool OnWhatsApp = false;
};

// The four media kinds of WhatsApp; each encrypts uploads under its own key label.
enum class MediaClass { kDocument, kImage, kVideo, kAudio };

// A media message ready to upload and send. Audio never gets this far.
struct MediaMessage {
  MediaClass Class = MediaClass::kDocument;
  std::string MimeType;
  std::string Caption;   // always set; empty on the second and later files of one item
  std::string FileName;  // the file's name; WhatsApp shows it for documents only
  std::string Title;     // documents only (the file's name)
  std::string Path;      // the file; the library reads it during the send, never whole into memory
  uint64_t FileLength = 0;
};

// The client object of one device.
// THREAD-SAFETY: every operation may be called from any thread, concurrently with the others
// (sends overlap with revocations from API threads). Destroying the object disconnects it,
// waits for a handler call in progress and makes no further handler calls.
class LibraryClient {
 public:
  virtual ~LibraryClient() = default;

  // Replaces the one event handler (set it before Connect); an empty handler drops events.
  virtual void SetEventHandler(EventHandler handler) = 0;

  // The device this client serves; its Identity appears once pairing succeeds.
  virtual std::shared_ptr<Device> GetDevice() const = 0;

  // A pairing stream for an unpaired device; must be asked for before Connect.
  // Errors: kErrPairingDevicePaired, kErrPairingAfterConnect.
  virtual Result<std::shared_ptr<PairingStream>> PairingEvents(const Context& ctx) = 0;

  // Starts connecting and returns; the connection lives on the library's own background context,
  // not ctx. Errors: kErrAlreadyConnected when the socket is up; network errors otherwise.
  virtual Status Connect(const Context& ctx) = 0;
  // Closes the socket; never fails; a no-op when it is down.
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // Logged in = the socket is up and WhatsApp accepted this paired device.
  virtual bool IsLoggedIn() const = 0;

  // Tells WhatsApp to unlink this device (give ctx a deadline). Errors: kErrClientNotLoggedIn
  // for a device that is not logged in; network errors otherwise. Local data stays.
  virtual Status Logout(const Context& ctx) = 0;

  // The account's presence. Errors: not connected.
  virtual Status SendPresence(const Context& ctx, Presence presence) = 0;
  // "composing" / "paused" in one chat. Errors: not connected.
  virtual Status SendChatPresence(const Context& ctx, const JID& chat, ChatPresence presence) = 0;

  // Looks up numbers written "+" and digits. The answer has one entry per number WhatsApp
  // answered for, unregistered numbers included with OnWhatsApp false. Errors: not connected,
  // network errors, and an answer that holds no list (which says nothing about any number).
  virtual Result<std::vector<NumberInfo>> IsOnWhatsApp(const Context& ctx,
                                                       const std::vector<std::string>& numbers) = 0;

  // Sends a plain text; returns the new message's ID. Errors: not connected, not logged in,
  // WhatsApp's refusal (its text, for example "invalid jid").
  virtual Result<std::string> SendText(const Context& ctx, const JID& to, std::string_view text) = 0;
  // Encrypts and uploads the file for the message's class, then sends the message; returns the
  // new message's ID. Errors as SendText, plus read and upload failures.
  virtual Result<std::string> SendMedia(const Context& ctx, const JID& to, const MediaMessage& msg) = 0;
  // Deletes for everyone one of the account's own messages in the chat `to`. Errors as SendText.
  virtual Status Revoke(const Context& ctx, const JID& to, std::string_view message_id) = 0;
  // Asks WhatsApp for a code that links this unpaired device to the phone with this number
  // (digits only) once typed there; pairing then ends with the same events as a QR scan.
  virtual Result<std::string> PairPhone(const Context& ctx, std::string_view phone) {
    (void)ctx;
    (void)phone;
    return Fail("linking by phone code is not available");
  }
};

// What became of a sent message after the send call returned: receipts, or WhatsApp refusing it
// later (463: the account may not start this chat; such a message is lost for good).
struct MessageStatus {
  std::string ID;
  std::string Status;  // "server_ack", "delivered", "read", "played" or "failed"
  int Code = 0;        // "failed" only: WhatsApp's error code
  bool Permanent = false;
};
using MessageStatusHandler = std::function<void(const MessageStatus&)>;

// The library itself: the factory of stores and client objects.
// THREAD-SAFETY: safe for concurrent use.
class Library {
 public:
  virtual ~Library() = default;

  // What pairing announces; DeviceClient sets it before making any client object.
  virtual void SetDeviceProps(const DeviceProps& props) = 0;
  // Opens (creating when missing) the session store on the SQLite file at path. The library logs
  // warnings and errors only, through logger.
  virtual Result<std::shared_ptr<SessionStore>> OpenStore(const Context& ctx, const std::string& path,
                                                          Logger logger) = 0;
  // A client object for a device of store. The library logs warnings and errors only.
  virtual Result<std::shared_ptr<LibraryClient>> NewClient(const Context& ctx, SessionStore& store,
                                                           std::shared_ptr<Device> device,
                                                           Logger logger) = 0;
  // Receipts and late failures of sent messages, from any client of this library. The handler
  // runs on a library thread and must not block. Libraries without them never call it.
  virtual void OnMessageStatus(MessageStatusHandler handler) { (void)handler; }
};

}  // namespace parlevo::whatsapp
