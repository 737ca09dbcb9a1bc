// Helpers shared by the outbox benchmarks: store files on the build disk, fast seeding of a long
// history, and a reporter that prints the ratios the figures are judged by.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/ulid.hpp"
#include "kv/kv.hpp"
#include "outbox/item.hpp"

namespace parlevo::bench {

// A fresh folder for store files; PARLEVO_BENCH_DIR picks the disk (default: the temp folder).
inline std::filesystem::path BenchDir(const std::string& name) {
  const char* root = std::getenv("PARLEVO_BENCH_DIR");
  std::filesystem::path dir = std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) /
                              ("parlevo_bench_" + std::to_string(getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
inline void RemoveBenchDirs() {
  const char* root = std::getenv("PARLEVO_BENCH_DIR");
  std::filesystem::remove_all(std::filesystem::path(root ? root : std::filesystem::temp_directory_path().string()) /
                              ("parlevo_bench_" + std::to_string(getpid())));
}

// Writes n ended items (sent, every tenth dead) created before `base` straight into "items" in
// one transaction and drops the index format marker, so that the next outbox Open indexes them the way
// it indexes a file from an older release. The store must exist (opened once) and be closed.
inline Status SeedEndedItems(const std::string& path, int64_t n, TimePoint base) {
  auto db = kv::DB::Open(path, kv::Options{.durable = false});
  if (!db) return Fail(db.error());
  UlidGenerator ulid;
  TimePoint start = base - std::chrono::hours(24 * 365);
  Status s = (*db)->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(kv::Bucket items, tx.CreateBucketIfNotExists("items"));
    for (int64_t i = 0; i < n; ++i) {
      TimePoint t = start + std::chrono::seconds(i * 300);
      outbox::Item item{.ID = ulid.Next(t),
                        .Recipient = "91987654" + std::to_string(1000 + i % 9000),
                        .Kind = std::string(outbox::kKindFileWithText),
                        .Text = "Dear customer, your invoice " + std::to_string(i) + " is attached.",
                        .FilePath = "C:\\Tally\\Export\\inv" + std::to_string(i) + ".pdf",
                        .Voucher = i % 3 ? "sale" : "receipt",
                        .Status = std::string(i % 10 ? outbox::kStatusSent : outbox::kStatusDead),
                        .Attempts = i % 10 ? 0 : 8,
                        .MaxAttempts = 8,
                        .NextAttemptAt = t,
                        .CreatedAt = t,
                        .UpdatedAt = t + std::chrono::seconds(40),
                        .LastError = i % 10 ? "" : "network down",
                        .MessageIDs = {"3EB0" + std::to_string(i)}};
      RETURN_IF_ERROR(items.Put(item.ID, outbox::EncodeItem(item)));
    }
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket("idx_meta"));
    if (meta) RETURN_IF_ERROR(meta->Delete("format"));
    return Ok();
  });
  (void)(*db)->Close();
  return s;
}

// Prints the console report as usual and keeps each run's figures for the summary.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      Figures f;
      f.seconds_per_iter = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) f.per_second = it->second.value;
      figures[r.benchmark_name()] = f;
    }
  }
  struct Figures {
    double seconds_per_iter = 0;
    double per_second = 0;
  };
  std::map<std::string, Figures> figures;

  // Prints "label: a / b = ratio (goal)" for two runs whose names start with the given texts.
  void Ratio(const std::string& label, const std::string& a, const std::string& b, bool rates, const char* goal) {
    const Figures* fa = Find(a);
    const Figures* fb = Find(b);
    if (!fa || !fb) return;
    double va = rates ? fa->per_second : fa->seconds_per_iter;
    double vb = rates ? fb->per_second : fb->seconds_per_iter;
    std::printf("%-58s %10.4g / %-10.4g = %6.2f   (goal %s)\n", label.c_str(), va, vb, vb ? va / vb : 0.0, goal);
  }

 private:
  const Figures* Find(const std::string& prefix) const {
    for (const auto& [name, f] : figures)
      if (name.rfind(prefix, 0) == 0) return &f;
    return nullptr;
  }
};

}  // namespace parlevo::bench
