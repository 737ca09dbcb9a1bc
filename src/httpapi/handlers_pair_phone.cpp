// Linking WhatsApp by phone number: the code the user types on the phone (Linked devices · Link
// with phone number) instead of scanning the QR.
#include "base/json.hpp"
#include "httpapi/state.hpp"
#include "outbox/recipient.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::httpapi {

namespace {

// India's mobile numbers begin with 6, 7, 8 or 9 after the country code; other Indian numbers are
// landlines, which cannot hold a WhatsApp account to link. Numbers of other countries are only
// checked for length.
std::string phoneProblem(const std::string& digits) {
  if (digits.empty()) return "phone is required";
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() < 8 || digits.size() > 15)
    return "phone must be a mobile number with its country code";
  if (digits.size() == 12 && digits.starts_with("91") && (digits[2] < '6' || digits[2] > '9'))
    return "phone " + outbox::DisplayRecipient(digits) + " is a landline; enter the mobile number that has WhatsApp";
  return "";
}

}  // namespace

void State::handleWhatsAppPairPhone(Request& req, Response& res) {
  std::string phone;
  if (Status st = decodeJSON(req, {{"phone", &phone}}); !st) return writeError(res, 400, st.error().message());
  const std::string digits = outbox::NormalizeRecipient(phone);
  if (std::string problem = phoneProblem(digits); !problem.empty()) return writeError(res, 400, problem);
  auto* pairing = dynamic_cast<whatsapp::PhonePairing*>(Client.get());
  if (!pairing) return writeError(res, 503, "WhatsApp is not running");
  auto code = pairing->PairPhone(Context(), digits);
  if (!code) {
    if (Is(code.error(), whatsapp::kErrAlreadyLinked)) return writeError(res, 409, code.error().message());
    return writeError(res, 502, code.error().message());
  }
  json::Ordered reply;
  reply["success"] = true;
  reply["code"] = *code;
  reply["phone"] = digits;
  writeJSON(res, 200, reply);
}

}  // namespace parlevo::httpapi
