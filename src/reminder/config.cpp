/*
 * Holds the defaults of the reminder settings, their JSON form and their range checks. FromJSON
 * reads an object into a Config and ToJSON writes one out; the two have to agree key by key with
 * kConfigKeys. Reading checks types but not ranges: a send_time_hour of 25 passes FromJSON and is
 * refused by CheckSendTime, so code that accepts new settings has to run CheckSendTime and
 * CheckCollections as well. The functions keep no state of their own.
 */
#include "reminder/config.hpp"

#include "reminder/upi.hpp"

namespace parlevo::reminder {

// Reminders start switched off, and so do payment links and gentle notes. The UPI fields and
// RemindWithoutBillDetails are left out of the list, so they take the struct's own empty and false
// values. Designated initializers must follow the order of declaration in Config, or this stops
// compiling.
Config DefaultConfig() {
  return Config{
      .Enabled = false,
      .TallyHost = "localhost",
      .TallyPort = 9000,
      .FrequencyDays = 3,
      .GracePeriodDays = 1,
      .MinOverdueAmt = 100,
      .SendTimeHour = 11,
      .SendTimeMinute = 0,
      .SendAsPDF = true,
      .Template = "Dear {PartyName},\n\nPlease find attached your outstanding payment statement from {CompanyName}.\n\n"
                  "Total Overdue Amount: Rs. {TotalAmount}\nPay by UPI: {UPILink}\n\nKindly arrange the payment at your earliest convenience. "
                  "If already paid, please ignore this reminder.\n\nThank you,\n{CompanyName}",
      .ExcludedParties = {},
      .MinDelaySec = 60,
      .MaxDelaySec = 300,
      .BatchSize = 6,
      .BatchBreakSec = 180,
      .PreDueDays = 0,
      .PreDueTemplate = DefaultPreDueTemplate(),
  };
}

std::string DefaultPreDueTemplate() {
  return "Dear {PartyName},\n\nA friendly note that Rs. {TotalAmount} to {CompanyName} falls due on {DueDate}:\n"
         "{BillList}\nPay by UPI: {UPILink}\n\nIf already paid, please ignore this note.\n\nThank you,\n{CompanyName}";
}

// A new setting needs a line here, one in FromJSON and its name in kConfigKeys. Without the name,
// a strict FromJSON refuses the very object this function writes.
json::Ordered ToJSON(const Config& c) {
  json::Ordered j;
  j["enabled"] = c.Enabled;
  j["tally_host"] = c.TallyHost;
  j["tally_port"] = c.TallyPort;
  j["frequency_days"] = c.FrequencyDays;
  j["grace_period_days"] = c.GracePeriodDays;
  j["min_overdue_amount"] = c.MinOverdueAmt;
  j["send_time_hour"] = c.SendTimeHour;
  j["send_time_minute"] = c.SendTimeMinute;
  j["send_as_pdf"] = c.SendAsPDF;
  j["template"] = c.Template;
  j["excluded_parties"] = c.ExcludedParties;
  j["min_delay_sec"] = c.MinDelaySec;
  j["max_delay_sec"] = c.MaxDelaySec;
  j["batch_size"] = c.BatchSize;
  j["batch_break_sec"] = c.BatchBreakSec;
  j["remind_without_bill_details"] = c.RemindWithoutBillDetails;
  j["upi_id"] = c.UPIID;
  j["upi_payee_name"] = c.UPIPayeeName;
  // Made an array up front, so that a business without per-company accounts is written as [] and
  // not as null.
  json::Ordered by = json::Ordered::array();
  for (const auto& u : c.UPIByCompany)
    by.push_back(json::Ordered{{"company", u.Company}, {"upi_id", u.UPIID}, {"upi_payee_name", u.PayeeName}});
  j["upi_by_company"] = std::move(by);
  j["pre_due_days"] = c.PreDueDays;
  j["pre_due_template"] = c.PreDueTemplate;
  return j;
}

// Fills c field by field as it goes, so a refusal half way leaves the earlier fields changed. Pass
// a scratch Config and use it only on success, as Engine::LoadConfig does.
Status FromJSON(const json::Json& j, Config* c, bool strict) {
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into reminder settings");
  // Unknown keys are looked for before the first field is written, so this refusal leaves c
  // untouched.
  for (auto it = j.begin(); strict && it != j.end(); ++it) {
    bool known = false;
    for (auto k : kConfigKeys) known = known || k == it.key();
    if (!known) return Fail("json: unknown field \"" + it.key() + "\"");
  }
  RETURN_IF_ERROR(json::GetBool(j, "enabled", &c->Enabled));
  RETURN_IF_ERROR(json::GetString(j, "tally_host", &c->TallyHost));
  RETURN_IF_ERROR(json::GetInt(j, "tally_port", &c->TallyPort));
  RETURN_IF_ERROR(json::GetInt(j, "frequency_days", &c->FrequencyDays));
  RETURN_IF_ERROR(json::GetInt(j, "grace_period_days", &c->GracePeriodDays));
  // Whole and fractional numbers both read as a double here, 100 as well as 99.5. A null counts as
  // absent and keeps c's value.
  if (auto it = j.find("min_overdue_amount"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                                      " into field min_overdue_amount of type float64");
    c->MinOverdueAmt = it->get<double>();
  }
  RETURN_IF_ERROR(json::GetInt(j, "send_time_hour", &c->SendTimeHour));
  RETURN_IF_ERROR(json::GetInt(j, "send_time_minute", &c->SendTimeMinute));
  RETURN_IF_ERROR(json::GetBool(j, "send_as_pdf", &c->SendAsPDF));
  RETURN_IF_ERROR(json::GetString(j, "template", &c->Template));
  if (auto it = j.find("excluded_parties"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                                     " into field excluded_parties of type []string");
    // The list in the JSON replaces the one in c: [] empties it, while a missing key or null keeps
    // it.
    c->ExcludedParties.clear();
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                                      " into field excluded_parties of type string");
      c->ExcludedParties.push_back(v.get<std::string>());
    }
  }
  RETURN_IF_ERROR(json::GetInt(j, "min_delay_sec", &c->MinDelaySec));
  RETURN_IF_ERROR(json::GetInt(j, "max_delay_sec", &c->MaxDelaySec));
  RETURN_IF_ERROR(json::GetInt(j, "batch_size", &c->BatchSize));
  RETURN_IF_ERROR(json::GetInt(j, "batch_break_sec", &c->BatchBreakSec));
  RETURN_IF_ERROR(json::GetBool(j, "remind_without_bill_details", &c->RemindWithoutBillDetails));
  RETURN_IF_ERROR(json::GetString(j, "upi_id", &c->UPIID));
  RETURN_IF_ERROR(json::GetString(j, "upi_payee_name", &c->UPIPayeeName));
  if (auto it = j.find("upi_by_company"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                                     " into field upi_by_company of type []object");
    c->UPIByCompany.clear();
    for (const auto& v : *it) {
      if (!v.is_object()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                                      " into field upi_by_company of type object");
      // kConfigKeys covers the top level alone, so the keys inside an entry are checked here.
      for (auto k = v.begin(); strict && k != v.end(); ++k)
        if (k.key() != "company" && k.key() != "upi_id" && k.key() != "upi_payee_name")
          return Fail("json: unknown field \"" + k.key() + "\" in upi_by_company");
      // Fresh for each entry, so a key that one entry lacks stays empty instead of carrying over
      // from the entry before. CheckCollections then refuses an empty company.
      CompanyUPI u;
      RETURN_IF_ERROR(json::GetString(v, "company", &u.Company));
      RETURN_IF_ERROR(json::GetString(v, "upi_id", &u.UPIID));
      RETURN_IF_ERROR(json::GetString(v, "upi_payee_name", &u.PayeeName));
      c->UPIByCompany.push_back(std::move(u));
    }
  }
  RETURN_IF_ERROR(json::GetInt(j, "pre_due_days", &c->PreDueDays));
  RETURN_IF_ERROR(json::GetString(j, "pre_due_template", &c->PreDueTemplate));
  return Ok();
}

// The engine's AtLocal adds hour and minute to midnight without a check of its own, so an hour of
// 24 would land on the next day. Both ends of the ranges pass: 0:00 and 23:59 are valid.
Status CheckSendTime(const Config& c) {
  if (c.SendTimeHour < 0 || c.SendTimeHour > 23)
    return Fail("send_time_hour must be a whole number from 0 to 23, not " + std::to_string(c.SendTimeHour));
  if (c.SendTimeMinute < 0 || c.SendTimeMinute > 59)
    return Fail("send_time_minute must be a whole number from 0 to 59, not " + std::to_string(c.SendTimeMinute));
  return Ok();
}

Status CheckCollections(const Config& c) {
  // An empty business-wide ID is valid and is not checked; the ID of a per-company entry goes
  // through CheckUPIID even when empty.
  if (!c.UPIID.empty()) RETURN_IF_ERROR(CheckUPIID(c.UPIID, "upi_id"));
  for (size_t i = 0; i < c.UPIByCompany.size(); ++i) {
    const auto& u = c.UPIByCompany[i];
    if (u.Company.empty()) return Fail("upi_by_company: every entry needs its company");
    RETURN_IF_ERROR(CheckUPIID(u.UPIID, "the UPI ID of " + u.Company));
    // Comparing with the earlier entries is enough to meet each pair once: in A, B, A the third
    // entry (i = 2) matches k = 0. The comparison is exact, so names differing in case count as
    // two companies.
    for (size_t k = 0; k < i; ++k)
      if (c.UPIByCompany[k].Company == u.Company) return Fail("upi_by_company: " + u.Company + " is listed twice");
  }
  if (c.PreDueDays < 0 || c.PreDueDays > 30)
    return Fail("pre_due_days must be a whole number from 0 to 30, not " + std::to_string(c.PreDueDays));
  return Ok();
}

}  // namespace parlevo::reminder
