// What one self-heal round costs on the Tally side when nothing needs fixing: detecting Tally,
// checking an already patched tally.ini (no write), and reading tallyerr.log, whose read is
// bounded to its last 4 MiB however large Tally let it grow.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "tally/ini.hpp"
#include "tally/install.hpp"
#include "tally/tdl_diag.hpp"

namespace parlevo::bench {
namespace {

namespace fs = std::filesystem;

// Makes the scratch installation on the first call and returns the same folder from then on, so
// the benchmarks share one.
const fs::path& Root() {
  static fs::path root = [] {
    // mkdtemp writes the real name over the six X characters in place, so tmpl is the folder's
    // path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "parlevo-bench-tally-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    ::setenv("PARLEVO_REGISTRY_DIR", (fs::path(tmpl) / "registry").c_str(), 1);
    ::unsetenv("PARLEVO_TALLY_DIR");
    ::setenv("ProgramFiles", tmpl.c_str(), 1);
    fs::create_directories(fs::path(tmpl) / "TallyPrime");
    std::ofstream(fs::path(tmpl) / "TallyPrime" / "tally.exe") << "MZ";
    return fs::path(tmpl);
  }();
  return root;
}

std::string Block(int pid) {
  return "- - - - - - * E R R O R * - - - - - - - - -\r\n16-09-2026 18:32:32, PID: " + std::to_string(pid) +
         "\r\nError in TDL.\r\n'Collection:Day Book'\r\nCould not find description!\r\n";
}

void BM_Detect(benchmark::State& state) {
  // Called for its side effect: the environment variables and the folder must be in place before
  // Detect runs.
  Root();
  for (auto _ : state) benchmark::DoNotOptimize(tally::Detect());
}
BENCHMARK(BM_Detect);

void BM_PatchIniUpToDate(benchmark::State& state) {
  tally::Install in{.InstallDir = (Root() / "TallyPrime").string(), .IniPath = (Root() / "TallyPrime" / "tally.ini").string()};
  std::string ini = "[TALLY]\r\nUser TDL=Yes\r\nData=C:\\Users\\Public\\TallyPrime\\data\r\nServerPort=9000\r\n";
  for (int i = 0; i < 40; ++i) ini += "Load=" + std::to_string(10000 + i) + "\r\n";
  (void)WriteFileAtomic(in.IniPath, ini);
  std::vector<std::string> tdls = {"C:\\Program Files\\Parlevox\\TDL\\Parlevox.tdl", "C:\\Program Files\\Parlevox\\TDL\\Reports.tdl"};
  (void)tally::PatchIni(&in, tdls);
  // The call before the loop brings the file up to date, so a timed call should find nothing to
  // change; a reported change or an error fails the benchmark.
  for (auto _ : state) {
    auto changed = tally::PatchIni(&in, tdls);
    if (!changed || *changed) state.SkipWithError("an up-to-date tally.ini was rewritten");
  }
}
BENCHMARK(BM_PatchIniUpToDate);

// tallyerr.log of the given size in bytes, UTF-16LE, ending with a fatal block.
void BM_ReadTDLErrors(benchmark::State& state) {
  fs::path dir = Root() / ("log" + std::to_string(state.range(0)));
  fs::create_directories(dir);
  // The loop counts two bytes per character for UTF-16, so 65,536 bytes take at least 32,768
  // characters; whole blocks are added, so the file can end slightly above the asked size.
  std::string text;
  int pid = 1;
  while (static_cast<int64_t>(text.size() * 2) < state.range(0)) text += Block(pid++);
  std::string bytes = "\xFF\xFE";
  // A zero high byte turns each character into UTF-16LE, which holds only for ASCII text such as
  // Block returns.
  for (char c : text) bytes += {c, '\0'};
  (void)WriteFileAtomic((dir / "tallyerr.log").string(), bytes);
  for (auto _ : state) {
    auto errs = tally::ReadTDLErrors(dir.string());
    if (!errs || !tally::LastFatalTDLError(*errs)) state.SkipWithError("no fatal entry found");
  }
  // The 40 MiB log is counted as kMaxErrLogBytes, since the bytes skipped would otherwise inflate
  // the rate.
  state.SetBytesProcessed(state.iterations() * std::min<int64_t>(state.range(0), tally::kMaxErrLogBytes));
}
BENCHMARK(BM_ReadTDLErrors)->Arg(64 << 10)->Arg(4 << 20)->Arg(40 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlevo::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // If no benchmark called Root, this call creates the folder and then removes it; with ec a
  // failed removal does not throw.
  std::filesystem::remove_all(parlevo::bench::Root(), ec);
  return 0;
}
