// Load on the loopback server: signed POSTs of a 1 KB JSON body to a route that answers at once,
// from 1, 4 and 16 keep-alive clients, with and without the authenticator in front, in one run.
// Prints requests per second and p50/p99 latency. Clients sign in both cases, so the difference
// is the server's check alone. Run it from a Release build.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/random.hpp"
#include "httpapi/reply.hpp"
#include "httpapi/router.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"

namespace parlevo::loopback {
namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
  uint64_t errors = 0;
};

// Latencies of one configuration gathered over several slices.
struct Samples {
  std::vector<double> lat;
  std::chrono::duration<double> elapsed{0};
  uint64_t errors = 0;
  Figures Summary() {
    Figures f;
    f.errors = errors;
    if (lat.empty()) return f;
    std::sort(lat.begin(), lat.end());
    f.rps = lat.size() / elapsed.count();
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    return f;
  }
};

std::string Body1K() {
  std::string msg(1024 - 64, 'x');
  return R"({"recipient":"919876543210","message":")" + msg + R"(","idempotency_key":"bench"})";
}

void Load(int port, const std::string& secret, int clients, std::chrono::milliseconds duration, Samples* out) {
  const std::string body = Body1K();
  std::vector<std::vector<double>> lat(clients);
  for (auto& v : lat) v.reserve(1 << 16);
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> threads;
  const auto start_at = Clock::now() + std::chrono::milliseconds(20);
  const auto end_at = start_at + duration;
  // Nonces must be fresh across runs against the same authenticator too.
  static std::atomic<int> run_id{0};
  const std::string run = std::to_string(run_id++);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      uint64_t seq = 0;
      while (Clock::now() < start_at) std::this_thread::yield();
      while (Clock::now() < end_at) {
        const std::string nonce = run + "-" + std::to_string(c) + "-" + std::to_string(seq++);
        const TimePoint now = SystemNow();
        httplib::Headers h{{std::string(kTimestampHeader), std::to_string(UnixSeconds(now))},
                           {std::string(kNonceHeader), nonce},
                           {std::string(kSignatureHeader), Sign(secret, "POST", "/api/send-message", nonce, now, body)}};
        const auto t0 = Clock::now();
        auto r = cli.Post("/api/send-message", h, body, "application/json");
        const auto t1 = Clock::now();
        if (!r || r->status != 200) {
          if (errors++ < 3)
            std::fprintf(stderr, "error: %s %d %s\n", r ? "reply" : httplib::to_string(r.error()).c_str(),
                         r ? r->status : 0, r ? r->body.c_str() : "");
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& v : lat) out->lat.insert(out->lat.end(), v.begin(), v.end());
  out->elapsed += duration;
  out->errors += errors;
}

double SignMicros(const std::string& secret) {
  const std::string body = Body1K();
  constexpr int kN = 200000;
  const auto t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < kN; ++i) sink += Sign(secret, "POST", "/api/send-message", "0123456789abcdef", SystemNow(), body)[0];
  const auto t1 = Clock::now();
  if (sink == 1) std::puts("");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kN;
}

int Main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 5000);
  const std::string secret = GenerateSecret().value();

  auto answer = [](Request&, Response& res) {
    httpapi::writeJSON(res, 200, json::Ordered{{"success", true}, {"message", "Message queued"}});
  };
  httpapi::Router router;
  router.Post("/api/send-message", answer);
  const Handler routes = httpapi::AsHandler(std::move(router));

  Authenticator auth(secret, SystemClock());
  Server signed_srv(auth.Middleware(routes));
  Server bare_srv(routes);
  if (!signed_srv.Start() || !bare_srv.Start()) {
    std::fprintf(stderr, "cannot start servers\n");
    return 1;
  }

  std::printf("Sign of a 1 KB body: %.2f us per call\n\n", SignMicros(secret));
  std::printf("%-8s %-14s %12s %10s %10s %8s\n", "clients", "server", "req/s", "p50 us", "p99 us", "errors");
  for (int clients : {1, 4, 16}) {
    // Short alternating slices, so that other load on the machine hits both alike.
    Samples bare_s, auth_s;
    constexpr int kSlices = 10;
    for (int i = 0; i < kSlices; ++i) {
      if (i % 2 == 0) {
        Load(bare_srv.Port(), secret, clients, duration / kSlices, &bare_s);
        Load(signed_srv.Port(), secret, clients, duration / kSlices, &auth_s);
      } else {
        Load(signed_srv.Port(), secret, clients, duration / kSlices, &auth_s);
        Load(bare_srv.Port(), secret, clients, duration / kSlices, &bare_s);
      }
    }
    Figures bare = bare_s.Summary();
    Figures auth_f = auth_s.Summary();
    std::printf("%-8d %-14s %12.0f %10.1f %10.1f %8llu\n", clients, "no auth", bare.rps, bare.p50_us, bare.p99_us,
                static_cast<unsigned long long>(bare.errors));
    std::printf("%-8d %-14s %12.0f %10.1f %10.1f %8llu\n", clients, "authenticator", auth_f.rps, auth_f.p50_us,
                auth_f.p99_us, static_cast<unsigned long long>(auth_f.errors));
    if (bare.rps > 0)
      std::printf("%-8d %-14s %11.1f%%\n", clients, "auth cost", 100.0 * (bare.rps - auth_f.rps) / bare.rps);
  }
  std::printf("\nnonces remembered: %zu\n", auth.RememberedNonces());
  (void)signed_srv.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  (void)bare_srv.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  return 0;
}

}  // namespace
}  // namespace parlevo::loopback

int main(int argc, char** argv) { return parlevo::loopback::Main(argc, argv); }
