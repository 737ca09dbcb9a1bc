// Recipient addresses: one canonical digit string per phone number, so that pacing, duplicate
// suppression and number checks all see the same key.
#pragma once

#include <string>
#include <string_view>

namespace parlevo::outbox {

// Reduces any recipient text to its canonical form, possibly empty: a full WhatsApp address
// (containing "@") loses only surrounding white space; anything else keeps its ASCII digits,
// drops an international "00" prefix, then a trunk "0" of an 11-digit number, and gets India's
// country code 91 when exactly ten digits remain.
std::string NormalizeRecipient(std::string_view recipient);

// The form shown to people: the part before any "@", with a leading "+". Empty stays empty.
std::string DisplayRecipient(std::string_view recipient);

}  // namespace parlevo::outbox
