/*
 * Turns the records exchanged by hub and spokes into JSON text and back. Encoders build an ordered
 * object, so the order of assignments is the key order on the wire; decoders first insist on an
 * object and then read field by field, stopping at the first error. Ingest requests take a detour
 * when the text is large: long strings are cut out before parsing and copied back in as each field
 * is read. Raw ingest bodies reuse the request codec for their head line and slice the file bytes
 * after it by the listed sizes.
 */
#include "cluster/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/json.hpp"
#include "base/time.hpp"
#include "loopback/sign.hpp"

namespace parlevo::cluster {
namespace {

// An empty value leaves no key at all, so a reader cannot tell an empty field from an unset one.
void PutIfSet(json::Ordered& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Result<json::Json> ParseObject(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  // An array or a number is valid JSON too, but the decoders look up keys right away, so any other
  // top-level value has to end here.
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  return j;
}

// A send's files travel as base64 strings of hundreds of kilobytes; a JSON reader walks them a
// character at a time into a tree. Long plain strings are lifted out of the text first and
// stand in the tree as short markers, restored from the original text afterwards.
constexpr size_t kLiftAt = 4096;
// The length is passed explicitly because a view built from the bare literal would stop at the
// leading NUL and be empty.
constexpr std::string_view kLiftMarker = std::string_view("\0pvx-lifted:", 12);  // NUL, then 11 characters

// A marker's number is an index into strings, so the two members belong together. The views need
// the original text to stay alive until the last field has been restored.
struct Lifted {
  std::string meta;                      // the text with each lifted string as a marker
  std::vector<std::string_view> strings; // the lifted strings' contents, into the original text
};

// Only strings of printable ASCII without escapes are lifted: they read as themselves. Nullopt,
// and the JSON reader gets the text as it is, when a string does not end or holds a marker.
std::optional<Lifted> LiftLongStrings(std::string_view text) {
  Lifted out;
  // Lifting usually leaves little text behind, so at most 64 KiB is reserved up front; meta still
  // grows if more remains.
  out.meta.reserve(std::min<size_t>(text.size(), 1 << 16));
  size_t i = 0;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (!q) {
      out.meta.append(text.substr(i));
      break;
    }
    const size_t open = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    // Looks for the closing quote from just after the opening one. Each candidate that turns out
    // to be escaped moves the search one character on.
    size_t close = open + 1;
    for (;;) {
      const void* e = std::memchr(text.data() + close, '"', text.size() - close);
      if (!e) return std::nullopt;
      close = static_cast<size_t>(static_cast<const char*>(e) - text.data());
      size_t k = close;
      while (k > open + 1 && text[k - 1] == '\\') --k;
      // Counts the backslashes right before the quote. In a\" there is one, so the quote is part
      // of the string; in a\\" there are two, which escape each other, and the string ends.
      if ((close - k) % 2 == 0) break;  // not escaped: the string ends here
      ++close;
    }
    const std::string_view content = text.substr(open + 1, close - open - 1);
    out.meta.append(text.substr(i, open - i));
    // The length is tested first, so short strings are not scanned. A backslash disqualifies a
    // string because its raw text would then differ from its parsed value.
    const bool plain = content.size() >= kLiftAt && std::all_of(content.begin(), content.end(), [](char c) {
      return c >= 0x20 && c <= 0x7e && c != '\\';
    });
    if (plain) {
      out.meta += "\"\\u0000" + std::string(kLiftMarker.substr(1)) + std::to_string(out.strings.size()) + "\"";
      out.strings.push_back(content);
    } else {
      // A string of the text itself that would read as a marker: no lifting, so no mix-up.
      if (content.find(kLiftMarker.substr(1)) != std::string_view::npos) return std::nullopt;
      out.meta.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

// Reads a string field and, if it holds a marker, swaps in the lifted content. A null lifted means
// the text was parsed as it stood, so the value is kept even if it resembles a marker.
Status GetLifted(const json::Json& j, const char* key, std::string* out, const Lifted* lifted) {
  RETURN_IF_ERROR(json::GetString(j, key, out));
  if (!lifted || !out->starts_with(kLiftMarker)) return Ok();
  size_t index = 0;
  const std::string digits = out->substr(kLiftMarker.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The rest of the marker must be digits to its end and name an existing entry: with two strings
  // lifted, 0 and 1 pass, while 2, "1x" or nothing is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || index >= lifted->strings.size())
    return Fail("json: cannot unmarshal " + std::string(key));
  out->assign(lifted->strings[index]);
  return Ok();
}

}  // namespace

std::string EncodeIngestRequest(const IngestRequest& r) {
  json::Ordered j = json::Ordered::object();
  j["recipient"] = r.Recipient;
  j["kind"] = r.Kind;
  PutIfSet(j, "text", r.Text);
  PutIfSet(j, "voucher", r.Voucher);
  PutIfSet(j, "idempotency_key", r.IdempotencyKey);
  PutIfSet(j, "file_name", r.FileName);
  PutIfSet(j, "message_id", r.MessageID);
  PutIfSet(j, "file_b64", r.FileB64);
  if (!r.Files.empty()) {
    json::Ordered files = json::Ordered::array();
    for (const auto& f : r.Files) files.push_back(json::Ordered{{"name", f.Name}, {"b64", f.B64}});
    j["files"] = std::move(files);
  }
  return json::Encode(j);
}

Result<IngestRequest> DecodeIngestRequest(std::string_view text) {
  std::optional<Lifted> lifted;
  // A text shorter than kLiftAt cannot contain a string that long. If lifting declines, l stays
  // null and the whole text is parsed.
  if (text.size() >= kLiftAt) lifted = LiftLongStrings(text);
  const Lifted* l = lifted ? &*lifted : nullptr;
  ASSIGN_OR_RETURN(json::Json j, ParseObject(l ? std::string_view(l->meta) : text));
  IngestRequest r;
  RETURN_IF_ERROR(GetLifted(j, "recipient", &r.Recipient, l));
  RETURN_IF_ERROR(GetLifted(j, "kind", &r.Kind, l));
  RETURN_IF_ERROR(GetLifted(j, "text", &r.Text, l));
  RETURN_IF_ERROR(GetLifted(j, "voucher", &r.Voucher, l));
  RETURN_IF_ERROR(GetLifted(j, "idempotency_key", &r.IdempotencyKey, l));
  RETURN_IF_ERROR(GetLifted(j, "file_name", &r.FileName, l));
  RETURN_IF_ERROR(GetLifted(j, "message_id", &r.MessageID, l));
  RETURN_IF_ERROR(GetLifted(j, "file_b64", &r.FileB64, l));
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal files");
    for (const auto& f : *it) {
      if (!f.is_object()) return Fail("json: cannot unmarshal files entry");
      IngestFile file;
      RETURN_IF_ERROR(GetLifted(f, "name", &file.Name, l));
      RETURN_IF_ERROR(GetLifted(f, "b64", &file.B64, l));
      r.Files.push_back(std::move(file));
    }
  }
  return r;
}

// Takes meta by value so that the payload can be cleared without touching the caller's request.
// The encoded request is parsed again to append raw_files as its last key.
std::string EncodeRawIngestHead(IngestRequest meta, const std::vector<std::pair<std::string, int64_t>>& files) {
  meta.FileB64.clear();
  meta.Files.clear();
  json::Ordered j = json::ParseOrdered(EncodeIngestRequest(meta)).value_or(json::Ordered::object());
  json::Ordered list = json::Ordered::array();
  for (const auto& [name, size] : files) list.push_back(json::Ordered{{"name", name}, {"size", size}});
  j["raw_files"] = std::move(list);
  return json::Encode(j) + "\n";  // compact JSON never holds a raw newline
}

Result<RawIngestHead> DecodeRawIngestHead(std::string_view head) {
  ASSIGN_OR_RETURN(json::Json j, ParseObject(head));
  RawIngestHead out;
  ASSIGN_OR_RETURN(out.Request, DecodeIngestRequest(head));
  // Payload fields inside the head are dropped, because the files of a raw body are the bytes that
  // follow it.
  out.Request.FileB64.clear();
  out.Request.Files.clear();
  if (auto it = j.find("raw_files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal raw_files");
    for (const auto& f : *it) {
      if (!f.is_object()) return Fail("json: cannot unmarshal raw_files entry");
      std::string name;
      RETURN_IF_ERROR(json::GetString(f, "name", &name));
      auto size = f.find("size");
      // Negative and fractional sizes are refused here, so the sizes can be handled as unsigned
      // from now on.
      if (size == f.end() || !size->is_number_unsigned()) return Fail("json: cannot unmarshal raw_files size");
      out.Files.emplace_back(std::move(name), size->get<uint64_t>());
    }
  }
  return out;
}

Result<RawIngest> DecodeRawIngest(std::string_view body) {
  // The first newline ends the head, which is why the encoder must keep the JSON on one line.
  const size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return Fail("raw ingest: no head");
  ASSIGN_OR_RETURN(RawIngestHead head, DecodeRawIngestHead(body.substr(0, nl)));
  RawIngest out{.Request = std::move(head.Request)};
  std::string_view rest = body.substr(nl + 1);
  for (auto& [name, n] : head.Files) {
    // Checked before the cast to size_t, so the narrowed value always fits. With 8 bytes left and
    // sizes 3 and 5, the files take 3, then 5, and nothing remains; sizes 3 and 6 fail at the
    // second file.
    if (n > rest.size()) return Fail("raw ingest: files longer than the body");
    out.Files.push_back({.Name = std::move(name), .Data = rest.substr(0, static_cast<size_t>(n))});
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The sizes must use up the body exactly; a head without files must therefore end the body.
  if (!rest.empty()) return Fail("raw ingest: bytes after the files");
  return out;
}

std::string EncodeIngestResponse(const IngestResponse& r) {
  json::Ordered j = json::Ordered::object();
  j["success"] = r.Success;
  PutIfSet(j, "message_id", r.MessageID);
  PutIfSet(j, "status", r.Status);
  PutIfSet(j, "error", r.Error);
  return json::Encode(j);
}

Result<IngestResponse> DecodeIngestResponse(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, ParseObject(text));
  IngestResponse r;
  RETURN_IF_ERROR(json::GetBool(j, "success", &r.Success));
  RETURN_IF_ERROR(json::GetString(j, "message_id", &r.MessageID));
  RETURN_IF_ERROR(json::GetString(j, "status", &r.Status));
  RETURN_IF_ERROR(json::GetString(j, "error", &r.Error));
  return r;
}

std::string EncodeSyncItems(const std::vector<SyncStatusItem>& items) {
  json::Ordered j = json::Ordered::object();
  if (items.empty()) {
    // An empty list travels as null; DecodeSyncItems reads null, a missing key and an empty array
    // alike as no items.
    j["items"] = nullptr;
  } else {
    json::Ordered list = json::Ordered::array();
    for (const auto& it : items) {
      json::Ordered e = json::Ordered::object();
      e["id"] = it.ID;
      e["status"] = it.Status;
      PutIfSet(e, "last_error", it.LastError);
      list.push_back(std::move(e));
    }
    j["items"] = std::move(list);
  }
  return json::Encode(j);
}

Result<std::vector<SyncStatusItem>> DecodeSyncItems(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, ParseObject(text));
  std::vector<SyncStatusItem> out;
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("json: cannot unmarshal items");
  for (const auto& e : *it) {
    if (!e.is_object()) return Fail("json: cannot unmarshal items entry");
    SyncStatusItem s;
    RETURN_IF_ERROR(json::GetString(e, "id", &s.ID));
    RETURN_IF_ERROR(json::GetString(e, "status", &s.Status));
    RETURN_IF_ERROR(json::GetString(e, "last_error", &s.LastError));
    out.push_back(std::move(s));
  }
  return out;
}

std::string EncodeDiscoveryMessage(const DiscoveryMessage& m) {
  json::Ordered j = json::Ordered::object();
  j["app"] = m.App;
  j["version"] = m.Version;
  j["ip"] = m.IP;
  j["port"] = m.Port;
  j["has_pairing"] = m.HasPairing;
  // Zero stands for an unset time and is left out.
  if (m.Timestamp != 0) j["ts"] = m.Timestamp;
  if (!m.Signature.empty()) j["sig"] = m.Signature;
  return json::Encode(j);
}

Result<DiscoveryMessage> DecodeDiscoveryMessage(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, ParseObject(text));
  DiscoveryMessage m;
  RETURN_IF_ERROR(json::GetString(j, "app", &m.App));
  RETURN_IF_ERROR(json::GetString(j, "version", &m.Version));
  RETURN_IF_ERROR(json::GetString(j, "ip", &m.IP));
  RETURN_IF_ERROR(json::GetInt(j, "port", &m.Port));
  RETURN_IF_ERROR(json::GetBool(j, "has_pairing", &m.HasPairing));
  RETURN_IF_ERROR(json::GetInt(j, "ts", &m.Timestamp));
  RETURN_IF_ERROR(json::GetString(j, "sig", &m.Signature));
  return m;
}

// Timestamp is among the signed inputs, so it must be set before signing, and the side that checks
// must compute this from the same field values. Address and port are joined with a colon into one
// argument.
std::string AnnouncementSignature(std::string_view secret, const DiscoveryMessage& m) {
  // The request signature's scheme under a method no request uses, so that an announcement and a
  // request can never stand in for each other.
  return loopback::Sign(secret, "ANNOUNCE", m.App, m.IP + ":" + std::to_string(m.Port),
                        FromUnixSeconds(m.Timestamp), m.Version);
}

}  // namespace parlevo::cluster
