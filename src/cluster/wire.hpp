// The records hub and spokes exchange: ingest, status sync and the LAN announcement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace parlevo::cluster {

struct IngestFile {
  std::string Name;  // base name of the file
  std::string B64;   // standard base64 with padding
};

// One send handed from a spoke to the hub.
struct IngestRequest {
  std::string Recipient;
  std::string Kind;
  std::string Text;
  std::string Voucher;
  std::string IdempotencyKey;
  std::string FileName;
  std::string FileB64;            // the single file of the send
  std::vector<IngestFile> Files;  // instead of FileB64 when the send has several files
  // The ID the spoke asks the hub to give the item, so that it can store its own copy while the
  // hub takes the send; the hub may give another (hubs before it ignore it).
  std::string MessageID;
};

struct IngestResponse {
  bool Success = false;
  std::string MessageID;
  std::string Status;
  std::string Error;
};

struct SyncStatusItem {
  std::string ID;
  std::string Status;
  std::string LastError;
};

// One announcement datagram of a hub.
struct DiscoveryMessage {
  std::string App;
  std::string Version;
  std::string IP;
  int64_t Port = 0;
  bool HasPairing = false;
  // Added by hubs that sign their announcements; left out of the JSON when unset. The signature
  // (AnnouncementSignature) covers app, version, ip, port and the time.
  int64_t Timestamp = 0;  // "ts", Unix seconds
  std::string Signature;  // "sig"
};

// The signature of an announcement under the cluster secret.
std::string AnnouncementSignature(std::string_view secret, const DiscoveryMessage& m);

inline constexpr std::string_view kDiscoveryApp = "parlevox-hub";

// JSON texts: keys in record order, optional keys left out when empty. Decoders refuse a value of
// the wrong type and ignore unknown keys.
std::string EncodeIngestRequest(const IngestRequest& r);
Result<IngestRequest> DecodeIngestRequest(std::string_view text);
// The raw form of an ingest body, sent with this content type: one line of JSON (the request
// without payload, plus "raw_files", a list of {"name", "size"}), a newline, then the files' bytes
// one after another. It spares base64 on both sides; the JSON form stays for older peers.
inline constexpr std::string_view kRawIngestType = "application/vnd.parlevox.ingest";
struct RawFile {
  std::string Name;
  std::string_view Data;  // into the body given to DecodeRawIngest
};
struct RawIngest {
  IngestRequest Request;  // without payload
  std::vector<RawFile> Files;
};
// The first line of a raw body for these files (names and sizes), newline included.
std::string EncodeRawIngestHead(IngestRequest meta, const std::vector<std::pair<std::string, int64_t>>& files);
// Refuses a body whose head is not JSON or whose sizes do not add up to what follows it.
Result<RawIngest> DecodeRawIngest(std::string_view body);
// The head line alone (without its newline), for a body read as it arrives: the request and each
// file's name and size, in order.
struct RawIngestHead {
  IngestRequest Request;  // without payload
  std::vector<std::pair<std::string, uint64_t>> Files;
};
Result<RawIngestHead> DecodeRawIngestHead(std::string_view head);
std::string EncodeIngestResponse(const IngestResponse& r);
Result<IngestResponse> DecodeIngestResponse(std::string_view text);
std::string EncodeSyncItems(const std::vector<SyncStatusItem>& items);  // {"items":[...]} or null
Result<std::vector<SyncStatusItem>> DecodeSyncItems(std::string_view text);
std::string EncodeDiscoveryMessage(const DiscoveryMessage& m);
Result<DiscoveryMessage> DecodeDiscoveryMessage(std::string_view text);

}  // namespace parlevo::cluster
