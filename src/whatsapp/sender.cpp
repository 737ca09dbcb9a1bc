#include "whatsapp/sender.hpp"

#include <algorithm>

#include "base/quote.hpp"
#include "outbox/recipient.hpp"
#include "whatsapp/resolve_files.hpp"

namespace parlevo::whatsapp {
namespace {

Error notRegistered(const std::string& recipient) {
  return Error(outbox::ErrPermanentFailure, std::string(outbox::ErrPermanentFailure.text) + ": " + recipient +
                                                " is not registered on WhatsApp");
}

// The files of an item in sending order: those recorded when it was queued, else what its path
// stands for now.
std::vector<FileToSend> itemFiles(const outbox::Item& item) {
  std::vector<FileToSend> files;
  if (!item.Files.empty()) {
    for (const outbox::FileFact& f : item.Files) {
      files.push_back(FileToSend{.Path = f.Path, .Checked = true, .Size = f.Size, .Modified = f.Modified});
    }
    return files;
  }
  for (std::string& path : resolveFiles(item.FilePath)) files.push_back(FileToSend{.Path = std::move(path)});
  return files;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace

Sender::Sender(std::shared_ptr<Client> client, Logger logger, outbox::VerdictCache* verdicts)
    : client_(std::move(client)), logger_(std::move(logger)), verdicts_(verdicts) {}

Status Sender::preflight(const Context& ctx, const std::string& recipient) {
  auto* validator = dynamic_cast<NumberValidator*>(client_.get());
  if (!verdicts_ || !validator) return Ok();
  bool found = false;
  const outbox::NumberVerdict cached = verdicts_->LookupNumberVerdict(recipient, &found);
  if (found) {
    if (cached.OnWhatsApp) return Ok();
    return Fail(notRegistered(recipient));
  }
  auto on = validator->IsOnWhatsApp(ctx, recipient);
  if (!on) {
    // A failed check must not hold up the send; WhatsApp itself refuses unknown numbers.
    logger_.Debug("preflight: number check failed, sending anyway", {{"recipient", recipient}, {"err", on.error()}});
    return Ok();
  }
  verdicts_->StoreNumberVerdict(recipient, *on);
  if (!*on) return Fail(notRegistered(recipient));
  return Ok();
}

Status Sender::Send(const Context& ctx, outbox::Item& item) {
  if (!client_ || !client_->Connected()) return Fail(outbox::ErrNotConnected);
  RETURN_IF_ERROR(preflight(ctx, item.Recipient));
  const bool is_file = item.Kind == outbox::kKindFile || item.Kind == outbox::kKindFileWithText;
  const bool is_text = item.Kind == outbox::kKindText;
  if (!is_file && !is_text) {
    return Fail(Error(outbox::ErrPermanentFailure,
                      std::string(outbox::ErrPermanentFailure.text) + ": unknown kind " + Quote(item.Kind)));
  }
  if (auto* fc = dynamic_cast<FilesClient*>(client_.get()); fc && is_file) {
    RETURN_IF_ERROR(sendFiles(ctx, *fc, item));
    logSent(item);
    return Ok();
  }
  if (auto* tracking = dynamic_cast<IDTrackingClient*>(client_.get())) {
    if (is_file) {
      std::vector<std::string> ids;
      RETURN_IF_ERROR(tracking->SendFileWithIDs(ctx, item.Recipient, item.FilePath, item.Text, &ids));
      if (!ids.empty()) item.MessageIDs = std::move(ids);
      return Ok();
    }
    auto id = tracking->SendTextWithID(ctx, item.Recipient, item.Text);
    if (!id) return Fail(std::move(id).error());
    if (!id->empty()) item.MessageIDs = {*id};
    logSent(item);
    return Ok();
  }
  if (is_file) return client_->SendFile(ctx, item.Recipient, item.FilePath, item.Text);
  return client_->SendText(ctx, item.Recipient, item.Text);
}

// A voucher's pages go one by one; when one fails, the pages before it have reached the
// recipient, so they are recorded on the item and the retry sends only the rest.
Status Sender::sendFiles(const Context& ctx, FilesClient& client, outbox::Item& item) {
  std::vector<FileToSend> files = itemFiles(item);
  if (files.empty()) {
    return Fail(Error(outbox::ErrPermanentFailure, std::string(outbox::ErrPermanentFailure.text) +
                                                       ": no files found for " + Quote(item.FilePath)));
  }
  const bool all_sent = std::ranges::all_of(
      files, [&](const FileToSend& f) { return std::ranges::find(item.SentFiles, f.Path) != item.SentFiles.end(); });
  if (all_sent) {
    // Every file went out before: the user asked for the whole item again.
    item.SentFiles.clear();
    item.MessageIDs.clear();
  }
  std::erase_if(files, [&](const FileToSend& f) {
    return std::ranges::find(item.SentFiles, f.Path) != item.SentFiles.end();
  });
  // The caption rides on the item's first file; if that went out already, so did the caption.
  const std::string_view caption = item.SentFiles.empty() ? std::string_view(item.Text) : std::string_view();
  std::vector<SentFile> sent;
  Status st = client.SendFiles(ctx, item.Recipient, files, caption, &sent);
  for (SentFile& f : sent) {
    item.SentFiles.push_back(std::move(f.Path));
    if (!f.MessageID.empty()) item.MessageIDs.push_back(std::move(f.MessageID));
  }
  return st;
}

void Sender::logSent(const outbox::Item& item) {
  logger_.Info("message sent", {{"id", item.ID},
                                {"recipient", outbox::DisplayRecipient(item.Recipient)},
                                {"message_ids", joined(item.MessageIDs)}});
}

}  // namespace parlevo::whatsapp
