// UPI payment requests: the business's UPI ID and a "upi://pay" link for an exact amount, which
// any UPI app on the debtor's phone opens with the payee, amount and note filled in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::reminder {

struct Config;

// The account a payment goes to.
struct UPIPayee {
  std::string Address;  // the VPA, "name@bank"
  std::string Name;     // shown by the payer's app as the payee
};

// A UPI ID as banks issue them: 2 to 256 letters, digits, ".", "-" or "_", then "@" and the
// bank's handle (a letter, then letters or digits). Error: "upi_id must look like name@bank ...".
Status CheckUPIID(std::string_view id, std::string_view key = "upi_id");

// The payee for a company's reminders: the company's own UPI ID when one is set for it, else the
// business-wide one; none when neither is set (UPI requests are off). The name falls back to the
// company's name.
std::optional<UPIPayee> PayeeFor(const Config& c, std::string_view company);

// "upi://pay?pa=...&pn=...&am=...&cu=INR&tn=..." for amount rupees, rounded to paise. Values are
// percent-encoded as UTF-8 (space as %20, never "+"); the note is cut to 80 characters. Empty
// when the amount is not above zero.
std::string UPILink(const UPIPayee& payee, double amount, std::string_view note);

// The note of a statement's request: "<company> dues, statement of DD Mon YYYY".
std::string StatementNote(std::string_view company, std::string_view statement_date);

}  // namespace parlevo::reminder
