// An embedded transactional key-value store with named buckets, on SQLite.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::kv {

inline constexpr Sentinel kErrLockTimeout{"timeout"};
inline constexpr Sentinel kErrTxNotWritable{"tx not writable"};
inline constexpr Sentinel kErrBucketNotFound{"bucket not found"};

struct Options {
  // How long Open waits for another process's lock on the file.
  std::chrono::milliseconds lock_timeout{5000};
  // synchronous=FULL: a committed transaction survives a power cut. NORMAL is for caches.
  bool durable = true;
  int file_mode = 0644;
  // Log pages after which a commit copies the log back into the file (a checkpoint, with syncs
  // of its own); 0 keeps SQLite's default of 1000.
  int wal_autocheckpoint = 0;
};

class Tx;

// A bucket seen through one transaction; valid only inside that transaction's callback.
class Bucket {
 public:
  Result<std::optional<std::string>> Get(std::string_view key) const;
  Status Put(std::string_view key, std::string_view value);  // write transactions only
  Status Delete(std::string_view key);                       // no error when absent
  // Visits entries in key order (bytewise) starting at the first key >= from (or <= from when
  // reverse; an empty from with reverse starts at the last key); fn returns false to stop. Keys
  // and values are valid during the call only. fn may read the bucket; it should not write it.
  Status ForEach(const std::function<bool(std::string_view key, std::string_view value)>& fn,
                 std::string_view from = {}, bool reverse = false) const;
  // Visits entries whose key begins with prefix, in key order.
  Status ForEachPrefix(std::string_view prefix,
                       const std::function<bool(std::string_view key, std::string_view value)>& fn) const;
  const std::string& name() const { return name_; }

 private:
  friend class Tx;
  Bucket(Tx* tx, std::string name) : tx_(tx), name_(std::move(name)) {}
  Tx* tx_;
  std::string name_;
};

// One transaction. Read transactions see a consistent snapshot; one write transaction at a time.
class Tx {
 public:
  bool writable() const { return writable_; }
  // The bucket, or none when it was never created.
  Result<std::optional<Bucket>> GetBucket(std::string_view name);
  Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  Status DeleteBucket(std::string_view name);

 private:
  friend class DB;
  friend class Bucket;
  struct Impl;
  Tx(Impl* impl, bool writable) : impl_(impl), writable_(writable) {}
  Impl* impl_;
  bool writable_;
};

// DB owns one writer connection, a pool of reader connections (one per concurrent View) and an
// exclusive lock on "<path>.lock" for its lifetime, so a second opener, in this process or
// another, fails after lock_timeout with an error that Is kErrLockTimeout.
// Storage: one table (bucket, k, v) of BLOBs without row IDs, so keys sort bytewise.
// THREAD-SAFETY: View, Update and Batch may be called from any thread; one writer at a time.
// Reads never wait for the writer. A callback must not start another Update or Batch (it would
// wait for itself); a View inside a callback sees the last committed state.
class DB {
 public:
  static Result<std::unique_ptr<DB>> Open(const std::string& path, Options options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // fn runs in a read transaction.
  Status View(const std::function<Status(Tx&)>& fn);
  // fn runs in a write transaction, committed when fn succeeds, rolled back when it fails.
  Status Update(const std::function<Status(Tx&)>& fn);
  // Like Update, but calls from several threads that arrive together may share one commit; each
  // fn still succeeds or fails on its own (a failing fn is rolled back alone). Returns after the
  // commit that holds fn is durable. fn may run on the thread of another caller of the same
  // commit, while its own caller waits, and it runs exactly once.
  Status Batch(const std::function<Status(Tx&)>& fn);
  // Like Batch, but returns once the commit is made, visible to every reader, without waiting for
  // the disk: it is durable once a later Sync (or a durable Update or Batch) has returned. For a
  // caller with other work to flush at the same time, which calls Sync when both are done.
  Status BatchUnsynced(const std::function<Status(Tx&)>& fn);
  // Makes every commit that returned before the call durable. Callers that arrive together share
  // one flush of the log. Errors: "kv: sync <path>: <reason>".
  Status Sync();
  // Closes the file and releases the lock; later calls fail. Idempotent.
  Status Close();
  const std::string& path() const;

 private:
  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  Status RunBatched(const std::function<Status(Tx&)>& fn, bool unsynced);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlevo::kv
