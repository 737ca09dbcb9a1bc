#include "cluster/wire.hpp"

#include "base/json.hpp"
#include "base/time.hpp"
#include "loopback/sign.hpp"

namespace parlevo::cluster {
namespace {

void PutIfSet(json::Ordered& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

Result<json::Json> ParseObject(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  return j;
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
  PutIfSet(j, "file_b64", r.FileB64);
  if (!r.Files.empty()) {
    json::Ordered files = json::Ordered::array();
    for (const auto& f : r.Files) files.push_back(json::Ordered{{"name", f.Name}, {"b64", f.B64}});
    j["files"] = std::move(files);
  }
  return json::Encode(j);
}

Result<IngestRequest> DecodeIngestRequest(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, ParseObject(text));
  IngestRequest r;
  RETURN_IF_ERROR(json::GetString(j, "recipient", &r.Recipient));
  RETURN_IF_ERROR(json::GetString(j, "kind", &r.Kind));
  RETURN_IF_ERROR(json::GetString(j, "text", &r.Text));
  RETURN_IF_ERROR(json::GetString(j, "voucher", &r.Voucher));
  RETURN_IF_ERROR(json::GetString(j, "idempotency_key", &r.IdempotencyKey));
  RETURN_IF_ERROR(json::GetString(j, "file_name", &r.FileName));
  RETURN_IF_ERROR(json::GetString(j, "file_b64", &r.FileB64));
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal files");
    for (const auto& f : *it) {
      if (!f.is_object()) return Fail("json: cannot unmarshal files entry");
      IngestFile file;
      RETURN_IF_ERROR(json::GetString(f, "name", &file.Name));
      RETURN_IF_ERROR(json::GetString(f, "b64", &file.B64));
      r.Files.push_back(std::move(file));
    }
  }
  return r;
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

std::string AnnouncementSignature(std::string_view secret, const DiscoveryMessage& m) {
  // The request signature's scheme under a method no request uses, so that an announcement and a
  // request can never stand in for each other.
  return loopback::Sign(secret, "ANNOUNCE", m.App, m.IP + ":" + std::to_string(m.Port),
                        FromUnixSeconds(m.Timestamp), m.Version);
}

}  // namespace parlevo::cluster
