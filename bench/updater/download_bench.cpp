// Download-and-verify throughput of parlevo-updater (--dry-run) for a 100 MB package over
// loopback HTTPS, next to `openssl dgst -sha256` of the same file on disk, and the updater's
// peak resident memory. Prints its figures; best of three runs each, as the machine is shared.
//
//   build/bench/updater/updater_download_bench [megabytes]
//   BENCH_WRAP="perf record -o /tmp/updater.perf" build/bench/updater/updater_download_bench   (profile)
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Run passes this to posix_spawnp, which is how the setenv calls in main reach the updater.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Outcome of one finished command: status is the raw wait status, to be read with the W macros,
// and wall and cpu are in seconds.
struct Child {
  int status = -1;
  double wall = 0, cpu = 0;
  long max_rss_kb = 0;
  std::string out;
};

// Runs argv with stdout captured to a file; rusage of exactly this child.
Child Run(const std::vector<std::string>& argv, const fs::path& out_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 is redirected, so stderr goes where the bench's own does and does not mix
  // with the captured output.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  Child c;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  rusage ru{};
  wait4(pid, &c.status, 0, &ru);
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.max_rss_kb = ru.ru_maxrss;
  std::ifstream in(out_file);
  c.out.assign(std::istreambuf_iterator<char>(in), {});
  return c;
}

// Ends the bench unless the command exited by itself with code 0; death by a signal counts as
// failure too.
void Must(const Child& c, const char* what) {
  if (!WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, c.out.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  size_t size = mb * 1000 * 1000;
  fs::path dir = fs::temp_directory_path() / ("parlevo-updater-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path sink = dir / "out.txt";

  Must(Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            (dir / "tls.key").string(), "-out", (dir / "tls.crt").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1"}, sink), "openssl req");
  Must(Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir / "release.pem").string()}, sink), "genpkey");
  Child pub = Run({PARLEVO_SIGN_TOOL, "--key", (dir / "release.pem").string(), "--public-key"}, sink);
  Must(pub, "public key");
  // Keeps the first line only; without a newline, find returns npos and the whole output is kept.
  std::string public_key = pub.out.substr(0, pub.out.find('\n'));

  fs::path package = dir / "package.msi";
  {
    // Writes blocks of 1 MiB and cuts the last one: 100,000,000 bytes are 95 full blocks and
    // 385,280 bytes. The scope closes the stream, so the file is complete before it is signed and
    // served.
    std::ofstream out(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The xorshift state must not be zero, or it would stay zero; the fixed seed gives the same
    // bytes on each run of the bench.
    uint64_t x = 88172645463325252ull;
    for (size_t done = 0; done < size;) {
      for (char& ch : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      size_t n = std::min(block.size(), size - done);
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }

  httplib::SSLServer server((dir / "tls.crt").c_str(), (dir / "tls.key").c_str());
  server.Get("/package.msi", [&](const httplib::Request&, httplib::Response& res) {
    // Each request opens its own stream, which the provider keeps alive through the shared
    // pointer. httplib calls the provider again with the next offset until size bytes are sent,
    // and one call hands over at most 1 MiB.
    auto f = std::make_shared<std::ifstream>(package, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream", [f](size_t off, size_t len, httplib::DataSink& sink) {
      std::string buf(std::min<size_t>(len, 1 << 20), '\0');
      f->seekg(static_cast<std::streamoff>(off));
      f->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      return sink.write(buf.data(), static_cast<size_t>(f->gcount()));
    });
  });
  // Captured by reference and filled in once the port is known, because the manifest is signed
  // with the package URL; no updater starts before that.
  std::string manifest;
  server.Get("/manifest.json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "https://127.0.0.1:" + std::to_string(port);

  Child signed_manifest = Run({PARLEVO_SIGN_TOOL, "--key", (dir / "release.pem").string(), "--version", "1.0.33", "--url",
                               base + "/package.msi", "--msi", package.string()}, sink);
  Must(signed_manifest, "sign");
  manifest = signed_manifest.out;

  setenv("ProgramData", (dir / "data").c_str(), 1);
  setenv("PARLEVO_UPDATER_TEST_PUBLIC_KEY", public_key.c_str(), 1);
  setenv("PARLEVO_UPDATER_TEST_CA_FILE", (dir / "tls.crt").c_str(), 1);

  Child best_dgst, best_upd, best_cp;
  // A time far above a real run, so the first round sets each best. The whole Child is kept, so
  // the cpu figure belongs to the run with the lowest wall time.
  best_dgst.wall = best_upd.wall = best_cp.wall = 1e9;
  long peak_kb = 0;
  for (int i = 0; i < 3; ++i) {
    Child d = Run({"openssl", "dgst", "-sha256", package.string()}, sink);
    Must(d, "openssl dgst");
    if (d.wall < best_dgst.wall) best_dgst = d;
    // Any download that lands on disk pays at least this: one copy of the file.
    Child c = Run({"cp", package.string(), (dir / "copy.msi").string()}, sink);
    Must(c, "cp");
    if (c.wall < best_cp.wall) best_cp = c;
    std::vector<std::string> cmd = {PARLEVO_UPDATER_BIN, "--dry-run", "--manifest", base + "/manifest.json"};
    // With BENCH_WRAP set, the shell runs its text followed by "$@": the word wrap becomes $0, and
    // the updater with its options becomes $@. The figures then cover the wrapper too.
    if (const char* wrap = std::getenv("BENCH_WRAP")) cmd.insert(cmd.begin(), {"sh", "-c", std::string(wrap) + " \"$@\"", "wrap"});
    Child u = Run(cmd, sink);
    Must(u, "parlevo-updater --dry-run");
    if (u.wall < best_upd.wall) best_upd = u;
    // Takes the highest of the three runs, not the figure of the fastest.
    peak_kb = std::max(peak_kb, u.max_rss_kb);
  }
  // stop makes listen_after_bind return; without it join would keep waiting. The folder goes last,
  // since the server reads the package from it.
  server.stop();
  serving.join();
  fs::remove_all(dir);

  double mbytes = static_cast<double>(size) / 1e6;
  std::printf("package                         %zu MB\n", mb);
  std::printf("openssl dgst -sha256            %.3f s  %.0f MB/s  (cpu %.3f s)\n", best_dgst.wall, mbytes / best_dgst.wall,
              best_dgst.cpu);
  std::printf("cp of the file (disk write)      %.3f s  %.0f MB/s  (cpu %.3f s)\n", best_cp.wall, mbytes / best_cp.wall,
              best_cp.cpu);
  std::printf("parlevo-updater --dry-run       %.3f s  %.0f MB/s  (cpu %.3f s)\n", best_upd.wall, mbytes / best_upd.wall,
              best_upd.cpu);
  // The file size is the same on both sides, so the rates compare as the inverse of the times:
  // 0.30 s against 0.40 s gives 0.75.
  std::printf("throughput ratio (goal >= 0.7)  %.2f\n", best_dgst.wall / best_upd.wall);
  std::printf("updater peak RSS (goal < 20 MB) %.1f MB\n", static_cast<double>(peak_kb) / 1024.0);
  return 0;
}
