#include "kv/sqlite_conn.hpp"

#include <utility>

namespace parlevo::kv::internal {
namespace {

// Keys and values are BLOBs so that SQLite orders keys bytewise (memcmp), whatever they hold.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS buckets(name BLOB NOT NULL PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS kv(bucket BLOB NOT NULL, k BLOB NOT NULL, v BLOB NOT NULL,"
    " PRIMARY KEY(bucket, k)) WITHOUT ROWID;";

// Indexed by StmtId, so the order must match the enum exactly. The reverse scan without a key
// bound exists because k <= '' would match only the empty key. ROLLBACK TO undoes the work but
// leaves the savepoint open, so a RELEASE still has to follow.
constexpr std::array<std::string_view, kStmtCount> kSql = {
    "SELECT v FROM kv WHERE bucket = ?1 AND k = ?2",
    "INSERT INTO kv(bucket, k, v) VALUES(?1, ?2, ?3) ON CONFLICT(bucket, k) DO UPDATE SET v = excluded.v",
    "DELETE FROM kv WHERE bucket = ?1 AND k = ?2",
    "SELECT k, v FROM kv WHERE bucket = ?1 AND k >= ?2 ORDER BY k ASC",
    "SELECT k, v FROM kv WHERE bucket = ?1 AND k <= ?2 ORDER BY k DESC",
    "SELECT k, v FROM kv WHERE bucket = ?1 ORDER BY k DESC",
    "SELECT 1 FROM buckets WHERE name = ?1",
    "INSERT OR IGNORE INTO buckets(name) VALUES(?1)",
    "DELETE FROM buckets WHERE name = ?1",
    "DELETE FROM kv WHERE bucket = ?1",
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT batch_call",
    "RELEASE batch_call",
    "ROLLBACK TO batch_call",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA synchronous=FULL",
};

Status ExecScript(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // SQLite may leave msg null; the text is copied before the message is freed.
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail("kv: " + text);
  }
  return Ok();
}

}  // namespace

// A moved-from lease has no statement and does nothing. A privately prepared one leaves the busy
// flag alone, since that belongs to the outer lease, and is finalized by owned_ after this body.
StmtLease::~StmtLease() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (!owned_ && conn_) conn_->busy_[id_] = false;
}

Status StmtLease::BindBlob(int index, std::string_view bytes) {
  // A null pointer would bind SQL NULL; an empty key must stay an empty BLOB.
  const char* data = bytes.data() ? bytes.data() : "";
  int rc = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return Fail("kv: bind: " + std::string(sqlite3_errstr(rc)));
  return Ok();
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool durable, int wal_autocheckpoint) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Takes ownership before the check, because SQLite usually returns a handle even when opening
  // fails, and it must still be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Fail("kv: open " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  // Readers on other connections never wait for the writer in WAL mode; the busy timeout covers
  // the short moments of a checkpoint.
  sqlite3_busy_timeout(raw, 5000);
  std::string pragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=";
  pragmas += durable ? "FULL;" : "NORMAL;";
  // Zero is skipped, not passed on, because SQLite would take it as turning automatic checkpoints
  // off.
  if (wal_autocheckpoint > 0) pragmas += "PRAGMA wal_autocheckpoint=" + std::to_string(wal_autocheckpoint) + ";";
  RETURN_IF_ERROR(ExecScript(raw, pragmas));
  RETURN_IF_ERROR(ExecScript(raw, std::string(kSchema)));
  auto conn = std::make_unique<Conn>();
  conn->db_ = std::move(db);
  return conn;
}

Result<StmtLease> Conn::Lease(StmtId id) {
  if (!busy_[id]) {
    if (!stmts_[id]) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v3(db_.get(), kSql[id].data(), static_cast<int>(kSql[id].size()),
                                  SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) return Fail(LastError("prepare"));
      stmts_[id].reset(s);
    }
    // Set only after a successful prepare, so a failure does not leave the slot marked as in use.
    busy_[id] = true;
    return StmtLease(this, id, stmts_[id].get(), nullptr);
  }
  // The cached statement is in the middle of another use, and resetting it would cut off that
  // iteration.
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), kSql[id].data(), static_cast<int>(kSql[id].size()), &s, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError("prepare"));
  StmtHandle owned(s);
  return StmtLease(this, id, s, std::move(owned));
}

Status Conn::Exec(StmtId id) {
  ASSIGN_OR_RETURN(StmtLease st, Lease(id));
  int rc = sqlite3_step(st.get());
  // The error text is read before the lease ends and resets the statement. A row counts as success
  // too.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(LastError("exec"));
  return Ok();
}

Error Conn::LastError(std::string_view what) const {
  return Error("kv: " + std::string(what) + ": " + sqlite3_errmsg(db_.get()));
}

}  // namespace parlevo::kv::internal
