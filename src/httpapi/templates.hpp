// The user's message settings: per-voucher template texts, the send switches and the safety level,
// kept in templates.json in the data directory.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "text/placeholders.hpp"

namespace parlevo::httpapi {

// The settings record. Switches have three states: unset (left out of the file, default applies),
// false and true. Field order is the file's key order.
struct MessageTemplates {
  std::string Sales;
  std::string Receipt;
  std::string Ledger;
  std::string CreditNote;
  std::string DebitNote;
  std::string Payment;
  std::string Outstanding;
  std::string SalesOrder;
  std::string Journal;
  std::string SafetyLevel;  // left out when empty
  std::optional<bool> SendSalesMsg;
  std::optional<bool> SendReceiptMsg;
  std::optional<bool> SendLedgerMsg;
  std::optional<bool> SendCreditMsg;
  std::optional<bool> SendDebitMsg;
  std::optional<bool> SendPaymentMsg;
  std::optional<bool> SendSalesPdf;
  std::optional<bool> SendReceiptPdf;
  std::optional<bool> SendLedgerPdf;
  std::optional<bool> SendCreditPdf;
  std::optional<bool> SendDebitPdf;
  std::optional<bool> SendPaymentPdf;
  std::optional<bool> SendOutstandingMsg;
  std::optional<bool> SendOutstandingPdf;
  std::optional<bool> SendSalesOrderMsg;
  std::optional<bool> SendSalesOrderPdf;
  std::optional<bool> SendJournalMsg;
  std::optional<bool> SendJournalPdf;
  // Send on save: Tally's add-on sends a voucher of this kind as soon as it is saved (off when
  // unset). Read by the add-on's connector through GET /api/settings/templates.
  std::optional<bool> SendSalesOnSave;
  std::optional<bool> SendReceiptOnSave;
  std::optional<bool> SendCreditOnSave;
  std::optional<bool> SendDebitOnSave;
  std::optional<bool> SendPaymentOnSave;
  std::optional<bool> SendSalesOrderOnSave;
  std::optional<bool> SendJournalOnSave;

  bool operator==(const MessageTemplates&) const = default;
};

// Every text and switch at its default and safety_level "standard".
MessageTemplates DefaultTemplates();
// Fills empty texts and unset switches from the defaults; the safety level is kept as it is.
void FillTemplateDefaults(MessageTemplates& t);

// JSON object in the file's key order; unset switches and an empty safety_level are left out.
json::Ordered TemplatesToJSON(const MessageTemplates& t);
// Reads an object into *out (members absent or null leave the field as it is). With strict set,
// keys the record does not have are refused (request bodies); files ignore them.
Status TemplatesFromJSON(const json::Json& j, MessageTemplates* out, bool strict);

// The two switches and the template text that a voucher type uses.
struct VoucherRule {
  bool send_text = true;
  bool send_pdf = true;
  std::string templ;
};
// voucher_type is trimmed and lower-cased here; unknown types (empty included) send both, with the
// sales template, without looking at any switch.
VoucherRule ResolveVoucher(const MessageTemplates& t, std::string_view voucher_type);

// Cooldown factor for a safety level: "safe" 1.5, "ultra_safe" 2.5, anything else 1.0.
double CooldownScaleForLevel(std::string_view level);

// TemplateManager owns the cached settings and their file.
// THREAD-SAFETY: Load and Save may be called from any thread; readers see the old or the new
// record whole, and saves never interleave.
class TemplateManager {
 public:
  explicit TemplateManager(std::string file_path) : filePath(std::move(file_path)) {}

  // Never fails: a missing, unreadable or malformed file yields the defaults.
  MessageTemplates Load();
  // Writes the record as given (no defaults filled) and caches it; on failure the cache stays.
  Status Save(const MessageTemplates& t);

  const std::string& path() const { return filePath; }

 private:
  static bool Loaded(const MessageTemplates& t) { return !t.Sales.empty() || t.SendSalesMsg.has_value(); }

  std::shared_mutex mu;
  const std::string filePath;
  MessageTemplates cached;  // guarded by mu
};

inline std::shared_ptr<TemplateManager> NewTemplateManager(std::string file_path) {
  return std::make_shared<TemplateManager>(std::move(file_path));
}

// Filling a template from a message is a text rule shared with reminders and collections.
using text::kMaxMessageChars;
using text::RenderTemplate;
using text::TemplateField;

}  // namespace parlevo::httpapi
