// The dashboard proxy's cost: signed GET /api/status straight to a service-like signed server
// against the same call through the tray's /proxy/, from 8 keep-alive clients, in one run with
// alternating slices. Prints requests per second, p50/p99 latency, the throughput ratio and the
// p50 latency the proxy adds. The registry lives in a scratch folder. Run it from a Release build:
//   tray_proxy_load [milliseconds per configuration, default 6000] [straight|proxy: that path alone]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handshake/handshake.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/client_sign.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "tray/dashboard_server.hpp"

namespace parlevo::tray {
namespace {

using Steady = std::chrono::steady_clock;

// The part of the service's /api/status reply that the dashboard reads, at its usual size.
constexpr const char* kStatus =
    R"({"connected":true,"authenticated":true,"version":"1.0.32","uptime_sec":5231,"cluster_mode":"standalone",)"
    R"("phone_number":"919876543210","state":"connected","has_qr":false,"queue":{"pending":3,"sending":0,)"
    R"("sent":1520,"dead":4},"daily_limit":{"sent":37,"limit":200,"ramp_day":9}})";

struct Samples {
  std::vector<double> lat;
  std::chrono::duration<double> elapsed{0};
  uint64_t errors = 0;
  double Percentile(double p) {
    std::sort(lat.begin(), lat.end());
    return lat.empty() ? 0 : lat[std::min(lat.size() - 1, static_cast<size_t>(lat.size() * p))];
  }
  double Rps() const { return lat.size() / elapsed.count(); }
};

// direct: clients sign themselves and call the service; else they call the tray's /proxy/.
void Load(int port, const std::string& secret, bool direct, int clients, std::chrono::milliseconds d, Samples* out) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<uint64_t> errors{0};
  std::vector<std::thread> threads;
  const auto start_at = Steady::now() + std::chrono::milliseconds(20);
  const auto end_at = start_at + d;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      std::this_thread::sleep_until(start_at);
      while (Steady::now() < end_at) {
        httplib::Headers h;
        if (direct) {
          const loopback::HeaderList signed_headers =
              loopback::SignedHeaders(secret, "GET", "/api/status", "", SystemNow()).value();
          for (const auto& [k, v] : signed_headers) h.emplace(k, v);
        }
        const auto t0 = Steady::now();
        auto r = cli.Get(direct ? "/api/status" : "/proxy/api/status", h);
        const auto t1 = Steady::now();
        if (!r || r->status != 200) {
          if (errors++ < 3) std::fprintf(stderr, "error: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : "");
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& v : lat) out->lat.insert(out->lat.end(), v.begin(), v.end());
  out->elapsed += d;
  out->errors += errors;
}

int Main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 6000);
  const std::string only = argc > 2 ? argv[2] : "";  // to profile one path alone
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("parlevo-proxy-bench-" + std::to_string(::getpid()));
  ::setenv("PARLEVO_REGISTRY_DIR", scratch.c_str(), 1);

  const std::string secret = handshake::LoadOrCreateSecret(loopback::GenerateSecret).value();
  loopback::Authenticator auth(secret, SystemClock());
  loopback::Server service(auth.Middleware([](loopback::Request&, loopback::Response& res) {
    res.Set(200, "application/json", std::string(kStatus) + "\n");
  }));
  if (!service.Start() || !handshake::PublishPort(static_cast<uint32_t>(service.Port()))) return 1;
  auto dash = DashboardServer::New(DashboardOptions{.port = 0});
  if (!dash) return 1;

  constexpr int kClients = 8;
  constexpr int kSlices = 6;
  Samples direct, proxied;
  for (int i = 0; i < kSlices; ++i) {
    const bool direct_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool d = (k == 0) == direct_first;
      if ((only == "straight" && !d) || (only == "proxy" && d)) continue;
      Load(d ? service.Port() : (*dash)->Port(), secret, d, kClients, duration / kSlices, d ? &direct : &proxied);
    }
  }
  // The tray waits awake only where cores are spare, and shares calls only where they are few.
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  std::printf("%-22s %10s %9s %9s %7s\n", "8 clients, GET status", "req/s", "p50 us", "p99 us", "errors");
  for (auto [name, s] : {std::pair{"straight to service", &direct}, std::pair{"through /proxy/", &proxied}})
    std::printf("%-22s %10.0f %9.1f %9.1f %7llu\n", name, s->Rps(), s->Percentile(0.5), s->Percentile(0.99),
                static_cast<unsigned long long>(s->errors));
  std::printf("throughput ratio (proxy / straight): %.2f\n", proxied.Rps() / direct.Rps());
  std::printf("p50 latency added by the proxy: %.1f us\n", proxied.Percentile(0.5) - direct.Percentile(0.5));
  (*dash)->Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  (void)service.Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
  std::filesystem::remove_all(scratch);
  return 0;
}

}  // namespace
}  // namespace parlevo::tray

int main(int argc, char** argv) { return parlevo::tray::Main(argc, argv); }
