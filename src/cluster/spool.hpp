// The spoke's sends that its hub has not taken yet, kept on disk in the order they were accepted,
// so that a voucher accepted while the hub is away is forwarded once it answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "cluster/wire.hpp"

namespace parlevo::cluster {

// What a send answered "waiting for the hub" reports as its status.
inline constexpr std::string_view kStatusWaitingForHub = "waiting for the hub";

// One file of a waiting send: where its copy lies and the name it travels under.
struct SpooledFile {
  std::string Path;
  std::string Name;
};

struct SpoolEntry {
  std::string Name;          // also the ID the caller was given
  IngestRequest Request;     // without payload
  std::string FilePath;      // the path the caller gave, for the tracking copy
  std::vector<SpooledFile> Files;
  TimePoint AcceptedAt = kZeroTime;
};

// Spool keeps each send in a folder of its own under dir: the copies of its files and a record of
// the request, written before the folder takes its final name, so that a folder is either whole
// or ignored. Folder names sort in acceptance order.
// THREAD-SAFETY: every method may be called from any thread.
class Spool {
 public:
  explicit Spool(std::string dir);

  // Copies the files (each at most kMaxFileBytes) and records the request; the send is on disk
  // when this returns. Errors: "cluster: file too large (%d bytes)", "cluster: read voucher file:
  // %w", "cluster: spool: %w".
  Result<std::string> Put(const IngestRequest& request, const std::string& file_path,
                          const std::vector<SpooledFile>& files, TimePoint now);
  // Names of the waiting sends, oldest first.
  std::vector<std::string> Names() const;
  Result<SpoolEntry> Load(const std::string& name) const;
  void Remove(const std::string& name);
  // The waiting send that carries this idempotency key; none for an empty key.
  std::optional<std::string> FindKey(const std::string& key) const;

  struct Waiting {
    size_t Count = 0;
    TimePoint Since = kZeroTime;  // when the oldest was accepted
  };
  Waiting Count() const;

  // The forwarding loop waits here for new sends; Notify wakes it.
  void Notify();
  // Returns when notified, when `until` passes or when stop is set.
  void WaitForWork(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

 private:
  const std::string dir_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool work_ = false;                             // guarded by mu_
  int64_t lastStamp_ = 0;                         // guarded by mu_: the last name's time, strictly rising
};

}  // namespace parlevo::cluster
