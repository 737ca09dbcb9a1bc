// The send endpoints and the template settings endpoints.
#include <string>

#include "httpapi/state.hpp"
#include "httpapi/validate.hpp"
#include "outbox/outbox.hpp"
#include "outbox/recipient.hpp"
#include "reminder/engine.hpp"
#include "reminder/format.hpp"
#include "reminder/upi.hpp"
#include "tally/tally_parse.hpp"
#include "whatsapp/file_facts.hpp"

namespace parlevo::httpapi {
namespace {

constexpr std::string_view kTemplateMarker = "__TEMPLATE__";

// sendResponse: success, message, then message_id and status when non-empty.
json::Ordered SendResponse(bool success, std::string_view message, std::string_view id, std::string_view status) {
  json::Ordered j = json::Ordered::object();
  j["success"] = success;
  j["message"] = std::string(message);
  if (!id.empty()) j["message_id"] = std::string(id);
  if (!status.empty()) j["status"] = std::string(status);
  return j;
}

// Normalises then validates; the canonical recipient, or the validation error.
Result<std::string> CheckedRecipient(std::string_view raw) {
  std::string r = outbox::NormalizeRecipient(raw);
  RETURN_IF_ERROR(validateRecipient(r));
  return r;
}

// A template using {UPILink}: the payment request for the voucher's amount, to the company's UPI
// ID from the reminder settings, added to the message's values unless the Tally side sent one.
// Without a UPI ID or an amount the template's lines that hold the link are left out.
std::string VoucherTemplate(const std::string& templ, std::string* message, reminder::Engine* reminders) {
  if (templ.find("{UPILink}") == std::string::npos || message->find("[UPILink]") != std::string::npos) return templ;
  std::string link;
  if (reminders) {
    const std::string company = TemplateField(*message, "CompanyName");
    auto amount = tally::ParseTallyAmount(TemplateField(*message, "Amount"));
    if (auto payee = reminder::PayeeFor(reminders->LoadConfig(), company); payee && amount) {
      const std::string number = TemplateField(*message, "VoucherNo");
      link = reminder::UPILink(*payee, *amount, number.empty() ? company : company + " bill " + number);
    }
  }
  if (link.empty()) return reminder::WithoutUPILines(templ);
  *message += "[UPILink]" + link;
  return templ;
}

}  // namespace

void State::handleGetTemplates(Request&, Response& res) {
  writeJSON(res, 200, TemplatesToJSON(Templates->Load()));
}

void State::handleSaveTemplates(Request& req, Response& res) {
  auto body = decodeJSONValue(req, {});
  // A key the body does not name keeps its stored value: a partial body (one switch) must not
  // wipe every template and switch. The page posts the whole record and is served as before.
  MessageTemplates t = Templates->Load();
  if (!body) return writeError(res, 400, body.error().message());
  if (Status st = TemplatesFromJSON(*body, &t, /*strict=*/true); !st)
    return writeError(res, 400, Wrap(st.error(), "invalid json").message());
  if (Status st = Templates->Save(t); !st) {
    Logger.Error("save-templates: save failed", {{"err", st.error()}});
    return writeError(res, 500, "could not save templates");
  }
  updateOutboxCooldownScale(t.SafetyLevel);
  writeJSON(res, 200, json::Ordered{{"success", true}});
}

// Queues the item (or hands it to the hub) and answers with its ID and status; a failure is
// logged as "<endpoint>: enqueue" and answered 500 "could not queue <what>: <reason>".
void State::queueAndReply(Response& res, outbox::Item item, std::string_view endpoint, std::string_view what,
                          std::string_view done) {
  // The file as it is now: the send refuses it if it has been replaced by then.
  whatsapp::RecordFileFacts(item);
  auto queued = enqueueOrForward(Context(), std::move(item));
  if (!queued) {
    Logger.Error(std::string(endpoint) + ": enqueue", {{"err", queued.error()}});
    return writeError(res, 500, "could not queue " + std::string(what) + ": " + queued.error().message());
  }
  writeJSON(res, 200, SendResponse(true, std::string(done), queued->message_id, queued->status));
}

void State::handleSendMessage(Request& req, Response& res) {
  std::string recipient, message, key;
  if (Status st = decodeJSON(req, {{"recipient", &recipient}, {"message", &message}, {"idempotency_key", &key}}); !st)
    return writeError(res, 400, st.error().message());
  auto to = CheckedRecipient(recipient);
  if (!to) return writeError(res, 400, to.error().message());
  if (TrimSpace(message).empty()) return writeError(res, 400, "message is required");

  outbox::Item item{.IdempotencyKey = key, .Recipient = *to, .Kind = std::string(outbox::kKindText), .Text = message};
  queueAndReply(res, std::move(item), "send-message", "message", "Message queued");
}

void State::handleSendFile(Request& req, Response& res) {
  std::string recipient, file_path, caption, key;
  if (Status st = decodeJSON(req, {{"recipient", &recipient},
                                   {"file_path", &file_path},
                                   {"caption", &caption},
                                   {"idempotency_key", &key}});
      !st)
    return writeError(res, 400, st.error().message());
  auto to = CheckedRecipient(recipient);
  if (!to) return writeError(res, 400, to.error().message());
  if (Status st = validateFilePath(file_path); !st) return writeError(res, 400, st.error().message());

  outbox::Item item{.IdempotencyKey = defaultIdemKeyAt(key, *to, file_path, caption, now()),
                    .Recipient = *to,
                    .Kind = std::string(outbox::kKindFile),
                    .Text = caption,
                    .FilePath = file_path};
  queueAndReply(res, std::move(item), "send-file", "file", "File queued");
}

void State::handleSendFileWithMessage(Request& req, Response& res) {
  std::string recipient, file_path, message, voucher_type, key;
  if (Status st = decodeJSON(req, {{"recipient", &recipient},
                                   {"file_path", &file_path},
                                   {"message", &message},
                                   {"voucher_type", &voucher_type},
                                   {"idempotency_key", &key}});
      !st)
    return writeError(res, 400, st.error().message());
  auto to = CheckedRecipient(recipient);
  if (!to) return writeError(res, 400, to.error().message());
  if (Status st = validateFilePath(file_path); !st) return writeError(res, 400, st.error().message());

  VoucherRule rule = ResolveVoucher(Templates->Load(), voucher_type);
  if (!rule.send_text && !rule.send_pdf)
    return writeJSON(res, 200,
                     SendResponse(false,
                                  "Both text and PDF are disabled for this voucher type. Enable them in the "
                                  "Parlevox dashboard.",
                                  "", ""));

  std::string file = rule.send_pdf ? file_path : std::string();
  std::string text;
  if (rule.send_text && !TrimSpace(message).empty()) {
    text = message;
    if (text.starts_with(kTemplateMarker)) {
      const std::string templ = VoucherTemplate(rule.templ, &text, Reminders.get());
      auto rendered = RenderTemplate(templ, text);
      if (!rendered) return writeError(res, 400, rendered.error().message());
      text = std::move(*rendered);
    }
  }
  if (!rule.send_pdf && TrimSpace(text).empty()) return writeError(res, 400, "message is required");

  std::string_view kind = outbox::kKindText;
  if (rule.send_pdf && !TrimSpace(file).empty() && !TrimSpace(text).empty()) kind = outbox::kKindFileWithText;
  else if (rule.send_pdf && !file.empty()) kind = outbox::kKindFile;

  outbox::Item item{.IdempotencyKey = defaultIdemKeyAt(key, *to, file_path, text, now()),
                    .Recipient = *to,
                    .Kind = std::string(kind),
                    .Text = text,
                    .FilePath = file,
                    .Voucher = voucher_type};
  // Kept even when the text itself is not sent, so the activity list can name the party.
  item.Party = TemplateField(message, "PartyName");
  item.VoucherNo = TemplateField(message, "VoucherNo");
  item.Amount = TemplateField(message, "Amount");
  queueAndReply(res, std::move(item), "send-file-with-message", "file+message", "File and message queued");
}

}  // namespace parlevo::httpapi
