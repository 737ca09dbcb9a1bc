// Reminder texts: Indian rupee amounts, mobile numbers from Tally's contact fields, and the
// message a debtor receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tally/overdue.hpp"

namespace parlevo::reminder {

struct Config;

// The amount with two decimals and Indian digit grouping, sign dropped: 1234567.5 -> "12,34,567.50".
std::string formatINR(double amount);

// A WhatsApp number from a contact field: "98765 43210" -> "919876543210". Only Indian mobile
// numbers qualify (tally::IndianMobile): landlines ("080-41234567"), foreign and short numbers
// give none. Fields holding several numbers ("022-2345678 / 9876543210") give the first mobile.
std::optional<std::string> CleanMobile(std::string_view text);

// The reminder text from the template: {PartyName}, {TotalAmount}, {BillCount}, {BillList},
// {CompanyName}, {DueDate} (the earliest bill's) and {UPILink} filled in, then spintax groups
// resolved. Without a link, every line of the template that holds {UPILink} is left out, so that
// a template reads well whether or not the business has set its UPI ID.
std::string FormatMessage(const Config& config, const tally::PartyOverdue& party, std::string_view upi_link = {});

// The gentle reminder before bills fall due, from the pre-due template; party's bills are not yet
// due (OverdueDays holds minus the days left) and the bill list shows their due dates.
std::string FormatBeforeDueMessage(const Config& config, const tally::PartyOverdue& party,
                                   std::string_view upi_link = {});

// A template with the lines that hold {UPILink} left out.
std::string WithoutUPILines(std::string_view templ);

}  // namespace parlevo::reminder
