// Load on one service's document send path: N clients post signed send-file requests for the same
// file with distinct idempotency keys, through the loopback API found in the registry, exactly as
// the accounting program's connector does. Prints requests per second and, when asked to watch a
// process, that process's resident memory before the load and at its peak during the load.
// Used by run.sh, which points it first at a hub's own queue and then at a spoke forwarding to it.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "handshake/handshake.hpp"
#include "loopback/sign.hpp"

namespace parlevo::bench {
namespace {

using Steady = std::chrono::steady_clock;

// Resident set of a process in KiB, or -1.
long RssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int Main(int argc, char** argv) {
  FlagSet flags("forward_load");
  const std::string& file = *flags.String("file", "", "absolute path of the document to send");
  const std::string& label = *flags.String("label", "load", "name printed with the figures");
  int64_t* clients_flag = flags.Int("clients", 4, "concurrent clients");
  int64_t* requests_flag = flags.Int("requests", 200, "requests in all");
  int64_t* watch_flag = flags.Int("watch-pid", 0, "process whose resident memory is sampled");
  ParseOrExit(flags, argc, argv);
  const int64_t clients = *clients_flag, requests = *requests_flag, watch = *watch_flag;
  auto rv = handshake::Load();
  if (!rv) {
    std::fprintf(stderr, "forward_load: %s\n", rv.error().message().c_str());
    return 1;
  }
  const auto tag = random::CryptoHex(4);
  const long idle_kib = watch ? RssKiB(watch) : -1;
  std::atomic<long> peak_kib{idle_kib};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (watch && !done) {
      long now = RssKiB(watch);
      if (now > peak_kib) peak_kib = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::atomic<int64_t> next{0}, ok{0}, failed{0};
  std::string first_error;
  std::mutex err_mu;
  const auto t0 = Steady::now();
  std::vector<std::thread> workers;
  for (int64_t c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      httplib::Client cli("127.0.0.1", static_cast<int>(rv->Port));
      cli.set_read_timeout(std::chrono::seconds(120));
      cli.set_write_timeout(std::chrono::seconds(120));
      for (int64_t i = next++; i < requests; i = next++) {
        const std::string body = json::Encode(json::Ordered{{"recipient", "9876543210"},
                                                            {"file_path", file},
                                                            {"caption", "Invoice"},
                                                            {"idempotency_key", *tag + "-" + std::to_string(i)}});
        const TimePoint now = SystemNow();
        const std::string nonce = *random::CryptoHex(8);
        httplib::Headers h{{std::string(loopback::kTimestampHeader), std::to_string(UnixSeconds(now))},
                           {std::string(loopback::kNonceHeader), nonce},
                           {std::string(loopback::kSignatureHeader),
                            loopback::Sign(rv->Secret, "POST", "/api/send-file", nonce, now, body)}};
        auto r = cli.Post("/api/send-file", h, body, "application/json");
        if (r && r->status == 200) {
          ++ok;
        } else {
          ++failed;
          std::lock_guard lock(err_mu);
          if (first_error.empty()) first_error = r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  done = true;
  sampler.join();

  std::printf("%s: %lld ok, %lld failed in %.2f s: %.1f sends/s (%lld clients)\n", label.c_str(),
              static_cast<long long>(ok.load()), static_cast<long long>(failed.load()), secs, ok / secs,
              static_cast<long long>(clients));
  if (!first_error.empty()) std::printf("%s: first error: %s\n", label.c_str(), first_error.c_str());
  if (watch)
    std::printf("%s: resident memory of pid %lld: idle %ld KiB, peak %ld KiB, +%ld KiB\n", label.c_str(),
                static_cast<long long>(watch), idle_kib, peak_kib.load(), peak_kib.load() - idle_kib);
  std::printf("RATE %s %.3f\n", label.c_str(), ok / secs);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace parlevo::bench

int main(int argc, char** argv) { return parlevo::bench::Main(argc, argv); }
