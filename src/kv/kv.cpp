#include "kv/kv.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "kv/file_lock.hpp"
#include "kv/sqlite_conn.hpp"
#include "platform/os/os.hpp"

namespace parlevo::kv {

using internal::Conn;
using internal::StmtLease;

struct Tx::Impl {
  Conn* conn;
};

namespace {

inline constexpr Sentinel kErrDatabaseNotOpen{"kv: database not open"};

std::string_view ColumnBytes(sqlite3_stmt* st, int col) {
  const void* p = sqlite3_column_blob(st, col);
  int n = sqlite3_column_bytes(st, col);
  if (!p || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

// Runs a caller's function; an exception must not unwind through SQLite's transaction state.
Status CallFn(const std::function<Status(Tx&)>& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const std::exception& e) {
    return Fail(std::string("kv: transaction function threw: ") + e.what());
  } catch (...) {
    return Fail("kv: transaction function threw");
  }
}

}  // namespace

// ---- Bucket ----

Result<std::optional<std::string>> Bucket::Get(std::string_view key) const {
  Conn* c = tx_->impl_->conn;
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(internal::kGet));
  RETURN_IF_ERROR(st.BindBlob(1, name_));
  RETURN_IF_ERROR(st.BindBlob(2, key));
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return Fail(c->LastError("get"));
  return std::optional<std::string>(std::string(ColumnBytes(st.get(), 0)));
}

Status Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->writable()) return Fail(Error(kErrTxNotWritable));
  Conn* c = tx_->impl_->conn;
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(internal::kPut));
  RETURN_IF_ERROR(st.BindBlob(1, name_));
  RETURN_IF_ERROR(st.BindBlob(2, key));
  RETURN_IF_ERROR(st.BindBlob(3, value));
  if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail(c->LastError("put"));
  return Ok();
}

Status Bucket::Delete(std::string_view key) {
  if (!tx_->writable()) return Fail(Error(kErrTxNotWritable));
  Conn* c = tx_->impl_->conn;
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(internal::kDel));
  RETURN_IF_ERROR(st.BindBlob(1, name_));
  RETURN_IF_ERROR(st.BindBlob(2, key));
  if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail(c->LastError("delete"));
  return Ok();
}

Status Bucket::ForEach(const std::function<bool(std::string_view, std::string_view)>& fn, std::string_view from,
                       bool reverse) const {
  Conn* c = tx_->impl_->conn;
  internal::StmtId id = !reverse ? internal::kFwd : (from.empty() ? internal::kRevAll : internal::kRev);
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(id));
  RETURN_IF_ERROR(st.BindBlob(1, name_));
  if (id != internal::kRevAll) RETURN_IF_ERROR(st.BindBlob(2, from));
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Ok();
    if (rc != SQLITE_ROW) return Fail(c->LastError("iterate"));
    if (!fn(ColumnBytes(st.get(), 0), ColumnBytes(st.get(), 1))) return Ok();
  }
}

Status Bucket::ForEachPrefix(std::string_view prefix,
                             const std::function<bool(std::string_view, std::string_view)>& fn) const {
  return ForEach(
      [&](std::string_view k, std::string_view v) {
        if (!k.starts_with(prefix)) return false;
        return fn(k, v);
      },
      prefix);
}

// ---- Tx ----

Result<std::optional<Bucket>> Tx::GetBucket(std::string_view name) {
  Conn* c = impl_->conn;
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(internal::kBucketExists));
  RETURN_IF_ERROR(st.BindBlob(1, name));
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return std::optional<Bucket>();
  if (rc != SQLITE_ROW) return Fail(c->LastError("bucket"));
  return std::optional<Bucket>(Bucket(this, std::string(name)));
}

Result<Bucket> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (!writable_) return Fail(Error(kErrTxNotWritable));
  if (name.empty()) return Fail("kv: bucket name required");
  Conn* c = impl_->conn;
  ASSIGN_OR_RETURN(StmtLease st, c->Lease(internal::kBucketCreate));
  RETURN_IF_ERROR(st.BindBlob(1, name));
  if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail(c->LastError("create bucket"));
  return Bucket(this, std::string(name));
}

Status Tx::DeleteBucket(std::string_view name) {
  if (!writable_) return Fail(Error(kErrTxNotWritable));
  ASSIGN_OR_RETURN(std::optional<Bucket> b, GetBucket(name));
  if (!b) return Fail(Error(kErrBucketNotFound));
  Conn* c = impl_->conn;
  for (internal::StmtId id : {internal::kBucketDropRows, internal::kBucketDrop}) {
    ASSIGN_OR_RETURN(StmtLease st, c->Lease(id));
    RETURN_IF_ERROR(st.BindBlob(1, name));
    if (sqlite3_step(st.get()) != SQLITE_DONE) return Fail(c->LastError("delete bucket"));
  }
  return Ok();
}

// ---- DB ----

namespace {

struct BatchCall {
  const std::function<Status(Tx&)>* fn;
  bool unsynced = false;
  Status result;
  bool done = false;
};

}  // namespace

// One writer connection serialised by write_mu, and a pool of reader connections so that reads
// never wait for a write (WAL gives each reader its own snapshot). Batch callers queue up; one of
// them at a time leads, running every queued function in one write transaction.
struct DB::Impl {
  std::string path;
  Options options;
  internal::FileLock lock;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool closed = false;  // guarded by state_mu
  int active = 0;       // operations in flight; guarded by state_mu

  std::mutex write_mu;
  std::unique_ptr<Conn> writer;  // guarded by write_mu

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Conn>> readers;  // idle reader connections; guarded by pool_mu

  std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::vector<BatchCall*> batch_queue;  // guarded by batch_mu
  bool batch_leading = false;           // guarded by batch_mu

  // Commits left unflushed are counted; a flush of the log covers every one counted before it.
  std::atomic<uint64_t> unsynced{0};  // bumped after each unflushed commit, under write_mu
  bool writer_unflushed = false;      // guarded by write_mu: the writer leaves commits unflushed
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  uint64_t synced = 0;   // guarded by sync_mu: the unflushed commits known to be on the disk
  bool syncing = false;  // guarded by sync_mu: a flush of the log is under way

  void MarkSynced(uint64_t upto) {
    std::lock_guard l(sync_mu);
    if (upto > synced) synced = upto;
  }

  // Marks one operation in flight, so that Close waits for it.
  class Active {
   public:
    explicit Active(Impl* impl) : impl_(impl) {}
    Active(Active&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;
    Active& operator=(Active&&) = delete;
    ~Active() {
      if (!impl_) return;
      std::lock_guard l(impl_->state_mu);
      if (--impl_->active == 0) impl_->state_cv.notify_all();
    }

   private:
    Impl* impl_;
  };

  Result<Active> Enter() {
    std::lock_guard l(state_mu);
    if (closed) return Fail(Error(kErrDatabaseNotOpen));
    ++active;
    return Active(this);
  }

  Result<std::unique_ptr<Conn>> TakeReader() {
    {
      std::lock_guard l(pool_mu);
      if (!readers.empty()) {
        auto c = std::move(readers.back());
        readers.pop_back();
        return c;
      }
    }
    return Conn::Open(path, options.durable);
  }
  void GiveReader(std::unique_ptr<Conn> c) {
    std::lock_guard l(pool_mu);
    readers.push_back(std::move(c));
  }

  // Runs fn in a write transaction on the writer; write_mu must be held.
  Status RunWrite(const std::function<Status(Tx&)>& fn) {
    RETURN_IF_ERROR(FlushEveryCommit());
    // A flushed commit also flushes the unflushed ones before it, which share its log.
    const uint64_t before = unsynced.load();
    Status s = RunWriteOnly(fn);
    if (s) MarkSynced(before);
    return s;
  }

  Status RunWriteOnly(const std::function<Status(Tx&)>& fn) {
    Conn& c = *writer;
    RETURN_IF_ERROR(c.Exec(internal::kBeginImmediate));
    Tx::Impl ti{&c};
    Tx tx(&ti, true);
    Status s = CallFn(fn, tx);
    if (s) s = c.Exec(internal::kCommit);
    if (!s) (void)c.Exec(internal::kRollback);
    return s;
  }

  // Runs the given calls in one write transaction, each in its own savepoint; write_mu held.
  void RunBatch(const std::vector<BatchCall*>& calls) {
    // The commit is left unflushed only when every call in it asked for that.
    const bool unflushed =
        options.durable && std::all_of(calls.begin(), calls.end(), [](const BatchCall* c) { return c->unsynced; });
    Status set = unflushed ? LeaveCommitsUnflushed() : FlushEveryCommit();
    if (!set) {
      for (BatchCall* call : calls) call->result = set;
      return;
    }
    const uint64_t before = unsynced.load();
    const bool committed = RunBatchOnly(calls);
    if (unflushed) unsynced.fetch_add(1);
    else if (committed) MarkSynced(before);
  }

  // The writer's setting, changed only when a commit needs the other one: a durable commit
  // finds it flushing, whatever unflushed batches ran before.
  Status FlushEveryCommit() {
    if (!writer_unflushed) return Ok();
    RETURN_IF_ERROR(writer->Exec(internal::kSyncFull));
    writer_unflushed = false;
    return Ok();
  }
  Status LeaveCommitsUnflushed() {
    if (writer_unflushed) return Ok();
    RETURN_IF_ERROR(writer->Exec(internal::kSyncNormal));
    writer_unflushed = true;
    return Ok();
  }

  // Whether the commit was made.
  bool RunBatchOnly(const std::vector<BatchCall*>& calls) {
    // Alone in its commit, a call needs no savepoint: its rollback is the transaction's.
    if (calls.size() == 1) {
      calls[0]->result = RunWriteOnly(*calls[0]->fn);
      return calls[0]->result.has_value();
    }
    Conn& c = *writer;
    Status begun = c.Exec(internal::kBeginImmediate);
    if (!begun) {
      for (BatchCall* call : calls) call->result = begun;
      return false;
    }
    Tx::Impl ti{&c};
    Tx tx(&ti, true);
    bool any_ok = false;
    for (BatchCall* call : calls) {
      Status s = c.Exec(internal::kSavepoint);
      if (s) {
        s = CallFn(*call->fn, tx);
        if (!s) (void)c.Exec(internal::kRollbackTo);
        Status released = c.Exec(internal::kRelease);
        if (s && !released) s = released;
      }
      call->result = s;
      any_ok = any_ok || s.has_value();
    }
    Status committed = c.Exec(internal::kCommit);
    if (!committed) {
      (void)c.Exec(internal::kRollback);
      for (BatchCall* call : calls)
        if (call->result) call->result = committed;
    }
    (void)any_ok;
    return committed.has_value();
  }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Options options) {
  if (path.empty()) return Fail("kv: path required");
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  // The lock comes first, so that a second opener never touches the database file.
  ASSIGN_OR_RETURN(impl->lock, internal::FileLock::Acquire(path + ".lock", options.lock_timeout, options.file_mode));
  // Created here so that it gets the requested permission bits; SQLite keeps them for its -wal
  // and -shm files.
  if (Status made = platform::CreateFileIfMissing(path, options.file_mode); !made)
    return Fail("kv: " + made.error().message());
  ASSIGN_OR_RETURN(impl->writer, Conn::Open(path, options.durable, options.wal_autocheckpoint));
  return std::unique_ptr<DB>(new DB(std::move(impl)));
}

Status DB::View(const std::function<Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(Impl::Active active, impl_->Enter());
  ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, impl_->TakeReader());
  Status s = c->Exec(internal::kBegin);
  if (s) {
    Tx::Impl ti{c.get()};
    Tx tx(&ti, false);
    s = CallFn(fn, tx);
    Status ended = c->Exec(internal::kCommit);
    if (!ended) (void)c->Exec(internal::kRollback);
  }
  impl_->GiveReader(std::move(c));
  return s;
}

Status DB::Update(const std::function<Status(Tx&)>& fn) {
  ASSIGN_OR_RETURN(Impl::Active active, impl_->Enter());
  std::lock_guard l(impl_->write_mu);
  return impl_->RunWrite(fn);
}

Status DB::Batch(const std::function<Status(Tx&)>& fn) { return RunBatched(fn, false); }

Status DB::BatchUnsynced(const std::function<Status(Tx&)>& fn) { return RunBatched(fn, true); }

Status DB::Sync() {
  ASSIGN_OR_RETURN(Impl::Active active, impl_->Enter());
  Impl& d = *impl_;
  if (!d.options.durable) return Ok();  // nothing was promised beyond the process
  const uint64_t target = d.unsynced.load();
  std::unique_lock l(d.sync_mu);
  while (d.synced < target) {
    if (d.syncing) {
      d.sync_cv.wait(l);
      continue;
    }
    // Lead: one flush of the log for everyone waiting. It covers every commit counted so far, as
    // their pages were written to the log before they were counted.
    d.syncing = true;
    const uint64_t covers = d.unsynced.load();
    l.unlock();
    std::string err = platform::os::SyncExisting(d.path + "-wal");
    l.lock();
    d.syncing = false;
    if (err.empty() && covers > d.synced) d.synced = covers;
    d.sync_cv.notify_all();
    if (!err.empty()) return Fail("kv: " + err);
  }
  return Ok();
}

Status DB::RunBatched(const std::function<Status(Tx&)>& fn, bool unsynced) {
  ASSIGN_OR_RETURN(Impl::Active active, impl_->Enter());
  BatchCall call{.fn = &fn, .unsynced = unsynced};
  std::unique_lock l(impl_->batch_mu);
  impl_->batch_queue.push_back(&call);
  while (!call.done) {
    if (impl_->batch_leading) {
      impl_->batch_cv.wait(l);
      continue;
    }
    // Lead: everything queued so far shares one commit. Callers arriving meanwhile queue up for
    // the next one, which is why a commit's fsync is shared by all who waited for it.
    impl_->batch_leading = true;
    std::vector<BatchCall*> calls;
    calls.swap(impl_->batch_queue);
    l.unlock();
    {
      std::lock_guard w(impl_->write_mu);
      impl_->RunBatch(calls);
    }
    l.lock();
    for (BatchCall* c : calls) c->done = true;
    impl_->batch_leading = false;
    impl_->batch_cv.notify_all();
  }
  return call.result;
}

Status DB::Close() {
  {
    std::unique_lock l(impl_->state_mu);
    if (impl_->closed) return Ok();
    impl_->closed = true;
    impl_->state_cv.wait(l, [&] { return impl_->active == 0; });
  }
  {
    std::lock_guard p(impl_->pool_mu);
    impl_->readers.clear();
  }
  {
    std::lock_guard w(impl_->write_mu);
    // The last connection to close checkpoints the journal into the database file.
    impl_->writer.reset();
  }
  impl_->lock.Release();
  return Ok();
}

const std::string& DB::path() const { return impl_->path; }

}  // namespace parlevo::kv
