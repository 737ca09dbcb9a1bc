// Reading the values Tally writes: dates, amounts, balances, credit periods; escaping text that
// goes into a request; and turning a raw reply into text an XML parser accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlevo::tally {

using Date = std::chrono::year_month_day;

// A calendar date from any of the forms Tally and its users write (YYYYMMDD, 05-Apr-2025,
// 5/4/25, ...); the day always comes before the month. Text after the first space is ignored.
std::optional<Date> ParseTallyDate(std::string_view text);
// An amount as printed ("Rs. 1,234.50", "500 Cr"): positive unless marked as a credit.
std::optional<double> ParseTallyAmount(std::string_view text);
// A balance in Tally's sign convention: debits (negative numbers, "Dr") are money owed to the
// business and come back positive; everything else comes back negative.
std::optional<double> ParseTallyBalance(std::string_view text);
// Days of a credit period ("30 Days", "2 Months", "Net 15"); 0 when none.
int64_t ParseCreditDays(std::string_view text);

// The WhatsApp number ("91" and ten digits) of one Indian mobile number written in text: ten
// digits beginning with 6 to 9, after an optional trunk "0" or country code "91" / "+91".
// Landlines never qualify, also when stripping their trunk zero leaves ten digits beginning with
// 6 to 9: a number whose first group of digits (after the prefix) is a 2- to 4-digit STD code
// followed by more groups, as in "080-41234567" or "+91 79 2654 3210", is a landline. Without a
// prefix the grouping is not looked at ("9876-543210" is a mobile). A field holding several
// numbers ("022-2345678 / 9876543210", split at "/", ",", ";", "|" or a line feed) gives the
// first mobile among them.
std::optional<std::string> IndianMobile(std::string_view text);

// Text escaped for XML character data; characters XML forbids and bytes that are not UTF-8
// become U+FFFD.
std::string xmlEscape(std::string_view text);

// DD-Mon-YYYY, as dates leave this module ("05-Apr-2025").
std::string FormatTallyDate(Date d);

// Turns a reply body into UTF-8 an XML parser accepts, in place: UTF-16 (either byte order, with
// or without a byte-order mark) is converted, a UTF-8 byte-order mark dropped, and the control
// characters that XML forbids, raw or as character references (Tally writes "&#4;"), removed.
void NormalizeReply(std::string& body);

}  // namespace parlevo::tally
