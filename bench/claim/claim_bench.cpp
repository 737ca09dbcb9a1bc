// One claim on a store whose 20 pending items are all held back by voucher cooldowns, with 0,
// 10,000 and 100,000 ended items behind them: the indexed claim against a naive claim that walks
// and decodes every item from the oldest.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

#include "../outbox/bench_store.hpp"
#include "outbox/outbox.hpp"

namespace parlevo::bench {
namespace {

constexpr int kPending = 20;

// Sends nothing: every claim in these benchmarks must come back empty.
class NoSender : public outbox::Sender {
 public:
  Status Send(const Context&, outbox::Item&) override {
    ++calls;
    return Ok();
  }
  int calls = 0;
};

struct Store {
  std::unique_ptr<outbox::Outbox> box;
  TimePoint now;
};
std::map<int64_t, Store> g_stores;

// A store with `history` ended items and 20 pending ones, every pending voucher type cooling
// down after one send of each, at a clock that stands still.
Store MakeStore(int64_t history) {
  std::string path = (BenchDir("claim_" + std::to_string(history)) / "outbox.db").string();
  TimePoint now = SystemNow();
  auto clock = [now] { return now; };
  auto open = [&] {
    auto box = outbox::Open(path, Logger(), clock, nullptr);
    if (!box) {
      std::fprintf(stderr, "open: %s\n", box.error().message().c_str());
      std::exit(1);
    }
    return std::move(*box);
  };
  open()->Close().value();
  if (history > 0) SeedEndedItems(path, history, now - std::chrono::hours(1)).value();
  Store s{.box = open(), .now = now};
  const char* vouchers[] = {"sale", "receipt", "reminder", "payment"};
  for (int i = 0; i < kPending + 4; ++i) {
    s.box->Enqueue(outbox::Item{.Recipient = "9198765" + std::to_string(10000 + i),
                                .Kind = std::string(outbox::kKindText),
                                .Text = "Your invoice is ready",
                                .Voucher = vouchers[i % 4]})
        .value();
  }
  // One send of each type starts its cooldown (burst caps are at least 3, so breaks come after).
  NoSender sender;
  for (int i = 0; i < 4; ++i) {
    s.box->Step(Context(), sender);
    if (i == 2) s.box->Resume();
  }
  s.box->Resume();
  if (sender.calls != 4 || s.box->Stats().value().Pending != kPending) {
    std::fprintf(stderr, "store setup went wrong\n");
    std::exit(1);
  }
  return s;
}

void BM_Claim(benchmark::State& state) {
  Store& s = g_stores.at(state.range(0));
  NoSender sender;
  for (auto _ : state) s.box->Step(Context(), sender);
  if (sender.calls) state.SkipWithError("an item was claimed");
}
BENCHMARK(BM_Claim)->ArgName("ended")->Arg(0)->Arg(10'000)->Arg(100'000)->MinTime(1.0);

// The claim without indexes: one write transaction walking "items" from the oldest key and
// decoding each item until one qualifies.
void BM_NaiveClaim(benchmark::State& state) {
  Store& s = g_stores.at(state.range(0));
  for (auto _ : state) {
    std::optional<outbox::Item> found;
    Status st = s.box->DB()->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(std::optional<kv::Bucket> items, tx.GetBucket("items"));
      return items->ForEach([&](std::string_view, std::string_view v) {
        Result<outbox::Item> item = outbox::DecodeItem(v);
        if (!item || item->Status != outbox::kStatusPending || item->Forwarded || item->NextAttemptAt > s.now)
          return true;
        if (s.box->NextVoucherReadyAt(item->Voucher) > s.now) return true;
        found = std::move(*item);
        return false;
      });
    });
    if (!st || found) state.SkipWithError("naive claim found an item");
  }
}
BENCHMARK(BM_NaiveClaim)->ArgName("ended")->Arg(0)->Arg(10'000)->Arg(100'000);

}  // namespace
}  // namespace parlevo::bench

int main(int argc, char** argv) {
  using namespace parlevo::bench;
  benchmark::Initialize(&argc, argv);
  for (int64_t n : {0, 10'000, 100'000}) g_stores.emplace(n, MakeStore(n));
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.Ratio("claim: 100,000 ended / none (time)", "BM_Claim/ended:100000", "BM_Claim/ended:0", false, "<= 2");
  reporter.Ratio("claim: 10,000 ended / none (time)", "BM_Claim/ended:10000", "BM_Claim/ended:0", false, "<= 2");
  reporter.Ratio("naive / indexed claim, 100,000 ended (time)", "BM_NaiveClaim/ended:100000", "BM_Claim/ended:100000",
                 false, "-");
  g_stores.clear();
  RemoveBenchDirs();
  return 0;
}
