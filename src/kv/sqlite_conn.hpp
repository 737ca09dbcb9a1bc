// One SQLite connection with its prepared statements; private to the kv module.
#pragma once

#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo::kv::internal {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The statements every connection keeps prepared.
enum StmtId : int {
  kGet,
  kPut,
  kDel,
  kFwd,
  kRev,
  kRevAll,
  kBucketExists,
  kBucketCreate,
  kBucketDrop,
  kBucketDropRows,
  kBegin,
  kBeginImmediate,
  kCommit,
  kRollback,
  kSavepoint,
  kRelease,
  kRollbackTo,
  kSyncNormal,  // commits from here on leave the log unflushed
  kSyncFull,    // every commit flushes the log (the durable connection's setting)
  kStmtCount,
};

class Conn;

// A statement borrowed from a connection for one use; reset (and its bindings cleared) when the
// lease ends. A statement that is already in use (a nested iteration) is prepared afresh.
class StmtLease {
 public:
  StmtLease(Conn* conn, StmtId id, sqlite3_stmt* stmt, StmtHandle owned)
      : conn_(conn), id_(id), stmt_(stmt), owned_(std::move(owned)) {}
  StmtLease(StmtLease&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), id_(o.id_), stmt_(std::exchange(o.stmt_, nullptr)),
        owned_(std::move(o.owned_)) {}
  StmtLease(const StmtLease&) = delete;
  StmtLease& operator=(const StmtLease&) = delete;
  StmtLease& operator=(StmtLease&&) = delete;
  ~StmtLease();

  sqlite3_stmt* get() const { return stmt_; }
  // Binds a byte string (never NULL, also when empty). The bytes must outlive the lease's use.
  Status BindBlob(int index, std::string_view bytes);

 private:
  Conn* conn_;
  StmtId id_;
  sqlite3_stmt* stmt_;
  StmtHandle owned_;
};

// A connection and its statement cache. THREAD-SAFETY: used by one thread at a time; the DB
// hands connections out under its own locks.
class Conn {
 public:
  // wal_autocheckpoint: log pages after which a commit checkpoints; 0 keeps SQLite's default.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool durable, int wal_autocheckpoint = 0);

  Result<StmtLease> Lease(StmtId id);
  // Runs one of the statements that return no rows (BEGIN, COMMIT, ...).
  Status Exec(StmtId id);
  Error LastError(std::string_view what) const;
  sqlite3* db() const { return db_.get(); }

 private:
  friend class StmtLease;
  DbHandle db_;
  std::array<StmtHandle, kStmtCount> stmts_;
  std::array<bool, kStmtCount> busy_{};
};

}  // namespace parlevo::kv::internal
