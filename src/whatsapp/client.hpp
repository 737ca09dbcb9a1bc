// What the rest of the service may ask of the WhatsApp session, as small capability sets. The API
// and the sender hold a Client and test for the richer sets at run time (dynamic_cast).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace parlevo::whatsapp {

// Connection state as the user sees it.
using State = std::string_view;
inline constexpr State kStateDisconnected = "disconnected";
inline constexpr State kStateConnecting = "connecting";
inline constexpr State kStateAwaitingQR = "awaiting_qr";
inline constexpr State kStateConnected = "connected";
inline constexpr State kStateLoggedOut = "logged_out";

// THREAD-SAFETY (all sets): implementations are safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;
  // The socket is up and the account is logged in.
  virtual bool Connected() const = 0;
  // The paired account's number in digits; empty when unpaired.
  virtual std::string PhoneNumber() const = 0;
  virtual Status RevokeMessage(const Context& ctx, std::string_view recipient, std::string_view message_id) = 0;
  virtual Status SendFile(const Context& ctx, std::string_view recipient, std::string_view path,
                          std::string_view caption) = 0;
  virtual Status SendText(const Context& ctx, std::string_view recipient, std::string_view text) = 0;
};

// The user's controls over the linked device.
class LifecycleClient : public Client {
 public:
  virtual Status Logout(const Context& ctx) = 0;
  // The current pairing code text; empty when there is none.
  virtual std::string QR() const = 0;
  virtual Status Reconnect(const Context& ctx) = 0;
  virtual Status Reset(const Context& ctx) = 0;
  virtual whatsapp::State State() const = 0;
};

// Sends that report the WhatsApp message IDs of what went out.
class IDTrackingClient {
 public:
  virtual ~IDTrackingClient() = default;
  // One ID per file sent, in order. On a failure *ids holds the IDs of the files already sent.
  virtual Status SendFileWithIDs(const Context& ctx, std::string_view recipient, std::string_view path,
                                 std::string_view caption, std::vector<std::string>* ids) = 0;
  virtual Result<std::string> SendTextWithID(const Context& ctx, std::string_view recipient,
                                             std::string_view text) = 0;
};

class NumberValidator {
 public:
  virtual ~NumberValidator() = default;
  virtual Result<bool> IsOnWhatsApp(const Context& ctx, std::string_view recipient) = 0;
};

// One file of an item to send. Checked: the file must still have the size and modification time
// it had when the item was queued, or the send is refused for good.
struct FileToSend {
  std::string Path;
  bool Checked = false;
  int64_t Size = 0;
  TimePoint Modified = kZeroTime;
};

// A file that went out, and the ID WhatsApp gave its message (may be empty).
struct SentFile {
  std::string Path;
  std::string MessageID;
};

// Sends an explicit list of files, so that a retry can leave out what an earlier attempt
// delivered.
class FilesClient {
 public:
  virtual ~FilesClient() = default;
  // Sends the files in order, the first with the caption, and stops at the first failure. Every
  // file is checked before the first goes out. *sent lists what was delivered, failure or not.
  virtual Status SendFiles(const Context& ctx, std::string_view recipient, const std::vector<FileToSend>& files,
                           std::string_view caption, std::vector<SentFile>* sent) = 0;
};

// Why the session is down and what the user must do about it; empty when nothing needs saying.
// Linking by phone number instead of a QR scan.
inline constexpr Sentinel kErrAlreadyLinked{"WhatsApp is already linked; log out first to link another number"};
class PhonePairing {
 public:
  virtual ~PhonePairing() = default;
  // The 8-character code the user types on the phone for the number (digits with country code).
  // Errors: kErrAlreadyLinked; not ready yet; WhatsApp's refusal.
  virtual Result<std::string> PairPhone(const Context& ctx, std::string_view phone) = 0;
};

class StateReporter {
 public:
  virtual ~StateReporter() = default;
  virtual std::string StateDetail() const = 0;
};

}  // namespace parlevo::whatsapp
