// The queue item and its JSON form (a file format and part of the API).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace parlevo::outbox {

// Kind values.
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindFileWithText = "file_with_text";

// Status values.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusSending = "sending";
inline constexpr std::string_view kStatusSent = "sent";
inline constexpr std::string_view kStatusDead = "dead";
inline constexpr std::string_view kStatusDeleted = "deleted";
inline constexpr std::string_view kStatusForwarded = "forwarded";

// A file of an item as it was when the item was queued. The send refuses a file that changed
// since: an export that reuses a file name would otherwise deliver the next party's document.
struct FileFact {
  std::string Path;
  int64_t Size = 0;
  TimePoint Modified = kZeroTime;

  bool operator==(const FileFact&) const = default;
};

struct Item {
  std::string ID;
  std::string IdempotencyKey;
  std::string Recipient;
  std::string Kind;
  std::string Text;
  std::string FilePath;
  std::string Voucher;
  std::string Status;
  int64_t Attempts = 0;
  int64_t MaxAttempts = 0;
  TimePoint NextAttemptAt = kZeroTime;
  TimePoint CreatedAt = kZeroTime;
  TimePoint UpdatedAt = kZeroTime;
  std::string LastError;
  bool Forwarded = false;
  std::vector<std::string> MessageIDs;
  // Left out of the JSON when empty, so items stored before they existed read as before.
  std::vector<FileFact> Files;         // the files recorded when queued; empty: resolved at send
  std::vector<std::string> SentFiles;  // files already delivered by earlier attempts, in order
  // What WhatsApp reported after the send: the lowest status over the item's messages
  // ("server_ack", "delivered", "read", "played"), and when the item reached delivered and read.
  std::string Delivery;
  TimePoint DeliveredAt = kZeroTime;
  TimePoint ReadAt = kZeroTime;
  // Who and how much, as the voucher named them when it was queued; shown beside the number.
  std::string Party;
  std::string VoucherNo;
  std::string Amount;

  bool operator==(const Item&) const = default;
};

// JSON text of an item: keys in the record's order, empty optional fields left out.
std::string EncodeItem(const Item& item);
// Reads any JSON object with the item's keys (unknown keys are ignored, as stored files may be
// written by a newer release).
Result<Item> DecodeItem(std::string_view json);

}  // namespace parlevo::outbox
