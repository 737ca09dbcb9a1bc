// Delivery operations of DeviceClient: texts, files, revocations and number checks.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/strings.hpp"
#include "base/file.hpp"
#include "outbox/sender.hpp"
#include "whatsapp/device_client.hpp"
#include "whatsapp/file_facts.hpp"
#include "whatsapp/human.hpp"
#include "base/quote.hpp"
#include "whatsapp/resolve_files.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;

// Between the files of one item a person needs a moment too.
constexpr Duration kBetweenFiles = 800ms;
// One deadline covers both closing presence calls of simulateHumanTyping: they share a context, so
// a slow first call leaves less time for the second.
constexpr Duration kPausedPresenceDeadline = 5s;

// One instance serves all clients of the process, so its const methods must stand concurrent
// calls.
const HumanSimulator kHuman;



// Keeps the cause's text behind the prefix and makes Is(err, ErrPermanentFailure) true: "invalid
// jid" becomes "outbox: permanent failure: invalid jid".
Error permanent(const Error& cause) { return WrapAs(cause, outbox::ErrPermanentFailure); }
// Builds the same message shape as permanent() for refusals decided here, where no underlying
// error exists to wrap.
Error permanentText(std::string_view detail) {
  return Error(outbox::ErrPermanentFailure, std::string(outbox::ErrPermanentFailure.text) + ": " + std::string(detail));
}

Result<JID> parseRecipient(std::string_view text) {
  const std::string_view r = TrimASCIISpace(text);
  if (r.empty()) return Fail("recipient is empty");
  if (r.find('@') == std::string_view::npos) {
    // A leading '+' fails here too. The explicit range compares plain chars, which avoids the
    // locale and the undefined behaviour of isdigit on negative char values.
    if (!std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("recipient " + Quote(r) + " must be digits only");
    }
    return JID{.User = std::string(r), .Server = std::string(kDefaultUserServer)};
  }
  auto jid = ParseJID(r);
  if (!jid) return Fail(Wrap(jid.error(), "invalid JID " + Quote(r)));
  return jid;
}

struct MediaType {
  MediaClass cls;
  std::string_view mime;
};

// Judges by the extension alone; the file is not opened. Both slash kinds count as separators.
MediaType classifyMedia(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  const size_t dot = path.rfind('.');
  std::string ext;
  // A dot before the last separator belongs to a folder: in "dir.v2/file" the dot is at 3 and the
  // separator at 6, so the extension stays empty and no row matches.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) ext = ASCIILower(path.substr(dot + 1));
  struct Row {
    std::string_view ext;
    MediaType type;
  };
  // Keys must be lower case, since the extension is lowered before the comparison. The ogg row
  // exists to be recognised and then refused by buildMediaMessage; without it such a file would go
  // out as a generic document.
  static constexpr Row kTable[] = {
      {"pdf", {MediaClass::kDocument, "application/pdf"}},
      {"doc", {MediaClass::kDocument, "application/msword"}},
      {"docx", {MediaClass::kDocument, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {"xls", {MediaClass::kDocument, "application/vnd.ms-excel"}},
      {"xlsx", {MediaClass::kDocument, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"csv", {MediaClass::kDocument, "text/csv"}},
      {"txt", {MediaClass::kDocument, "text/plain"}},
      {"jpg", {MediaClass::kImage, "image/jpeg"}},
      {"jpeg", {MediaClass::kImage, "image/jpeg"}},
      {"png", {MediaClass::kImage, "image/png"}},
      {"webp", {MediaClass::kImage, "image/webp"}},
      {"mp4", {MediaClass::kVideo, "video/mp4"}},
      {"ogg", {MediaClass::kAudio, "audio/ogg; codecs=opus"}},
  };
  for (const Row& row : kTable) {
    if (row.ext == ext) return row.type;
  }
  return {MediaClass::kDocument, "application/octet-stream"};
}

// The message for one file; none for audio, which WhatsApp would show as a voice note.
std::optional<MediaMessage> buildMediaMessage(const MediaType& type, std::string_view caption, const std::string& path,
                                              uint64_t size) {
  if (type.cls == MediaClass::kAudio) return std::nullopt;
  const size_t sep = path.find_last_of("\\/");
  const std::string name(sep == std::string::npos ? path : path.substr(sep + 1));
  // Carries the path and the length measured by checkFile, not the bytes. Designated initialisers
  // must follow the declaration order of MediaMessage.
  MediaMessage msg{
      .Class = type.cls,
      .MimeType = std::string(type.mime),
      .Caption = std::string(caption),
      .FileName = name,
      .Path = path,
      .FileLength = size,
  };
  if (type.cls == MediaClass::kDocument) msg.Title = name;
  return msg;
}

// What a file is now, checked against what it was when its item was queued.
Result<outbox::FileFact> checkFile(const FileToSend& file) {
  // Three outcomes: an error from the lookup, success without a value when the file is missing,
  // and the fact itself. The first two stay retryable, so an item can wait for a file that is
  // written later.
  auto now = StatFile(file.Path);
  if (!now) return Fail(Wrap(now.error(), "read file " + Quote(file.Path)));
  if (!*now) return Fail(Wrap(Error("open " + file.Path + ": no such file or directory"), "file not ready"));
  const outbox::FileFact& fact = **now;
  // A file of exactly kMaxDocumentBytes passes; one byte more is refused for good, whatever its
  // media class.
  if (fact.Size > kMaxDocumentBytes) {
    return Fail(permanentText("file " + Quote(file.Path) + " is " + std::to_string(fact.Size) +
                              " bytes, above WhatsApp's 2 GB limit for documents"));
  }
  // Any difference counts, including an older modification time. Unchecked files, such as those
  // SendFileWithIDs builds, skip this comparison.
  if (file.Checked && (fact.Size != file.Size || fact.Modified != file.Modified)) {
    // Sending it could deliver another party's document saved under the same name.
    return Fail(permanentText("file " + Quote(file.Path) + " changed after it was queued (size " +
                              std::to_string(file.Size) + " then, " + std::to_string(fact.Size) +
                              " now; modified " + FormatRFC3339(file.Modified, true) + " then, " +
                              FormatRFC3339(fact.Modified, true) + " now); send it again from Tally"));
  }
  return fact;
}

// Network trouble is retried even when the text also names a bad address: a timeout says nothing
// about the address.
Error classifySendError(const Error& err) {
  // Lowered only for matching, so "Number Not On WhatsApp" is recognised while the returned error
  // keeps its spelling. Text that matches neither list, such as "server returned 500", comes back
  // unchanged and stays retryable.
  const std::string text = ASCIILower(err.message());
  for (std::string_view s : {"not connected", "websocket", "context deadline", "connection reset", "timeout"}) {
    if (text.find(s) != std::string::npos) return err;
  }
  for (std::string_view s : {"invalid jid", "no such recipient", "not on whatsapp"}) {
    if (text.find(s) != std::string::npos) return permanent(err);
  }
  return err;
}

}  // namespace

// Blocks for the typing delay and reports nothing: presence failures must not stop a send. Since a
// cancelled wait is not reported either, callers have to check ctx.Err() afterwards.
void DeviceClient::simulateHumanTyping(const Context& ctx, std::string_view text, bool with_attachment,
                                       const JID& address) {
  auto dev = device.load();
  if (!dev || !dev->IsConnected()) return;
  (void)dev->SendPresence(ctx, Presence::kAvailable);
  (void)dev->SendChatPresence(ctx, address, ChatPresence::kComposing);
  // For files the text is the caption. An empty one still costs a delay, and the attachment delay
  // is added on top.
  Duration delay = kHuman.CalculateTypingDelay(text);
  if (with_attachment) delay += kHuman.CalculateAttachmentDelay();
  (void)sleeper_->Wait(ctx, delay);
  // Even when the send is abandoned the chat must not keep showing "typing...", and the owner's
  // phone gets its notifications back only once this device is unavailable again.
  const Context after = Context::Background().WithTimeout(kPausedPresenceDeadline);
  (void)dev->SendChatPresence(after, address, ChatPresence::kPaused);
  (void)dev->SendPresence(after, Presence::kUnavailable);
}

Status DeviceClient::SendText(const Context& ctx, std::string_view recipient, std::string_view text) {
  RETURN_IF_ERROR(SendTextWithID(ctx, recipient, text));
  return Ok();
}

// The connection is tested before the recipient, so a bad number is not judged permanent while the
// session is down.
Result<std::string> DeviceClient::SendTextWithID(const Context& ctx, std::string_view recipient,
                                                 std::string_view text) {
  // Loaded once and kept, so the check and the send use the same device even if the member is
  // replaced meanwhile.
  auto dev = device.load();
  if (!Connected() || !dev) return Fail(outbox::ErrNotConnected);
  auto jid = parseRecipient(recipient);
  if (!jid) return Fail(permanent(jid.error()));
  simulateHumanTyping(ctx, text, false, *jid);
  RETURN_IF_ERROR(ctx.Err());
  auto id = dev->SendText(ctx, *jid, text);
  if (!id) return Fail(classifySendError(id.error()));
  return id;
}

// The IDs are dropped, so after a failure the caller cannot tell how many files already went out.
Status DeviceClient::SendFile(const Context& ctx, std::string_view recipient, std::string_view path,
                              std::string_view caption) {
  std::vector<std::string> ids;
  return SendFileWithIDs(ctx, recipient, path, caption, &ids);
}

// Turns one path into a file list and leaves checking and sending to SendFiles. The recipient is
// parsed here as well, so that a bad one is reported before the disk is searched.
Status DeviceClient::SendFileWithIDs(const Context& ctx, std::string_view recipient, std::string_view path,
                                     std::string_view caption, std::vector<std::string>* ids) {
  std::vector<std::string> unused;
  if (!ids) ids = &unused;
  ids->clear();
  if (!Connected()) return Fail(outbox::ErrNotConnected);
  auto jid = parseRecipient(recipient);
  if (!jid) return Fail(permanent(jid.error()));
  std::vector<FileToSend> files;
  for (std::string& f : resolveFiles(path)) files.push_back(FileToSend{.Path = std::move(f)});
  if (files.empty()) return Fail(permanentText("no files found for " + Quote(path)));
  std::vector<SentFile> sent;
  Status st = SendFiles(ctx, recipient, files, caption, &sent);
  // Runs on failure too, so the IDs of files already delivered reach the caller. A file with an
  // empty ID adds nothing, so ids can be shorter than sent.
  for (SentFile& s : sent) {
    if (!s.MessageID.empty()) ids->push_back(std::move(s.MessageID));
  }
  return st;
}

// Works in two passes: the first checks every file and builds its message, the second sends. An
// error in the first leaves sent empty; an error at index i of the second leaves i entries, which
// a retry can leave out.
Status DeviceClient::SendFiles(const Context& ctx, std::string_view recipient, const std::vector<FileToSend>& files,
                               std::string_view caption, std::vector<SentFile>* sent) {
  std::vector<SentFile> unused;
  if (!sent) sent = &unused;
  sent->clear();
  auto dev = device.load();
  if (!Connected() || !dev) return Fail(outbox::ErrNotConnected);
  auto jid = parseRecipient(recipient);
  if (!jid) return Fail(permanent(jid.error()));
  if (files.empty()) return Fail(permanentText("no files to send"));

  // Every file is checked before the first goes out, so that a refused page never leaves the
  // recipient with half a document.
  std::vector<std::pair<MediaMessage, const FileToSend*>> messages;
  for (size_t i = 0; i < files.size(); ++i) {
    ASSIGN_OR_RETURN(outbox::FileFact fact, checkFile(files[i]));
    // An audio file can never be sent, so uploading it or showing "typing..." would be for nothing.
    auto msg = buildMediaMessage(classifyMedia(files[i].Path), i == 0 ? caption : std::string_view(), files[i].Path,
                                 static_cast<uint64_t>(fact.Size));
    if (!msg) return Fail(permanentText("unsupported media type"));
    // The pointer borrows from the caller's vector, which must stay unchanged until the call
    // returns.
    messages.emplace_back(std::move(*msg), &files[i]);
  }

  // Three files mean one typing simulation and two 800 ms pauses. The context is checked before
  // each step, so a cancelled send does not even show "typing...".
  for (size_t i = 0; i < messages.size(); ++i) {
    RETURN_IF_ERROR(ctx.Err());
    if (i == 0) {
      simulateHumanTyping(ctx, caption, true, *jid);
    } else {
      (void)sleeper_->Wait(ctx, kBetweenFiles);
    }
    RETURN_IF_ERROR(ctx.Err());  // stopped while "typing": nothing more goes out
    auto id = dev->SendMedia(ctx, *jid, messages[i].first);
    if (!id) return Fail(classifySendError(id.error()));
    // Recorded only after the device accepted the file, with the path exactly as given, so the
    // caller can match it to its own list.
    sent->push_back(SentFile{.Path = messages[i].second->Path, .MessageID = std::move(*id)});
  }
  return Ok();
}

// A blank ID means there is nothing to revoke and succeeds before the recipient is parsed, though
// still only on a connected client.
Status DeviceClient::RevokeMessage(const Context& ctx, std::string_view recipient, std::string_view message_id) {
  auto dev = device.load();
  if (!Connected() || !dev) return Fail(outbox::ErrNotConnected);
  const std::string_view id = TrimASCIISpace(message_id);
  if (id.empty()) return Ok();
  auto jid = parseRecipient(recipient);
  if (!jid) return Fail(permanent(jid.error()));
  auto st = dev->Revoke(ctx, *jid, id);
  if (!st) return Fail(classifySendError(st.error()));
  return Ok();
}

Result<bool> DeviceClient::IsOnWhatsApp(const Context& ctx, std::string_view recipient) {
  auto dev = device.load();
  if (!Connected() || !dev) return Fail(outbox::ErrNotConnected);
  // Full addresses, groups among them, are accepted without a query.
  if (recipient.find('@') != std::string_view::npos) return true;
  const std::string_view r = TrimASCIISpace(recipient);
  if (r.empty()) return Fail("whatsapp: empty recipient");
  // The query carries a '+', the answers are compared without it: "919811111111" is asked as
  // "+919811111111" and matched against the bare User part.
  auto answer = dev->IsOnWhatsApp(ctx, {"+" + std::string(r)});
  if (!answer) return Fail(answer.error());
  for (const NumberInfo& info : *answer) {
    if (info.Address.User == r) return info.OnWhatsApp;
  }
  // No answer for the number is not a refusal: assuming yes lets the send itself decide.
  return true;
}

}  // namespace parlevo::whatsapp
