/*
 * Turns an outbox item into JSON text and back. Encoding leaves out optional values that are
 * empty, and decoding fills a default item key by key, stopping at the first value of the wrong
 * type. The two functions share nothing but the key names, so a field added or renamed in one must
 * be changed in the other, or it is lost on the way through the store.
 */
#include "outbox/item.hpp"

#include "base/json.hpp"

namespace parlevo::outbox {

// Keys are written in the order of the assignments below, so moving a line changes the stored
// text. Identity, status, attempt counts and the first three times are written even when zero; the
// optional fields appear when they hold something.
std::string EncodeItem(const Item& item) {
  json::Ordered j;
  j["id"] = item.ID;
  if (!item.IdempotencyKey.empty()) j["idempotency_key"] = item.IdempotencyKey;
  j["recipient"] = item.Recipient;
  j["kind"] = item.Kind;
  if (!item.Text.empty()) j["text"] = item.Text;
  if (!item.FilePath.empty()) j["file_path"] = item.FilePath;
  if (!item.Voucher.empty()) j["voucher"] = item.Voucher;
  j["status"] = item.Status;
  j["attempts"] = item.Attempts;
  j["max_attempts"] = item.MaxAttempts;
  j["next_attempt_at"] = FormatRFC3339(item.NextAttemptAt);
  j["created_at"] = FormatRFC3339(item.CreatedAt);
  j["updated_at"] = FormatRFC3339(item.UpdatedAt);
  if (!item.LastError.empty()) j["last_error"] = item.LastError;
  // Written when true; a missing key stands for false.
  if (item.Forwarded) j["forwarded"] = true;
  if (!item.MessageIDs.empty()) j["message_ids"] = item.MessageIDs;
  if (!item.Files.empty()) {
    json::Ordered files = json::Ordered::array();
    for (const FileFact& f : item.Files) {
      // Declared inside the loop so that every file starts from an empty object, which is then
      // moved into the array.
      json::Ordered fj;
      fj["path"] = f.Path;
      fj["size"] = f.Size;
      fj["modified"] = FormatRFC3339(f.Modified, true);
      files.push_back(std::move(fj));
    }
    j["files"] = std::move(files);
  }
  if (!item.SentFiles.empty()) j["sent_files"] = item.SentFiles;
  if (!item.Delivery.empty()) j["delivery"] = item.Delivery;
  // A zero time means it has not happened, so the key is left out instead of storing a date that
  // looks real.
  if (!IsZero(item.DeliveredAt)) j["delivered_at"] = FormatRFC3339(item.DeliveredAt, true);
  if (!IsZero(item.ReadAt)) j["read_at"] = FormatRFC3339(item.ReadAt, true);
  if (!item.Party.empty()) j["party"] = item.Party;
  if (!item.VoucherNo.empty()) j["voucher_no"] = item.VoucherNo;
  if (!item.Amount.empty()) j["amount"] = item.Amount;
  return json::Encode(j);
}

// Any failure returns at once, so a half-filled item never reaches the caller. Keys not named here
// are ignored, and are gone if the item is encoded again.
Result<Item> DecodeItem(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  // Text can be valid JSON and still not be an item: an array such as [] parses, then fails here
  // before any key is looked up.
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into value of type outbox.Item");
  Item item;
  RETURN_IF_ERROR(json::GetString(j, "id", &item.ID));
  RETURN_IF_ERROR(json::GetString(j, "idempotency_key", &item.IdempotencyKey));
  RETURN_IF_ERROR(json::GetString(j, "recipient", &item.Recipient));
  RETURN_IF_ERROR(json::GetString(j, "kind", &item.Kind));
  RETURN_IF_ERROR(json::GetString(j, "text", &item.Text));
  RETURN_IF_ERROR(json::GetString(j, "file_path", &item.FilePath));
  RETURN_IF_ERROR(json::GetString(j, "voucher", &item.Voucher));
  RETURN_IF_ERROR(json::GetString(j, "status", &item.Status));
  RETURN_IF_ERROR(json::GetInt(j, "attempts", &item.Attempts));
  RETURN_IF_ERROR(json::GetInt(j, "max_attempts", &item.MaxAttempts));
  RETURN_IF_ERROR(json::GetTime(j, "next_attempt_at", &item.NextAttemptAt));
  RETURN_IF_ERROR(json::GetTime(j, "created_at", &item.CreatedAt));
  RETURN_IF_ERROR(json::GetTime(j, "updated_at", &item.UpdatedAt));
  RETURN_IF_ERROR(json::GetString(j, "last_error", &item.LastError));
  RETURN_IF_ERROR(json::GetBool(j, "forwarded", &item.Forwarded));
  RETURN_IF_ERROR(json::GetString(j, "delivery", &item.Delivery));
  RETURN_IF_ERROR(json::GetTime(j, "delivered_at", &item.DeliveredAt));
  RETURN_IF_ERROR(json::GetTime(j, "read_at", &item.ReadAt));
  RETURN_IF_ERROR(json::GetString(j, "party", &item.Party));
  RETURN_IF_ERROR(json::GetString(j, "voucher_no", &item.VoucherNo));
  RETURN_IF_ERROR(json::GetString(j, "amount", &item.Amount));
  // A missing or null list leaves the vector empty, matching the encoder, which omits empty lists.
  // Any other type than an array is an error, and one element that is not a string, such as the 7
  // in ["a",7], fails the whole item.
  if (auto it = j.find("message_ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field message_ids of type list of strings");
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field message_ids of type string");
      item.MessageIDs.push_back(v.get<std::string>());
    }
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field files of type list of files");
    for (const auto& v : *it) {
      if (!v.is_object()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field files of type file");
      // Fresh for every entry, so a value absent from one file cannot be carried over from the
      // file before. It joins the item after its three reads have succeeded.
      FileFact f;
      RETURN_IF_ERROR(json::GetString(v, "path", &f.Path));
      RETURN_IF_ERROR(json::GetInt(v, "size", &f.Size));
      RETURN_IF_ERROR(json::GetTime(v, "modified", &f.Modified));
      item.Files.push_back(std::move(f));
    }
  }
  // Follows the same rules as message_ids: missing or null is empty, and a single wrong element
  // refuses the item.
  if (auto it = j.find("sent_files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field sent_files of type list of strings");
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field sent_files of type string");
      item.SentFiles.push_back(v.get<std::string>());
    }
  }
  return item;
}

}  // namespace parlevo::outbox
