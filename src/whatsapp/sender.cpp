#include "whatsapp/sender.hpp"

#include "base/quote.hpp"

namespace parlevo::whatsapp {
namespace {

Error notRegistered(const std::string& recipient) {
  return Error(outbox::ErrPermanentFailure, std::string(outbox::ErrPermanentFailure.text) + ": " + recipient +
                                                " is not registered on WhatsApp");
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
    return Ok();
  }
  if (is_file) return client_->SendFile(ctx, item.Recipient, item.FilePath, item.Text);
  return client_->SendText(ctx, item.Recipient, item.Text);
}

}  // namespace parlevo::whatsapp
