// Cost of recording receipts through the real outbox, per receipt, against one Enqueue in the
// same run: receipts that arrive together share one commit; one receipt per commit is shown too.
// Usage: bench_receipts [count]   (default 10000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "outbox/outbox.hpp"
#include "outbox/receipts.hpp"
#include "outbox/store_index.hpp"

namespace parlevo {
namespace {

namespace fs = std::filesystem;
namespace si = outbox::store_index;
using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point t0, int64_t n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n);
}

int Run(int64_t n) {
  const fs::path dir = fs::temp_directory_path() / ("bench_receipts_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = outbox::Open((dir / "outbox.db").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  outbox::Outbox& box = **opened;

  std::vector<std::string> ids;
  auto t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    auto item = box.Enqueue({.Recipient = "9198" + std::to_string(10'000'000 + i), .Kind = "text", .Text = "Invoice ready"});
    if (!item) return std::fprintf(stderr, "enqueue: %s\n", item.error().message().c_str()), 1;
    ids.push_back(item->ID);
  }
  const double enqueue_us = MicrosSince(t0, n);

  // The items as the worker leaves them after sending: sent, with one message ID each, owned.
  Status st = box.DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    ASSIGN_OR_RETURN(kv::Bucket owners, tx.CreateBucketIfNotExists(outbox::kMessageItems));
    for (int64_t i = 0; i < n; ++i) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(ids[i]));
      if (!raw) return Fail("missing item " + ids[i]);
      ASSIGN_OR_RETURN(outbox::Item item, outbox::DecodeItem(*raw));
      const outbox::Item old = item;
      item.Status = outbox::kStatusSent;
      item.MessageIDs = {"3EB0" + std::to_string(i)};
      RETURN_IF_ERROR(si::PutItem(b, item, &old));
      RETURN_IF_ERROR(owners.Put(item.MessageIDs[0], item.ID + "\t"));
    }
    return Ok();
  });
  if (!st) return std::fprintf(stderr, "prepare: %s\n", st.error().message().c_str()), 1;

  // Delivered receipts as they arrive from WhatsApp: pushed as fast as they come, applied in
  // whatever batches have gathered.
  {
    outbox::ReceiptQueue queue(box, Logger(), static_cast<size_t>(n));
    t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) queue.Push({.MessageID = "3EB0" + std::to_string(i), .Status = "delivered"});
    queue.Flush();
  }
  const double queued_us = MicrosSince(t0, n);

  // Read receipts one commit each: the cost without sharing.
  t0 = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    auto r = box.ApplyReceipts({{.MessageID = "3EB0" + std::to_string(i), .Status = "read"}});
    if (!r || *r != 1) return std::fprintf(stderr, "apply: unexpected result\n"), 1;
  }
  const double single_us = MicrosSince(t0, n);

  // A storm of receipts for IDs nobody sent.
  {
    outbox::ReceiptQueue queue(box, Logger(), static_cast<size_t>(n));
    t0 = Clock::now();
    for (int64_t i = 0; i < n; ++i) queue.Push({.MessageID = "NOPE" + std::to_string(i), .Status = "read"});
    queue.Flush();
  }
  const double unknown_us = MicrosSince(t0, n);

  auto check = box.Get(ids[n - 1]);
  const bool ok = check && *check && (*check)->Delivery == "read";
  std::printf("receipts: %lld items\n", static_cast<long long>(n));
  std::printf("  enqueue, one at a time            %9.1f us per item\n", enqueue_us);
  std::printf("  receipts arriving together (queue) %8.1f us per receipt (%.3f of one enqueue)\n", queued_us,
              queued_us / enqueue_us);
  std::printf("  receipts one commit each          %9.1f us per receipt\n", single_us);
  std::printf("  unknown IDs (queue)               %9.1f us per receipt\n", unknown_us);
  std::printf("  last item shows %s\n", ok ? "read" : "WRONG STATUS");
  (void)box.Close();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace parlevo

int main(int argc, char** argv) { return parlevo::Run(argc > 1 ? std::atoll(argv[1]) : 10'000); }
