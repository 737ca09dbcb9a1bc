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
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/random.hpp"
#include "loopback/http/reply.hpp"
#include "loopback/http/router.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"

namespace parlevo::loopback {
namespace {

using Clock = std::chrono::steady_clock;

// What Samples::Summary returns for one table row. When no request succeeded, the errors count is
// filled in and the rest stays zero, which Main tests before it divides by these figures.
struct Figures {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_us = 0;  // process CPU time (clients and server) per request
  uint64_t errors = 0;
};

// The clock adds up the CPU time of all threads in the process, so the difference of two readings
// covers clients and servers together. A reading of 2 s and 500,000 ns gives 2,000,500.
double ProcessCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Latencies of one configuration gathered over several slices.
struct Samples {
  // Microseconds per successful request; failed ones are counted in errors instead.
  std::vector<double> lat;
  std::chrono::duration<double> elapsed{0};
  double cpu_us = 0;
  uint64_t errors = 0;
  // Sorts lat in place, then picks percentiles by index: with 200 samples, p50 is element 100 and
  // p99 is element 198.
  Figures Summary() {
    Figures f;
    f.errors = errors;
    if (lat.empty()) return f;
    std::sort(lat.begin(), lat.end());
    f.rps = lat.size() / elapsed.count();
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    // CPU spent on failed requests is in the total too, so errors push this figure up.
    f.cpu_us = cpu_us / lat.size();
    return f;
  }
};

// 960 filler characters plus 67 of JSON around them make 1,027 bytes.
std::string Body1K() {
  std::string msg(1024 - 64, 'x');
  return R"({"recipient":"919876543210","message":")" + msg + R"(","idempotency_key":"bench"})";
}

// Runs one slice and adds its results to *out without clearing it, so repeated calls with the same
// Samples build up one configuration. Each client sends its next request only after the previous
// reply, so the load follows the server's speed.
void Load(int port, const std::string& secret, int clients, std::chrono::milliseconds duration, Samples* out) {
  const std::string body = Body1K();
  // One vector per client lets the threads record without a lock. The outer vector must not change
  // size while they run.
  std::vector<std::vector<double>> lat(clients);
  for (auto& v : lat) v.reserve(1 << 16);
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> threads;
  const double cpu0 = ProcessCpuMicros();
  // The 20 ms give every thread time to start and build its client, so that all begin sending
  // together.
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
      std::this_thread::sleep_until(start_at);
      while (Clock::now() < end_at) {
        // Run 3, client 0, first request gives "3-0-0". seq also advances after a failure, so a
        // nonce is not used twice.
        const std::string nonce = run + "-" + std::to_string(c) + "-" + std::to_string(seq++);
        const TimePoint now = SystemNow();
        httplib::Headers h{{std::string(kTimestampHeader), std::to_string(UnixSeconds(now))},
                           {std::string(kNonceHeader), nonce},
                           {std::string(kSignatureHeader), Sign(secret, "POST", "/api/send-message", nonce, now, body)}};
        // Timing starts after signing, so latency leaves out the client's Sign call, while
        // requests per second and CPU time include it.
        const auto t0 = Clock::now();
        auto r = cli.Post("/api/send-message", h, body, "application/json");
        const auto t1 = Clock::now();
        if (!r || r->status != 200) {
          // Prints the first three errors of this call across all clients; later ones are only
          // counted.
          if (errors++ < 3)
            std::fprintf(stderr, "error: %s %d %s\n", r ? "reply" : httplib::to_string(r.error()).c_str(),
                         r ? r->status : 0, r ? r->body.c_str() : "");
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  // lat and out are touched only after every client has finished, so the merge needs no lock.
  for (auto& t : threads) t.join();
  out->cpu_us += ProcessCpuMicros() - cpu0;
  for (auto& v : lat) out->lat.insert(out->lat.end(), v.begin(), v.end());
  // Adds the planned length, not a measured one. A request under way at end_at still completes and
  // is counted.
  out->elapsed += duration;
  out->errors += errors;
}

double SignMicros(const std::string& secret) {
  const std::string body = Body1K();
  constexpr int kN = 200000;
  const auto t0 = Clock::now();
  size_t sink = 0;
  // Summing a byte of each signature, and testing the sum afterwards, keeps the optimizer from
  // dropping the calls. The time includes SystemNow.
  for (int i = 0; i < kN; ++i) sink += Sign(secret, "POST", "/api/send-message", "0123456789abcdef", SystemNow(), body)[0];
  const auto t1 = Clock::now();
  if (sink == 1) std::puts("");
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kN;
}

// One thread, no network: the whole check for a 1 KB request with a fresh nonce each time.
double AuthenticateMicros(const std::string& secret) {
  Authenticator auth(secret, SystemClock());
  Request req{.method = "POST", .path = "/api/send-message", .body = Body1K()};
  constexpr int kN = 200000;
  std::vector<std::string> nonces(kN), sigs(kN);
  const TimePoint now = SystemNow();
  // Signs everything before the timer starts, so that only authenticate is measured. All
  // signatures use the one timestamp sent in the header.
  for (int i = 0; i < kN; ++i) {
    nonces[i] = std::to_string(i);
    nonces[i].insert(0, 1, 'n');
    sigs[i] = Sign(secret, req.method, req.path, nonces[i], now, req.body);
  }
  // The loop below fills the nonce and signature by position, 3 and 4, so keep this order.
  req.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"},
                 {std::string(kTimestampHeader), std::to_string(UnixSeconds(now))},
                 {std::string(kNonceHeader), ""}, {std::string(kSignatureHeader), ""}};
  const auto t0 = Clock::now();
  int failures = 0;
  for (int i = 0; i < kN; ++i) {
    req.headers[3].second = nonces[i];
    req.headers[4].second = sigs[i];
    if (!auth.authenticate(req)) ++failures;
  }
  const auto t1 = Clock::now();
  if (failures) std::printf("unexpected failures: %d\n", failures);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kN;
}

// The optional argument is milliseconds per server and client count. The default 5000 becomes ten
// slices of 500 ms; a value below 10 rounds down to empty slices.
int Main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 5000);
  const std::string secret = GenerateSecret().value();

  auto answer = [](Request&, Response& res) {
    loopback::writeJSON(res, 200, json::Ordered{{"success", true}, {"message", "Message queued"}});
  };
  loopback::Router router;
  router.Post("/api/send-message", answer);
  const Handler routes = loopback::AsHandler(std::move(router));

  // Declared before signed_srv, so it is destroyed after the server whose middleware comes from
  // it.
  Authenticator auth(secret, SystemClock());
  Server signed_srv(auth.Middleware(routes));
  Server bare_srv(routes);
  if (!signed_srv.Start() || !bare_srv.Start()) {
    std::fprintf(stderr, "cannot start servers\n");
    return 1;
  }

  std::printf("Sign of a 1 KB body: %.2f us per call\n", SignMicros(secret));
  std::printf("authenticate of a 1 KB request: %.2f us per call (200000 fresh nonces)\n\n", AuthenticateMicros(secret));
  std::printf("%-8s %-14s %10s %9s %9s %11s %7s\n", "clients", "server", "req/s", "p50 us", "p99 us",
              "cpu us/req", "errors");
  for (int clients : {1, 4, 16}) {
    // Short alternating slices, so that other load on the machine hits both alike.
    Samples bare_s, auth_s;
    constexpr int kSlices = 10;
    for (int i = 0; i < kSlices; ++i) {
      // The order runs bare, signed, signed, bare and so on, so neither server always goes first.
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
    for (auto [name, f] : {std::pair{"no auth", bare}, std::pair{"authenticator", auth_f}})
      std::printf("%-8d %-14s %10.0f %9.1f %9.1f %11.1f %7llu\n", clients, name, f.rps, f.p50_us, f.p99_us, f.cpu_us,
                  static_cast<unsigned long long>(f.errors));
    // Skips the line when there is nothing to divide by. With 20,000 req/s bare and 18,000 signed
    // it prints 10.0% fewer.
    if (bare.rps > 0 && bare.cpu_us > 0)
      std::printf("%-8d %-14s %9.1f%% fewer req/s, %.1f%% more CPU per request\n", clients, "auth cost",
                  100.0 * (bare.rps - auth_f.rps) / bare.rps, 100.0 * (auth_f.cpu_us - bare.cpu_us) / bare.cpu_us);
  }
  // Covers all client counts, since one authenticator serves the whole table. AuthenticateMicros
  // has its own, so its nonces are not included.
  std::printf("\nnonces remembered: %zu\n", auth.RememberedNonces());
  (void)signed_srv.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  (void)bare_srv.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  return 0;
}

}  // namespace
}  // namespace parlevo::loopback

int main(int argc, char** argv) { return parlevo::loopback::Main(argc, argv); }
