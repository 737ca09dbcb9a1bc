// The dashboard server's picture of the service, refreshed from the service's /api/status and
// read by the page (/status) and by the tray icon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace parlevo::tray {

struct serviceSnapshot {
  bool Reachable = false;
  std::string WhatsAppState;
  std::string WhatsAppPhone;
  bool HasQR = false;
  std::string ServiceVersion;
  int64_t QueueDepth = 0;  // pending + sending
  int64_t QueuePending = 0;
  int64_t QueueSending = 0;
  int64_t QueueSent = 0;
  int64_t QueueDead = 0;
  // Within sent: delivered (read included) and read; within dead: canceled. -1: the service did
  // not say (an older release), and /status leaves them out.
  int64_t QueueDelivered = -1;
  int64_t QueueRead = -1;
  int64_t QueueCanceled = -1;
  int64_t DailySent = 0;
  int64_t DailyLimit = 0;
  int64_t RampDay = 0;
  TimePoint UpdatedAt = kZeroTime;
  bool InternetOnline = false;
  TimePoint InternetCheckedAt = kZeroTime;
  std::string LastError;
  bool UpdateAvailable = false;
  std::string LatestVersion;
};

// The JSON of /status: keys in the record's order, empty optional texts left out, then a line
// feed.
std::string SnapshotJSON(const serviceSnapshot& s);

// The service's connection state as the tray shows it: "connected" only when the service also
// says it is connected and authenticated; otherwise the state as given ("connected" alone reads
// "connecting"), or "disconnected" when there is none.
std::string normalizeWhatsAppState(std::string_view state, bool connected, bool authenticated);

// Fills the service's fields of s from an /api/status body; false when the body does not decode
// (s is then unchanged).
bool ReadServiceStatus(std::string_view body, serviceSnapshot& s);

}  // namespace parlevo::tray
