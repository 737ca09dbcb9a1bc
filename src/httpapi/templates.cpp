/*
 * Keeps the message templates and send switches: their defaults, their JSON form, their file and
 * the rule for each voucher type. The tables at the top drive the rest, so filling, encoding and
 * decoding walk the same rows. Load goes from file text through TemplatesFromJSON to
 * FillTemplateDefaults and keeps the result in cached; Save goes the other way through
 * TemplatesToJSON and then replaces cached. Both work under the mutex mu, while the other
 * functions use only their arguments and the constant tables.
 */
#include "httpapi/templates.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/strings.hpp"
#include "base/file.hpp"
#include "httpapi/validate.hpp"

namespace parlevo::httpapi {
namespace {

// One row per field: its key and where it lives, so encoding, decoding and defaults share one list.
struct TextField {
  std::string_view key;
  std::string MessageTemplates::*field;
  std::string_view default_text;
};
struct SwitchField {
  std::string_view key;
  // Optional, so that a switch nobody has set can be told from one turned off; only the first kind
  // takes default_value.
  std::optional<bool> MessageTemplates::*field;
  bool default_value;
};

// {Narration} has no space after it, so an empty narration leaves just the single space that
// stands before it. A changed default reaches only templates whose stored text is empty or
// missing.
const TextField kTexts[] = {
    {"sales", &MessageTemplates::Sales,
     "{Hi|Hello|Dear} {PartyName}, {Thank you|Thanks} for your {order|purchase}. Your invoice {VoucherNo} for "
     "₹{Amount} dated {Date} has been generated. {Narration}Your current balance is ₹{Balance}. Please find the "
     "invoice PDF attached. — {CompanyName}"},
    {"receipt", &MessageTemplates::Receipt,
     "{Hi|Hello|Dear|Greetings|Namaste} {PartyName}, {we have received|we acknowledge receipt of|thank you "
     "for|received with thanks —} your payment of ₹{Amount} (Receipt {VoucherNo}, dated {Date}). {Narration}{Thank "
     "you|Thanks|We appreciate} {your prompt payment|your continued trust|for doing business with us}! Your updated "
     "balance is ₹{Balance}. — {CompanyName}"},
    {"ledger", &MessageTemplates::Ledger,
     "{Hi|Hello|Dear} {PartyName}, please find your account statement attached. Your current balance is "
     "₹{Balance}. Kindly review and let us know if you have any queries. — {CompanyName}"},
    {"credit_note", &MessageTemplates::CreditNote,
     "{Hi|Hello|Dear} {PartyName}, a Credit Note ({VoucherNo}) for ₹{Amount} dated {Date} has been issued. "
     "{Narration}Your updated balance is ₹{Balance}. Please find the details attached. — {CompanyName}"},
    {"debit_note", &MessageTemplates::DebitNote,
     "{Hi|Hello|Dear} {PartyName}, a Debit Note ({VoucherNo}) for ₹{Amount} dated {Date} has been issued. "
     "{Narration}Your updated balance is ₹{Balance}. Please find the details attached. — {CompanyName}"},
    {"payment", &MessageTemplates::Payment,
     "{Hi|Hello|Dear} {PartyName}, a payment of ₹{Amount} has been made to you (Voucher No. {VoucherNo}, dated "
     "{Date}). {Narration}{Thank you|Thanks}! Your current balance is ₹{Balance}. — {CompanyName}"},
    {"outstanding", &MessageTemplates::Outstanding,
     "{Hi|Hello|Dear} {CustomerName}, this is a {friendly|gentle} reminder that {PartyName} has an outstanding "
     "balance of ₹{Balance}. Kindly arrange the payment at the earliest. — {CompanyName}"},
    {"sales_order", &MessageTemplates::SalesOrder,
     "{Hi|Hello|Dear|Greetings} {PartyName}, {thank you for your inquiry|thanks for reaching out|we appreciate your "
     "interest}. Your Sales Order {VoucherNo} for ₹{Amount} dated {Date} has been {prepared|generated|created}. "
     "{Narration}Please find the {order details|quotation|order copy} attached. Your current balance is "
     "₹{Balance}. — {CompanyName}"},
    {"journal", &MessageTemplates::Journal,
     "{Hi|Hello|Dear} {PartyName}, a Journal Entry ({VoucherNo}) for ₹{Amount} dated {Date} has been recorded. "
     "{Narration}Your current balance is ₹{Balance}. Please find the details attached. — {CompanyName}"},
};

// The PDF defaults are repeated as pdf_default in kVouchers, and the two must stay equal;
// otherwise a voucher would resolve differently before and after FillTemplateDefaults.
const SwitchField kSwitches[] = {
    {"send_sales_msg", &MessageTemplates::SendSalesMsg, false},
    {"send_receipt_msg", &MessageTemplates::SendReceiptMsg, false},
    {"send_ledger_msg", &MessageTemplates::SendLedgerMsg, false},
    {"send_credit_msg", &MessageTemplates::SendCreditMsg, false},
    {"send_debit_msg", &MessageTemplates::SendDebitMsg, false},
    {"send_payment_msg", &MessageTemplates::SendPaymentMsg, false},
    {"send_sales_pdf", &MessageTemplates::SendSalesPdf, true},
    {"send_receipt_pdf", &MessageTemplates::SendReceiptPdf, false},
    {"send_ledger_pdf", &MessageTemplates::SendLedgerPdf, true},
    {"send_credit_pdf", &MessageTemplates::SendCreditPdf, false},
    {"send_debit_pdf", &MessageTemplates::SendDebitPdf, false},
    {"send_payment_pdf", &MessageTemplates::SendPaymentPdf, false},
    {"send_outstanding_msg", &MessageTemplates::SendOutstandingMsg, false},
    {"send_outstanding_pdf", &MessageTemplates::SendOutstandingPdf, true},
    {"send_sales_order_msg", &MessageTemplates::SendSalesOrderMsg, false},
    {"send_sales_order_pdf", &MessageTemplates::SendSalesOrderPdf, true},
    {"send_journal_msg", &MessageTemplates::SendJournalMsg, false},
    {"send_journal_pdf", &MessageTemplates::SendJournalPdf, true},
    {"send_sales_on_save", &MessageTemplates::SendSalesOnSave, false},
    {"send_receipt_on_save", &MessageTemplates::SendReceiptOnSave, false},
    {"send_credit_on_save", &MessageTemplates::SendCreditOnSave, false},
    {"send_debit_on_save", &MessageTemplates::SendDebitOnSave, false},
    {"send_payment_on_save", &MessageTemplates::SendPaymentOnSave, false},
    {"send_sales_order_on_save", &MessageTemplates::SendSalesOrderOnSave, false},
    {"send_journal_on_save", &MessageTemplates::SendJournalOnSave, false},
};

// The level is in neither table, so encoding, decoding and the check for unknown keys each handle
// it by name.
constexpr std::string_view kSafetyLevelKey = "safety_level";

// Links a voucher type to its two switches and its text. There is no default for the text switch
// because an unset one counts as off.
struct VoucherRow {
  std::string_view voucher;
  std::optional<bool> MessageTemplates::*text_switch;
  std::optional<bool> MessageTemplates::*pdf_switch;
  bool pdf_default;
  std::string MessageTemplates::*templ;
};

// These names are voucher types, not JSON keys: the first row is "sale", while its template is
// stored under "sales".
const VoucherRow kVouchers[] = {
    {"sale", &MessageTemplates::SendSalesMsg, &MessageTemplates::SendSalesPdf, true, &MessageTemplates::Sales},
    {"receipt", &MessageTemplates::SendReceiptMsg, &MessageTemplates::SendReceiptPdf, false,
     &MessageTemplates::Receipt},
    {"ledger", &MessageTemplates::SendLedgerMsg, &MessageTemplates::SendLedgerPdf, true, &MessageTemplates::Ledger},
    {"credit_note", &MessageTemplates::SendCreditMsg, &MessageTemplates::SendCreditPdf, false,
     &MessageTemplates::CreditNote},
    {"debit_note", &MessageTemplates::SendDebitMsg, &MessageTemplates::SendDebitPdf, false,
     &MessageTemplates::DebitNote},
    {"payment", &MessageTemplates::SendPaymentMsg, &MessageTemplates::SendPaymentPdf, false,
     &MessageTemplates::Payment},
    {"outstanding", &MessageTemplates::SendOutstandingMsg, &MessageTemplates::SendOutstandingPdf, true,
     &MessageTemplates::Outstanding},
    {"sales_order", &MessageTemplates::SendSalesOrderMsg, &MessageTemplates::SendSalesOrderPdf, true,
     &MessageTemplates::SalesOrder},
    {"journal", &MessageTemplates::SendJournalMsg, &MessageTemplates::SendJournalPdf, true,
     &MessageTemplates::Journal},
};


}  // namespace

MessageTemplates DefaultTemplates() {
  MessageTemplates t;
  FillTemplateDefaults(t);
  // FillTemplateDefaults leaves the level alone, so it has to be set here.
  t.SafetyLevel = "standard";
  return t;
}

// Fills gaps only, so running it twice changes nothing more. An unset send_sales_pdf becomes true,
// but a stored false stays false; an empty text counts as missing and gets the default wording.
void FillTemplateDefaults(MessageTemplates& t) {
  for (const auto& f : kTexts)
    if ((t.*f.field).empty()) t.*f.field = std::string(f.default_text);
  for (const auto& s : kSwitches)
    if (!(t.*s.field).has_value()) t.*s.field = s.default_value;
}

json::Ordered TemplatesToJSON(const MessageTemplates& t) {
  json::Ordered j = json::Ordered::object();
  for (const auto& f : kTexts) j[std::string(f.key)] = t.*f.field;
  // An empty level and unset switches are left out rather than written as values, so reading the
  // file back keeps them unset. Texts are written even when empty.
  if (!t.SafetyLevel.empty()) j[std::string(kSafetyLevelKey)] = t.SafetyLevel;
  for (const auto& s : kSwitches)
    if ((t.*s.field).has_value()) j[std::string(s.key)] = *(t.*s.field);
  return j;
}

// Reads j over what *out already holds; a JSON null succeeds and changes nothing. With strict, an
// unknown key is refused before a field is touched. A later error can leave *out partly filled,
// since texts are read before switches, so callers should drop it on failure, as Load does.
Status TemplatesFromJSON(const json::Json& j, MessageTemplates* out, bool strict) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into MessageTemplates");
  for (const auto& [key, value] : j.items()) {
    bool known = key == kSafetyLevelKey;
    for (const auto& f : kTexts) known = known || key == f.key;
    for (const auto& s : kSwitches) known = known || key == s.key;
    if (!known && strict) return Fail("json: unknown field \"" + key + "\"");
  }
  for (const auto& f : kTexts) RETURN_IF_ERROR(json::GetString(j, f.key, &(out->*f.field)));
  RETURN_IF_ERROR(json::GetString(j, kSafetyLevelKey, &out->SafetyLevel));
  for (const auto& s : kSwitches) {
    auto it = j.find(std::string(s.key));
    // An absent key keeps the switch's present value, unlike a null, which clears it so that a
    // later fill gives the default.
    if (it == j.end()) continue;
    if (it->is_null()) {
      (out->*s.field).reset();
      continue;
    }
    // Read into a local first, so a failed read leaves the switch as it was.
    bool v = false;
    RETURN_IF_ERROR(json::GetBool(j, s.key, &v));
    out->*s.field = v;
  }
  return Ok();
}

// Case and outer spaces do not matter: " Sale " becomes "sale" and finds the first row. The
// switches fall back to the row's defaults, so t need not have been filled first.
VoucherRule ResolveVoucher(const MessageTemplates& t, std::string_view voucher_type) {
  std::string key = ASCIILower(TrimSpace(voucher_type));
  for (const auto& row : kVouchers) {
    if (row.voucher != key) continue;
    return VoucherRule{
        .send_text = (t.*row.text_switch).value_or(false),
        .send_pdf = (t.*row.pdf_switch).value_or(row.pdf_default),
        .templ = t.*row.templ,
    };
  }
  // An unlisted type, the empty one included, sends both text and PDF with the sales wording,
  // whatever the switches say.
  return VoucherRule{.send_text = true, .send_pdf = true, .templ = t.Sales};
}

// Any level but the two named here, "standard", empty or misspelt, gives 1.0, the lowest factor.
double CooldownScaleForLevel(std::string_view level) {
  std::string l = ASCIILower(TrimSpace(level));
  if (l == "safe") return 1.5;
  if (l == "ultra_safe") return 2.5;
  return 1.0;
}

// Returns a copy made under the lock, so callers can use it without holding mu. While Loaded
// accepts cached, the file is not read again, and edits made to it by hand go unseen.
MessageTemplates TemplateManager::Load() {
  {
    std::shared_lock lock(mu);
    if (Loaded(cached)) return cached;
  }
  std::unique_lock lock(mu);
  // Checked again because another thread may have filled cached between the release of the shared
  // lock and this one; a shared lock cannot be upgraded in place.
  if (Loaded(cached)) return cached;
  MessageTemplates t;
  auto text = ReadFile(filePath);
  auto parsed = text ? json::Parse(*text) : Result<json::Json>(Fail(text.error()));
  // An unreadable file, bad JSON and a field that fails to decode all end in the full defaults, so
  // values already read into t are dropped. The file itself is left untouched. Unknown keys are
  // let through here.
  if (!parsed || !TemplatesFromJSON(*parsed, &t, /*strict=*/false)) {
    cached = DefaultTemplates();
    return cached;
  }
  // A file holding just {} gets every text and switch default but keeps an empty SafetyLevel,
  // which CooldownScaleForLevel treats like "standard".
  FillTemplateDefaults(t);
  cached = t;
  return cached;
}

// The exclusive lock spans both the write and the cache update, so two saves cannot leave the file
// with one version and cached with the other. The outbox's cooldown is not changed here; that
// takes a call to updateOutboxCooldownScale.
Status TemplateManager::Save(const MessageTemplates& t) {
  std::unique_lock lock(mu);
  RETURN_IF_ERROR(WriteFileAtomic(filePath, json::EncodeIndent(TemplatesToJSON(t)), 0644));
  // Reached only after a successful write, so after a failed one readers still get the previous
  // templates.
  cached = t;
  return Ok();
}

}  // namespace parlevo::httpapi
