// Counts what SQLite writes and syncs, by file kind, through a pass-through VFS made the default
// for the whole process: how many log frames a commit appends, how many database pages the
// checkpoints copy back, and how many syncs each costs.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace parlevo::bench::io_count {

struct Counters {
  int64_t wal_writes = 0;  // write calls on -wal files (a frame is a header and a page: two writes)
  int64_t wal_bytes = 0;
  int64_t db_writes = 0;  // page writes into database files (checkpoints)
  int64_t wal_syncs = 0;
  int64_t db_syncs = 0;
};

namespace detail {

struct Totals {
  std::atomic<int64_t> wal_writes{0}, wal_bytes{0}, db_writes{0}, wal_syncs{0}, db_syncs{0};
};
inline Totals g_totals;
// Extra time spent in every sync, to stand in for a disk on a RAM folder.
inline std::chrono::microseconds g_sync_delay{0};
inline sqlite3_vfs* g_real = nullptr;
inline sqlite3_vfs g_vfs;

enum Kind { kOther, kDb, kWal };

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  Kind kind;
};

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
inline Kind KindOf(sqlite3_file* f) { return reinterpret_cast<File*>(f)->kind; }

inline int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
inline int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return Real(f)->pMethods->xRead(Real(f), p, n, off);
}
inline int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (KindOf(f) == kWal) {
    g_totals.wal_writes.fetch_add(1, std::memory_order_relaxed);
    g_totals.wal_bytes.fetch_add(n, std::memory_order_relaxed);
  } else if (KindOf(f) == kDb) {
    g_totals.db_writes.fetch_add(1, std::memory_order_relaxed);
  }
  return Real(f)->pMethods->xWrite(Real(f), p, n, off);
}
inline int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
inline int Sync(sqlite3_file* f, int flags) {
  if (KindOf(f) == kWal) g_totals.wal_syncs.fetch_add(1, std::memory_order_relaxed);
  if (KindOf(f) == kDb) g_totals.db_syncs.fetch_add(1, std::memory_order_relaxed);
  if (g_sync_delay.count() > 0 && KindOf(f) != kOther) std::this_thread::sleep_for(g_sync_delay);
  return Real(f)->pMethods->xSync(Real(f), flags);
}
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
inline int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
inline int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
inline int CheckReservedLock(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
inline int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
inline int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
inline int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
inline int ShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), pg, sz, extend, out);
}
inline int ShmLock(sqlite3_file* f, int off, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), off, n, flags);
}
inline void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
inline int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
inline int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
inline int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), off, p); }

inline const sqlite3_io_methods kMethods = {
    3,         Close,          Read,          Write,      Truncate,   Sync,     FileSize,
    Lock,      Unlock,         CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,    ShmLock,        ShmBarrier,    ShmUnmap,   Fetch,      Unfetch};

inline int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->kind = (flags & SQLITE_OPEN_WAL) ? kWal : (flags & SQLITE_OPEN_MAIN_DB) ? kDb : kOther;
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // The pass-through methods only exist where the real file has some; a failed open has none.
  file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
  return rc;
}

}  // namespace detail

// Makes the counting VFS the default; call before any database is opened. sync_delay is added
// to every sync of a database or its log.
inline void Install(std::chrono::microseconds sync_delay = {}) {
  detail::g_sync_delay = sync_delay;
  using namespace detail;
  g_real = sqlite3_vfs_find(nullptr);
  std::memcpy(&g_vfs, g_real, sizeof g_vfs);
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.zName = "parlevo-io-count";
  g_vfs.xOpen = Open;
  sqlite3_vfs_register(&g_vfs, 1);
}

inline Counters Snapshot() {
  using detail::g_totals;
  return Counters{.wal_writes = g_totals.wal_writes.load(),
                  .wal_bytes = g_totals.wal_bytes.load(),
                  .db_writes = g_totals.db_writes.load(),
                  .wal_syncs = g_totals.wal_syncs.load(),
                  .db_syncs = g_totals.db_syncs.load()};
}

}  // namespace parlevo::bench::io_count
