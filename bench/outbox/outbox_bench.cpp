// Enqueue throughput against raw SQLite commits on the same disk, with what each costs on disk, and
// the cost of Stats and List on a store with a year of history against one with a short history.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bench_store.hpp"
#include "io_count.hpp"
#include "outbox/outbox.hpp"

namespace parlevo::bench {
namespace {

constexpr int kPending = 20;
constexpr int64_t kHistory = 100'000;
// The short history: with the pending items, just enough for the longest listing.
constexpr int64_t kShortHistory = 80;

// The baseline: one row inserted and committed per transaction, WAL, synchronous=FULL, prepared
// statements; clients share one connection under a mutex, as a single-writer store would.
struct RawStore {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  std::mutex mu;
  std::atomic<int64_t> next{0};

  void Open(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(k BLOB NOT NULL PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?1, ?2)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  }
  void Commit(const std::string& value) {
    std::string key = std::to_string(next.fetch_add(1));
    std::lock_guard l(mu);
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) std::abort();
    sqlite3_reset(commit);
  }
  ~RawStore() {
    sqlite3_finalize(begin);
    sqlite3_finalize(insert);
    sqlite3_finalize(commit);
    sqlite3_close(db);
  }
};

// Adds what one item cost on disk to the run's figures: log frames appended, database pages
// written back by checkpoints, and syncs of each file.
class IoPerItem {
 public:
  explicit IoPerItem(benchmark::State& state) : state_(state) {
    if (state.thread_index() == 0) start_ = io_count::Snapshot();
  }
  ~IoPerItem() {
    if (state_.thread_index() != 0) return;
    io_count::Counters end = io_count::Snapshot();
    double items = static_cast<double>(state_.iterations()) * state_.threads();
    if (items <= 0) return;
    auto per = [&](int64_t a, int64_t b) { return benchmark::Counter(static_cast<double>(a - b) / items); };
    // A frame is a 24-byte header and one 4096-byte page.
    state_.counters["wal_frames"] = per(end.wal_bytes, start_.wal_bytes);
    state_.counters["wal_frames"].value /= 4120;
    state_.counters["ckpt_pages"] = per(end.db_writes, start_.db_writes);
    state_.counters["syncs"] = per(end.wal_syncs + end.db_syncs, start_.wal_syncs + start_.db_syncs);
  }

 private:
  benchmark::State& state_;
  io_count::Counters start_;
};

RawStore* g_raw;
outbox::Outbox* g_enqueue_box;
outbox::Outbox* g_big;
outbox::Outbox* g_small;
std::atomic<int64_t> g_key{0};

outbox::Item SampleItem() {
  return outbox::Item{.IdempotencyKey = "bench-" + std::to_string(g_key.fetch_add(1)),
                      .Recipient = "919876543210",
                      .Kind = std::string(outbox::kKindFileWithText),
                      .Text = "Dear customer, your invoice is attached.",
                      .FilePath = "C:\\Tally\\Export\\inv.pdf",
                      .Voucher = "sale"};
}

void BM_RawSqliteCommit(benchmark::State& state) {
  // A value of the size of a stored item.
  std::string value = outbox::EncodeItem(SampleItem());
  IoPerItem io(state);
  for (auto _ : state) g_raw->Commit(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteCommit)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_Enqueue(benchmark::State& state) {
  IoPerItem io(state);
  for (auto _ : state) {
    auto r = g_enqueue_box->Enqueue(SampleItem());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_Stats(benchmark::State& state) {
  outbox::Outbox* box = state.range(0) == kHistory ? g_big : g_small;
  for (auto _ : state) {
    auto st = box->Stats();
    if (!st || st->Pending != kPending) state.SkipWithError("wrong stats");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Stats)->ArgName("history")->Arg(kShortHistory)->Arg(kHistory);

// Both stores hold at least 100 items, so that each listing returns the same number of items
// from the short history as from the long one.
void ListBench(benchmark::State& state, int64_t limit) {
  outbox::Outbox* box = state.range(0) == kHistory ? g_big : g_small;
  for (auto _ : state) {
    auto list = box->List(limit);
    if (!list || list->size() != static_cast<size_t>(limit)) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(list);
  }
}
void BM_List100(benchmark::State& state) { ListBench(state, 100); }
void BM_List20(benchmark::State& state) { ListBench(state, 20); }
BENCHMARK(BM_List100)->ArgName("history")->Arg(kShortHistory)->Arg(kHistory);
BENCHMARK(BM_List20)->ArgName("history")->Arg(kShortHistory)->Arg(kHistory);

std::unique_ptr<outbox::Outbox> OpenOrDie(const std::string& path) {
  auto box = outbox::Open(path);
  if (!box) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), box.error().message().c_str());
    std::exit(1);
  }
  return std::move(*box);
}

std::unique_ptr<outbox::Outbox> PendingStore(const std::string& name, int64_t history) {
  std::string path = (BenchDir(name) / "outbox.db").string();
  OpenOrDie(path)->Close().value();
  if (history > 0) {
    if (Status s = SeedEndedItems(path, history, SystemNow()); !s) {
      std::fprintf(stderr, "seed: %s\n", s.error().message().c_str());
      std::exit(1);
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  auto box = OpenOrDie(path);  // indexes the seeded history
  if (history == kHistory)
    std::printf("indexing %lld stored items at open: %.0f ms\n", static_cast<long long>(history),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  for (int i = 0; i < kPending; ++i) box->Enqueue(SampleItem()).value();
  return box;
}

}  // namespace
}  // namespace parlevo::bench

int main(int argc, char** argv) {
  using namespace parlevo::bench;
  benchmark::Initialize(&argc, argv);
  // PARLEVO_BENCH_SYNC_US stands in for a disk's sync time when the store folder is in RAM.
  const char* sync_us = std::getenv("PARLEVO_BENCH_SYNC_US");
  io_count::Install(std::chrono::microseconds(sync_us ? std::atoll(sync_us) : 0));
  RawStore raw;
  raw.Open((BenchDir("raw") / "raw.db").string());
  g_raw = &raw;
  auto enqueue_box = OpenOrDie((BenchDir("enqueue") / "outbox.db").string());
  g_enqueue_box = enqueue_box.get();
  auto big = PendingStore("big", kHistory);
  auto small = PendingStore("small", kShortHistory);
  g_big = big.get();
  g_small = small.get();

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.Ratio("Enqueue / raw commit, 1 client (items/s)", "BM_Enqueue/min_time:2.000/real_time/threads:1",
                 "BM_RawSqliteCommit/min_time:2.000/real_time/threads:1", true, ">= 0.8");
  reporter.Ratio("Enqueue / raw commit, 16 clients (items/s)", "BM_Enqueue/min_time:2.000/real_time/threads:16",
                 "BM_RawSqliteCommit/min_time:2.000/real_time/threads:16", true, ">= 0.7");
  reporter.Ratio("Stats: 100,000 ended + 20 pending / 80 ended + 20 pending (time)", "BM_Stats/history:100000",
                 "BM_Stats/history:80", false, "<= 2");
  reporter.Ratio("List(100): 100,000 ended + 20 pending / 80 ended + 20 pending (time)",
                 "BM_List100/history:100000", "BM_List100/history:80", false, "<= 2");
  reporter.Ratio("List(20): 100,000 ended + 20 pending / 80 ended + 20 pending (time)", "BM_List20/history:100000",
                 "BM_List20/history:80", false, "<= 2");
  big.reset();
  small.reset();
  enqueue_box.reset();
  RemoveBenchDirs();
  return 0;
}
