// Payment-reminder settings, kept in reminder_config.json in the data directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace parlevo::reminder {

// The UPI account of one company, when it differs from the business-wide one.
struct CompanyUPI {
  std::string Company;
  std::string UPIID;
  std::string PayeeName;  // empty: the company's name
  bool operator==(const CompanyUPI&) const = default;
};

struct Config {
  bool Enabled = false;
  std::string TallyHost;
  int64_t TallyPort = 0;
  int64_t FrequencyDays = 0;
  int64_t GracePeriodDays = 0;
  double MinOverdueAmt = 0;
  int64_t SendTimeHour = 0;
  int64_t SendTimeMinute = 0;
  bool SendAsPDF = false;
  std::string Template;
  std::vector<std::string> ExcludedParties;
  // Kept and returned only; reminders are spaced by the outbox's cooldown.
  int64_t MinDelaySec = 0;
  int64_t MaxDelaySec = 0;
  int64_t BatchSize = 0;
  int64_t BatchBreakSec = 0;
  // Also remind ledgers whose balance has no bill-wise details to show it overdue.
  bool RemindWithoutBillDetails = false;
  // UPI payment requests ({UPILink}, the statement's QR code); off while no UPI ID is set.
  std::string UPIID;
  std::string UPIPayeeName;             // empty: each company's own name
  std::vector<CompanyUPI> UPIByCompany;  // per company, over the business-wide ID
  // Gentle reminders this many days before a bill falls due; 0 is off.
  int64_t PreDueDays = 0;
  std::string PreDueTemplate;
  bool operator==(const Config&) const = default;
};

// The settings before the user saves any.
Config DefaultConfig();

// The JSON object with every key, in the record's order.
json::Ordered ToJSON(const Config& c);
// Reads a JSON object into c: keys it lacks leave c's values as they are; values of the wrong
// type are refused, and so are unknown keys when strict (request bodies; files may come from a
// newer release).
Status FromJSON(const json::Json& j, Config* c, bool strict = true);
// Every key of the object, for strict request reading.
inline constexpr std::string_view kConfigKeys[] = {
    "enabled", "tally_host", "tally_port", "frequency_days", "grace_period_days", "min_overdue_amount",
    "send_time_hour", "send_time_minute", "send_as_pdf", "template", "excluded_parties", "min_delay_sec",
    "max_delay_sec", "batch_size", "batch_break_sec", "remind_without_bill_details", "upi_id", "upi_payee_name",
    "upi_by_company", "pre_due_days", "pre_due_template"};

// The gentle reminder's template before the user changes it.
std::string DefaultPreDueTemplate();

// send_time_hour and send_time_minute within a day; the error names the key and its range.
Status CheckSendTime(const Config& c);
// The UPI IDs' shape, the per-company list (a company once, with an ID) and pre_due_days within
// 0 to 30; the error names the key.
Status CheckCollections(const Config& c);

}  // namespace parlevo::reminder
