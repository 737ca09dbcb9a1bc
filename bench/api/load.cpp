// Load on the voucher send path: signed send-file-with-message requests from 16 keep-alive
// clients through the real loopback server and authenticator into the real outbox file, 5,000
// requests with distinct idempotency keys. Beside it, in the same run and on the same disk, the
// raw SQLite commit rate (one row per transaction, WAL, synchronous=FULL): the send path should
// reach at least 0.7 of it. Afterwards the outbox must hold exactly 5,000 items.
// PARLEVO_BENCH_DIR picks the disk (default: the temp folder). Run it from a Release build.
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/file.hpp"
#include "httpapi/state.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "platform/os/os.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::bench {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Each client is one thread with its own connection and its own slot in the latency table.
constexpr int kClients = 16;
constexpr int kRequests = 5000;
constexpr int kRawCommits = 2000;
constexpr char kPath[] = "/api/send-file-with-message";

// Stands in for WhatsApp without any network: it reports itself disconnected, and its sends and
// revokes succeed without doing anything.
class IdleSession : public whatsapp::Client {
 public:
  bool Connected() const override { return false; }
  std::string PhoneNumber() const override { return ""; }
  Status RevokeMessage(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status SendFile(const Context&, std::string_view, std::string_view, std::string_view) override { return Ok(); }
  Status SendText(const Context&, std::string_view, std::string_view) override { return Ok(); }
};

// Commits per second of single-row transactions on a fresh file.
double RawCommitRate(const fs::path& file) {
  sqlite3* db = nullptr;
  // A rate of 0 means the file could not be opened; the caller then prints a ratio of 0 instead of
  // dividing by it.
  if (sqlite3_open(PathText(file).c_str(), &db) != SQLITE_OK) return 0;
  // With WAL, synchronous=FULL syncs the log at every commit, so the loop below measures the disk
  // and not just memory.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?1, ?2)", -1, &ins, nullptr);
  const std::string value(400, 'v');
  const auto t0 = Steady::now();
  for (int i = 0; i < kRawCommits; ++i) {
    const std::string key = "key-" + std::to_string(i);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // The key dies at the end of this round, so SQLite takes a copy; the value outlives the
    // statement and is bound in place.
    sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    // Without the reset, the next round's binds would be refused as misuse.
    sqlite3_reset(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return kRawCommits / secs;
}

int Main() {
  const char* root = std::getenv("PARLEVO_BENCH_DIR");
  // The process id keeps runs that share a disk apart. Leftovers under the same id are removed
  // first, so the final count starts from an empty outbox.
  const fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) /
                       ("parlevo_api_bench_" + std::to_string(platform::os::ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  auto ob = outbox::Open((dir / "outbox.db").string());
  if (!ob) {
    std::fprintf(stderr, "open outbox: %s\n", ob.error().message().c_str());
    return 1;
  }
  httpapi::State state;
  // Only a raw pointer is lent here: ob keeps ownership and must outlive the server's handlers.
  state.Outbox = ob->get();
  state.Client = std::make_shared<IdleSession>();
  state.DataDir = dir.string();
  state.Version = "bench";
  state.Started = SystemNow();
  const std::string secret = loopback::GenerateSecret().value();
  loopback::Authenticator auth(secret, SystemClock());
  loopback::Server server(auth.Middleware(httpapi::Routes(state)));
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  // One vector per client lets the threads record times without a lock; they are merged only after
  // the joins.
  std::vector<std::vector<double>> lat(kClients);
  // Hands out request numbers, so a fast client simply takes more of them. Each client stops on
  // its first number past the end, which leaves the counter at 5016.
  std::atomic<int> next{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  const auto t0 = Steady::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.Port());
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = next++; i < kRequests; i = next++) {
        const std::string n = std::to_string(i);
        // The doubled backslashes are JSON escapes, since a raw string passes them through
        // unchanged. Request 7 names INV-7.pdf and carries the key bench-7.
        const std::string body = R"({"recipient":"9876543210","file_path":"C:\\Tally\\Exports\\INV-)" + n +
                                 R"(.pdf","message":"Invoice )" + n +
                                 R"(","voucher_type":"sale","idempotency_key":"bench-)" + n + R"("})";
        const std::string nonce = "n-" + n;
        const TimePoint now = SystemNow();
        // The signature covers this exact body, nonce and time, so the header must use the same
        // clock reading and the body must not change after signing.
        httplib::Headers h{{std::string(loopback::kTimestampHeader), std::to_string(UnixSeconds(now))},
                           {std::string(loopback::kNonceHeader), nonce},
                           {std::string(loopback::kSignatureHeader), loopback::Sign(secret, "POST", kPath, nonce, now, body)}};
        // Building and signing the request stay outside the measured latency.
        const auto s = Steady::now();
        auto r = cli.Post(kPath, h, body, "application/json");
        const auto e = Steady::now();
        // An empty result is a transport failure, printed as status 0. Only the first three errors
        // are printed, but all are counted, and failed requests enter neither the percentiles nor
        // the rate.
        if (!r || r->status != 200) {
          if (errors++ < 3)
            std::fprintf(stderr, "error: %d %s\n", r ? r->status : 0,
                         r ? r->body.c_str() : httplib::to_string(r.error()).c_str());
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(e - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  (void)server.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  const double rps = all.size() / secs;
  // Runs once the server has shut down, so the two loads do not compete for the disk.
  const double raw = RawCommitRate(dir / "raw.db");
  auto items = (*ob)->List(0);
  const size_t stored = items ? items->size() : 0;

  // With 5,000 successes p50 is the sorted entry 2500 and p99 is entry 4950; with none, both print
  // as 0.
  std::printf("send-file-with-message, %d clients, %d requests: %.0f req/s, p50 %.0f us, p99 %.0f us, errors %d\n",
              kClients, kRequests, rps, all.empty() ? 0 : all[all.size() / 2],
              all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)], errors.load());
  std::printf("raw SQLite commits (WAL, synchronous=FULL, one row each): %.0f /s\n", raw);
  std::printf("ratio to raw commits: %.2f (goal >= 0.70)\n", raw > 0 ? rps / raw : 0);
  std::printf("items in the outbox: %zu (want %d) %s\n", stored, kRequests, stored == kRequests ? "ok" : "MISMATCH");
  (void)(*ob)->Close();
  fs::remove_all(dir);
  // The exit code depends on the stored count and the errors; a ratio below the goal is only
  // printed.
  return stored == kRequests && errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace parlevo::bench

int main() { return parlevo::bench::Main(); }
